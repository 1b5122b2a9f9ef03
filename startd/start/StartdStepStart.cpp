// StartdStepStart: a received step on its way to a starter: its preparation,
// the acceptance of its start order against its status file, the start of
// its starter, its rejection with a reason code, and the files of the step
// (saved records, the terminated check, removal and moves).
// Input:  a step decoded from a start order (direct or from the node tree).
// Action: initialize() binds the step to this machine's status; the status
//         file is built under a temporary name, with every record the node
//         daemon writes, and linked into place only when it is complete, so
//         neither a crash nor a second order for the same step sees half a
//         file; start_job() spawns a starter or hands the step to a
//         prestarted one; doRejectJob() ends a step without starter through
//         its own status, or orders the running starter to reject it.
// Caveat: the caller holds the starter-table lock around
//         accept_start_job_request() and the step lock around start_job();
//         doRejectJob() takes the status lock, then the step lock.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "lib/model/VnCluster.h"
#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/model/Status.h"
#include "lib/log/dprintfx.h"
#include "lib/trans/MachineQueue.h"
#include "startd/core/Startd.h"
#include "startd/core/StartdStep.h"
#include "startd/nodetree/StartdNodeTree.h"
#include "startd/core/StartdEuid.h"
#include "startd/starters/StarterTransactions.h"
#include "startd/core/StatusFile.h"
#include "lib/thread/Event.h"

namespace startd {


namespace {

std::string localName() {
  Startd* sd = Startd::theStartd;
  return sd ? sd->hostname : std::string();
}

std::string executeDir() {
  Startd* sd = Startd::theStartd;
  return sd ? sd->execute_dir : std::string("/tmp");
}

std::string terminatedDir() {
  Startd* sd = Startd::theStartd;
  if (sd && !sd->terminated_dir.empty()) return sd->terminated_dir;
  return executeDir() + "/terminated";
}

}  // namespace

std::string dispatchTimeText(long long t) {
  if (t == 0) return "UNKNOWN";
  time_t tt = static_cast<time_t>(t);
  struct tm tmv;
  char buf[64];
  if (!localtime_r(&tt, &tmv) || !strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &tmv)) return "UNKNOWN";
  return buf;
}

StartdStep::~StartdStep() {
  dprintfx(D_FULLDEBUG, "inside destructor for StartdStep %d \n", 0);
  // Ends the wall-clock threads, which free their timers and events.
  for (Event* e : {_soft_wall_clock_event, _hard_wall_clock_event})
    if (e) e->do_post(1);
  delete _status_file;
  if (starter_unix_stream_queue) releaseStarterQueue(starter_unix_stream_queue);
  // The timer may be the one dropping the last reference: it ends on a
  // thread of its own.
  // (Refused at the end of the program, which frees nothing more.)
  if (PendingTxTimer* t = pending_tx_timer) NetProcess::submitTask([t] { t->destroy(); }, "PendingTxTimer::destroy");
  for (auto& e : children_status) delete e.second;
  stopReUsingStreams();
  clearPendingTargets();
  clearNTBLQueueLists();
  for (VnSwitchTableList* l : _child_save_tables) delete l;
}

void StartdStep::releaseStarterQueue(MachineQueue* q) {
  dprintfx(D_REFCOUNT, "%s: Machine Queue %s reference count decremented to %d\n", __PRETTY_FUNCTION__,
           q->traceName().c_str(), q->display_ref() - 1);
  // The last transaction of the queue may hold the last reference on the
  // step, and a queue is never released from its own delivery thread.
  NetProcess::submitTask([q] { q->rel_ref("StartdStep::releaseStarterQueue"); },
                         "StartdStep::releaseStarterQueue");
}

bool StartdStep::checkpointable() const {
  return step_vars && step_vars->checkpoint != StepVars::CHECKPOINT_NO;
}

bool StartdStep::dataStaging() const {
  return step_vars && (step_vars->step_flags & (StepVars::STEPVARS_FLAG_STAGE_IN_STEP |
                                                StepVars::STEPVARS_FLAG_STAGE_OUT_STEP));
}

bool StartdStep::hasMasterTask() const {
  for (int i = 0; i < nodes.size(); ++i) {
    Node* n = nodes[i];
    for (int t = 0; n && t < n->tasks.size(); ++t)
      if (n->tasks[t] && n->tasks[t]->_task_type == Task::MASTER) return true;
  }
  return false;
}

int StartdStep::instancesHere() const {
  const std::string me = localName();
  int here = 0, all = 0;
  for (int i = 0; i < nodes.size(); ++i) {
    Node* n = nodes[i];
    for (int t = 0; n && t < n->tasks.size(); ++t) {
      Task* task = n->tasks[t];
      for (int k = 0; task && k < task->task_instances.size(); ++k) {
        TaskInstance* ti = task->task_instances[k];
        if (!ti) continue;
        ++all;
        if (Machine::nameCompare(ti->machine_name, string(me.c_str())) == 0) ++here;
      }
    }
  }
  // A step whose instances name no machine yet runs one starter's worth.
  if (here == 0 && all == 0) return 1;
  return here > 0 ? here : 1;
}

std::string StartdStep::statusFilePath() const {
  return executeDir() + "/job_status." + stepId();
}

int StartdStep::initialize() {
  class_name = step_vars ? step_vars->job_class.c_str() : "";
  Job* j = job();
  Credential* c = j ? j->credential() : nullptr;
  uid = c ? c->uid : -1;
  _uname = c ? c->user_name.c_str() : "";
  if (j) schedd_host = j->schedd_host.c_str();
  _taskcount = instancesHere();
  if (step_vars) {
    long scale = _taskcount > 0 ? _taskcount : 1;
    const VnLimit& l = step_vars->task_cpu_limit();
    soft_cpu_step_limit = limitsFactor(int64_t(l.soft_limit), int(scale));
    hard_cpu_step_limit = limitsFactor(int64_t(l.hard_limit), int(scale));
    // This node daemon times the wall-clock limit of every step that has
    // one (the central manager decides when the timer reports).
    const VnLimit& w = step_vars->wall_clock_limit;
    startd_enforce_wall_clock = w.hard_limit != -1 || w.soft_limit != -1 ? 1 : 0;
  }
  const std::string me = localName();
  Status* st = findStatus(string(me.c_str()));
  if (st) {
    _status = st;
    status_state = st->state;
    return 0;
  }
  UiLink<VnMachine>* cur = nullptr;
  VnMachine* first = machine_status.next(cur);
  if (first)
    dprintfx(D_ALWAYS,
             "%s:Initialize failed to retrieve machine status for step %s, machine %s. Wrong machine \"%s\" was "
             "found in the job.\n",
             __PRETTY_FUNCTION__, step_id.c_str(), me.c_str(), first->name.c_str());
  else
    dprintfx(D_ALWAYS,
             "%s:Initialize failed to retrieve machine status for step %s, machine %s. No machine found in the "
             "job.\n",
             __PRETTY_FUNCTION__, step_id.c_str(), me.c_str());
  return 1;
}

void StartdStep::change_state(int s) {
  State = s;
  StateTimer = int(time(nullptr));
  if (Startd* sd = Startd::theStartd)
    if (sd->local_machine) sd->local_machine->timeStamp(StateTimer);
}

int StartdStep::setStatusState(int code) {
  status_state = code;
  if (_status) _status->setState(static_cast<Status::state_code>(code));
  if (!_status_file) return 0;
  return _status_file->save(StatusFile::STATE, int32_t(code)) == StatusFile::STATUS_FILE_OK ? 0 : 2;
}

void StartdStep::setMessage(const std::string& text, int level) {
  message = text;
  msg_level = level;
  if (_status) _status->setMessage(string(text.c_str()), static_cast<Status::msg_level_code>(level));
  if (_status_file) {
    _status_file->save(StatusFile::MESSAGE, text);
    _status_file->save(StatusFile::MSG_LEVEL, int32_t(level));
  }
}

// ---------------------------------------------------------------- files

int StartdStep::saveToFile(StatusFile& sf) {
  using SF = StatusFile;
  auto ok = [](SF::return_code rc) { return rc != SF::STATUS_FILE_FAILURE; };
  if (!ok(sf.save(SF::CLASS_NAME, class_name)) || !ok(sf.save(SF::SCHEDD_HOST, schedd_host)) ||
      !ok(sf.save(SF::PARENT_NODE_NAME, _parent_node)) || !ok(sf.save(SF::STEP_CHILDREN, int32_t(_children))) ||
      !ok(sf.save(SF::STEP_HLEVEL, int32_t(_level))) || !ok(sf.save(SF::USERID, int32_t(uid))) ||
      !ok(sf.save(SF::STEP_SOFT_CPU_LIMIT, int64_t(soft_cpu_step_limit))) ||
      !ok(sf.save(SF::STEP_HARD_CPU_LIMIT, int64_t(hard_cpu_step_limit))) ||
      !ok(sf.save(SF::TASKCOUNT, int32_t(_taskcount))) || !ok(sf.save(SF::JOB_KEY, int32_t(job_key))))
    return SF::STATUS_FILE_FAILURE;
  sf.save(SF::DISPATCH_TIME, int64_t(dispatch_time));
  sf.save(SF::IS_PRIMARY_NODE, int32_t(isPrimaryNode() ? 1 : 0));
  sf.save(SF::HIERARCHICAL_STATUS, int32_t(_hstate));
  sf.save(SF::STARTD_ENFORCE_WALL_CLOCK, int32_t(startd_enforce_wall_clock));
  sf.save(SF::ADAPTER_PREEMPTABLE, int32_t(adapter_preemptable));
  sf.save(SF::ACCTING_BITS, int32_t(accting_bits));
  SF::return_code rc = sf.save(SF::OLDEST_VN_VERSION, int32_t(oldest_vn_version));
  if (rc == SF::STATUS_FILE_FAILURE) return rc;
  std::string children;
  for (const std::string& c : all_children) {
    if (!children.empty()) children += " ";
    children += c;
  }
  return sf.save(SF::CHILDREN_LIST, children);
}

int StartdStep::alreadyTerminated() {
  std::string path = terminatedDir() + "/job_status." + stepId();
  StatusFile sf(path.c_str());
  if (!sf.fileExists()) return 0;
  int64_t dt = 0;
  return sf.restore(StatusFile::DISPATCH_TIME, dt) == StatusFile::STATUS_FILE_OK && dt == dispatch_time ? 1 : 0;
}

void StartdStep::delete_files() {
  if (_status_file) {
    if (_status_file->fileExists()) _status_file->remove();
    delete _status_file;
    _status_file = nullptr;
  }
  std::string usage = executeDir() + "/job_usage." + stepId();
  if (access(usage.c_str(), F_OK) == 0) unlink(usage.c_str());
}

void StartdStep::detachFiles() {
  delete _status_file;
  _status_file = nullptr;
}

void StartdStep::move_files() {
  Startd* sd = Startd::theStartd;
  // The final state this node reported stays in the file: a step rebuilt
  // from it later (a late job command, a restart) reports that state
  // again, never another one.
  if (_status_file && status_state >= Status::STATE_COMPLETED && status_state <= Status::STATE_CANCELED)
    _status_file->save(StatusFile::STATE, int32_t(status_state));
  std::string to_dir = terminatedDir();
  const char* names[] = {"job_status.", "job_usage."};
  bool switched = sd && geteuid() == 0 && sd->admin_uid != 0 && StartdEuid::setEuid(sd->admin_uid) == 0;
  for (const char* n : names) {
    std::string from = executeDir() + "/" + n + stepId();
    std::string to = to_dir + "/" + n + stepId();
    if (access(from.c_str(), F_OK) != 0) continue;
    if (rename(from.c_str(), to.c_str()) != 0)
      dprintfx(D_ALWAYS, "Unable to rename %s to %s, errno = %d.\n", from.c_str(), to.c_str(), errno);
  }
  if (switched) StartdEuid::unsetEuid();
  delete _status_file;
  _status_file = nullptr;
}

// ---------------------------------------------------------------- acceptance

int StartdStep::accept_start_job_request() {
  Startd* sd = Startd::theStartd;
  const std::string id = stepId();
  if (!validStepId(id)) {
    dprintfx(D_ALWAYS, "JOB_START: Step id \"%s\" cannot name a status file. Start order is rejected.\n",
             id.c_str());
    return -1;
  }
  const std::string path = statusFilePath();
  const std::string when = dispatchTimeText(dispatch_time);
  // Judges an order for a step whose status file exists already.
  auto already = [&]() -> int {
    dprintfx(D_ALWAYS, "Step %s (dispatched at %s) is already active on this node.\n", id.c_str(), when.c_str());
    long long active_dispatch = 0;
    bool found = false;
    if (sd) {
      for (StartdStep* s : sd->Starters.table)
        if (s != this && s->stepId() == id) {
          found = true;
          active_dispatch = s->dispatch_time;
          break;
        }
    }
    if (!found) {
      dprintfx(D_ALWAYS,
               "Unable to find already active step %s in starter table, attempting to reconstruct from status "
               "file.\n",
               id.c_str());
      StatusFile sf(path.c_str());
      int64_t dt = 0;
      if (sf.restore(StatusFile::DISPATCH_TIME, dt) != StatusFile::STATUS_FILE_OK) return -1;
      active_dispatch = dt;
    }
    dprintfx(D_ALWAYS, "Already active step %s was dispatched at %s.\n", id.c_str(),
             dispatchTimeText(active_dispatch).c_str());
    if (active_dispatch == dispatch_time) {
      dprintfx(D_ALWAYS,
               "Dispatch times for new request and already active step match, start order is ignored.\n");
      return 2;
    }
    dprintfx(D_ALWAYS,
             "Dispatch times for new request and already active step DO NOT match, start order is rejected.\n");
    return -1;
  };
  if (access(path.c_str(), F_OK) == 0) return already();

  // The whole file is written under a temporary name and linked into place.
  const std::string tmp = executeDir() + "/.job_status." + id + ".new";
  unlink(tmp.c_str());
  bool written = false;
  {
    // Its records go through one open file, synced before it is linked.
    StatusFile sf(tmp.c_str());
    if (sf.create() == StatusFile::STATUS_FILE_OK && sf.holdOpen() == StatusFile::STATUS_FILE_OK &&
        saveToFile(sf) != StatusFile::STATUS_FILE_FAILURE &&
        sf.save(StatusFile::STATE, int32_t(Status::STATE_PENDING)) == StatusFile::STATUS_FILE_OK)
      written = sf.sync() == StatusFile::STATUS_FILE_OK;
    written = sf.release() == StatusFile::STATUS_FILE_OK && written;
  }
  if (written) {
    if (link(tmp.c_str(), path.c_str()) != 0) {
      int e = errno;
      unlink(tmp.c_str());
      if (e == EEXIST) return already();
      written = false;
    }
  }
  unlink(tmp.c_str());
  if (!written) {
    dprintfx(D_ALWAYS, "JOB_START: %s cannot write to status file, errno = %d\n", id.c_str(), errno);
    delete_files();
    if (sd) sd->handleIOerror();
    return 0;
  }
  delete _status_file;
  _status_file = new StatusFile(path.c_str());
  status_state = Status::STATE_PENDING;
  if (_status) _status->setState(Status::STATE_PENDING);
  if (alreadyTerminated()) {
    dprintfx(D_ALWAYS, "Step %s (dispatched at %s) has already terminated on this node, start order is ignored.\n",
             id.c_str(), when.c_str());
    delete_files();
    return 2;
  }
  if (sd) {
    std::string sid = id;
    sd->delete_status_files(sid);
  }
  return 1;
}

// ---------------------------------------------------------------- start

int StartdStep::start_job() {
  Startd* sd = Startd::theStartd;
  const std::string id = stepId();
  bool prestarted = false;
  int pid = sd ? sd->Starters.startStarter(this, prestarted) : 0;
  StarterPid = pid > 0 ? pid : 0;
  if (StarterPid < 1) {
    dprintfx(D_FULLDEBUG, "JOB_START: done with rc=%d.\n", 0);
    return 0;
  }
  dprintfx(D_DAEMON, "JOB_START: Step %s: Starting. Starter process id = %d\n", id.c_str(), StarterPid.load());
  Flags = 0x4;
  dprintfx(D_ALWAYS, "JOB_START: changing the job state to STARTD_JOB_PENDING.\n");
  change_state(PENDING);
  PendingStateTimer = StateTimer;
  dprintfx(D_ALWAYS, "JOB_START: updating accounting event.\n");
  startTime = int(time(nullptr));
  dprintfx(D_ALWAYS, "JOB_START: monitoring wall clock limits.\n");
  monitorWallClock();
  dprintfx(D_ALWAYS, "JOB_START: updating status file.\n");
  bool failed = false;
  if (!_status_file ||
      _status_file->save(StatusFile::STARTER_PID, int32_t(StarterPid)) != StatusFile::STATUS_FILE_OK) {
    dprintfx(D_ALWAYS, "JOB_START: %s cannot write to status file, errno = %d\n", id.c_str(), errno);
    failed = true;
  } else {
    dprintfx(D_ALWAYS, "JOB_START: status file has been update successfully.\n");
  }
  if (!failed && hasMasterTask()) {
    if (_status) _status->start_time = startTime;
    if (_status_file->save(StatusFile::START_TIME, int32_t(startTime)) != StatusFile::STATUS_FILE_OK) {
      dprintfx(D_ALWAYS, "JOB_START: %s can't to write status file, errno = %d\n", id.c_str(), errno);
      failed = true;
    }
  }
  if (failed) {
    if (prestarted) {
      dprintfx(D_ALWAYS, "JOB_START: Job start error with prestarted starter - Kill child process\n");
      if (const int started = StarterPid.exchange(0); started > 0) ::kill(started, SIGKILL);
    } else {
      dprintfx(D_ALWAYS, "JOB_START: Job start error - handle error via rejectJobCmd.\n");
    }
    if (sd) sd->handleIOerror();
    dprintfx(D_FULLDEBUG, "JOB_START: done with rc=%d.\n", 0);
    return 0;
  }
  if (prestarted) {
    dprintfx(D_ALWAYS, "JOB_START: send JobStepOutboundTransaction to starter.\n");
    enQueue(new JobStepOutboundTransaction(this));
  }
  // Energy: the step's CPU frequency, and what its run is measured from.
  energyAtStart(false);
  if (sd && (sd->startd_environment_flags & BARRIER_NETTABLE) && sendBarrierNotice())
    dprintfx(D_TRACE, "BARRIER: Step %s is waiting for other nodes before processing local network table.\n",
             id.c_str());
  dprintfx(D_FULLDEBUG, "JOB_START: done with rc=%d.\n", StarterPid.load());
  return StarterPid;
}

// ---------------------------------------------------------------- starter socket

const std::string& StartdStep::starterUnixPath() {
  // The path follows the starter: a replaced starter listens on its own pid.
  if (starter_unix_path.empty() || starter_path_pid != StarterPid) {
    Startd* sd = Startd::theStartd;
    starter_unix_path = std::string(sd ? sd->commDirectory().c_str() : "") + "/." + std::to_string(StarterPid) +
                        "_startd_sun";
    starter_path_pid = StarterPid;
    if (starter_unix_stream_queue) {
      releaseStarterQueue(starter_unix_stream_queue);
      starter_unix_stream_queue = nullptr;
    }
  }
  return starter_unix_path;
}

MachineQueue* StartdStep::unixStreamQueue() {
  const std::string& path = starterUnixPath();
  if (!starter_unix_stream_queue) {
    starter_unix_stream_queue = new MachineQueue(path.c_str(), SockStream);
    dprintfx(D_REFCOUNT, "%s: Machine Queue %s reference count incremented to %d\n", __PRETTY_FUNCTION__,
             starter_unix_stream_queue->traceName().c_str(), starter_unix_stream_queue->display_ref());
  }
  return starter_unix_stream_queue;
}

void StartdStep::enQueue(OutboundTransAction* t) {
  t->get_ref(__PRETTY_FUNCTION__);
  {
    // Orders to the starter come from several threads at once (a start
    // and the master port down the tree, say): the queue is made, or
    // replaced for a new starter, under the step's queue lock, and held
    // by it while the order is put on it (no socket work: the queue's own
    // thread delivers).
    std::lock_guard<std::mutex> g(starter_queue_mtx);
    unixStreamQueue()->enqueue(t);
  }
  t->rel_ref(__PRETTY_FUNCTION__);
}

// ---------------------------------------------------------------- rejection

std::string StartdStep::rejectText(int reason, const std::string& text, const std::string& step_id) {
  const std::string v = Startd::kVersion;
  switch (reason) {
    case 1: return "Startd can't read Status File or reach the Starter.";
    case 2: return "Startd machine suspended, drained or flushed.";
    case 3: return "Startd unable to start Starter process.";
    case 4: return "Startd Class specified is not available.";
    case 5: return "Startd can't eval START expression or is false.";
    case 6: return "Startd has reached maximum Starters for this machine.";
    case 7: return "Job step killed prior to starting.";
    case 10: return "Startd could not load the adapter windows.";
    case 11: return "Startd could not unload the adapter windows.";
    case 12: return "Startd could not enable the adapter windows.";
    case 13: return "Startd could not disable the adapter windows.";
    case 14: return "Duplicate job key encountered.";
    case 15: return "Adapter usage specifed in job step specifies incorrect adapter characteristics.";
    case 16: return "The job step is a PVM job. Version " + v + " of Varnock does not support PVM.";
    case 17: return "The job step is an NQS job. Version " + v + " of Varnock for Linux does not support NQS.";
    case 20:
      return "The job step is a checkpoint job. Version " + v +
             " of Varnock for Linux does not support checkpointing on the current platform.";
    case 21: return "Startd could not assign CPUs to each task to meet the affinity requirements of the step.";
    case 25:
      return "All available CPUs on this machine are currently busy. Startd is unable to allocate exclusive CPU "
             "for this job step.";
    case 27: return "Startd could not allocate the adapter windows." + text;
    case 28: return "Startd could not send Network Table to the host:" + text;
    case 29: return "Startd could not build all Network Tables in time for the Step " + step_id;
    case 30:
      return "The job step " + step_id +
             " will be rejected because the vexa component must be installed in order to run a checkpointable "
             "job step.";
    case 31: return "Startd could not allocate network table transaction sequence for the Step " + step_id;
    default: return "";
  }
}

void StartdStep::rejectJob(int reason, const std::string& text) {
  doRejectJob(reason, text);
  if (reason >= 10 && reason <= 13 && Startd::theStartd) Startd::theStartd->Starters.displayNetworkTables();
}

void StartdStep::doRejectJob(int reason, const std::string& text) {
  Startd* sd = Startd::theStartd;
  bool to_starter = false;
  std::unique_lock<std::shared_mutex> sl(_statusLock);
  {
    std::unique_lock<std::shared_mutex> kl(_stepLock);
    if (!isTerminated()) {
      dprintfx(D_DAEMON, "StartdStep::doRejectJob is not terminated \n");
      std::string why = rejectText(reason, text, stepId());
      std::string full = why.empty() ? std::string() : localName() + ": " + why;
      if (StarterPid < 1) {
        dprintfx(D_DAEMON, "StartdStep::doRejectJob: set state to REJECTED\n");
        setStatusState(Status::STATE_REJECTED);
      } else {
        dprintfx(D_DAEMON, "StartdStep::doRejectJob: StarterPid=%i send RejectJobCmd (%i)\n", StarterPid.load(), 4217);
        enQueue(new RejectJobOutboundTransaction(this, full));
        to_starter = true;
      }
      dprintfx(D_ALWAYS, "Job step %s is being rejected", stepId().c_str());
      if (!why.empty()) {
        dprintfx(D_ALWAYS | D_ERROR, " for the following reason:\n");
        dprintfx(D_ALWAYS, "%s\n", full.c_str());
        if (!to_starter) setMessage(full, Status::MSG_ERROR);
      } else {
        dprintfx(D_ALWAYS | D_ERROR, ".\n");
      }
    }
  }
  if (!to_starter) processStatus();
  sl.unlock();
  // A step that ended here without a starter leaves the table once its
  // final status is on its way.
  if (!to_starter && sd) sd->Starters.removeEntry(this);
  if (!to_starter && sd && !sd->isShuttingDown()) sd->context_timer.wakeup();
}

}  // namespace startd
