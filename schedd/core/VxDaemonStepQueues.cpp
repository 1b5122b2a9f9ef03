// VxDaemon: the step queues, the one way a step's state changes.
// Input:  a step wrapper whose lock the caller holds, and the step's new
//         state (requeueStep), new flags and hold times (requeueStepFlags),
//         or a step entering the step tree (enqueueStep, syncNewStep).
// Action: requeueStep takes the step off the counters of its old state,
//         changes the state (traced, with the previous state, the time of
//         the change and the saved state) and books it again; booking counts
//         the step in its state and does the work of entering it:
//         - a final state (COMPLETED, REMOVED, NOTRUN): the history record
//           and the step stored as it ends (once, when accounting is on),
//           the job key of a parallel step of an external scheduler given
//           back, the job's count of ended steps, and the end of the job
//           after its last step (on a thread of its own);
//         - IDLE or UNEXPANDED (back in the central manager's hands): the
//           dispatch data dropped (the step off its machines' queues, its
//           machines' statuses and completion records gone), a held step (or any step of a draining or
//           drained daemon) taken off its other clusters, the job key given
//           back, the transactions still queued about the step purged;
//         - REJECT_PENDING: one more rejection counted.
// Caveat: count_lock is a leaf, held only for the counter arithmetic.  A
//         requeue to the step's present state writes no trace and keeps the
//         state's history, but redoes the counts and the state's work.
#include <ctime>

#include "lib/model/VnCluster.h"
#include "lib/model/Job.h"
#include "lib/model/Status.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/thread/LockTrace.h"
#include "lib/log/dprintfx.h"
#include "schedd/queries/HistoryFile.h"
#include "schedd/core/ScheddJob.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxStep.h"

namespace schedd {

namespace {

using St = Step;
using S = Status;

const char* kBuiltInScheduler = "_Varnock_scheduler_ID_";

// The step is on user or system hold (its step variables say so).
bool heldByType(Step* step) {
  StepVars* v = step ? step->step_vars : nullptr;
  return v && (v->hold_type == StepVars::USER_HOLD || v->hold_type == StepVars::SYSTEM_HOLD);
}

// The states in which a held step counts as held.
bool countsAsHeld(St::state_code s) {
  switch (s) {
    case St::STATE_IDLE: case St::STATE_PENDING: case St::STATE_STARTING: case St::STATE_RUNNING:
    case St::STATE_REMOVE_PENDING: case St::STATE_UNEXPANDED:
      return true;
    default:
      return false;
  }
}

bool finalState(St::state_code s) {
  return s == St::STATE_COMPLETED || s == St::STATE_REMOVED || s == St::STATE_NOTRUN;
}

Status* statusAt(ScheddStep* ss, int i) {
  if (!ss->machine_list || i < 0 || i >= ss->machineCount() || !ss->machine_list[i]) return nullptr;
  return stepaccess::statusOf(ss->step, ss->machine_list[i]);
}

}  // namespace

int* VxDaemon::counterFor(int state) {
  switch (state) {
    case St::STATE_IDLE: return &jobsIdle;
    case St::STATE_PENDING: return &jobsPending;
    case St::STATE_STARTING: return &jobsStarting;
    case St::STATE_RUNNING: return &jobsRunning;
    case St::STATE_REMOVE_PENDING: return &jobsRemovePending;
    case St::STATE_COMPLETED: return &jobsCompleted;
    case St::STATE_REMOVED: return &jobsRemoved;
    case St::STATE_NOTRUN: return &jobsNotRun;
    case St::STATE_UNEXPANDED: return &jobsUnexpanded;
    case St::STATE_PREEMPTED: return &jobsPreempted;
    case St::STATE_PREEMPT_PENDING: return &jobsPreemptPending;
    case St::STATE_RESUME_PENDING: return &jobsResumePending;
    default: return nullptr;
  }
}

void VxDaemon::setStepCounts(Step* step) {
  if (!step) return;
  countLock("VxDaemon::setStepCounts");
  if (int* c = counterFor(step->state)) ++*c;
  if (countsAsHeld(step->state) && heldByType(step)) ++jobsHeld;
  countUnLock("VxDaemon::setStepCounts");
}

void VxDaemon::dequeueStep(ScheddStep* ss) {
  if (!ss || !ss->step) return;
  Step* step = ss->step;
  countLock("VxDaemon::dequeueStep");
  if (int* c = counterFor(step->state)) --*c;
  // Only a step that was counted as held leaves that count: a held step in
  // a final state was never added to it.
  if (countsAsHeld(step->state) && heldByType(step)) --jobsHeld;
  countUnLock("VxDaemon::dequeueStep");
}

void VxDaemon::requeueStep(ScheddStep* ss, Step::state_code state) {
  if (!ss || !ss->step) return;
  VxStep* step = ss->step;
  dequeueStep(ss);
  if (state != step->state) {
    dprintfx(D_FULLDEBUG, "VN: Step %s: state change %s(old)->%s(cur)->%s(new)\n",
             step->step_id.c_str(), St::stateName(step->prev_state), St::stateName(step->state),
             St::stateName(state));
    step->prev_state = step->state;
    step->state = state;
    step->state_change_time = static_cast<int>(time(nullptr));
    step->saved_state = state;
  }
  enqueueStep(ss);
  if (step->isScaleAcross()) step->markClusterStates(state);
}

void VxDaemon::enqueueStep(ScheddStep* ss) {
  if (!ss || !ss->step) return;
  VxStep* step = ss->step;
  setStepCounts(step);
  St::state_code s = step->state;
  Job* job = step->job();
  // A parallel step of an external scheduler holds a job key of the range
  // the resource manager gave; it is given back once (a step keeps no key
  // it has given back, so a key handed out again is never freed twice).
  auto returnJobKey = [&]() {
    if (step->parallel_type != St::PARALLEL || !job || job->scheduler_id == kBuiltInScheduler)
      return;
    if (step->job_key < 0) return;
    job_keys.returnJobKey(step->job_key);
    step->job_key = -1;
  };

  if (finalState(s)) {
    if ((acct_flags & A_ON) && (step->accting_bits & (St::ACCTING_ON | St::ACCTING_DETAIL)) &&
        !step->history_written) {
      // A step read back at start-up may have its record already: the
      // daemon ended after writing it and before storing the step.
      if (jobHistory && (ss->flags & RECOVERED) && jobHistory->holdsStep(step->id())) {
        dprintfx(D_ALWAYS, "Step %s is in the history file already.\n", ss->ssid.c_str());
        step->history_written = 1;
      } else if (jobHistory) {
        jobHistory->append(step);
      }
      storeCompleteStepStatus(step, s);
    }
    returnJobKey();
    // A simulated step that ended before its time leaves the queue.
    if (vn_simulator) simulator_time_delay_queue.take(ss);
    ScheddJob* sj = ss->schedd_job;
    bool awaitingApi = job && job->job_type == Job::INTERACTIVE && sj && !sj->receivedComplete;
    if (!awaitingApi && !(ss->flags & INITIALIZING)) {
      if (ss->incrementCompletedCount() == 0) startStepsTerminatedThread(sj);
    }
  } else if (s == St::STATE_IDLE || s == St::STATE_UNEXPANDED) {
    step->start_time = 0;
    ss->endNotCounted();
    // The machines the central manager had chosen are forgotten; the step
    // leaves their queues first.
    for (int i = 0; i < ss->machineCount(); ++i)
      if (statusAt(ss, i)) ss->dequeueStep(i);
    step->removeDispatchData();
    // The completion records were those machines' statuses, gone with them.
    for (int i = 0; ss->completion_record && i < ss->machineCount(); ++i) ss->completion_record[i] = nullptr;
    step->flags &= ~St::FLAG_DISPATCHING;
    step->cancelSATimer();
    ss->reject_mach = -1;
    int state = scheddState.load();
    if ((step->flags & St::kHoldMask) || state == scheddDrained || state == scheddDraining) {
      tellClusterCMs(ss, St::STATE_REMOVED);
      step->removeAllStepClusters();
    }
    returnJobKey();
    int n = ss->activeTransActionCount();
    if (n > 0) {
      dprintfx(D_DAEMON, "enqueueStep: Step %s being moved to IDLE state, purging %d transactions.\n",
               ss->ssid.c_str(), n);
      ss->flags |= PURGING_TRANSACTIONS;
      ss->purgeTransActions();
      ss->flags &= ~PURGING_TRANSACTIONS;
    }
  } else if (s == St::STATE_REJECT_PENDING) {
    ss->reject_count += 1;
  }
  writeGlobusLogFile(ss, s);
}

void VxDaemon::requeueStepFlags(ScheddStep* ss, int flags, time_t user_hold_time,
                                time_t last_hold_time, time_t last_system_hold_time) {
  if (!ss || !ss->step) return;
  Step* step = ss->step;
  dequeueStep(ss);
  step->flags = flags;
  step->user_hold_time = static_cast<int>(user_hold_time);
  step->last_hold_time = static_cast<int>(last_hold_time);
  step->last_system_hold_time = static_cast<int>(last_system_hold_time);
  enqueueStep(ss);
}

void VxDaemon::syncNewStep(ScheddStep* ss) {
  if (!ss || !ss->step) return;
  St::state_code s = ss->step->state;
  if (s != St::STATE_REJECT_PENDING && s != St::STATE_REMOVE_PENDING && s != St::STATE_VACATE_PENDING)
    return;
  for (int i = 0; i < ss->machineCount(); ++i) {
    Status* st = statusAt(ss, i);
    if (st && (st->state == S::STATE_COMPLETE_PENDING || st->state == S::STATE_REJECT_PENDING))
      ss->requeueStep(i, S::STATE_RUNNING);
  }
}

int VxDaemon::scheddIsIdle() {
  traced_read_lock(count_lock, "count_lock in VxDaemon::scheddIsIdle", "int VxDaemon::scheddIsIdle()",
                   __LINE__);
  int idle = jobsRunning == 0 && jobsPending == 0 && jobsStarting == 0 && jobsRemovePending == 0;
  traced_release(count_lock, "count_lock in VxDaemon::scheddIsIdle", "int VxDaemon::scheddIsIdle()",
                 __LINE__);
  return idle;
}

}  // namespace schedd
