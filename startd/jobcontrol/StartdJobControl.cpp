// StartdJobControl: a node step's kill, vacate, the end of its starter, its
// one recovery starter and its death.
// Input:  kill and vacate requests (job commands, node-wide orders, failed
//         deliveries to the starter); the wait status of an ended starter.
// Action: kill_job() and vacate_order() signal the starter (SIGINT remove,
//         SIGQUIT abnormal kill, the vacate's signal) or queue an order on
//         its socket, after remembering every process below the starter;
//         a step without a starter is rejected (kill) or vacated here.
//         reaper() gives a step whose ordinary starter ended before the
//         step did one recovery starter (never during shutdown); when a
//         recovery starter ends too, the step's status is settled and its
//         final status goes on (step_dies()).
// Caveat: lock order in a step: the status lock, then the step lock; the
//         starter-table lock is never held here.  recover_starter() runs
//         with the step lock held.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <shared_mutex>

#include "lib/log/dprintfx.h"
#include "lib/model/Job.h"
#include "lib/model/Status.h"
#include "lib/model/StepVars.h"
#include "lib/net/VnStream.h"
#include "lib/net/datum.h"
#include "lib/trans/AllCommands.h"
#include "startd/usage/ProcessTable.h"
#include "startd/core/Startd.h"
#include "startd/core/StartdEuid.h"
#include "startd/core/StartdStep.h"
#include "startd/starters/StarterOrders.h"
#include "startd/starters/StarterProcess.h"
#include "startd/core/StatusFile.h"

namespace startd {

namespace {

bool restoreRusage(StatusFile* sf, StatusFile::status_data id, Rusage& out) {
  if (!sf) return false;
  std::string raw;
  if (sf->restore(id, raw) != StatusFile::STATUS_FILE_OK || raw.empty()) return false;
  datum buf(raw.data(), static_cast<int>(raw.size()));
  VnStream in(buf, XDR_DECODE);
  Rusage r;
  if (!r.routeFastPath(in)) return false;
  out = r;
  return true;
}

void wakeContext() {
  Startd* sd = Startd::theStartd;
  if (sd && !sd->isShuttingDown()) sd->context_timer.wakeup();
}

}  // namespace

StartdStep::KillAction StartdStep::killAction(bool vacate, int status, int signal_value, int starter_pid,
                                              int starter_signal) {
  KillAction a;
  if (starter_pid < 1) {
    (vacate ? a.vacated : a.reject) = true;
    return a;
  }
  if (signal_value >= 0) {
    a.command = vacate ? VacateJobCmd : KillJobCmd;
    a.kill_OK = vacate || status == 1 ? 2 : 3;
    return a;
  }
  a.signal = vacate ? starter_signal : (status == 1 ? SIGINT : SIGQUIT);
  return a;
}

void StartdStep::recordProcesses() {
  if (Startd* sd = Startd::theStartd)
    if (StarterPid > 0) sd->Starters.rememberProcesses(StarterPid);
}

void StartdStep::kill_job(int status, int signal_value) {
  std::unique_lock<std::shared_mutex> kl(_stepLock);
  dprintfx(D_ALWAYS, status == 1 ? "Called kill_job(OK)\n" : "Called kill_job(NOT_OK)\n");
  KillAction a = killAction(false, status, signal_value, StarterPid, 0);
  if (a.reject) {
    dprintfx(D_ALWAYS, "Deleting pending job %s.\n", stepId().c_str());
    kl.unlock();
    doRejectJob(7, "");
    return;
  }
  // A checkpoint under way is aborted before the step is killed.
  if (checkpointing == 1 && step_vars && (step_vars->step_flags & StepVars::STEPVARS_FLAG_VEXALON_JOB) &&
      abortCkptAtMaster(0))
    ::sleep(1);
  dprintfx(D_ALWAYS, "Deleting active job %s.\n", stepId().c_str());
  Flags |= 0x100;
  change_state(TERMINATING);
  // Seen before the starter acts: what leaves its process group is found
  // all the same when the starter has ended.
  recordProcesses();
  if (a.command) {
    enQueue(new SignalJobOutboundTransaction(&signal_value, stepId(), a.command, a.kill_OK));
  } else {
    kill_starter(a.signal);
  }
}

int StartdStep::send_kill_signal() {
  dprintfx(D_ALWAYS, "killing starter for step %s , pid %d \n", stepId().c_str(), StarterPid.load());
  kill_job(0);
  return 0;
}

void StartdStep::vacate_order(int sig, int signal_value) {
  dprintfx(D_ALWAYS, "Called vacate_order() for step %s.\n", stepId().c_str());
  std::unique_lock<std::shared_mutex> kl(_stepLock);
  KillAction a = killAction(true, 1, signal_value, StarterPid, sig);
  if (a.vacated) {
    dprintfx(D_ALWAYS, "VACATE_JOB: no starter process active for step %s.\n", stepId().c_str());
    if (!isTerminated()) setStatusState(Status::STATE_VACATED);
    kl.unlock();
    {
      std::unique_lock<std::shared_mutex> sl(_statusLock);
      processStatus();
      if (isTerminated()) final_sent = true;
    }
    if (isTerminated())
      if (Startd* sd = Startd::theStartd) sd->Starters.removeEntry(this);
    wakeContext();
    return;
  }
  Flags |= 0x100;
  change_state(VACATING);
  recordProcesses();
  if (a.command)
    enQueue(new SignalJobOutboundTransaction(&signal_value, stepId(), a.command, a.kill_OK));
  else
    kill_starter(a.signal);
}

void StartdStep::validateStatus() {
  const char* why = "Starter terminated abnormally without reporting status.";
  int to = -1;
  switch (status_state) {
    case Status::STATE_PENDING:
    case Status::STATE_READY:
      to = Status::STATE_REJECTED;
      break;
    case Status::STATE_SOME_RUNNING:
    case Status::STATE_RUNNING:
    case Status::STATE_PREEMPTED:
      to = Status::STATE_VACATED;
      break;
    default:
      break;
  }
  if (to < 0) return;
  setStatusState(to);
  setMessage(why, Status::MSG_ERROR);
}

void StartdStep::reaper(int wait_status) {
  if (WIFSIGNALED(wait_status)) {
    dprintfx(D_ALWAYS, "Starter %d died on signal %d\n", StarterPid.load(), WTERMSIG(wait_status));
    dprintfx(D_ALWAYS, "Starter %d core file generated, coredump status = %d\n", StarterPid.load(),
             WCOREDUMP(wait_status) ? 128 : 0);
  } else {
    dprintfx(D_ALWAYS, "Starter %d exited with status %d\n", StarterPid.load(), (wait_status >> 8) & 0xff);
  }
  Startd* sd = Startd::theStartd;
  {
    std::shared_lock<std::shared_mutex> kl(_stepLock);
    if (isTerminated()) return;
  }
  if (Flags & 0x4000) {
    // The recovery starter ended too: the step is finished here.
    bool dies = false;
    {
      std::unique_lock<std::shared_mutex> sl(_statusLock);
      {
        std::unique_lock<std::shared_mutex> kl(_stepLock);
        if (!isTerminated()) {
          dprintfx(D_ALWAYS, "StartdStep::reaper: Step is not terminated. Run restore\n");
          if (!restoreRusage(_status_file, StatusFile::ACCUM_USAGE, step_rusage_w())) step_rusage_w() = Rusage();
          restoreRusage(_status_file, StatusFile::STARTER_USAGE, starter_rusage_w());
          validateStatus();
          StarterPid = 0;
          dies = true;
        }
      }
      if (dies) step_dies();
    }
    if (dies && sd && isTerminated()) sd->Starters.removeEntry(this);
    return;
  }
  if (!sd) return;
  std::shared_lock<std::shared_mutex> shut(sd->shutdown_lock);
  if (sd->shutting_down) return;
  std::unique_lock<std::shared_mutex> kl(_stepLock);
  if (!isTerminated()) {
    dprintfx(D_ALWAYS, "StartdStep::reaper: Step is not terminated. Run recovery\n");
    recover_starter();
  }
}

void StartdStep::recover_starter() {
  Startd* sd = Startd::theStartd;
  const std::string id = stepId();
  int32_t previous = 0;
  if (_status_file && _status_file->restore(StatusFile::STARTER_PID, previous) == StatusFile::STATUS_FILE_OK &&
      previous != 0 && sd) {
    recoverSMT(previous);
    StartdEuid::setEuid(sd->admin_uid);
    sd->clean_starter_log(previous);
    StartdEuid::unsetEuid();
  }
  Flags = 0x4000;
  auto* sp = new StarterProcess();
  sp->step = this;
  sp->enable_checkpointing = 0;
  dprintfx(D_DAEMON, "Step %s: Starting Varn_starter in recovery mode\n", id.c_str());
  int pid = sp->exec_recover_starter(id);
  StarterPid = pid;
  if (pid < 1) {
    delete sp;  // never spawned: no reaper owns it
    return;
  }
  dprintfx(D_ALWAYS, "JOB_RECOVERY: Step %s: Starting in recover mode. Starter process id = %d\n", id.c_str(),
           pid);
  Flags |= 0x4;
  change_state(RECOVERING);
  if (!_status_file || _status_file->save(StatusFile::STARTER_PID, int32_t(pid)) != StatusFile::STATUS_FILE_OK) {
    dprintfx(D_ALWAYS, "JOB_RECOVERY: %s can't to write status file, errno = %d\n", id.c_str(), errno);
    StartdEuid::setEuid(0);
    ::kill(pid, SIGKILL);
    StartdEuid::unsetEuid();
    if (sd) sd->handleIOerror(pid);
  }
}

void StartdStep::step_dies() {
  // The caller holds the status lock.
  {
    std::unique_lock<std::shared_mutex> kl(_stepLock);
    set_best_usage();
    last_acct_event();
    if (Startd* sd = Startd::theStartd) {
      if (Job* j = job()) {
        if (sd->Starters.ckpt_soft_limit_queue.dequeue(j)) j->rel_ref("CkptQueue element");
        if (sd->Starters.ckpt_hard_limit_queue.dequeue(j)) j->rel_ref("CkptQueue element");
      }
    }
    stopCkptInterval();
  }
  processStatus();
  if (isTerminated()) final_sent = true;
}

}  // namespace startd
