// StartdStep: rebuilding a step from its status file (see StartdStep.h).
#include "startd/core/StartdStep.h"

#include <pwd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "lib/log/dprintfx.h"
#include "lib/util/SafeName.h"
#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/model/StepVars.h"
#include "lib/model/Ref.h"
#include "lib/model/VnMachine.h"
#include "lib/net/VnStream.h"
#include "lib/net/datum.h"
#include "startd/starters/SendStatusOutboundTransaction.h"
#include "startd/core/Startd.h"
#include "startd/core/StatusFile.h"

namespace startd {

std::function<void(StartdStep&)> StartdStep::statusSender;

namespace {

// A usage record of the status file: a Rusage in the fast path.
void restoreUsage(StatusFile& sf, StatusFile::status_data id, Rusage& out) {
  std::string raw;
  if (sf.restore(id, raw) != StatusFile::STATUS_FILE_OK || raw.empty()) return;
  datum buf(raw.data(), static_cast<int>(raw.size()));
  VnStream in(buf, XDR_DECODE);
  Rusage r;
  if (r.routeFastPath(in)) out = r;
}

}  // namespace

bool validStepId(const std::string& id) { return safeStepId(id); }

bool StartdStep::reconstruct(const char* file, const char* dir) {
  std::string path = file ? file : "";
  if (path.find('/') == std::string::npos && dir) path = std::string(dir) + "/" + path;
  status_file = path;
  std::string base = path.substr(path.rfind('/') + 1);
  std::string id = base.size() > 11 ? base.substr(11) : "";  // after "job_status."
  step_id = id.c_str();
  if (!validStepId(id)) return false;
  delete _status_file;
  _status_file = new StatusFile(path.c_str());
  // The step number is the id's last part (host.job.step).
  size_t dot = id.rfind('.');
  if (dot != std::string::npos) _number = std::atoi(id.c_str() + dot + 1);
  rebuildJob(id);
  // The usages of the dispatch so far, from its usage file next to the
  // status file.
  _dispatch_usage.reset(new DispatchUsage());
  _dispatch_usage->usage_file = usageFilePath(dir ? dir : path.substr(0, path.rfind('/'))).c_str();
  readUsageFile();
  if (restoreFromFile(*_status_file) != StatusFile::STATUS_FILE_OK) return false;
  // The step's network tables come back and their windows are in use.
  restoreLocalNetworkTables();
  if (Job* j = job())
    if (Credential* c = j->credential()) {
      c->uid = uid;
      c->user_name = _uname.c_str();
    }
  return true;
}

void StartdStep::rebuildJob(const std::string& id) {
  if (job()) return;
  // host.job.step: the host may hold dots of its own.
  size_t last = id.rfind('.');
  size_t prev = last == std::string::npos || last == 0 ? std::string::npos : id.rfind('.', last - 1);
  if (prev == std::string::npos) return;
  const std::string host = id.substr(0, prev);
  const int number = std::atoi(id.substr(prev + 1, last - prev - 1).c_str());
  Job* j = Job::_allocFcn ? Job::_allocFcn() : Job::createJob();
  if (!j) return;
  auto* cred = new Credential();
  j->credential(*cred);
  j->job_number = number;
  j->schedd_host = host.c_str();
  j->job_id = (host + "." + std::to_string(number)).c_str();
  j->keep_job_id = 1;
  if (!step_vars) setStepVars(new StepVars());
  // The job holds the step, as a decoded job does: whoever held the step
  // holds its job from now on (the step's references go to its job).
  const int held = display_ref();
  j->addStep(this);
  for (int i = 0; i < held; ++i) {
    j->get_ref("StartdStep::rebuildJob");
    rel_ref("StartdStep::rebuildJob");
  }
}

int StartdStep::restoreExitStatus(StatusFile& sf) {
  int32_t code = 0;
  StatusFile::return_code rc = sf.restore(StatusFile::MASTER_EXIT_STATUS, code);
  if (rc == StatusFile::STATUS_FILE_OK) completion_code = code;
  return rc == StatusFile::STATUS_FILE_NONE ? StatusFile::STATUS_FILE_OK : rc;
}

int StartdStep::restoreFromFile(StatusFile& sf) {
  using SF = StatusFile;
  int32_t v = 0;
  int64_t w = 0;
  // The status object's records: its state first.
  SF::return_code rc = sf.restore(SF::STATE, v);
  if (rc != SF::STATUS_FILE_OK) return rc;
  // A damaged file's state is no machine state: the file is not the step's.
  if (v < Status::STATE_IDLE || v > Status::STATE_MIGRATE_TERMINATING) return SF::STATUS_FILE_FAILURE;
  status_state = v;
  if (int exit_rc = restoreExitStatus(sf); exit_rc != SF::STATUS_FILE_OK) return exit_rc;
  if (sf.restore(SF::MESSAGE, message) == SF::STATUS_FILE_OK && sf.restore(SF::MSG_LEVEL, v) == SF::STATUS_FILE_OK)
    msg_level = v;
  if (sf.restore(SF::START_TIME, v) == SF::STATUS_FILE_OK) startTime = v;
  restoreUsage(sf, SF::ACCUM_USAGE, step_rusage_w());
  restoreUsage(sf, SF::STARTER_USAGE, starter_rusage_w());
  // Records that must be there.
  if ((rc = sf.restore(SF::CLASS_NAME, class_name)) != SF::STATUS_FILE_OK) return rc;
  if ((rc = sf.restore(SF::SCHEDD_HOST, schedd_host)) != SF::STATUS_FILE_OK) return rc;
  if (Job* j = job()) j->schedd_host = schedd_host.c_str();
  if ((rc = sf.restore(SF::PARENT_NODE_NAME, _parent_node)) != SF::STATUS_FILE_OK) return rc;
  if ((rc = sf.restore(SF::USERID, v)) != SF::STATUS_FILE_OK) return rc;
  uid = v;
  _uname.clear();
  {
    struct passwd pw, *found = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(uid_t(uid), &pw, buf.data(), buf.size(), &found) == 0 && found) _uname = pw.pw_name;
  }
  if ((rc = sf.restore(SF::STEP_HARD_CPU_LIMIT, w)) != SF::STATUS_FILE_OK) return rc;
  hard_cpu_step_limit = w;
  if ((rc = sf.restore(SF::STEP_SOFT_CPU_LIMIT, w)) != SF::STATUS_FILE_OK) return rc;
  soft_cpu_step_limit = w;
  if ((rc = sf.restore(SF::STARTER_PID, v)) != SF::STATUS_FILE_OK) return rc;
  StarterPid = v;
  if ((rc = sf.restore(SF::TASKCOUNT, v)) != SF::STATUS_FILE_OK) return rc;
  _taskcount = v;
  job_key = -1;
  if ((rc = sf.restore(SF::JOB_KEY, v)) != SF::STATUS_FILE_OK) return rc;
  job_key = v;
  if ((rc = sf.restore(SF::DISPATCH_TIME, w)) != SF::STATUS_FILE_OK) return rc;
  dispatch_time = int(w);
  // The checkpoint records are held for the checkpoint component, which
  // this node never runs: a record nobody wrote reads as 0.
  for (SF::status_data id2 : {SF::CHECKPOINTING, SF::CKPT_START_TIME, SF::CKPT_END_TIME, SF::CKPT_RETURN_CODE}) {
    v = 0;
    rc = sf.restore(id2, v);
    if (rc == SF::STATUS_FILE_NONE) v = 0;
    else if (rc != SF::STATUS_FILE_OK) return rc;
    if (id2 == SF::CHECKPOINTING) checkpointing = v;
  }
  // Then only a failing read stops; a record an older daemon did not write
  // keeps its default.
  oldest_vn_version = VN_PROTOCOL_VERSION;
  struct Opt {
    SF::status_data id;
    int* into;
  } opts[] = {{SF::IS_PRIMARY_NODE, &is_primary_node}, {SF::STEP_CHILDREN, &_children},
              {SF::STEP_HLEVEL, &_level},              {SF::HIERARCHICAL_STATUS, &_hstate},
              {SF::STARTD_ENFORCE_WALL_CLOCK, &startd_enforce_wall_clock},
              {SF::ADAPTER_PREEMPTABLE, &adapter_preemptable}, {SF::ACCTING_BITS, &accting_bits},
              {SF::OLDEST_VN_VERSION, &oldest_vn_version}};
  for (const Opt& o : opts) {
    rc = sf.restore(o.id, v);
    if (rc == SF::STATUS_FILE_FAILURE) return rc;
    if (rc == SF::STATUS_FILE_OK) *o.into = v;
  }
  std::string children;
  rc = sf.restore(SF::CHILDREN_LIST, children);
  if (rc == SF::STATUS_FILE_FAILURE) return rc;
  all_children.clear();
  size_t pos = 0;
  while (pos < children.size()) {
    size_t sp = children.find(' ', pos);
    if (sp == std::string::npos) sp = children.size();
    if (sp > pos) {
      all_children.push_back(children.substr(pos, sp - pos));
      dprintfx(D_DAEMON, "The child host restored is %s.\n", all_children.back().c_str());
    }
    pos = sp + 1;
  }
  // Rebuilt only when the last record, the subtree's node list, was read.
  return rc;
}

bool StartdStep::isTerminated() const {
  if (status_state < 1 || status_state > 20) return true;
  return status_state >= 6 && status_state <= 17;
}

Status* StartdStep::currentStatus() const {
  auto* st = new Status();
  st->state = static_cast<Status::state_code>(status_state);
  if (!message.empty())
    st->setMessage(string(message.c_str()), static_cast<Status::msg_level_code>(msg_level > 0 ? msg_level : 1));
  st->completion_code = completion_code;
  if (_status) st->start_time = _status->start_time;
  st->step_rusage = step_rusage();
  st->starter_rusage = starter_rusage();
  if (Startd::theStartd) st->machine_name = Startd::theStartd->hostname.c_str();
  return st;
}

int StartdStep::sendStatusToSchedd() {
  dprintfx(D_ALWAYS, "JOB_STATUS: Job %s Status = %s\n", step_id.c_str(),
           Status::stateName(status_state));
  if (schedd_host.empty()) {
    dprintfx(D_ALWAYS, "QUEUED_STATUS: Job %s unable locate schedd on %s.\n", step_id.c_str(), schedd_host.c_str());
    if (isTerminated()) uncountForShutdown();
    return 0;
  }
  Machine* m = Machine::find_machine(schedd_host.c_str(), 1);
  if (!m) {
    m = Machine::add_machine(schedd_host.c_str());
    if (m) m->get_ref(__PRETTY_FUNCTION__);
  }
  // The machine's reference (found or added) goes back on every way out.
  Ref<Machine> hold = Ref<Machine>::adopt(m, __PRETTY_FUNCTION__);
  auto* vm = dynamic_cast<VnMachine*>(m);
  if (!vm) {
    dprintfx(D_ALWAYS, "QUEUED_STATUS: Job %s unable locate schedd on %s.\n", step_id.c_str(), schedd_host.c_str());
    if (isTerminated()) uncountForShutdown();
    return 0;
  }
  dprintfx(D_ALWAYS, "QUEUED_STATUS: Step %s queueing status to schedd at %s\n", step_id.c_str(),
           schedd_host.c_str());
  auto* t = new SendStatusOutboundTransaction(*this, currentStatus());
  if (isTerminated() && counted_for_shutdown.exchange(false)) t->decrement_count_needed = true;
  t->get_ref(__PRETTY_FUNCTION__);
  int queued = vm->queueStatus(t);
  t->rel_ref(__PRETTY_FUNCTION__);
  return queued;
}

void StartdStep::failedRecovery() {
  // VACATED, so that the job-queue daemon can run the step again.
  {
    std::unique_lock<std::shared_mutex> kl(_stepLock);
    setStatusState(Status::STATE_VACATED);
    message = "Startd could not read Job Status File or reach the Starter.";
    if (_status_file) _status_file->save(StatusFile::MESSAGE, message);
  }
  processStatus();
  if (isTerminated()) final_sent = true;
}

}  // namespace startd
