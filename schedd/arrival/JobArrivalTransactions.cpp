// JobArrivalTransactions: the job announcement to the central manager, the
// job-added event to the resource manager and the job check.
#include "schedd/arrival/JobArrivalTransactions.h"

#include <ctime>

#include "lib/trans/AllCommands.h"
#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/net/VnStream.h"
#include "lib/thread/ControlLock.h"
#include "lib/thread/ControlReleased.h"
#include "lib/trans/MachineQueueTable.h"
#include "schedd/core/ScheddJob.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxJob.h"
#include "schedd/core/VxStep.h"

namespace schedd {

// --- JobNew (7) ---

JobArrivedOutboundTransaction::JobArrivedOutboundTransaction(int cmd, ScheddJob* sj)
    : OutboundTransAction(cmd, SockStream), job(sj ? sj->_job : nullptr), schedd_job(sj) {
  // The wrapper's reference is what this transaction holds; `job` is a plain pointer taken from
  // the wrapper, with no reference of its own. With a null `sj` both pointers stay null and the
  // send halves fail instead of dereferencing them.
  origin = VN_XactSchedd;
  destination = VN_XactCM;
  retry_count = 0;
  retry_max = 5;
  if (schedd_job) {
    int n = schedd_job->get_ref("JobArrivedOutboundTransaction::JobArrivedOutboundTransaction");
    if (job && job->job_id.len > 0)
      dprintfx(D_REFCOUNT, "%s: Job %s, jobRef count incremented to %d.\n",
               "JobArrivedOutboundTransaction::JobArrivedOutboundTransaction(int, ScheddJob*)",
               job->job_id.c_str(), n);
  }
}

JobArrivedOutboundTransaction::~JobArrivedOutboundTransaction() {
  if (schedd_job)
    schedd_job->rel_jobRef("virtual JobArrivedOutboundTransaction::~JobArrivedOutboundTransaction()");
}

// `status` links the two halves: sendRequest() leaves it 0 on any failure, and the acknowledgement
// is then not waited for.
void JobArrivedOutboundTransaction::do_command() {
  sendRequest();
  if (status) readAnswer();
}

void JobArrivedOutboundTransaction::sendRequest() {
  VxDaemon* d = VxDaemon::theVxDaemon;
  const char* id = job ? job->job_id.c_str() : "";
  dprintfx(D_DAEMON | D_TRACE, "JOB_NEW: Job %s queued to CM.\n", id);
  if (!job || !d) {
    status = 0;
    return;
  }
  // The flag and the encode direction must be set before anything is routed, because the same
  // stream serves both directions.
  stream->routeFlag(routeFlag());
  stream->encode();
  status = stepaccess::encodeJobLocked(*stream, job);
  if (!status) {
    dprintfx(D_ALWAYS, "JOB_NEW: Error sending job %s to CM.\n", id);
    return;
  }
  // The ending integer follows the job only when the whole job was encoded; a failure in either
  // step leaves `status` 0.
  status = d->sendEndingInteger(*stream);
  if (!status) {
    dprintfx(D_ALWAYS, "JOB_NEW: Error sending ending integer for job %s to CM.\n", id);
  }
}

void JobArrivedOutboundTransaction::readAnswer() {
  VxDaemon* d = VxDaemon::theVxDaemon;
  const char* id = job ? job->job_id.c_str() : "";
  if (!job || !d) {
    status = 0;
    return;
  }
  int ack = 0;
  {
    // A central manager slow to answer must not stop the daemon: a
    // configuration writer arriving during this wait would wait for our
    // hold, and every new request behind it.  Nothing read from the
    // configuration is kept across the wait.  The control lock goes first
    // and comes back last: the hold is taken again without it, in the
    // order every transaction takes the two (else a writer waiting for a
    // reader that waits for our control lock would stop all three).
    fwork::ControlReleased lent;
    // Declaration order carries the rule: locals are destroyed in reverse, so at the closing brace
    // the configuration hold is retaken first and the control lock after it. Swapping the two
    // declarations would reverse that. The wait must stay inside this block.
    fwork::ConfigurationHoldLetGo config;
    status = receive_ack(ack);
  }
  if (!status) {
    dprintfx(D_ALWAYS,
             "JOB_NEW: Cannot receive acknowledgement for job %s from central manager. Will "
             "retry.\n",
             id);
    return;
  }
  // Reached only once the acknowledgement has arrived, so a failed attempt leaves the spool data
  // untouched. The first step's flag decides for the whole job.
  Step* first = job->steps[0];
  if (first && first->step_vars && (first->step_vars->step_flags & StepVars::STEPVARS_FLAG_DISTRIBUTE)) {
    dprintfx(D_FULLDEBUG, "SA: Clean spool data for distributing SA job %s .\n", id);
    d->clearSpoolDirectory(job, 1);
  }
}

// The count rises before the test, so with `retry_max` 5 the calls that make it 1 to 5 answer
// RETRY and the one that makes it 6 gives up. The log line then reports 6 attempts: the first send
// and five retries.
int JobArrivedOutboundTransaction::reInit(int) {
  static const char* fn = "virtual int JobArrivedOutboundTransaction::reInit(int)";
  if (++retry_count <= retry_max) return RETRY;
  const char* id = job ? job->job_id.c_str() : "";
  dprintfx(D_ALWAYS, "JOB_NEW(%s): Job %s tried to send to central manager %d times. Giving up.\n",
           fn, id, retry_count);
  dprintfx(D_ALWAYS, "JOB_NEW(%s): Queuing ResetCMOutboundTransaction to central manager.\n", fn);
  if (VxDaemon::theVxDaemon) VxDaemon::theVxDaemon->resetCM();
  return DEQUEUE;
}

// --- the job-added event (203) ---

int RmEvent::route(VnStream& s) {
  int type = routable_type, event = event_type;
  // The chain fixes the order on the wire and stops at the first field that fails, so body() never
  // runs behind an incomplete header.
  return s.route(type) && s.route(event) && s.route(text) && body(s);
}

AddJobRmEvent::AddJobRmEvent(const string& scheduler_id, Job* j)
    : RmEvent(kRoutableType, kEventType, scheduler_id), job(j) {
  // The event can outlive the caller's use of the job while it waits in a queue; this reference
  // keeps the job until the destructor releases it.
  if (job) job->get_ref("void AddJobRmEvent::job(Job*)");
}

AddJobRmEvent::~AddJobRmEvent() {
  if (job) job->rel_ref("void AddJobRmEvent::job(Job*)");
}

// The job is encoded when the event is delivered, not when it is created, so a retry or a second
// recipient gets the job as it is at that moment.
int AddJobRmEvent::body(VnStream& s) { return stepaccess::encodeJobLocked(s, job); }

string AddJobRmEvent::about() const { return string("job ") + (job ? job->job_id : string("")); }

int DeleteJobRmEvent::body(VnStream& s) { return s.route(job_id); }

UpdateStepRmEvent::UpdateStepRmEvent(const string& scheduler_id, Step* st)
    : RmEvent(kRoutableType, kEventType, scheduler_id), step(st) {
  if (step) step->get_ref("UpdateStepRmEvent");
}

UpdateStepRmEvent::~UpdateStepRmEvent() {
  if (step) step->rel_ref("UpdateStepRmEvent");
}

int UpdateStepRmEvent::body(VnStream& s) { return stepaccess::encodeStepLocked(s, step); }

string UpdateStepRmEvent::about() const { return string("step ") + (step ? step->step_id : string("")); }

// Releases one reference per entry, matching add(): a job added twice was counted twice and is
// released twice.
AllJobsRmEvent::~AllJobsRmEvent() {
  for (Job* j : jobs) j->rel_ref("void AllJobsRmEvent::add(Job*)");
}

void AllJobsRmEvent::add(Job* job) {
  // Nulls are dropped here because body() and the destructor use the entries without a check.
  if (!job) return;
  job->get_ref("void AllJobsRmEvent::add(Job*)");
  jobs.push_back(job);
}

int AllJobsRmEvent::body(VnStream& s) {
  // The count goes first so that the reader knows how many jobs follow; an empty list is valid and
  // sends just 0.
  int n = static_cast<int>(jobs.size());
  if (!s.route(n)) return 0;
  for (Job* j : jobs)
    if (!stepaccess::encodeJobLocked(s, j)) return 0;
  return 1;
}

string AllJobsRmEvent::about() const { return string(static_cast<int>(jobs.size())) + " jobs"; }

// Returning 0 lets the command run, 1 refuses it. An unknown machine or an empty name is refused
// before the comparison, so it can't match an empty configured name.
int SchedulerRegistrationInboundTransaction::commandFilter() {
  VxDaemon* d = VxDaemon::theVxDaemon;
  std::string peer = machine ? machine->name.c_str() : "";
  if (d && !peer.empty() && Machine::nameCompare(peer.c_str(), d->resmgrName().c_str()) == 0) return 0;
  dprintfx(D_ALWAYS, "SchedulerRegistrationCmd from %s refused: not the resource manager.\n", peer.c_str());
  return 1;
}

void SchedulerRegistrationInboundTransaction::do_command() {
  static const char* fn = "virtual void SchedulerRegistrationInboundTransaction::do_command()";
  static const char* const kActions[] = {"SCHEDULER_REGISTRATION_REPLACE", "SCHEDULER_REGISTRATION_ADD",
                                         "SCHEDULER_REGISTRATION_REMOVE"};
  constexpr int kMaxRegistrations = 4096, kMaxText = 1024;
  dprintfx(D_ALWAYS, "Receive SchedulerRegistrationInbound.\n");
  dprintfx(D_TRACE, "@@@ SchedulerRegistrationCmd\n");
  stream->decode();
  // The list's fast form: locate, owner, refresh mode; per registration its
  // key element, the type 186 and its values; the end-of-list element.
  int locate = 0, owner = 0, mode = 0;
  // These three values are read only to move the stream to the first registration; nothing below
  // uses them.
  status = stream->route(locate) && stream->route(owner) && stream->route(mode);
  struct Reg {
    string id, host, user;
    int port = 0;
  };
  std::vector<Reg> regs;
  while (status) {
    Element* key = nullptr;
    if (!Element::route_decode(*stream, key) || !key) {
      status = 0;
      break;
    }
    string text;
    // The comma expression converts the key to text only when it is a string element, then
    // compares it with the end marker. Other keys just introduce a registration.
    bool end = key->sub_type() == VN_StringType && (key->to_string(text), text == string(".end of context list."));
    // The key is released before the branch, so both the end of the list and a further
    // registration free it.
    Element::discard(key);
    if (end) break;
    Reg r;
    int type = 0, time = 0, enabled = 0;
    // The size test comes first: 4096 registrations followed by the end marker are accepted, while
    // a 4097th fails the entire list. `time` and `enabled` are read to keep the stream aligned and
    // are not kept.
    status = regs.size() < static_cast<size_t>(kMaxRegistrations) && stream->route(type) && type == 186 &&
             stream->route(r.id, kMaxText) && stream->route(r.host, kMaxText) && stream->route(r.port) &&
             stream->route(time) && stream->route(enabled);
    if (status) regs.push_back(r);
  }
  if (!status) {
    dprintfx(D_DAEMON, "%s: unable to receive the list of SchedulerRegistration objects\n", fn);
    return;
  }
  int action = -1;
  // The range check also protects the `kActions[action]` lookup below.
  status = stream->route(action) && action >= 0 && action <= 2;
  if (!status) {
    dprintfx(D_DAEMON, "%s: unable to receive _scheduler_registrations_action\n", fn);
    return;
  }
  // The users that registered them, one per registration in list order.
  int registrants = -1;
  // The count must equal the registrations read, as users are paired with them by position: three
  // registrations need exactly 3, an empty list 0.
  status = stream->route(registrants) && registrants == static_cast<int>(regs.size());
  for (size_t i = 0; status && i < regs.size(); ++i) status = stream->route(regs[i].user, kMaxText);
  if (!status) {
    dprintfx(D_DAEMON, "%s: unable to receive the registrants\n", fn);
    return;
  }
  // Nothing has been changed up to here; a message that breaks off earlier leaves the registration
  // table as it was.
  VxDaemon* d = VxDaemon::theVxDaemon;
  std::vector<ScheddSchedulerRegistrations::Registration> kept;
  for (const Reg& r : regs) {
    dprintfx(D_ALWAYS, "SchedulerRegistration = <%s, %s, %d>, action = %s\n", escapeForLog(r.id.c_str()).c_str(),
             escapeForLog(r.host.c_str()).c_str(), r.port, kActions[action]);
    // An entry with an impossible port is logged but dropped alone, and the others still apply.
    // Port 0 passes and is stored, though queueRmEvent() sends nothing to such an entry.
    if (r.port < 0 || r.port > 65535) continue;
    kept.push_back({r.id, r.host, r.port, r.user});
  }
  // The table must be updated before the events are queued, because queueRmEvent() looks up host
  // and port there by id.
  ScheddSchedulerRegistrations::instance().apply(action, kept);
  if (action == 2 || !d) return;
  for (const auto& r : kept) {
    // A new registration hears of the jobs it may schedule: those of no
    // scheduler or of its own; the resource manager's (empty id) of all.
    const bool everything = r.id.length() == 0;
    auto* ev = new AllJobsRmEvent(r.id);
    // The tree is locked only while the jobs are collected. Each add() takes a reference, so the
    // event can keep using its jobs after the unlock, and queueing happens without the tree lock.
    d->shareScheddTree(fn);
    for (auto& [id, sj] : d->globalScheddJobTree) {
      Job* j = sj ? sj->job() : nullptr;
      if (j && (everything || j->scheduler_id.length() == 0 || strcmpx(j->scheduler_id.c_str(), r.id.c_str()) == 0))
        ev->add(j);
    }
    d->unlockScheddTree(fn);
    // A named scheduler with no matching jobs gets no event, but the resource manager is sent even
    // an empty list. The event has no other owner yet, so it is deleted directly.
    if (!everything && ev->jobs.empty()) {
      delete ev;
      continue;
    }
    dprintfx(D_DAEMON, "Send VNR_ALL_JOBS_EVENT to the new registered process, job cont is %d.\n",
             static_cast<int>(ev->jobs.size()));
    // Ownership passes to queueRmEvent() here, so `ev` must not be used afterwards; the log line
    // reads its size before that.
    queueRmEvent(ev, true);
  }
}

RmEventOutboundTransaction::RmEventOutboundTransaction(RmEvent* ev)
    : RmEventOutboundTransaction(std::shared_ptr<RmEvent>(ev), string("")) {}

RmEventOutboundTransaction::RmEventOutboundTransaction(std::shared_ptr<RmEvent> ev, const string& scheduler_id)
    : OutboundTransAction(RmApiEventCmd, SockStream), event_(std::move(ev)), scheduler_id_(scheduler_id) {
  origin = VN_XactSchedd;
  destination = scheduler_id_.length() == 0 ? VN_XactResd : VN_XactAPI;
  // Two retries follow the first attempt, so reInit() gives up on its third call.
  retry_max = 2;
}

RmEventOutboundTransaction::~RmEventOutboundTransaction() = default;

namespace {
// A peer's text for a log line: control characters become "?".
std::string escapeForLog(const char* text) {
  std::string out = text ? text : "";
  // The cast matters where char is signed: bytes from 0x80 up would be negative, fall below 0x20
  // and be replaced. With it only control characters change, so "a", newline, "b" becomes "a?b".
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}
}  // namespace

std::string RmEventOutboundTransaction::recipient() const {
  if (scheduler_id_.length() == 0) return "the resource manager";
  return "scheduler " + escapeForLog(scheduler_id_.c_str());
}

void RmEventOutboundTransaction::do_command() {
  sendRequest();
  if (status) readAnswer();
}

void RmEventOutboundTransaction::sendRequest() {
  if (!event_) {
    status = 0;
    return;
  }
  stream->routeFlag(routeFlag());
  stream->encode();
  // The record is closed only after the complete event was routed; a partial event is reported as
  // a failed send.
  status = event_->route(*stream) && stream->endofrecord(1);
  if (!status) {
    dprintfx(D_ALWAYS, "Cannot send the event (%d) about %s to %s.\n", event_->event_type,
             event_->about().c_str(), recipient().c_str());
  }
}

void RmEventOutboundTransaction::readAnswer() {
  if (!event_) {
    status = 0;
    return;
  }
  int ack = -1;
  status = receive_ack(ack);
  if (!status)
    dprintfx(D_ALWAYS, "No answer from %s to the event (%d) about %s.\n", recipient().c_str(),
             event_->event_type, event_->about().c_str());
}

// Giving up only drops this delivery: unlike the job announcement, it does not reset the central
// manager. Other recipients have transactions and counts of their own.
int RmEventOutboundTransaction::reInit(int) {
  if (++retry_count <= retry_max) return RETRY;
  dprintfx(D_ALWAYS, "The event (%d) about %s for %s is given up after %d attempts.\n",
           event_ ? event_->event_type : -1, event_ ? event_->about().c_str() : "", recipient().c_str(),
           retry_count);
  return DEQUEUE;
}

// --- the registered external schedulers ---

ScheddSchedulerRegistrations& ScheddSchedulerRegistrations::instance() {
  static ScheddSchedulerRegistrations regs;
  return regs;
}

void ScheddSchedulerRegistrations::apply(int action, const std::vector<Registration>& regs) {
  // Held across the clear and the refill, so recipients() never sees a half-replaced table.
  std::lock_guard<std::mutex> g(lock_);
  if (action == 0) regs_.clear();
  for (const Registration& r : regs) {
    if (r.id.length() == 0) continue;  // the resource manager's own
    for (auto it = regs_.begin(); it != regs_.end(); ++it)
      if (strcmpx(it->id.c_str(), r.id.c_str()) == 0) {
        // Erasing invalidates the iterator, so the loop must end at once. One match is enough,
        // since removing before appending keeps at most one entry per id; for a repeated id in
        // `regs` the last one wins.
        regs_.erase(it);
        break;
      }
    if (action != 2) regs_.push_back(r);
  }
}

std::vector<ScheddSchedulerRegistrations::Registration> ScheddSchedulerRegistrations::recipients(
    const string& text) {
  // The result is a copy, so callers can queue deliveries without holding this lock.
  std::lock_guard<std::mutex> g(lock_);
  if (text.length() == 0) return regs_;
  std::vector<Registration> out;
  for (const Registration& r : regs_)
    if (strcmpx(r.id.c_str(), text.c_str()) == 0) out.push_back(r);
  return out;
}

size_t ScheddSchedulerRegistrations::size() {
  std::lock_guard<std::mutex> g(lock_);
  return regs_.size();
}

bool queueRmEvent(RmEvent* ev, bool only_named) {
  static const char* fn = "bool queueRmEvent(RmEvent*, bool)";
  if (!ev) return false;
  // Ownership is taken at once, so the event is freed on every path, even when no delivery could
  // be queued.
  std::shared_ptr<RmEvent> shared(ev);
  bool queued = false;
  // The transaction's destructor is protected, so it can't be deleted here; taking and releasing
  // one reference destroys it.
  auto drop = [](OutboundTransAction* t) {
    t->get_ref(fn);
    t->rel_ref(fn);  // never queued: gone
  };
  VxDaemon* d = VxDaemon::theVxDaemon;
  // With `only_named` false, text "A" reaches the resource manager and scheduler A, and an empty
  // text reaches the resource manager and every external one. With it true, "A" reaches A alone
  // and an empty text the resource manager alone.
  if (!only_named || ev->text.length() == 0) {
    auto* t = new RmEventOutboundTransaction(shared, string(""));
    if (d && d->queueResourceManager(t)) queued = true;
    else drop(t);
  }
  // Needed because recipients() takes an empty text to mean all external schedulers, which an
  // answer to one registration must not reach.
  if (only_named && ev->text.length() == 0) return queued;
  for (const ScheddSchedulerRegistrations::Registration& r :
       ScheddSchedulerRegistrations::instance().recipients(ev->text)) {
    // An entry without a usable address is skipped and does not count as queued.
    if (r.host.length() == 0 || r.port <= 0 || r.port > 65535) continue;
    auto* t = new RmEventOutboundTransaction(shared, r.id);
    if (MachineQueueTable::queueTransaction(r.host.c_str(), "scheduler", r.port, t, SockStream, 0)) queued = true;
    else drop(t);
  }
  return queued;
}

// --- JobCheck (72) ---

void JobCheckInboundTransaction::do_command() {
  VxDaemon* d = VxDaemon::theVxDaemon;
  stream->decode();
  string id;
  if (!stream->route(id)) {
    dprintfx(D_ALWAYS, "JobCheckCmd: Error receiving job id from API.\n");
    // The caller still gets an answer of -1 when its request can't be read; `status` then tells
    // whether that answer was sent.
    status = send_ack(-1);
    return;
  }
  dprintfx(D_TRACE, "@@@ JobCheck stepid %s\n", id.c_str());
  int when = 0;
  if (!stream->route(when)) {
    dprintfx(D_ALWAYS, "JobCheckCmd: Error receiving job submission time from API.\n");
    status = send_ack(-1);
    return;
  }
  // localtime_r() needs a time_t, which may be wider than the routed int; it fills the caller's
  // own buffer, so threads don't share a result.
  time_t tt = when;
  struct tm tmv;
  char buf[64];
  localtime_r(&tt, &tmv);
  strftime(buf, sizeof buf, "%c", &tmv);
  dprintfx(D_ALWAYS, "JobCheckCmd: Received job id %s submission time %s from API.\n", id.c_str(),
           buf);
  // The result of the check travels in the acknowledgement, while `status` records only whether
  // sending it worked. A job that isn't found is therefore still a completed exchange.
  status = send_ack(d->jobCheckCommand(id, when));
}

}  // namespace schedd
