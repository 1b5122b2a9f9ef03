// StartdJobCmd: job commands down the node tree (see StartdJobCmd.h).
#include "startd/jobcontrol/StartdJobCmd.h"

#include <sys/stat.h>
#include <time.h>

#include <mutex>
#include <shared_mutex>
#include <thread>

#include "lib/fwork/HierarchicalData.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Status.h"
#include "lib/process/VnNetProcess.h"
#include "lib/thread/ControlLock.h"
#include "lib/thread/Semaphore.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/CommandRow.h"
#include "startd/core/LogText.h"
#include "startd/core/Startd.h"
#include "startd/core/StartdStep.h"
#include "startd/start/StartdJobStart.h"
#include "startd/starters/StarterOrders.h"
#include "startd/starters/StarterTable.h"
#include "startd/core/StatusFile.h"
#include "startd/jobcontrol/ScaleAcrossSender.h"

namespace startd {

namespace {

// Judges who may send a tree message and carries out the job commands that arrive in one. For a
// command, deliver takes control, finds the step with a reference in `step`, drops repeats, and
// dispatches on the command code. The handlers work on that shared `step`, which may be null, and
// some overwrite the result that deliver has preset to success. Work that must wait for a lock the
// caller holds, or that ends a step, can go to the task pool, which carries its own reference or a
// copy of the id.
const char* const kDeliver = "virtual void StartdJobCmd::deliver(Semaphore*, int&, HierarchicalCommunique&)";

// Zero means that no time is known and gives UNKNOWN instead of a date in 1970. localtime_r fills
// a local structure, so threads do not disturb each other.
std::string timeText(int t) {
  if (t == 0) return "UNKNOWN";
  time_t tt = t;
  char buf[64];
  struct tm tmv;
  localtime_r(&tt, &tmv);
  strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &tmv);
  return buf;
}

// The reference is taken while the table is still locked, so the step cannot go away in between.
// It matches the one from getEntry, and the caller drops either in the same way.
StartdStep* hicEntry(StarterTable& t, const std::string& id) {
  std::shared_lock<std::shared_mutex> g(t.hic_table_lock);
  for (StartdStep* s : t.hic_table)
    if (s && s->stepId() == id) {
      StarterTable::stepRef(s, kDeliver);
      return s;
    }
  return nullptr;
}

// The starter table is asked first and the hierarchical table only when that fails, both under one
// hold of the HIC lock. A step that is returned carries a reference the caller must drop.
StartdStep* lookUp(StarterTable& t, const std::string& id) {
  dprintfx(D_LOCKS, "%s: Attempting to lock HIC for write, value = %d\n", kDeliver, 0);
  std::unique_lock<std::shared_mutex> hic(t.hic_lock);
  dprintfx(D_LOCKS, "%s: Got HIC write lock, value = %d\n", kDeliver, 0);
  StartdStep* s = t.getEntry(id);
  return s ? s : hicEntry(t, id);
}

// Each text is used as a format with the escaped step id as its one argument, so a new entry needs
// exactly one %s. A null result, as for BarrierCmd, means that no line is logged.
const char* receivedLine(int code) {
  switch (code) {
    case RmStartdFilesTx: return "H_RMFILES: received transaction from schedd for step %s.\n";
    case KillJobCmd: return "H_KILL: received transaction from schedd for step %s.\n";
    case VerifyJobCmd: return "H_VERIFY: received transaction from schedd for step %s.\n";
    case VacateJobCmd: return "H_VACATE: received transaction from schedd for step %s.\n";
    case CompleteJobCmd: return "H_COMPLETE: received transaction from schedd for step %s.\n";
    case JobPreemptCmd: return "H_PREEMPT: received transaction from schedd for step %s.\n";
    case JobResumeCmd: return "H_RESUME: received transaction from schedd for step %s.\n";
    case HierarchicalRemoveStepCmd: return "H_REMOVE: received transaction from schedd for step %s.\n";
    case CkptStartingJobCmd: return "H_CKPT_START: received transaction from schedd for step %s.\n";
    case CkptCompleteJobCmd: return "H_ACCOUNTING_CKPT_END: received transaction from schedd for step %s.\n";
    case SignalJobCmd: return "H_SIGNAL: received transaction from schedd for step %s.\n";
    case MigrateReadyJobCmd: return "H_MIGRATE_READY: received transaction from schedd for step %s.\n";
    case MigrateHierarchicalUpdateCmd: return "H_MIGRATE_UPDATE: received transaction from schedd for step %s.\n";
    case MigrateStartingJobCmd: return "H_MIGRATE_START: received transaction from schedd for step %s.\n";
    case MigrateCompleteJobCmd: return "H_MIGRATE_COMPLETE: received transaction from schedd for step %s.\n";
    default: return nullptr;
  }
}

}  // namespace

void StartdHierarchicalMessageIn::senderRefused() {
  const PeerIdentity& id = identity();
  dprintfx(D_ALWAYS, "Hierarchical message from %s refused: the sender (uid %d) is not a daemon of the cluster.\n",
           escapeForLog(id.host).c_str(), int(id.uid));
}

// Accepts an ordinary daemon of the cluster at once. Any other sender must have its item speak for
// it: a start order of a scale-across step, or a job command from the job-queue daemon of such a
// step.
bool StartdHierarchicalMessageIn::takes(HierarchicalData& item) {
  if (sender::allowed(sender::DaemonUser | sender::ClusterDaemon, identity(), machine)) return true;
  auto* order = dynamic_cast<StartdJobStartOrder*>(&item);
  // An item that is no start order counts as OtherStep, so it passes both tests on `starts` and is
  // judged by the rest.
  const auto starts = order ? order->starts() : StartdJobStartOrder::Starts::OtherStep;
  if (starts == StartdJobStartOrder::Starts::ScaleAcrossStep) return true;
  // A job command for a scale-across step held here, from its job-queue daemon.
  if (auto* cmd = dynamic_cast<StartdJobCmd*>(&item)) {
    Startd* sd = Startd::theStartd;
    const std::string id = cmd->step_id.c_str();
    // The id comes from the peer and is checked before it serves as a key. A bad id gives a null
    // step, which the check below refuses.
    StartdStep* s = sd && validStepId(id) ? sd->Starters.getEntry(id) : nullptr;
    bool taken = isScaleAcrossQueueDaemon(identity(), machine, s);
    if (s) StarterTable::stepUnref(s, "StartdHierarchicalMessageIn::takes");
    // The removal of the files of a scale-across step that has left here
    // comes from the daemon that drove it.
    if (!taken && !s && cmd->command == RmStartdFilesTx && sd && validStepId(id)) {
      // The step and its flags are gone, so the flag is passed as true and the remembered host
      // decides. An empty host means that none is known, and the refusal stands.
      const std::string host = sd->Starters.leftScaleAcrossQueueHost(id);
      taken = !host.empty() && isScaleAcrossQueueDaemon(identity(), machine, true, host);
    }
    if (taken) return true;
  }
  // Both endings refuse; this one only gives the log the more exact reason.
  if (starts == StartdJobStartOrder::Starts::Undecodable) {
    dprintfx(D_ALWAYS, "Hierarchical message from %s refused: cannot decode the start order it carries.\n",
             escapeForLog(identity().host).c_str());
    return false;
  }
  dprintfx(D_ALWAYS,
           "Hierarchical message from %s refused: another cluster's daemon sends only the start order of a "
           "scale-across step.\n",
           escapeForLog(identity().host).c_str());
  return false;
}

// The id becomes part of a path, so one that fails the check gives an empty string, which the
// callers treat as no file. With terminated_dir `/t` and an accepted id ID the result is
// `/t/job_status.ID`.
std::string StartdJobCmd::terminatedFile() const {
  Startd* sd = Startd::theStartd;
  if (!sd || !validStepId(id())) return "";
  return sd->terminated_dir + "/job_status." + id();
}

// Returns 0 when the command is a repeat or comes too late, and 1 when it is to be carried out.
// The first KillJobCmd finds another expected state, stores STATE_REMOVED and returns 1; a second
// one finds STATE_REMOVED and returns 0. The caller holds _childrenStatusLock, so two copies of a
// command cannot both pass as the first.
int StartdJobCmd::passOn(StartdStep& s, int code) {
  int expect;
  switch (code) {
    case KillJobCmd:
      if (s._expt_state == Status::STATE_REMOVED || s.isTerminated()) return 0;
      expect = Status::STATE_REMOVED;
      break;
    case VerifyJobCmd:
      // A verify expects STATE_UNINITIALIZED, which a resume sets too, so the expected state
      // cannot show a repeat. The separate flag does that.
      if (s._send_status_hier == 1) return 0;
      expect = Status::STATE_UNINITIALIZED;
      break;
    case VacateJobCmd:
      // Only termination stops a vacate; a repeated one is carried out again.
      if (s.isTerminated()) return 0;
      expect = Status::STATE_VACATED;
      break;
    case CompleteJobCmd:
      if (s._expt_state == Status::STATE_COMPLETED || s.isTerminated()) return 0;
      expect = Status::STATE_COMPLETED;
      break;
    default:
      // Other commands leave the children's status and the expected state alone here. Preempt and
      // resume reset both themselves, after their own checks.
      return 1;
  }
  // The clean-up and the new expectation belong together; under the caller's lock no other holder
  // sees one without the other.
  s.cleanHierarchicalStatus();
  s._expt_state = expect;
  if (code == VerifyJobCmd) s._send_status_hier = 1;
  return 1;
}

void StartdJobCmd::deliver(Semaphore* sem, int& result, HierarchicalCommunique&) {
  const std::string sid = id();
  const std::string esc = escapeForLog(sid);
  dprintfx(D_HIERARCHY, "H_JOBCMD: received transaction from schedd for step %s.\n", esc.c_str());
  Startd* sd = Startd::theStartd;
  result = HIC_OK | 1;
  if (!sd || !validStepId(sid)) {
    // The semaphore is posted on this early exit too, or a thread waiting on it would stay
    // blocked.
    if (sem) sem->v();
    return;
  }
  // From here on there is a single way out, at the end, where the step's reference, the control
  // and the semaphore are dealt with. A return added in between would skip all three.
  fwork::gainControl();
  step = lookUp(sd->Starters, sid);
  if (step && command != BarrierCmd) step->PendingStateTimer = static_cast<int>(time(nullptr));
  if (const char* line = receivedLine(command)) dprintfx(D_HIERARCHY, line, esc.c_str());

  // Without a step there is nothing to repeat, so the command goes on; some handlers can still
  // answer from the files of a terminated step.
  int go = 1;
  if (step) {
    std::unique_lock<std::shared_mutex> cl(step->_childrenStatusLock);
    go = passOn(*step, command);
  }
  // The signal number counts only when its flag is 1. Otherwise the pointer is null, and kill and
  // vacate pass -1 while SignalJobCmd sends 0.
  int* sig = signal_flag == 1 ? &signal : nullptr;
  // A repeat leaves the result at its preset success.
  if (!go) {
    dprintfx(D_HIERARCHY, "H_JOBCMD: step %s has passed %s on already; the repeat is ignored.\n", esc.c_str(),
             transaction_name(command));
  } else {
    switch (command) {
      case BarrierCmd:
        barrier();
        break;
      case RmStartdFilesTx:
        if (step) {
          dprintfx(D_DAEMON, "H_RMFILES: Remove Status file transaction  is received but step object is found %s.\n",
                   esc.c_str());
          // The HIC lock is taken before the children's lock, and both are released before
          // rmStartdFiles, which may vacate the step.
          std::unique_lock<std::shared_mutex> hic(sd->Starters.hic_lock);
          std::unique_lock<std::shared_mutex> cl(step->_childrenStatusLock);
          step->cleanHierarchicalStatus();
        }
        rmStartdFiles();
        break;
      case KillJobCmd:
        killJob(result, sig);
        break;
      case VerifyJobCmd:
        verifyJob(result);
        break;
      case VacateJobCmd:
        vacateJob(result, sig);
        break;
      case CompleteJobCmd:
        completeJob(result);
        break;
      case HierarchicalRemoveStepCmd:
        removeStep();
        break;
      case SignalJobCmd:
        // A step that has ended, or is expected to be removed, gets no further signal.
        if (step && !step->isTerminated() && step->_expt_state != Status::STATE_REMOVED) {
          int value = sig ? *sig : 0;
          step->enQueue(new SignalJobOutboundTransaction(&value, sid, SignalJobCmd, 2));
        }
        break;
      case JobPreemptCmd:
        preempt();
        break;
      case JobResumeCmd:
        resume();
        break;
      case CkptStartingJobCmd:
        if (!step) dprintfx(D_ALWAYS, "H_CKPT_START: Unable to locate job data for step %s.\n", esc.c_str());
        else sd->Starters.recordAcctingEvent(step, "checkpoint_start");
        break;
      case CkptCompleteJobCmd:
        checkpointEnd();
        break;
      case MigrateReadyJobCmd:
      case MigrateHierarchicalUpdateCmd:
      case MigrateStartingJobCmd:
      case MigrateCompleteJobCmd:
        if (!step) dprintfx(D_ALWAYS, "H_JOBCMD: Unable to locate job data for step %s.\n", esc.c_str());
        else migration();
        break;
      default:
        dprintfx(D_HIERARCHY, "H_JOBCMD: received unknown command code from schedd for step %s.\n", esc.c_str());
        break;
    }
  }
  // A handler that started without a step may have had it rebuilt from its terminated file, so the
  // tables are asked once more. The new reference is dropped below like the first.
  if (!step) step = lookUp(sd->Starters, sid);
  if (step) {
    std::vector<std::string> failed;
    for (int i = 0; i < fail_nodes.size(); ++i) failed.push_back(fail_nodes[i].c_str());
    if (!failed.empty()) {
      // The failed nodes are applied whatever the command was, and also when it was ignored as a
      // repeat.
      std::unique_lock<std::shared_mutex> cl(step->_childrenStatusLock);
      step->anyChildrenFailed(failed);
    }
    StarterTable::stepUnref(step, kDeliver);
    // The pointer is cleared so that it does not outlast the reference just dropped.
    step = nullptr;
  }
  // Runs after this command has given up its own reference, and while it still has control.
  sd->Starters.releaseRetired();
  fwork::loseControl();
  if (sem) sem->v();
}

// A missing status file changes the result but does not end the handler: terminate_job is called
// in either case. The id may go into the path here because deliver has already checked it.
void StartdJobCmd::killJob(int& result, int* sig) {
  const std::string sid = id();
  dprintfx(D_DAEMON, "H_KILL_JOB: Received remove order for step %s.\n", escapeForLog(sid).c_str());
  Startd* sd = Startd::theStartd;
  StatusFile f((sd->execute_dir + "/job_status." + sid).c_str());
  if (!f.fileExists()) {
    result = HIC_STEP_NOT_FOUND;
    dprintfx(D_DAEMON, "H_KILL_JOB: Startd has no info on step %s.\n", escapeForLog(sid).c_str());
  }
  sd->Starters.terminate_job(1, sid, sig ? *sig : -1);
}

// A step in the table is vacated directly. Otherwise its terminated file decides: if it exists,
// the result stays at success and the step is rebuilt from it; if not, the step is reported as not
// found.
void StartdJobCmd::vacateJob(int& result, int* sig) {
  const std::string sid = id();
  dprintfx(D_DAEMON, "H_VACATE_JOB: Received vacate order for step %s.\n", escapeForLog(sid).c_str());
  Startd* sd = Startd::theStartd;
  if (step) {
    sd->Starters.vacate_order(step, sig ? *sig : -1);
    return;
  }
  dprintfx(D_ALWAYS, "H_VACATE_JOB: Step %s can not be found in the Starter table.\n", escapeForLog(sid).c_str());
  std::string path = terminatedFile();
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) {
    result = HIC_STEP_NOT_FOUND;
    return;
  }
  sd->reconstruct_terminated_step(path.data(), 1, nullptr);
}

// The result starts as not found, and only a matching dispatch time improves on it, since the same
// step id may have been dispatched more than once. An order for time 1000 that meets a step
// dispatched at 900 stays not found, and the step held here is terminated.
void StartdJobCmd::verifyJob(int& result) {
  const std::string sid = id();
  Startd* sd = Startd::theStartd;
  result = HIC_STEP_NOT_FOUND;
  if (step) {
    if (step->dispatch_time == dispatch_time) {
      result = HIC_OK | 1;
      // processStatus is run under the status lock, as in the migration code further down.
      std::unique_lock<std::shared_mutex> sl(step->_statusLock);
      step->processStatus();
    } else {
      dprintfx(D_ALWAYS, "VERIFY_JOB: Step %s (dispatched at %s) not found.\n", escapeForLog(sid).c_str(),
               timeText(dispatch_time).c_str());
      sd->Starters.terminate_job(0, sid);
    }
    return;
  }
  std::string path = terminatedFile();
  StatusFile f(path.c_str());
  int64_t recorded = 0;
  // The tests build on each other: the recorded time is compared only after the file was found and
  // the value read from it.
  if (!path.empty() && f.fileExists() && f.restore(StatusFile::DISPATCH_TIME, recorded) == StatusFile::STATUS_FILE_OK &&
      recorded == dispatch_time) {
    result = HIC_STEP_TERMINATED | 1;
    sd->reconstruct_terminated_step(path.data(), 1, nullptr);
    return;
  }
  dprintfx(D_ALWAYS, "VERIFY_JOB: Step %s (dispatched at %s) not found.\n", escapeForLog(sid).c_str(),
           timeText(dispatch_time).c_str());
}

// A live step gets a completion transaction on its queue. For one that is no longer in the tables,
// the terminated file separates already terminated from not found; the dispatch time plays no
// part, unlike in verifyJob.
void StartdJobCmd::completeJob(int& result) {
  const std::string sid = id();
  Startd* sd = Startd::theStartd;
  if (step) {
    result = HIC_OK | 1;
    step->enQueue(new CompleteJobOutboundTransaction(step));
    return;
  }
  std::string path = terminatedFile();
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) {
    result = HIC_STEP_NOT_FOUND;
    dprintfx(D_ALWAYS, "H_COMPLETE_JOB: Unable to locate job data for step %s.\n", escapeForLog(sid).c_str());
    return;
  }
  result = HIC_STEP_TERMINATED;
  dprintfx(D_ALWAYS, "H_COMPLETE_JOB: Step %s has already terminated.\n", escapeForLog(sid).c_str());
  sd->reconstruct_terminated_step(path.data(), 1, nullptr);
}

void StartdJobCmd::removeStep() {
  const std::string sid = id();
  dprintfx(D_DAEMON, "H_REMOVE_STEP: Received Hierarchical Remove Step order for step %s.\n",
           escapeForLog(sid).c_str());
  Startd* sd = Startd::theStartd;
  // An order for another dispatch of the same id must not remove the run held here, so both id and
  // dispatch time have to match.
  if (!step || step->dispatch_time != dispatch_time) {
    dprintfx(D_ALWAYS, "H_REMOVE_STEP: Unable to locate job data for step %s dispatched at %s.\n",
             escapeForLog(sid).c_str(), timeText(dispatch_time).c_str());
    return;
  }
  bool terminated;
  {
    // Only the answer is kept; the lock is released before files are deleted or the removal is
    // handed to the pool.
    std::shared_lock<std::shared_mutex> sl(step->_statusLock);
    terminated = step->isTerminated();
  }
  if (terminated) {
    dprintfx(D_DAEMON,
             "H_REMOVE_STEP: The Schedd does not recognize terminated job step %s.  Files for this job step will be "
             "removed from the Varnock execute directory.\n",
             escapeForLog(sid).c_str());
    std::string copy = sid;
    sd->delete_status_files(copy);
    return;
  }
  dprintfx(D_DAEMON,
           "H_REMOVE_STEP: The Schedd does not recognize job step %s. The job step will be removed from this node.\n",
           escapeForLog(sid).c_str());
  removeStepLater(sid);
}

// The task holds a copy of the id and no step pointer, so it needs no reference: terminate_job
// works from the id when the task runs, and the daemon object is looked up again then as well.
void StartdJobCmd::removeStepLater(const std::string& step_id) {
  if (!NetProcess::submitTask(
          [sid = step_id] {
            if (Startd* d = Startd::theStartd) d->Starters.terminate_job(0, sid);
          },
          "removeJob")) {
    dprintfx(D_ALWAYS, "Cannot start new removeJob thread. rc = %d\n", -1);
    // Refused at the shutdown, which ends the step anyway.
    if (!Startd::theStartd || !Startd::theStartd->tasks().closed()) ::exit(1);
  }
}

void StartdJobCmd::rmStartdFiles() {
  std::string sid = id();
  dprintfx(D_DAEMON, "H_RM_STARTD_FILES: Received RmStartdFiles order for step %s.\n", escapeForLog(sid).c_str());
  Startd* sd = Startd::theStartd;
  // A matching step is vacated before its files are deleted. When no step is held here, the
  // deletion is all that remains to be done.
  if (step && step->dispatch_time == dispatch_time) {
    dprintfx(D_DAEMON,
             "H_RM_STARTD_FILES: The Schedd has terminated job step %s (dispatched at %s). The job step will be "
             "removed from this node.\n",
             escapeForLog(sid).c_str(), timeText(dispatch_time).c_str());
    sd->Starters.vacate_order(step);
  }
  sd->delete_status_files(sid);
}

namespace {

// Names are matched with Machine::nameCompare and not as plain strings. The cast only allows the
// list's access functions to be called on a const list; neither this function nor the next one
// changes it.
bool namedIn(const Vector<string>& list, const std::string& name) {
  auto& l = const_cast<Vector<string>&>(list);
  for (int i = 0; i < l.size(); ++i)
    if (Machine::nameCompare(l[i].c_str(), name.c_str()) == 0) return true;
  return false;
}

std::vector<std::string> names(const Vector<string>& list) {
  auto& l = const_cast<Vector<string>&>(list);
  std::vector<std::string> out;
  for (int i = 0; i < l.size(); ++i) out.push_back(l[i].c_str());
  return out;
}

// Preemptable, and none of terminating, vacating, completed and user tasks
// ended.
bool mayStopOrResume(StartdStep& s) {
  // Read once, so that all four comparisons judge the same value. Both callers hold the step's
  // lock.
  const int st = s.State;
  return s.statusPreemptable() && st != StartdStep::TERMINATING && st != StartdStep::VACATING &&
         st != StartdStep::COMPLETED && st != StartdStep::USER_TASKS_ENDED;
}

}  // namespace

// The environment flags choose the action, with the network tables tested first: if that flag is
// set, no status is sent even when the ready or complete flag is set too. Without any of the three
// nothing happens.
void StartdJobCmd::barrier() {
  Startd* sd = Startd::theStartd;
  if (!step || !sd) return;
  const unsigned flags = sd->startd_environment_flags;
  const std::string sid = escapeForLog(id());
  if (flags & BARRIER_NETTABLE) {
    // The step's network tables are loaded by the network-table exchange
    // once it is built; this node has none to process.
    dprintfx(D_ALWAYS,
             "BARRIER: Schedd opened the barrier, step %s network tables are now being processed.\n", sid.c_str());
    return;
  }
  if (!(flags & (BARRIER_READY_STATUS | BARRIER_COMPLETE_STATUS))) return;
  dprintfx(D_ALWAYS, "%s: Step %s, has %d children.\n", kDeliver, sid.c_str(), step->_children);
  // Only a node without children sends a status when the barrier opens; a parent returns here.
  if (step->_children > 0) {
    dprintfx(D_ALWAYS,
             "BARRIER: Schedd opened the barrier. No action taken for this parent node (%d children) for step %s.\n",
             step->_children, sid.c_str());
    return;
  }
  // With both flags set the line says READY.
  dprintfx(D_ALWAYS, "BARRIER: Schedd opened the barrier. Sending %s status for leaf node for step %s.\n",
           (flags & BARRIER_READY_STATUS) ? "READY" : "COMPLETED", sid.c_str());
  // The status lock comes before the children's lock, and both are held while the status is sent.
  std::unique_lock<std::shared_mutex> sl(step->_statusLock);
  std::unique_lock<std::shared_mutex> cl(step->_childrenStatusLock);
  step->sendHierarchicalStatus(false);
}

void StartdJobCmd::preempt() {
  const std::string sid = escapeForLog(id());
  if (!step) {
    dprintfx(D_ALWAYS, "H_PREEMPT_JOB: Unable to locate job data for step %s.\n", sid.c_str());
    return;
  }
  std::unique_lock<std::shared_mutex> kl(step->_stepLock);
  if (!mayStopOrResume(*step)) {
    dprintfx(D_ALWAYS, "Step %s is either terminated or in the process of termination. Skipping preemption.\n",
             sid.c_str());
    return;
  }
  {
    // Nested inside the step's lock, as in resume and the migration update. Taking the two in the
    // opposite order elsewhere could deadlock.
    std::unique_lock<std::shared_mutex> cl(step->_childrenStatusLock);
    step->cleanHierarchicalStatus();
    step->_expt_state = Status::STATE_PREEMPTED;
  }
  // The step's lock is still held during this call, so preemptStep must not take it on this
  // thread.
  preemptStep();
}

void StartdJobCmd::preemptStep() {
  dprintfx(D_HIERARCHY | D_DAEMON, "H_PREEMPT_JOB: Received preempt order for step %s.\n", escapeForLog(id()).c_str());
  // Any value other than zero is stored as 1.
  step->adapter_preemptable = adapter_preemptable != 0 ? 1 : 0;
  StartdStep* s = step;
  // The task needs a reference of its own, because deliver drops its reference without waiting for
  // the pool. The lambda captures the step and not this command, so it does not depend on how long
  // the command lives.
  StarterTable::stepRef(s, "Startd::preemptStep");
  // The step lock is taken again on the pool, once the caller let go.
  if (!NetProcess::submitTask(
          [s] {
            {
              std::unique_lock<std::shared_mutex> kl(s->_stepLock);
              s->preempt();
            }
            if (Startd* d = Startd::theStartd) d->Starters.recordAcctingEvent(s, "preempt_start");
            StarterTable::stepUnref(s, "Startd::preemptStep");
          },
          "preemptStep")) {
    dprintfx(D_ALWAYS, "Cannot start new preemptStep thread. rc = %d\n", -1);
    // The task that would have dropped this reference will never run, so it is dropped here.
    StarterTable::stepUnref(s, "Startd::preemptStep");
    if (!Startd::theStartd || !Startd::theStartd->tasks().closed()) ::exit(1);
  }
}

// Works on the calling thread, unlike a preemption. Whether the step passed and what unpreempt
// returned are kept in locals, because the accounting and a possible vacate follow after the
// step's lock is released.
void StartdJobCmd::resume() {
  const std::string sid = escapeForLog(id());
  if (!step) {
    dprintfx(D_ALWAYS, "H_RESUME_JOB: Unable to locate job data for step %s.\n", sid.c_str());
    return;
  }
  int rc = 0;
  bool passed;
  {
    std::unique_lock<std::shared_mutex> kl(step->_stepLock);
    passed = mayStopOrResume(*step);
    if (passed) {
      {
        std::unique_lock<std::shared_mutex> cl(step->_childrenStatusLock);
        step->cleanHierarchicalStatus();
        // Replaces the STATE_PREEMPTED expectation left by an earlier preemption.
        step->_expt_state = Status::STATE_UNINITIALIZED;
      }
      dprintfx(D_HIERARCHY, "H_RESUME_JOB: Received resume order for step %s.\n", sid.c_str());
      rc = step->unpreempt();
    } else {
      dprintfx(D_ALWAYS, "Step %s is either terminated or in the process of termination. Skipping unpreemption.\n",
               sid.c_str());
    }
  }
  Startd* sd = Startd::theStartd;
  // The end of the preemption is recorded for each step that passed the check, even if unpreempt
  // failed and the step is vacated next.
  if (passed) sd->Starters.recordAcctingEvent(step, "preempt_end");
  if (rc != 0) sd->Starters.vacate_order(step);
}

void StartdJobCmd::checkpointEnd() {
  const std::string sid = escapeForLog(id());
  if (!step) {
    dprintfx(D_ALWAYS, "H_ACCOUNTING_CKPT_END: Unable to locate job data for step %s.\n", sid.c_str());
    return;
  }
  // Accounting events in this code are recorded outside the step's lock, so this call comes before
  // the lock is taken.
  Startd::theStartd->Starters.recordAcctingEvent(step, "checkpoint_end");
  std::unique_lock<std::shared_mutex> kl(step->_stepLock);
  step->ckpt_start_time = 0;
  // With the mark cleared the next checkpoint order is no longer refused as already in progress,
  // and the interval below counts from this end.
  step->checkpointing = 0;
  step->stopCkptTimers();
  step->startCkptInterval();
  // The wall clock is watched again on the primary node only.
  if (step->isPrimaryNode()) step->monitorWallClock();
  // The CPUs the tasks ran on, for a restart on other CPUs.
  if (step->rset_req.needsAffinity()) step->createCpuAssignmentFile();
}

// The caller has made sure that `step` is not null. This node finds its part by looking for its
// own host name in the departure and arrival lists, so the same command has different effects from
// node to node.
void StartdJobCmd::migration() {
  Startd* sd = Startd::theStartd;
  const std::string me = sd->hostname;
  const std::string sid = escapeForLog(id());
  switch (command) {
    case MigrateReadyJobCmd: {
      // A node in both lists counts as arriving. One that only departs skips the block below and
      // goes straight to the change of state.
      bool departing = namedIn(departure_nodes, me), arriving = namedIn(arrival_nodes, me);
      if (arriving || !departing) {
        dprintfx(D_ALWAYS,
                 arriving ? "%s: H_MIGRATE_READY for arrival node for step %s\n"
                          : "%s: H_MIGRATE_READY for non-migrate node for step %s\n",
                 kDeliver, sid.c_str());
        std::unique_lock<std::shared_mutex> kl(step->_stepLock);
        // This node's network tables, when it has any, are loaded by the
        // network-table exchange.
        step->_ready_for_loading_ntbl = 1;
        if (arriving) step->migrating = 0;
        step->_migration_ntbl_flag = 1;
      }
      // The step's lock ended with the block above, so the two locks are not held together here.
      std::unique_lock<std::shared_mutex> sl(step->_statusLock);
      // The running state is kept in up to three places, and the machine status may be absent. All
      // are set before processStatus runs, so that it finds them in agreement.
      step->state = Step::STATE_RUNNING;
      step->status_state = Status::STATE_RUNNING;
      if (step->_status) step->_status->state = Status::STATE_RUNNING;
      step->processStatus();
      break;
    }
    case MigrateHierarchicalUpdateCmd: {
      std::unique_lock<std::shared_mutex> kl(step->_stepLock);
      {
        std::unique_lock<std::shared_mutex> cl(step->_childrenStatusLock);
        // The new tree is worked out with the children's lock held inside the step's lock, so no
        // holder of either sees it half changed.
        step->update_hierarchical_information(names(departure_nodes), names(arrival_nodes));
      }
      // A node that stays in the step and gives up its tables: none are
      // loaded here, so only the mark goes.
      if (!namedIn(arrival_nodes, me) && step->clear_switch_data_for_migration == 1)
        step->clear_switch_data_for_migration = 0;
      break;
    }
    case MigrateStartingJobCmd: {
      sd->Starters.recordAcctingEvent(step, "migration_start");
      std::unique_lock<std::shared_mutex> kl(step->_stepLock);
      if (namedIn(departure_nodes, me)) {
        step->_is_departure_node = 1;
        dprintfx(D_ALWAYS, "%s: set departure node flag for step %s\n", kDeliver, sid.c_str());
      }
      // Tests the field and not the list, so a departure mark set earlier counts too. A node that
      // stays is marked here, and the hierarchical update takes the mark away again.
      if (step->_is_departure_node != 1) step->clear_switch_data_for_migration = 1;
      break;
    }
    case MigrateCompleteJobCmd: {
      sd->Starters.recordAcctingEvent(step, "migration_end");
      std::unique_lock<std::shared_mutex> kl(step->_stepLock);
      // Cleared on every node that gets this command, whereas the ready command clears it only on
      // arriving nodes.
      step->migrating = 0;
      // The step's reports go up its tree again: a step that stayed
      // silent after its migration would never be seen to end.
      step->_migration_ntbl_flag = 1;
      break;
    }
    default:
      break;
  }
}

}  // namespace startd
