// VxDaemonStatus: the step status state machine of the job-queue daemon.
// Input:  the status of one machine of a step (from the node daemons'
//         status transactions, failure reports, the restart scan and the
//         forced transitions), with the step's lock held by the caller.
// Action: jobStatusCommand records the status at the machine's index and
//         updateJobStatus dispatches it to the handler of the step's state;
//         the handlers move machine statuses (ScheddStep::requeueStep) and
//         the step (VxDaemon::requeueStep) and start the endings (completion,
//         rejection, vacate, removal), the second phase of a start,
//         resumption and preemption.  Afterwards coscheduled steps are ended,
//         a draining daemon becomes drained when nothing runs any more, and
//         a state change is queued for the external schedulers.
// Caveat: the work outside the machine goes through outward(), which an
//         installed StatusMachineRecorder may take instead (tests).  The
//         endings themselves are in VxDaemonEndings.cpp.
#include <ctime>

#include "lib/model/FairShare.h"
#include "lib/model/Job.h"
#include "lib/model/Status.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/thread/Thread.h"
#include "lib/process/RASModule.h"
#include "lib/process/RASMsg.h"
#include "lib/log/dprintfx.h"
#include "lib/store/JobQueue.h"
#include "schedd/fairshare/FairShareTransactions.h"
#include "schedd/core/JobRecord.h"
#include "schedd/notices/JobStateChangeRmEvent.h"
#include "schedd/core/ScheddJob.h"
#include "schedd/core/ScheddMachine.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/StatusMachineRecorder.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxStep.h"

namespace schedd {

// ---- the recorder ----

namespace {
// Null means no recorder is installed and the outward calls go to the daemon itself. The pointer
// is neither owned nor locked here, so whoever installs a recorder keeps it alive until another
// install() replaces it.
StatusMachineRecorder* g_recorder = nullptr;
}

void StatusMachineRecorder::install(StatusMachineRecorder* r) { g_recorder = r; }
StatusMachineRecorder* StatusMachineRecorder::current() { return g_recorder; }
// True tells the wrapper that the recorder has taken the call and the real work must be skipped.
// Without a recorder, or when record() declines, the result is false and the call goes ahead. ss
// may be null: queueStepStateEvent has no step to pass.
bool StatusMachineRecorder::taken(const char* call, ScheddStep* ss, int arg) {
  return g_recorder && g_recorder->record(call, ss, arg);
}

namespace {

using S = Status;    // machine statuses
using St = Step;     // step states

// A step without a job, or a null anywhere on the way to it, counts as not interactive, so the
// handlers then take the batch branch.
bool interactive(ScheddStep* ss) {
  Job* j = ss && ss->step ? ss->step->job() : nullptr;
  return j && j->job_type == Job::INTERACTIVE;
}

int stepFlags(ScheddStep* ss) {
  return ss && ss->step && ss->step->step_vars ? ss->step->step_vars->step_flags : 0;
}

// Null covers a bad index, a missing machine list and an empty slot alike, so callers may pass an
// index they have not checked.
Status* statusAt(ScheddStep* ss, int index) {
  if (!ss || index < 0 || index >= ss->machineCount() || !ss->machine_list) return nullptr;
  VnMachine* m = ss->machine_list[index];
  return m ? stepaccess::statusOf(ss->step, m) : nullptr;
}

// A machine without a status yields -1. In the loops below that matches none of the states asked
// for, so such a machine holds back a step that needs all its machines READY or PREEMPTED.
int statusStateAt(ScheddStep* ss, int index) {
  Status* st = statusAt(ss, index);
  return st ? static_cast<int>(st->state) : -1;
}

}  // namespace

namespace {

void callStoreStep(VxDaemon& d, ScheddStep* ss);

// ---- calls into the rest of the daemon ----

void callHandleCompletion(VxDaemon& d, ScheddStep* ss) {
  // The wrappers in this block share one pattern: offer the call to the recorder under a fixed
  // name, and return if it was taken. New outward work should follow it, or a test with a recorder
  // would reach the real daemon. The name is what the recorder sees, so changing it changes
  // recorded sequences.
  if (StatusMachineRecorder::taken("handleCompletion", ss)) return;
  d.handleCompletion(ss);
}

void callTryToEnqueue(VxDaemon& d, ScheddStep* ss) {
  if (StatusMachineRecorder::taken("tryToEnqueue", ss)) return;
  d.tryToEnqueue(ss);
}

void callRejectStep(VxDaemon& d, ScheddStep* ss, int index) {
  if (StatusMachineRecorder::taken("rejectStep", ss, index)) return;
  d.rejectStep(ss, index);
}

void callVacateStep(VxDaemon& d, ScheddStep* ss) {
  if (StatusMachineRecorder::taken("vacateStep", ss)) return;
  d.vacateStep(ss, nullptr);
}

void callRemoveStep(VxDaemon& d, ScheddStep* ss) {
  if (StatusMachineRecorder::taken("removeStep", ss)) return;
  d.removeStep(ss, nullptr);
}

void callTellCM(VxDaemon& d, ScheddStep* ss, int state) {
  if (StatusMachineRecorder::taken("tellCM", ss, state)) return;
  d.tellCM(ss, static_cast<Step::state_code>(state), nullptr);
}

// Resumption uses the tellCM overload that takes a second state, RESUME_PENDING, and it is
// recorded under its own name. A recorder can therefore tell a resumed step from a first start,
// though both report RUNNING.
void callTellCMResumed(VxDaemon& d, ScheddStep* ss) {
  if (StatusMachineRecorder::taken("tellCMResumed", ss, St::STATE_RUNNING)) return;
  d.tellCM(ss, St::STATE_RUNNING, St::STATE_RESUME_PENDING);
}

void callNotifyUser(VxDaemon& d, ScheddStep* ss, int state) {
  if (StatusMachineRecorder::taken("notifyUser", ss, state)) return;
  d.notifyUser(ss, VxDaemon::MailNone, static_cast<Step::state_code>(state));
}

void callTellAPI(VxDaemon& d, ScheddStep* ss) {
  if (StatusMachineRecorder::taken("tellAPI", ss)) return;
  d.tellAPI(ss);
}

void terminateCoschedule(VxDaemon& d, ScheddStep* ss, int state) {
  if (StatusMachineRecorder::taken("terminateCoscheduleSteps", ss, state)) return;
  d.terminateCoscheduleSteps(ss, static_cast<Step::state_code>(state));
}

void callStoreStep(VxDaemon& d, ScheddStep* ss) {
  if (StatusMachineRecorder::taken("store", ss)) return;
  d.storeStep(ss);
}

}  // namespace

// ---- entry points ----

void VxDaemon::jobStatusCommand(VnMachine* machine, ScheddStep* ss) {
  if (!ss || !ss->step) return;
  Step* step = ss->step;
  string name = stepaccess::machineName(machine);
  Status* st = machine ? stepaccess::statusOf(step, machine) : nullptr;
  // The first start time reported by a machine becomes the start time of the step. Later reports
  // leave it alone, because the step's value is no longer 0.
  if (st && step->start_time == 0 && st->start_time > 0) step->start_time = st->start_time;
  int count = ss->machineCount();
  if (count < 1 || !st) {
    // A machine without a status in the step is not one of its machines.
    dprintfx(D_ALWAYS, "JOB_STATUS: Step %s unable to update status for machine %s.\n",
             ss->ssid.c_str(), name.c_str());
    return;
  }
  for (int i = 0; i < count; ++i) {
    // Machines are matched by pointer, not by name: another object for the same host would not be
    // found and would end in the log message below.
    if (ss->machine_list && ss->machine_list[i] == machine) {
      // The record has to be filled before the dispatch, because setStepMessages reads the
      // messages of this machine from completion_record while the handler runs.
      ss->completion_record[i] = st;
      updateJobStatus(ss, st->state, i);
      return;
    }
  }
  dprintfx(D_ALWAYS, "JOB_STATUS: Step %s unable to update status for machine %s.\n",
           ss->ssid.c_str(), name.c_str());
}

// Takes over one step reference from the caller and gives it back at the end, even when there is
// no daemon object to do the work. This is where the lock that jobStatusCommand expects is taken.
// The reference is released after UnLock, so the lock is not touched once the step may be gone.
void VxDaemon::startJobStatusCommand(void* step, void* machine) {
  auto* ss = static_cast<ScheddStep*>(step);
  if (!ss) return;
  ss->Lock("startJobStatusCommand");
  if (theVxDaemon) theVxDaemon->jobStatusCommand(static_cast<VnMachine*>(machine), ss);
  ss->UnLock("startJobStatusCommand");
  ss->rel_stepRef("startJobStatusCommand");
}

namespace {
// Carries two pointers through the single void* argument of a thread. It is allocated by the
// starter and freed by the thread once that runs.
struct JobStatusArgs {
  ScheddStep* ss;
  VnMachine* machine;
};
void jobStatusThread(void* arg) {
  auto* a = static_cast<JobStatusArgs*>(arg);
  ScheddStep* ss = a->ss;
  VnMachine* m = a->machine;
  // Both pointers are copied out first, so the block can be freed before the status work begins,
  // however long that waits for the step's lock.
  delete a;
  VxDaemon::startJobStatusCommand(ss, m);
}
}  // namespace

// A reloaded step whose machine failed before the failure was applied: the
// state machine takes that machine's status on a thread of its own.
void VxDaemon::startJobStatusThread(ScheddStep* ss, VnMachine* m) {
  // The reference is taken before the thread starts, since the thread may finish and release it
  // before startTask even returns.
  ss->get_stepRef("doScanQueueJob");
  auto* args = new JobStatusArgs{ss, m};
  int rc = NetProcess::startTask(jobStatusThread, args, 0, "startJobStatusCommand");
  // A negative result means the thread never ran. Nobody else will then free the arguments or drop
  // the reference, so both are done here. On success they belong to the thread and must not be
  // touched again.
  if (rc < 0) {
    delete args;
    dprintfx(D_ALWAYS, "doScanQueueJob: Cannot start thread to update status for step %s.  rc = %d\n",
             ss->ssid.c_str(), rc);
    ss->rel_stepRef("doScanQueueJob");
    return;
  }
  dprintfx(D_DAEMON,
           "doScanQueueJob: Thread TI-%d successfully started to perform jobStatusCommand.\n", rc);
}

// Expects a non-null ss with a step, and the step's lock held. The handler runs first, then the
// follow-up work compares the step's state with the one it had on entry. The result is 1 whatever
// the status did.
int VxDaemon::updateJobStatus(ScheddStep* ss, Status::state_code status, int index) {
  Step* step = ss->step;
  // The names are built only when the debug flag is on. An index without a machine is logged as
  // "unknown", and a status that cannot be looked up is printed as its number.
  if (dprintf_flag_is_set(D_DAEMON)) {
    VnMachine* m = (index >= 0 && index < ss->machineCount() && ss->machine_list)
                       ? ss->machine_list[index]
                       : nullptr;
    string mname = m ? stepaccess::machineName(m) : string("unknown");
    char num[16];
    snprintf(num, sizeof num, "%d", static_cast<int>(status));
    const char* sname = statusAt(ss, index) ? Status::stateName(status) : num;
    dprintfx(D_DAEMON,
             "JOB_STATUS: Step %s has current state (%s).  Server (%s) is being updated to new "
             "state (%s).\n",
             ss->ssid.c_str(), step->stateName(step->state), mname.c_str(), sname);
  }
  // The entry state is saved because the handlers change step->state. Both the coschedule rule and
  // the change event below depend on the old value.
  St::state_code old = step->state;
  switch (old) {
    case St::STATE_IDLE:
    case St::STATE_UNEXPANDED: handleIdle(ss, status); break;
    case St::STATE_PENDING: handlePending(ss, status, index); break;
    case St::STATE_STARTING: handleStarting(ss, status, index); break;
    case St::STATE_RUNNING: handleRunning(ss, status, index); break;
    case St::STATE_COMPLETE_PENDING: handleCompletePending(ss, status, index); break;
    case St::STATE_REJECT_PENDING: handleRejectPending(ss, status, index); break;
    case St::STATE_REMOVE_PENDING: handleRemovePending(ss, status, index); break;
    case St::STATE_VACATE_PENDING: handleVacatePending(ss, status, index); break;
    case St::STATE_PREEMPTED: handlePreempted(ss, status, index); break;
    case St::STATE_PREEMPT_PENDING: handlePreemptPending(ss, status, index); break;
    case St::STATE_RESUME_PENDING: handleResumePending(ss, status, index); break;
    case St::STATE_MIGRATE_PENDING:
    case St::STATE_MIGRATE_RUNNING: handleMigrateRunning(ss, status, index); break;
    case St::STATE_MIGRATE_PAUSED: handleMigratePaused(ss, status, index); break;
    case St::STATE_MIGRATE_TERMINATING: handleMigrateTerminating(ss, status, index); break;
    default: break;  // final and held states: the status is only recorded
  }

  // Coscheduled steps end with this one.
  if (stepFlags(ss) & StepVars::STEPVARS_FLAG_COSCHEDULE) {
    // The state before the handler ran decides, not the present one. A step already in
    // COMPLETE_PENDING, REJECT_PENDING or REMOVE_PENDING does not end its partners again. A
    // rejection ends them as VACATED, just like a vacate; completion and cancellation do not
    // trigger this block.
    switch (old) {
      case St::STATE_IDLE: case St::STATE_PENDING: case St::STATE_STARTING: case St::STATE_RUNNING:
      case St::STATE_VACATE_PENDING: case St::STATE_PREEMPTED: case St::STATE_PREEMPT_PENDING:
      case St::STATE_RESUME_PENDING:
        if (status == S::STATE_VACATED || status == S::STATE_REJECTED)
          terminateCoschedule(*this, ss, St::STATE_VACATED);
        else if (status == S::STATE_REMOVED)
          terminateCoschedule(*this, ss, St::STATE_REMOVED);
        break;
      default: break;
    }
  }

  // A draining daemon is drained once nothing runs, starts or waits.
  if (scheddState.load() == scheddDraining && scheddIsIdle()) {
    scheddState.store(scheddDrained);
    context_timer.wakeup();
  }

  // Only the net change is reported. A preempted step whose machines all run again passes from
  // PREEMPTED through RESUME_PENDING to RUNNING within one call, and that yields a single event
  // with RUNNING.
  if (step->state != old) {
    dprintfx(D_FULLDEBUG, "Send VNR_JOB_STEP_STATE_CHANGE_EVENT for step %s, the new state is %s.\n",
             ss->ssid.c_str(), step->stateName(step->state));
    Job* job = step->job();
    auto* ev = new JobStateChangeRmEvent(job ? job->scheduler_id : string(""));
    // The resource manager's id is used when the step has one, otherwise the daemon's own step id.
    ev->step_id = step->resmgrid.len ? step->resmgrid : ss->ssid;
    ev->state = step->state;
    // An idle step with a hold flag set is shown to the outside as HOLD, while step->state itself
    // stays as it is.
    if ((step->state == St::STATE_IDLE || step->state == St::STATE_UNEXPANDED) &&
        (step->flags & Step::kHoldMask))
      ev->state = St::STATE_HOLD;
    // A reject_mach of -1 means no machine is noted as the rejecting one. Any other value sets the
    // flag, and an index outside the list leads to a null machine being handed to machineName.
    if (step->state == St::STATE_IDLE && ss->reject_mach != -1) {
      VnMachine* rm = (ss->reject_mach >= 0 && ss->reject_mach < ss->machineCount() &&
                       ss->machine_list)
                          ? ss->machine_list[ss->reject_mach]
                          : nullptr;
      ev->reject_machine = stepaccess::machineName(rm);
      ev->flags |= JobStateChangeRmEvent::HAS_REJECT_MACHINE;
    }
    // Usage is attached according to the machine status that caused the change, not the new step
    // state. The completion code comes from machine 0 when it has a status, and from the step
    // otherwise.
    if (status == S::STATE_REMOVED || status == S::STATE_COMPLETED || status == S::STATE_VACATED ||
        status == S::STATE_CANCELED) {
      ev->has_usage = true;
      ev->step_rusage = step->step_rusage();
      ev->completion_date = step->completion_date;
      Status* master = statusAt(ss, 0);
      ev->completion_code = master ? master->completion_code : step->completion_code;
    }
    queueStepStateEvent(ev);
  }
  return 1;
}

// ---- common actions of the handlers ----

void VxDaemon::setStepMessages(ScheddStep* ss, int index) {
  Status* st = (index >= 0 && index < ss->machineCount() && ss->completion_record)
                   ? ss->completion_record[index]
                   : nullptr;
  if (!st || st->messages.size() == 0) {
    dprintfx(D_DAEMON, "setStepMessages: No messages found within the status object.\n");
    return;
  }
  for (int i = 0; i < st->messages.size(); ++i) ss->step->appendMessages(st->messages[i]);
}

namespace {

// Two calls share the name requeueStep: the one on ScheddStep moves one machine by index, the one
// on VxDaemon moves the whole step. Going through machineTo keeps them apart in the handlers.
void machineTo(VxDaemon&, ScheddStep* ss, int index, Status::state_code state) {
  ss->requeueStep(index, state);
}

// The machine is marked before the completion is started, so that handleCompletion works on a list
// that already contains this result.
void actComp(VxDaemon& d, ScheddStep* ss, int index) {
  machineTo(d, ss, index, S::STATE_COMPLETED);
  callHandleCompletion(d, ss);
}

// An interactive step is not tried again after a rejection: its messages are kept and it is
// removed. A batch step gives the machine back as IDLE and enters REJECT_PENDING before rejectStep
// is called, so later statuses go to handleRejectPending.
void actRej(VxDaemon& d, ScheddStep* ss, int index) {
  if (interactive(ss)) {
    d.setStepMessages(ss, index);
    machineTo(d, ss, index, S::STATE_REMOVED);
    callRemoveStep(d, ss);
  } else {
    machineTo(d, ss, index, S::STATE_IDLE);
    d.requeueStep(ss, St::STATE_REJECT_PENDING);
    callRejectStep(d, ss, index);
  }
}

void actRem(VxDaemon& d, ScheddStep* ss, int index) {
  if (interactive(ss)) d.setStepMessages(ss, index);
  machineTo(d, ss, index, S::STATE_REMOVED);
  callRemoveStep(d, ss);
}

// Unlike the other endings, this one does not move the machine's status. Only the step is ended:
// by removal when interactive, by vacating otherwise.
void actDown(VxDaemon& d, ScheddStep* ss, int index) {
  if (interactive(ss)) {
    d.setStepMessages(ss, index);
    callRemoveStep(d, ss);
  } else {
    callVacateStep(d, ss);
  }
}

// A batch step gets the machine back as IDLE and the whole step is vacated; an interactive one
// ends in removal, with the messages kept for it.
void actVac(VxDaemon& d, ScheddStep* ss, int index) {
  if (interactive(ss)) {
    d.setStepMessages(ss, index);
    machineTo(d, ss, index, S::STATE_REMOVED);
    callRemoveStep(d, ss);
  } else {
    machineTo(d, ss, index, S::STATE_IDLE);
    callVacateStep(d, ss);
  }
}

// mark decides whether the fixed text is appended to the step's messages. It is true for running
// and migration-paused steps; the handlers of the other states pass false.
void actCan(VxDaemon& d, ScheddStep* ss, int index, bool mark) {
  if (mark) ss->step->appendMessages(string("Varnock"));
  machineTo(d, ss, index, S::STATE_REMOVED);
  callRemoveStep(d, ss);
}

// The shared ending table of the handlers. They deal with the statuses special to their state and
// send the rest here. A status that is no ending, such as a repeated RUNNING on a running step,
// returns false and changes nothing.
bool actEnding(VxDaemon& d, ScheddStep* ss, Status::state_code status, int index, bool mark) {
  switch (status) {
    case S::STATE_COMPLETED: actComp(d, ss, index); return true;
    case S::STATE_REJECTED: actRej(d, ss, index); return true;
    case S::STATE_REMOVED: actRem(d, ss, index); return true;
    case S::STATE_MACHINE_DOWN: actDown(d, ss, index); return true;
    case S::STATE_VACATED: actVac(d, ss, index); return true;
    case S::STATE_CANCELED: actCan(d, ss, index, mark); return true;
    default: return false;
  }
}

}  // namespace

// ---- handlers by step state ----

void VxDaemon::handleIdle(ScheddStep* ss, Status::state_code status) {
  switch (status) {
    case S::STATE_REJECTED:
    case S::STATE_VACATED:
      if (interactive(ss)) callRemoveStep(*this, ss);
      break;
    case S::STATE_REMOVED: callRemoveStep(*this, ss); break;
    default: break;
  }
}

void VxDaemon::handlePending(ScheddStep* ss, Status::state_code status, int index) {
  switch (status) {
    case S::STATE_READY:
      machineTo(*this, ss, index, S::STATE_READY);
      // An interactive step counts as running once its machines are all READY, so markStepRunning
      // is tried after each one. A batch step still needs the second phase of its start, which
      // tryToEnqueue takes on.
      if (interactive(ss)) markStepRunning(ss);
      else callTryToEnqueue(*this, ss);
      break;
    case S::STATE_SOME_RUNNING:
    // A running report can arrive while the step is still PENDING; the missing READY step is then
    // made up for the other machines.
    case S::STATE_RUNNING: switchToStarting(ss, status, index); break;
    default: actEnding(*this, ss, status, index, false); break;
  }
}

void VxDaemon::handleStarting(ScheddStep* ss, Status::state_code status, int index) {
  switch (status) {
    case S::STATE_SOME_RUNNING:
    case S::STATE_RUNNING:
      machineTo(*this, ss, index, S::STATE_RUNNING);
      markStepRunning(ss);
      break;
    default: actEnding(*this, ss, status, index, false); break;
  }
}

// Progress statuses have no effect on a step that already runs; only the endings count. A
// cancellation here adds its message to the step.
void VxDaemon::handleRunning(ScheddStep* ss, Status::state_code status, int index) {
  actEnding(*this, ss, status, index, true);
}

void VxDaemon::handleCompletePending(ScheddStep* ss, Status::state_code status, int index) {
  switch (status) {
    // These are late progress reports from before the ending. They do not move the machine, but
    // the completion is driven on again.
    case S::STATE_PENDING: case S::STATE_READY: case S::STATE_SOME_RUNNING: case S::STATE_RUNNING:
    case S::STATE_PREEMPTED:
      callHandleCompletion(*this, ss);
      break;
    default: actEnding(*this, ss, status, index, false); break;
  }
}

void VxDaemon::handleRejectPending(ScheddStep* ss, Status::state_code status, int index) {
  switch (status) {
    case S::STATE_PENDING: case S::STATE_READY: case S::STATE_SOME_RUNNING: case S::STATE_RUNNING:
    case S::STATE_PREEMPTED:
      callRejectStep(*this, ss, index);
      break;
    // A machine that completes while the step is being rejected is returned as IDLE, not
    // COMPLETED, and handleCompletion is not called: the rejection goes on.
    case S::STATE_COMPLETED:
      machineTo(*this, ss, index, S::STATE_IDLE);
      callRejectStep(*this, ss, index);
      break;
    case S::STATE_REJECTED:
    case S::STATE_VACATED:
      if (interactive(ss)) {
        actVac(*this, ss, index);
      } else {
        machineTo(*this, ss, index, S::STATE_IDLE);
        callRejectStep(*this, ss, index);
      }
      break;
    // For a batch step the machine's status is left alone and the rejection continues with this
    // index.
    case S::STATE_MACHINE_DOWN:
      if (interactive(ss)) actDown(*this, ss, index);
      else callRejectStep(*this, ss, index);
      break;
    case S::STATE_REMOVED:
    case S::STATE_CANCELED: actCan(*this, ss, index, false); break;
    default: break;
  }
}

void VxDaemon::handleRemovePending(ScheddStep* ss, Status::state_code status, int index) {
  switch (status) {
    // MACHINE_DOWN is grouped with the progress reports: the removal is pushed on without moving
    // the machine.
    case S::STATE_PENDING: case S::STATE_READY: case S::STATE_SOME_RUNNING: case S::STATE_RUNNING:
    case S::STATE_MACHINE_DOWN: case S::STATE_PREEMPTED:
      callRemoveStep(*this, ss);
      break;
    // However the machine ended, it becomes REMOVED. The step is already on its way out, so a
    // completion or rejection no longer changes the outcome.
    case S::STATE_COMPLETED: case S::STATE_REJECTED: case S::STATE_REMOVED: case S::STATE_VACATED:
    case S::STATE_CANCELED:
      actCan(*this, ss, index, false);
      break;
    default: break;
  }
}

void VxDaemon::handleVacatePending(ScheddStep* ss, Status::state_code status, int index) {
  switch (status) {
    case S::STATE_PENDING: case S::STATE_READY: case S::STATE_SOME_RUNNING: case S::STATE_RUNNING:
    case S::STATE_PREEMPTED:
      callVacateStep(*this, ss);
      break;
    // A completion or rejection during a vacate is treated as a vacate, so a batch machine goes
    // back to IDLE.
    case S::STATE_COMPLETED: case S::STATE_REJECTED: case S::STATE_VACATED: actVac(*this, ss, index); break;
    case S::STATE_REMOVED: case S::STATE_CANCELED: actCan(*this, ss, index, false); break;
    case S::STATE_MACHINE_DOWN: actDown(*this, ss, index); break;
    default: break;
  }
}

void VxDaemon::handlePreempted(ScheddStep* ss, Status::state_code status, int index) {
  switch (status) {
    // With PENDING or READY the step only enters RESUME_PENDING, and the next status, handled by
    // handleResumePending, tests whether it can go on. A running report tests that at once through
    // resumeStep.
    case S::STATE_PENDING:
      machineTo(*this, ss, index, S::STATE_PENDING);
      requeueStep(ss, St::STATE_RESUME_PENDING);
      break;
    case S::STATE_READY:
      machineTo(*this, ss, index, S::STATE_READY);
      requeueStep(ss, St::STATE_RESUME_PENDING);
      break;
    case S::STATE_SOME_RUNNING:
    case S::STATE_RUNNING:
      machineTo(*this, ss, index, S::STATE_RUNNING);
      requeueStep(ss, St::STATE_RESUME_PENDING);
      resumeStep(ss);
      break;
    default: actEnding(*this, ss, status, index, false); break;
  }
}

void VxDaemon::handlePreemptPending(ScheddStep* ss, Status::state_code status, int index) {
  switch (status) {
    case S::STATE_READY:
      // READY is ignored for an interactive step being preempted; a batch step may still carry on
      // with the second phase of its start.
      if (!interactive(ss)) {
        machineTo(*this, ss, index, S::STATE_READY);
        callTryToEnqueue(*this, ss);
      }
      break;
    case S::STATE_PREEMPTED:
      machineTo(*this, ss, index, S::STATE_PREEMPTED);
      switchToPreempted(ss);
      break;
    default: actEnding(*this, ss, status, index, false); break;
  }
}

void VxDaemon::handleResumePending(ScheddStep* ss, Status::state_code status, int index) {
  switch (status) {
    // Each report moves its own machine first and then asks resumeStep, which looks at all of
    // them. The last machine to report is therefore the one that lets the step leave
    // RESUME_PENDING.
    case S::STATE_PENDING:
      machineTo(*this, ss, index, S::STATE_PENDING);
      resumeStep(ss);
      break;
    case S::STATE_READY:
      machineTo(*this, ss, index, S::STATE_READY);
      resumeStep(ss);
      break;
    case S::STATE_SOME_RUNNING:
    case S::STATE_RUNNING:
      machineTo(*this, ss, index, S::STATE_RUNNING);
      resumeStep(ss);
      break;
    default: actEnding(*this, ss, status, index, false); break;
  }
}

// ---- migration ----
// A migration is ended here only as far as the step's own state goes: the
// orders to the migrating machines belong to the migration work.

namespace {

// Runs at most one ending, in the order completion, removal, vacate. With both complete_pending
// and vacate_pending set, only the completion is started. The flags are not cleared here, and with
// none set just the message is logged.
void migrationAbortSequence(VxDaemon& d, ScheddStep* ss) {
  VxStep* step = ss->step;
  dprintfx(D_ALWAYS, "%1$s: 6381-767 Job step %2$s terminated before the migration request could be processed.\n",
           d.myName(), ss->ssid.c_str());
  // No abort orders are outstanding: run the first deferred ending.
  if (step->complete_pending) callHandleCompletion(d, ss);
  else if (step->remove_pending) callRemoveStep(d, ss);
  else if (step->vacate_pending) callVacateStep(d, ss);
}

}  // namespace

// Serves MIGRATE_PENDING as well as MIGRATE_RUNNING. An ending moves the machine where needed and
// sets the matching pending flag before migrationAbortSequence, which chooses by these flags
// alone.
void VxDaemon::handleMigrateRunning(ScheddStep* ss, Status::state_code status, int index) {
  VxStep* step = ss->step;
  bool ia = interactive(ss);
  switch (status) {
    case S::STATE_COMPLETED:
      machineTo(*this, ss, index, S::STATE_COMPLETED);
      step->complete_pending = true;
      migrationAbortSequence(*this, ss);
      break;
    case S::STATE_REMOVED:
      if (ia) {
        setStepMessages(ss, index);
        machineTo(*this, ss, index, S::STATE_REMOVED);
        step->remove_pending = true;
      }
      migrationAbortSequence(*this, ss);
      break;
    case S::STATE_MACHINE_DOWN:
      if (ia) {
        setStepMessages(ss, index);
        step->remove_pending = true;
      } else {
        callVacateStep(*this, ss);
        step->vacate_pending = true;
      }
      migrationAbortSequence(*this, ss);
      break;
    case S::STATE_VACATED:
      if (ia) {
        setStepMessages(ss, index);
        machineTo(*this, ss, index, S::STATE_REMOVED);
        step->remove_pending = true;
      } else {
        machineTo(*this, ss, index, S::STATE_IDLE);
        step->vacate_pending = true;
      }
      migrationAbortSequence(*this, ss);
      break;
    case S::STATE_CANCELED:
      step->appendMessages(string("Varnock"));
      machineTo(*this, ss, index, S::STATE_REMOVED);
      step->remove_pending = true;
      migrationAbortSequence(*this, ss);
      break;
    case S::STATE_MIGRATE_PAUSED:
    case S::STATE_MIGRATE_TERMINATING:
      // A departure machine whose tasks have left: the moved pairs may
      // complete now.
      if (step->state == St::STATE_MIGRATE_RUNNING) {
        machineTo(*this, ss, index, status);
        step->handleVexaMigrateComplete(ss);
      }
      break;
    default: break;
  }
  callStoreStep(*this, ss);
}

void VxDaemon::handleMigratePaused(ScheddStep* ss, Status::state_code status, int index) {
  switch (status) {
    case S::STATE_RUNNING:
      // Running again once no machine is paused any more.
      machineTo(*this, ss, index, S::STATE_RUNNING);
      // The machine has to be RUNNING before this call, as the step can resume only when no
      // machine is left paused.
      ss->step->handleMigrateResume(ss);
      callStoreStep(*this, ss);
      break;
    case S::STATE_COMPLETED: case S::STATE_REMOVED: case S::STATE_MACHINE_DOWN: case S::STATE_VACATED:
    case S::STATE_CANCELED:
      actEnding(*this, ss, status, index, true);
      break;
    default: break;
  }
}

// Endings are not carried out per machine here but noted in the pending flags of the step. They
// stay noted between calls until the check at the end finds no machine migrating.
void VxDaemon::handleMigrateTerminating(ScheddStep* ss, Status::state_code status, int index) {
  VxStep* step = ss->step;
  bool ia = interactive(ss);
  switch (status) {
    case S::STATE_COMPLETED:
      machineTo(*this, ss, index, S::STATE_COMPLETED);
      step->complete_pending = true;
      break;
    case S::STATE_REMOVED:
      if (ia) {
        setStepMessages(ss, index);
        machineTo(*this, ss, index, S::STATE_REMOVED);
        step->remove_pending = true;
      }
      break;
    case S::STATE_MACHINE_DOWN:
      if (ia) {
        setStepMessages(ss, index);
        step->remove_pending = true;
      } else {
        callVacateStep(*this, ss);
        step->vacate_pending = true;
      }
      break;
    case S::STATE_VACATED:
      if (ia) {
        setStepMessages(ss, index);
        machineTo(*this, ss, index, S::STATE_REMOVED);
        step->remove_pending = true;
      } else {
        machineTo(*this, ss, index, S::STATE_IDLE);
        step->vacate_pending = true;
      }
      break;
    case S::STATE_CANCELED:
      step->appendMessages(string("Varnock"));
      machineTo(*this, ss, index, S::STATE_REMOVED);
      step->remove_pending = true;
      break;
    default: break;
  }
  // Once no machine migrates any more the deferred ending runs.
  bool migrating = false;
  // Looks at all machines, not just the reporting one. With one machine COMPLETED and another in
  // MIGRATE_RUNNING, complete_pending stays set and nothing ends yet; the call that finds the
  // second one out of migration starts the completion.
  for (int i = 0; i < ss->machineCount(); ++i) {
    int st = statusStateAt(ss, i);
    if (st == S::STATE_MIGRATE_PENDING || st == S::STATE_MIGRATE_RUNNING) migrating = true;
  }
  if (!migrating) {
    // Same precedence as in migrationAbortSequence. Without a deferred ending the migration is
    // simply over and the step runs again.
    if (step->complete_pending) callHandleCompletion(*this, ss);
    else if (step->remove_pending) callRemoveStep(*this, ss);
    else if (step->vacate_pending) callVacateStep(*this, ss);
    else requeueStep(ss, St::STATE_RUNNING);
  }
  callStoreStep(*this, ss);
}

// ---- transitions of the step ----

void VxDaemon::switchToStarting(ScheddStep* ss, Status::state_code status, int index) {
  for (int i = 0; i < ss->machineCount(); ++i)
    if (statusStateAt(ss, i) == S::STATE_PENDING) machineTo(*this, ss, i, S::STATE_READY);
  handleStarting(ss, status, index);
}

// May be called after any machine report: it returns until the condition holds, and again once the
// step is RUNNING, so dispatch_count grows by one per start. A batch step needs just machine 0
// RUNNING, whatever the others do; an interactive step needs every machine READY.
void VxDaemon::markStepRunning(ScheddStep* ss) {
  Step* step = ss->step;
  if (step->state == St::STATE_RUNNING) return;
  if (!interactive(ss)) {
    if (statusStateAt(ss, 0) != S::STATE_RUNNING) return;
  } else {
    for (int i = 0; i < ss->machineCount(); ++i)
      if (statusStateAt(ss, i) != S::STATE_READY) return;
  }
  step->dispatch_count += 1;
  RASModule* ras = RASModule::getDefRASModule();
  if (ras && ras->isEnabledJL() && step->job_life_tracing) {
    RASMsg m(RAS_INFO);
    // The trace has to come before requeueStep, because it prints step->state as the current state
    // and RUNNING as the new one.
    m.setSubject("State of step %s changed, driven by a %s.", ss->ssid.c_str(), "system event");
    m.setReporter("%s on %s", program_name.c_str(), my_hostname.c_str());
    m.setMsg("Step %s state changed %s(old)->%s(cur)->%s(new).", ss->ssid.c_str(),
             St::stateName(step->prev_state), St::stateName(step->state),
             St::stateName(St::STATE_RUNNING));
    m.setDetail(
        "The job manager received notification that the step is running and is informing the "
        "scheduler.");
    m.setJobStepID(ss->ssid.c_str());
    ras->printMsg(&m, "VxDaemon::markStepRunning", __LINE__);
  }
  requeueStep(ss, St::STATE_RUNNING);
  step->number_of_networks = number_of_networks;
  dprintfx(D_ALWAYS, "QRN: %s: set number_of_networks = %d for step %s\n",
           "virtual void VxDaemon::markStepRunning(ScheddStep*)", number_of_networks,
           ss->ssid.c_str());
  if (interactive(ss)) callTellAPI(*this, ss);
  callTellCM(*this, ss, St::STATE_RUNNING);
  callNotifyUser(*this, ss, St::STATE_RUNNING);
  // Stored last, so that the raised dispatch count, the new state and the number of networks are
  // written together.
  callStoreStep(*this, ss);
}

// Picks the way back from the machine statuses. All PENDING or READY sends the step to PENDING to
// start again; all READY or RUNNING makes it RUNNING. {READY, RUNNING} resumes, {PENDING, RUNNING}
// fits neither and returns without a change, to be tried at the next report.
void VxDaemon::resumeStep(ScheddStep* ss) {
  Step* step = ss->step;
  bool all_waiting = true, all_running = true;
  for (int i = 0; i < ss->machineCount(); ++i) {
    int st = statusStateAt(ss, i);
    if (st != S::STATE_PENDING && st != S::STATE_READY) all_waiting = false;
    if (st != S::STATE_READY && st != S::STATE_RUNNING) all_running = false;
    if (!all_waiting && !all_running) return;
  }
  // All machines READY satisfies both conditions; testing all_waiting first makes such a step go
  // through PENDING rather than straight to RUNNING.
  if (all_waiting) {
    requeueStep(ss, St::STATE_PENDING);
    callTellCM(*this, ss, St::STATE_PENDING);
    if (interactive(ss)) markStepRunning(ss);
    else callTryToEnqueue(*this, ss);
  } else {
    requeueStep(ss, St::STATE_RUNNING);
    callTellCMResumed(*this, ss);
  }
  // Adds the time since the preemption to the suspended time. With preemption_time 1000 and a
  // clock at 1060, a suspended_time of 40 becomes 100. A preemption time of 0 adds nothing, and
  // neither does a clock that was set back.
  int since = step->preemption_time > 0 ? static_cast<int>(time(nullptr)) - step->preemption_time : 0;
  if (since > 0) step->suspended_time += since;
  // Needed even when markStepRunning has already stored the step, because suspended_time is
  // changed after that.
  callStoreStep(*this, ss);
}

// The step is preempted only when its last machine is; until then each report returns here and the
// step stays in PREEMPT_PENDING.
void VxDaemon::switchToPreempted(ScheddStep* ss) {
  for (int i = 0; i < ss->machineCount(); ++i)
    if (statusStateAt(ss, i) != S::STATE_PREEMPTED) return;
  requeueStep(ss, St::STATE_PREEMPTED);
  callTellCM(*this, ss, St::STATE_PREEMPTED);
  callStoreStep(*this, ss);
}

// ---- the event to external schedulers and the spool ----

void VxDaemon::queueStepStateEvent(JobStateChangeRmEvent* ev) {
  if (StatusMachineRecorder::taken("queueStepStateEvent", nullptr, ev->state)) {
    delete ev;
    return;
  }
  queueRmEvent(ev);
}

// Returns -1 without a job queue or a step, otherwise the result of the store. A failed write is
// logged but not retried, and callStoreStep drops the result, so a transition goes on even if it
// could not be saved.
int VxDaemon::storeStep(ScheddStep* ss) {
  if (!jobQueue || !ss || !ss->step) return -1;
  int rc = jobrecord::storeForStep(*jobQueue, ss->step);
  if (rc != 0)
    dprintfx(D_ALWAYS, "%s: Unable to store step %s in the job queue, rc = %d.\n",
             "virtual int VxDaemon::storeStep(ScheddStep*)", ss->ssid.c_str(), rc);
  return rc;
}

}  // namespace schedd
