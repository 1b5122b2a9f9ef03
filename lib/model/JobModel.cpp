// The job side of the data model: usage, status, credential, step options,
// tasks and nodes, steps and jobs, and their factories.
#include "lib/model/ModelFactories.h"
#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <ctime>
#include <vector>

#include "lib/model/VnMachine.h"
#include "lib/model/Job.h"
#include "lib/model/MachinesByName.h"
#include "lib/model/StepVars.h"
#include "lib/thread/Thread.h"
#include "lib/log/Printer.h"
#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/util/UserDb.h"

// Keeps job and step records consistent while they are built, decoded, shared and torn down.
// Status and usage records hang on a step's machine list and are summed into step totals, and a
// job links its steps back to itself. Objects held by pointer are reference counted: a setter
// takes a reference and the owner's destructor gives it back. The verify_content() methods return
// 0 to refuse a record and 1 to accept it, some after repairing links or lists. A static object
// registers the factories that turn type numbers into new objects.
constexpr unsigned long long kRefTrace = D_REFCOUNT;
// Whether a reference trace line would be formatted (the step's or job's
// name is copied only then).
static bool refTraced() {
  // Without a default printer nothing is traced. A printer that is only buffering counts as
  // tracing, so the label is prepared for it too.
  Printer* p = Printer::defPrinter();
  return p && (p->isWritten(kRefTrace) || p->buffering());
}

// ---- Rusage

void Rusage::copyFrom(const Rusage& o) {
  ru_utime_sec = o.ru_utime_sec; ru_utime_usec = o.ru_utime_usec;
  ru_stime_sec = o.ru_stime_sec; ru_stime_usec = o.ru_stime_usec;
  ru_maxrss = o.ru_maxrss; ru_ixrss = o.ru_ixrss; ru_idrss = o.ru_idrss; ru_isrss = o.ru_isrss;
  ru_minflt = o.ru_minflt; ru_majflt = o.ru_majflt; ru_nswap = o.ru_nswap;
  ru_inblock = o.ru_inblock; ru_oublock = o.ru_oublock; ru_msgsnd = o.ru_msgsnd;
  ru_msgrcv = o.ru_msgrcv; ru_nsignals = o.ru_nsignals; ru_nvcsw = o.ru_nvcsw; ru_nivcsw = o.ru_nivcsw;
}

void Rusage::set(const struct rusage& r) {
  ru_utime_sec = r.ru_utime.tv_sec; ru_utime_usec = r.ru_utime.tv_usec;
  ru_stime_sec = r.ru_stime.tv_sec; ru_stime_usec = r.ru_stime.tv_usec;
  ru_maxrss = r.ru_maxrss; ru_ixrss = r.ru_ixrss; ru_idrss = r.ru_idrss; ru_isrss = r.ru_isrss;
  ru_minflt = r.ru_minflt; ru_majflt = r.ru_majflt; ru_nswap = r.ru_nswap;
  ru_inblock = r.ru_inblock; ru_oublock = r.ru_oublock; ru_msgsnd = r.ru_msgsnd;
  ru_msgrcv = r.ru_msgrcv; ru_nsignals = r.ru_nsignals; ru_nvcsw = r.ru_nvcsw; ru_nivcsw = r.ru_nivcsw;
}

// Adds another record into this one. Times are added with a carry: 1 s 700000 us plus 2 s 600000
// us first gives 3 s 1300000 us, then 4 s 300000 us.
void Rusage::accumUsage(const Rusage& o) {
  ru_utime_sec += o.ru_utime_sec;
  ru_utime_usec += o.ru_utime_usec;
  // The carry must be taken before the remainder below, which discards the whole seconds.
  ru_utime_sec += ru_utime_usec / 1000000;
  ru_utime_usec %= 1000000;
  ru_stime_sec += o.ru_stime_sec;
  ru_stime_usec += o.ru_stime_usec;
  ru_stime_sec += ru_stime_usec / 1000000;
  ru_stime_usec %= 1000000;
  // A peak is not additive, so the total keeps the larger of the two values; the counters below
  // are summed.
  if (o.ru_maxrss > ru_maxrss) ru_maxrss = o.ru_maxrss;
  ru_ixrss += o.ru_ixrss; ru_idrss += o.ru_idrss; ru_isrss += o.ru_isrss;
  ru_minflt += o.ru_minflt; ru_majflt += o.ru_majflt; ru_nswap += o.ru_nswap;
  ru_inblock += o.ru_inblock; ru_oublock += o.ru_oublock; ru_msgsnd += o.ru_msgsnd;
  ru_msgrcv += o.ru_msgrcv; ru_nsignals += o.ru_nsignals; ru_nvcsw += o.ru_nvcsw; ru_nivcsw += o.ru_nivcsw;
}

// ---- Status

const char* Status::stateName(int code) {
  static const char* names[] = {
      "IDLE", "PENDING", "READY", "SOME_RUNNING", "RUNNING", "SUSPENDED", "COMPLETE_PENDING",
      "REJECT_PENDING", "REMOVE_PENDING", "UNUSED_STATE_0", "VACATE_PENDING", "COMPLETED",
      "REJECTED", "REMOVED", "MACHINE_DOWN", "VACATED", "CANCELED", "UNINITIALIZED", "PREEMPTED",
      "PREEMPT_PENDING", "RESUME_PENDING", "MIGRATE_PENDING", "MIGRATE_RUNNING", "MIGRATE_PAUSED",
      "MIGRATE_TERMINATING"};
  // Guards the table lookup against a negative code or one past the last name. The names stand in
  // the order of the codes, so a new state needs its name at the matching index.
  if (code < 0 || code >= static_cast<int>(sizeof names / sizeof names[0])) return "UNKNOWN";
  return names[code];
}

// Answers 1 for the six final states listed and 0 for everything else; PREEMPTED, for one, does
// not count as terminated.
int Status::isTerminated() const {
  switch (state) {
    case STATE_COMPLETED: case STATE_REJECTED: case STATE_REMOVED: case STATE_MACHINE_DOWN:
    case STATE_VACATED: case STATE_CANCELED:
      return 1;
    default:
      return 0;
  }
}

// Adds the text to those already held. The level only rises, so a minor message after a serious
// one leaves the serious level in place.
void Status::setMessage(const string& text, msg_level_code level) {
  messages.insert(text);
  if (level > msg_level) msg_level = level;
}

// Takes over a newer report. The messages are replaced, not appended, and machine_name is left
// alone.
void Status::update(const Status& o) {
  setState(o.state);
  completion_code = o.completion_code;
  // A report without a start time (0 or less) must not wipe out one already known.
  if (o.start_time > 0) start_time = o.start_time;
  messages = o.messages;
  msg_level = o.msg_level;
  power = o.power;
  gips = o.gips;
  gbs = o.gbs;
  cpi = o.cpi;
  step_rusage = o.step_rusage;
  starter_rusage = o.starter_rusage;
  smt_state = o.smt_state;
}

int Status::routeFastPath(VnStream& s) {
  // Fixed order: the table's order, usage records in their own fast path.
  return Fields::routeFast(*this, s);
}

// ---- Credential

int Credential::initFromUser(const char* user) {
  // A null or empty name fails before any field is changed, as does a user the lookup below does
  // not find.
  if (!user || !*user) return 0;
  // From the short-lived cache: a burst of one user's jobs reads the
  // databases once.
  userdb::User pw;
  if (!userdb::byName(user, pw)) return 0;
  user_name = pw.name.c_str();
  uid = static_cast<int>(pw.uid);
  gid = static_cast<int>(pw.gid);
  home_dir = pw.dir.c_str();
  std::string group;
  // A gid without a name is no failure: group_name then stays as it was.
  if (userdb::groupName(pw.gid, group)) group_name = group.c_str();
  std::vector<gid_t> list;
  // Cleared before the lookup, so if that fails the list is empty rather than left over from an
  // earlier user; the method still returns 1.
  groups.clear();
  if (userdb::groupList(pw.name, pw.gid, list))
    for (gid_t g : list) groups.insert(static_cast<int>(g));
  return 1;
}

// ---- StepVars

void StepVars::clusterOption(const string& text) {
  // The flag follows the text in both directions: "Scale_Across" sets it, as case is ignored, and
  // any other text clears it. machinesbyname::mayNameOtherClusters() reads the flag, so the option
  // text should be changed through this method.
  cluster_option_w() = text;
  if (strcasecmp(text.c_str(), "scale_across") == 0) step_flags |= STEPVARS_FLAG_SCALE_ACROSS;
  else step_flags &= ~STEPVARS_FLAG_SCALE_ACROSS;
}

// ---- Tasks

std::vector<int> TaskInstance::getProcIds() const {
  std::vector<int> out;
  for (int i = 0; i < cpu_usage.size(); ++i) out.push_back(cpu_usage[i]);
  return out;
}

// Stores the list in the form verify_content() demands: in range, ascending and without
// duplicates. With kMaxCpu at 5 or more, {5, 2, 5, -1} becomes {2, 5}; values out of range are
// dropped silently.
void TaskInstance::setProcIds(const std::vector<int>& cpus) {
  std::vector<int> sorted;
  for (int c : cpus)
    if (c >= 0 && c <= kMaxCpu) sorted.push_back(c);
  std::sort(sorted.begin(), sorted.end());
  // std::unique removes only neighbouring duplicates, hence the sort before it.
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  cpu_usage.clear();
  for (int c : sorted) cpu_usage.insert(c);
}

// An unsound processor list costs the task instance that list, not the whole record: the list is
// emptied and the result is 1 either way.
int TaskInstance::verify_content() {
  // Strictly ascending values from 0 to kMaxCpu can number at most kMaxCpu + 1, so a longer list
  // is rejected without walking it.
  bool sound = cpu_usage.size() <= kMaxCpu + 1;
  for (int i = 0; sound && i < cpu_usage.size(); ++i)
    sound = cpu_usage[i] >= 0 && cpu_usage[i] <= kMaxCpu && (i == 0 || cpu_usage[i - 1] < cpu_usage[i]);
  if (!sound) cpu_usage.clear();
  // The pointer is derived from the name again. It is null for an empty name and for a machine
  // object that is not a VnMachine.
  machine = machine_name.empty() ? nullptr
                                 : dynamic_cast<VnMachine*>(Machine::get_machine(machine_name));
  return 1;
}

Task::~Task() {
  if (task_vars) task_vars->rel_ref("Task::~Task");
}

// ---- Step

Step::AllocFcn Step::_allocFcn = &Step::createStep;

Step::~Step() {
  if (step_vars) step_vars->rel_ref("Step::~Step");
}

// Checks every figure before answering, so a bad record gives a single log line. A cpu_frequency
// of -1 is accepted, while -2 is not.
bool Step::energyInRange() const {
  const auto percent = [](int v) { return v >= 0 && v <= 100; };
  bool ok = energy_flag >= 0 && energy_flag <= (FLAG_ENERGY_ON | FLAG_ENERGY_FIRSTTIMERUN) &&
            percent(power_saving_req()) && percent(max_perf_degra()) && cpu_frequency() >= -1 &&
            cpu_frequency() <= kMaxCpuFrequency && est_time() >= 0;
  // NaN and infinity are refused here; a negative finite value passes.
  for (double d : {est_power(), avg_power(), saved_energy(), gips(), gbs(), cpi(), energy_consumed()})
    ok = ok && std::isfinite(d);
  if (!ok)
    dprintfx(D_ALWAYS, "%s: the energy figures of step %s are out of range; record refused.\n", "Step",
             escapeForLog(step_id.c_str()).c_str());
  return ok;
}

// Step codes are numbered apart from those of Status: code 2 is "STARTING" here but "READY" in
// Status::stateName(), so the two lookups must not be exchanged.
const char* Step::stateName(int code) {
  static const char* names[] = {
      "IDLE", "PENDING", "STARTING", "RUNNING", "COMPLETE_PENDING", "REJECT_PENDING",
      "REMOVE_PENDING", "VACATE_PENDING", "COMPLETED", "REJECTED", "REMOVED", "VACATED",
      "CANCELED", "NOTRUN", "TERMINATED", "UNEXPANDED", "SUBMISSION_ERR", "HOLD", "DEFERRED",
      "NOTQUEUED", "PREEMPTED", "PREEMPT_PENDING", "RESUME_PENDING", "MIGRATE_PENDING",
      "MIGRATE_RUNNING", "MIGRATE_PAUSED", "MIGRATE_TERMINATING"};
  if (code < 0 || code >= static_cast<int>(sizeof names / sizeof names[0])) return "UNKNOWN";
  return names[code];
}

void Step::setState(state_code code) {
  // Setting the same state again changes nothing, which keeps prev_state and the time of the last
  // real change.
  if (code == state) return;
  dprintfx(D_FULLDEBUG, "VN: Step %s: state change %s(old)->%s(cur)->%s(new)\n", step_id.c_str(),
           stateName(prev_state), stateName(state), stateName(code));
  // The current state must be saved before it is overwritten. From prev IDLE and state PENDING, a
  // change to RUNNING leaves prev PENDING and state RUNNING.
  prev_state = state;
  state = code;
  state_change_time = static_cast<int>(time(nullptr));
  saved_state = code;
}

void Step::setUserHold(int) {
  flags |= FLAG_USER_HOLD;
  user_hold_time = static_cast<int>(time(nullptr));
}

// Covers the states between leaving the queue and ending, including the pending, preempted and
// migrating ones; an idle, held or completed step gives 0.
int Step::isRunningLike() const {
  switch (state) {
    case STATE_PENDING: case STATE_STARTING: case STATE_RUNNING: case STATE_COMPLETE_PENDING:
    case STATE_REJECT_PENDING: case STATE_REMOVE_PENDING: case STATE_VACATE_PENDING:
    case STATE_PREEMPT_PENDING: case STATE_RESUME_PENDING: case STATE_PREEMPTED:
    case STATE_MIGRATE_PENDING: case STATE_MIGRATE_RUNNING: case STATE_MIGRATE_PAUSED:
    case STATE_MIGRATE_TERMINATING:
      return 1;
    default:
      return 0;
  }
}

// Walks the machine list with a cursor, which also leads to the status attached to the machine
// just returned. Null means either that no machine matches or that the matching one was added
// without a status.
Status* Step::findStatus(const string& host) {
  UiLink<VnMachine>* c = nullptr;
  for (VnMachine* m = machine_status.next(c); m; m = machine_status.next(c))
    if (Machine::nameCompare(m->name, host) == 0) return machine_status.attribute(c);
  return nullptr;
}

// Files the machine with its status, which may be null. A name already in the status is kept, and
// no check is made for an earlier entry of the same machine.
void Step::addMachineStatus(VnMachine& machine, Status* status) {
  if (status && status->machine_name.empty()) status->machine_name = machine.name;
  UiLink<VnMachine>* c = nullptr;
  machine_status.insert_last(machine, status, c);
}

VnMachine* Step::getFirstMachine(UiLink<VnMachine>*& cursor) {
  // A null cursor starts the walk at the front, whatever the caller's variable held before; the
  // caller can go on from it with machine_status.next().
  cursor = nullptr;
  return machine_status.next(cursor);
}

void Step::setStepVars(StepVars* vars) {
  if (vars == step_vars) return;
  // The new reference is taken before the old one is given up, so the new object cannot vanish if
  // the old one was keeping it alive. A null argument just detaches the present variables.
  if (vars) vars->get_ref("Step::setStepVars");
  if (step_vars) step_vars->rel_ref("Step::setStepVars");
  step_vars = vars;
}

// Sums into fresh records and then replaces the stored totals, so calling it again does not count
// a machine twice. Machines without a status are skipped.
void Step::recalcUsageTotal() {
  Rusage step_total, starter_total;
  UiLink<VnMachine>* c = nullptr;
  for (VnMachine* m = machine_status.next(c); m; m = machine_status.next(c)) {
    if (Status* st = machine_status.attribute(c)) {
      step_total.accumUsage(st->step_rusage);
      starter_total.accumUsage(st->starter_rusage);
    }
  }
  step_rusage_w() = step_total;
  starter_rusage_w() = starter_total;
}

void Step::appendMessages(const string& text) {
  dprintfx(D_LOCKS, "LOCK: (%s, %d) Attempting to lock %s for write.\n", __func__, __LINE__,
           "messages lock in Step::appendMessages");
  // The write lock keeps getMessages() from reading the text while it is being extended.
  messages_lock.p();
  messages += text;
  messages_lock.v();
}

string& Step::getMessages(string& out) {
  // Takes the read side of the lock, and v() releases either side. The result is the caller's own
  // string, so no reference to the guarded member leaves the lock.
  messages_lock.pr();
  out = messages;
  messages_lock.v();
  return out;
}

int Step::get_ref(const char* label) {
  if (!refTraced()) return Context::get_ref(label);
  string id = step_id;
  int n = Context::get_ref(label);
  dprintfx(kRefTrace, "+REF(STEP): %s: count incremented to %d, label %s.\n", id.c_str(), n,
           label ? label : "NULL");
  return n;
}

int Step::rel_ref(const char* label) {
  if (!refTraced()) return Context::rel_ref(label);
  // The id is taken before the count drops, because that may end the step's life; nothing after
  // the call below touches the object.
  string id = step_id;
  int n = Context::rel_ref(label);
  dprintfx(kRefTrace, "-REF(STEP): %s: count decremented to %d, label %s.\n", id.c_str(), n,
           label ? label : "NULL");
  return n;
}

namespace {
// A null stream does not count as a history stream, so callers passing null do get the lock.
bool historyStream(VnStream* s) { return s && s->routeFlag() == 0x27000000u; }
}  // namespace

void Step::contextLock(VnStream* s) {
  // A thread that already holds the write lock must not wait for it again, as it would be waiting
  // for itself.
  if (historyStream(s) || context_lock.heldForWriteByMe()) return;
  dprintfx(D_LOCKS, "%s-%d: Attempting to lock Step %s for write, value = %d\n", __func__, __LINE__,
           step_id.c_str(), context_lock.value());
  context_lock.p();
  dprintfx(D_LOCKS, "%s: Got Step write lock, value = %d\n", __func__, context_lock.value());
}

void Step::contextReadLock(VnStream* s) {
  // The write lock already covers reading, so its holder takes no read lock on top.
  if (historyStream(s) || context_lock.heldForWriteByMe()) return;
  dprintfx(D_LOCKS, "%s-%d: Attempting to lock Step %s for read, value = %d\n", __func__, __LINE__,
           step_id.c_str(), context_lock.value());
  context_lock.pr();
  dprintfx(D_LOCKS, "%s: Got Step read lock, value = %d\n", __func__, context_lock.value());
}

void Step::contextUnLock(VnStream* s) {
  // Skips the same streams as the two lock methods, so a lock and its release must be given the
  // same kind of stream; otherwise a lock would stay held or be released without having been
  // taken.
  if (historyStream(s)) return;
  dprintfx(D_LOCKS, "%s-%d: Releasing lock on Step %s , value = %d\n", __func__, __LINE__,
           step_id.c_str(), context_lock.value());
  context_lock.v();
}

// ---- ClusterInfo

namespace {
bool nameFits(const string& s) { return s.length() <= ClusterInfo::kMaxName; }
bool listFits(const Vector<string>& v) {
  // Testing the count first bounds the loop below. Exactly kMaxList names, each of exactly
  // kMaxName bytes, still fit.
  if (v.count > ClusterInfo::kMaxList) return false;
  for (int i = 0; i < v.count; ++i)
    if (!nameFits(v.rep[i])) return false;
  return true;
}
}  // namespace

// Refuses the record at the first value out of bounds. The log lines give the limits but not the
// oversized names themselves.
int ClusterInfo::verify_content() {
  for (const string* s : {&scheduling_cluster, &submitting_cluster, &sending_cluster, &requested_cluster,
                          &cmd_cluster, &cmd_host, &sending_schedd, &jobid_schedd, &submitting_user})
    if (!nameFits(*s)) {
      dprintfx(D_ALWAYS, "%s: a name longer than %d bytes; record refused.\n", "ClusterInfo", kMaxName);
      return 0;
    }
  if (!listFits(requested_cluster_list) || !listFits(local_outbound_schedds) || !listFits(schedd_history)) {
    dprintfx(D_ALWAYS, "%s: a list of more than %d names or a name longer than %d bytes; record refused.\n",
             "ClusterInfo", kMaxList, kMaxName);
    return 0;
  }
  // Only 0 and 1 are accepted; a 2 is refused rather than taken as true.
  if ((metric_request != 0 && metric_request != 1) || (transfer_request != 0 && transfer_request != 1)) {
    dprintfx(D_ALWAYS, "%s: a request flag of %d and %d; record refused.\n", "ClusterInfo", metric_request,
             transfer_request);
    return 0;
  }
  return 1;
}

// ---- ClusterFile

int ClusterFile::verify_content() {
  for (const string* s : {&local_path, &resolved_remote_path}) {
    // The view is built with the stored length, so a zero byte inside the path is found; a plain C
    // string would simply end there.
    const std::string_view v(s->c_str(), s->length());
    // The test for empty must come first, since front() on an empty view is undefined.
    if (v.empty() || v.size() > kMaxPath || v.front() != '/' || v.find('\0') != std::string_view::npos) {
      dprintfx(D_ALWAYS, "%s: a path that is not absolute or longer than %d bytes; record refused.\n",
               "ClusterFile", kMaxPath);
      return 0;
    }
  }
  return 1;
}

// ---- Job

Job::AllocFcn Job::_allocFcn = &Job::createJob;

Job::~Job() {
  // Steps can outlive the job, so their back pointers are cleared. A step that has since been
  // given to another job keeps that link.
  for (int i = 0; i < steps.size(); ++i)
    if (steps[i] && steps[i]->job() == this) steps[i]->job(nullptr);
  if (credential_) credential_->rel_ref("Job::~Job");
  if (submit_credential) submit_credential->rel_ref("Job::~Job");
  if (cluster_info) cluster_info->rel_ref("Job::~Job");
}

void Job::credential(Credential& c) {
  // Taking the reference first makes it harmless to set the credential already held: its count
  // goes up and back down without reaching zero.
  c.get_ref(__func__);
  if (credential_) credential_->rel_ref(__func__);
  credential_ = &c;
}

// More than a getter: it rebuilds job_id unless keep_job_id is set. Host "hostA" and number 12
// give job_id "hostA.12" and the result "hostA.12@hostA". The returned reference is to a member
// that the next call rewrites.
const string& Job::resmgrjobid() {
  if (!keep_job_id) job_id = schedd_host + "." + string(job_number);
  resmgr_job_id = job_id + "@" + schedd_host;
  return resmgr_job_id;
}

// Sets the back link that ~Job() later clears; a null step is ignored.
void Job::addStep(Step* step) {
  if (!step) return;
  step->job(this);
  steps.add(step);
}

int Job::verify_content() {
  // The limit applies to input and output files separately, and exactly kMaxFiles of either is
  // accepted.
  if (cluster_input_files.size() > ClusterFile::kMaxFiles || cluster_output_files.size() > ClusterFile::kMaxFiles) {
    dprintfx(D_ALWAYS, "%s: more than %d cluster input or output files; record refused.\n", "Job",
             ClusterFile::kMaxFiles);
    return 0;
  }
  // Points each step back at this job, as addStep() does for steps added by hand.
  for (int i = 0; i < steps.size(); ++i)
    if (steps[i]) steps[i]->job(this);
  return 1;
}

int Job::get_ref(const char* label) {
  if (!refTraced()) return Context::get_ref(label);
  char id[512];
  // The address tells apart two objects with the same job id. An id too long for the buffer is
  // cut, not overrun.
  std::snprintf(id, sizeof id, "%s(%p)", job_id.c_str(), static_cast<void*>(this));
  int n = Context::get_ref(label);
  dprintfx(kRefTrace, "+REF(JOB): %s: count incremented to %d, label %s.\n", id, n,
           label ? label : "NULL");
  return n;
}

int Job::rel_ref(const char* label) {
  if (!refTraced()) return Context::rel_ref(label);
  char id[512];
  // Formatted before the release, because the job may be gone once its count has dropped.
  std::snprintf(id, sizeof id, "%s(%p)", job_id.c_str(), static_cast<void*>(this));
  int n = Context::rel_ref(label);
  dprintfx(kRefTrace, "-REF(JOB): %s: count decremented to %d, label %s.\n", id, n,
           label ? label : "NULL");
  return n;
}

// ---- Factories

void register_context_vector() {
  context_factory()->add_context_allocator(VN_ContextVectorType,
                                           []() -> Context* { return new ContextVector<Context>(); });
}

void register_limits();
void register_usage_records();
void register_step_resources();
void register_modify_factories();
void register_reservation_factory();

void register_job_factories() {
  {
    ContextFactory* f = context_factory();
    register_context_vector();
    register_limits();
    register_usage_records();
    register_step_resources();
    register_modify_factories();
    register_reservation_factory();
    // Jobs and steps go through _allocFcn, read at each allocation, so a program can point it at a
    // function of its own even after this registration. The types below are fixed.
    f->add_context_allocator(VN_JobType, []() -> Context* { return Job::_allocFcn(); });
    f->add_context_allocator(VN_StepType, []() -> Context* { return Step::_allocFcn(); });
    f->add_context_allocator(VN_JobStepType, []() -> Context* { return new JobStep(); });
    f->add_context_allocator(VN_StepVarsType, []() -> Context* { return new StepVars(); });
    f->add_context_allocator(VN_StatusType, []() -> Context* { return new Status(); });
    f->add_context_allocator(VN_RusageType, []() -> Context* { return new Rusage(); });
    f->add_context_allocator(VN_CredentialType, []() -> Context* { return new Credential(); });
    f->add_context_allocator(VN_ClusterInfoType, []() -> Context* { return new ClusterInfo(); });
    f->add_context_allocator(VN_ClusterFileType, []() -> Context* { return new ClusterFile(); });
    f->add_context_allocator(VN_TaskType, []() -> Context* { return new Task(); });
    f->add_context_allocator(VN_TaskVarsType, []() -> Context* { return new TaskVars(); });
    f->add_context_allocator(VN_TaskInstanceType, []() -> Context* { return new TaskInstance(); });
    f->add_context_allocator(VN_NodeType, []() -> Context* { return new Node(); });
  }
}

namespace {
// Its constructor registers the factories during static initialization, so a program linking this
// file needs no call of its own.
struct JobFactories {
  JobFactories() { register_job_factories(); }
} job_factories;
}  // namespace

// True only if every step carries the scale-across flag. An empty job, a null step, a step without
// variables or one unflagged step among several gives false.
bool machinesbyname::mayNameOtherClusters(Job& job) {
  if (job.steps.size() < 1) return false;
  for (int i = 0; i < job.steps.size(); ++i) {
    const Step* s = job.steps[i];
    if (!s || !s->step_vars || !(s->step_vars->step_flags & StepVars::STEPVARS_FLAG_SCALE_ACROSS)) return false;
  }
  return true;
}

// With kept_ at 0 no job is refused; above 0, only jobs whose steps are all flagged scale-across
// pass.
bool machinesbyname::Scope::refuses(Job& job) const { return kept_ > 0 && !mayNameOtherClusters(job); }
