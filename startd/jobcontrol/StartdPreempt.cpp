// StartdPreempt: stopping, resuming and preempting steps (see StartdPreempt.h).
#include "startd/jobcontrol/StartdPreempt.h"

#include <errno.h>

#include <algorithm>

#include <mutex>
#include <shared_mutex>

#include "lib/log/dprintfx.h"
#include "lib/model/VnRunpolicy.h"
#include "lib/net/VnStream.h"
#include "lib/process/LocalMailer.h"
#include "lib/trans/AllCommands.h"
#include "startd/core/LogText.h"
#include "startd/core/Startd.h"
#include "startd/core/StartdStep.h"
#include "startd/start/StepSwitchTableFunctor.h"
#include "startd/starters/StarterTable.h"
#include "startd/core/StatusFile.h"

namespace startd {

namespace {

// Node states in which a step is not preempted or resumed any more.
bool endingState(int state) {
  // Looks at the node state in State, while statusPreemptable looks at status_state. preempt and
  // unpreempt ask both, as either may rule the step out.
  return state == StartdStep::TERMINATING || state == StartdStep::VACATING || state == StartdStep::COMPLETED ||
         state == StartdStep::USER_TASKS_ENDED;
}

void mailAdministrators(const std::string& text, const char* detail) {
  Startd* sd = Startd::theStartd;
  LocalMailer m;
  m.initialize(sd ? sd->administrators().c_str() : "", "", "Varnock Problem\n");
  // The text is passed as an argument and not as the format, so a percent sign in a step id or
  // host name is printed as it stands.
  m.append_line("%s", text.c_str());
  if (detail) m.append_line("%s", detail);
  if (sd) sd->tailLogIntoMail(&m);
  m.send();
}

std::string localHost() {
  Startd* sd = Startd::theStartd;
  return sd ? sd->hostname : std::string();
}

}  // namespace

// ---------------------------------------------------------------- step

bool StartdStep::statusPreemptable() const {
  // PENDING counts as preemptable although nothing can be stopped yet; preempt turns that case
  // into a stored request. States not listed here fall to false.
  switch (status_state) {
    case Status::STATE_PENDING:
    case Status::STATE_READY:
    case Status::STATE_SOME_RUNNING:
    case Status::STATE_RUNNING:
    case Status::STATE_SUSPENDED:
    case Status::STATE_PREEMPTED:
    case Status::STATE_PREEMPT_PENDING:
    case Status::STATE_RESUME_PENDING:
      return true;
    default:
      return false;
  }
}

int StartdStep::suspend_job() {
  Startd* sd = Startd::theStartd;
  if (!sd) return -1;
  // The second call is made just when the first one fails, so one failed attempt is tolerated and
  // two give -1. _stopped is set on success alone.
  if (sd->process_tracking_suspend_job(StarterPid, 0) != 0 && sd->process_tracking_suspend_job(StarterPid, 0) != 0)
    return -1;
  _stopped = 1;
  return 0;
}

// Carries out the suspension that stop() puts off by setting _needs_to_be_stopped. The flag is
// cleared just on success, so after a failure the step is still marked as owing a stop.
void StartdStep::stopStepProcesses() {
  if (suspend_job() != 0)
    dprintfx(D_ALWAYS, "%s: Failed for step %s.\n", __PRETTY_FUNCTION__, stepId().c_str());
  else
    _needs_to_be_stopped = 0;
}

void StartdStep::update_stop() {
  // The lock is taken here and is not recursive, so a caller that already holds _stepLock, as the
  // preempt and resume commands do, must not call this.
  std::unique_lock<std::shared_mutex> kl(_stepLock);
  _stopped = 1;
}

bool StartdStep::stopWindows() {
  const char* fn = __PRETTY_FUNCTION__;
  const int type = adapterType();
  // Adapter types other than 32 and 1 have their switch tables disabled by one traversal and
  // checked by a second. A null result from traverseSwitchTables counts as success, so the check
  // runs just after a clean first pass.
  if (type != 32 && type != 1) {
    DisableSWT disable(std::string(fn) + ": Disable Switch Table");
    if (traverseSwitchTables(disable)) return false;
    CheckForDisableSWT check(std::string(fn) + ": Check For Disable Switch Table");
    return traverseSwitchTables(check) == nullptr;
  }
  // Types 32 and 1 work on the first switch table alone. The chain below stops at a missing
  // adapter, a missing table or a failed disable, so the preempt state is queried just after the
  // windows were disabled.
  VnSwitchTable* first = _local_network_tables.getSwitchTable(0);
  VnSwitchAdapter* a = stepAdapterRef();
  const bool ok = a && first && a->actSwitchTable(*first, DWQ_DISABLE) == 0 &&
                  queryPreemptState(a, first, YMK_CMD_PREEMPT_JOB) == 0;
  // The adapter reference is given back whether or not the disabling worked.
  if (a) a->rel_ref(fn);
  return ok;
}

// Frees the adapter windows first and then suspends the processes. A failure in either part is
// mailed and remembered in _stop_rc, but does not end the method, so the step still ends up marked
// as stopped.
StartdStep::rc_stop_resume StartdStep::stop() {
  const int pid = StarterPid;
  dprintfx(D_ALWAYS, "stop: Starter %d step Id %s \n", pid, stepId().c_str());
  _stop_rc = SUCCESS;
  // A repeated stop returns SUCCESS and leaves the windows, the wall clock and time_slice_counter
  // alone.
  if (_stopped) {
    dprintfx(D_FULLDEBUG, "%s: Step %s is already stopped.\n", __PRETTY_FUNCTION__, stepId().c_str());
    return _stop_rc;
  }
  bool bypass = false;
  // A step that is vacating or terminating needs its processes to run to finish that work, so just
  // their suspension is skipped; the windows are still dealt with below.
  if (State == VACATING || State == TERMINATING) {
    dprintfx(D_ALWAYS, "%s: Step %s is being terminated, process tracking state will not be changed.\n",
             __PRETTY_FUNCTION__, stepId().c_str());
    bypass = true;
  }
  if (!adapter_preemptable || switchTableCount() < 1) {
    // The windows stay with the step here, or there are none. The flag tells resume() to skip the
    // enabling.
    _holds_adapter_resources = true;
  } else {
    dprintfx(D_ALWAYS, "stop: Suspend Starter %d %s -- start disabling windows\n", pid, stepId().c_str());
    if (!stopWindows()) {
      // Suspension is still attempted after this. If it fails as well, FAIL_KE replaces FAIL_WIN
      // as the returned code, while both mails have gone out.
      _stop_rc = FAIL_WIN;
      stopErrorMail(FAIL_WIN);
    }
    // Cleared even when the disabling failed, so the next resume enables the windows again and
    // does not assume that they are in place.
    _holds_adapter_resources = false;
  }
  if (bypass) {
    dprintfx(D_ALWAYS,
             "%s: Step %s is being either checkpointed or terminated.  The windows are free for the next time "
             "slice, but this step will not be suspended until the checkpoint or termination is complete.\n",
             __PRETTY_FUNCTION__, stepId().c_str());
    // Records the suspension that is still owed. resume() reads it to load the windows without
    // continuing the processes, and stopStepProcesses() clears it once they are stopped.
    _needs_to_be_stopped = 1;
    _stopped = 1;
  } else if (suspend_job() != 0) {
    _stop_rc = FAIL_KE;
    stopErrorMail(FAIL_KE);
  }
  // A stopped step's wall clock does not run.
  ignoreWallClock();
  ++time_slice_counter;
  // Set after a failed suspension too; otherwise resume() would return at once and leave the
  // windows disabled.
  _stopped = 1;
  dprintfx(D_ALWAYS, "stop: Suspended Starter %d with id %s\n", pid, stepId().c_str());
  return _stop_rc;
}

StartdStep::rc_stop_resume StartdStep::resume() {
  _stop_rc = SUCCESS;
  // A step that is not stopped gets the result of its last resume back, and nothing is changed.
  if (!_stopped) return _resume_rc;
  // Tested before the windows are touched, so a finished step does not get them back. unpreempt
  // treats this code as no error.
  if (isTerminated()) {
    _resume_rc = STEP_TERMINATED;
    return _resume_rc;
  }
  // A resume that succeeds says so, whatever the last one said.
  _resume_rc = SUCCESS;
  bool leave_processes = false;
  if (_needs_to_be_stopped) {
    dprintfx(D_ALWAYS, "resume: Job is checkpointing; load windows but don't resume processes\n");
    leave_processes = true;
  }
  // The type decides the order. Types 32 and 1 have their windows enabled after the processes
  // continue, the other types before. The two blocks exclude each other through this flag.
  const bool typed = adapterType() == 32 || adapterType() == 1;
  if (!_holds_adapter_resources && switchTableCount() > 0 && !typed) {
    dprintfx(D_ALWAYS, "resume: Starter %d step Id %s -- Enabling Adapter Resources\n", StarterPid.load(),
             stepId().c_str());
    EnableSWT enable(std::string(__PRETTY_FUNCTION__) + ": Enable Switch Table");
    traverseSwitchTables(enable);
    // The early return comes before the processes are continued and leaves _stopped at 1, so the
    // step stays stopped and a later resume starts again from the top.
    if (enable.rc != 0) {
      _resume_rc = FAIL_WIN;
      resumeErrorMail(FAIL_WIN);
      return _resume_rc;
    }
  }
  if (!leave_processes) {
    Startd* sd = Startd::theStartd;
    // Skipped when a suspension is still owed, because those processes were never stopped. A
    // missing daemon object counts as the same failure as a refused resume.
    if (!sd || sd->process_tracking_resume_job(StarterPid, 0) != 0) {
      _resume_rc = FAIL_KE;
      resumeErrorMail(FAIL_KE);
      return _resume_rc;
    }
  }
  if (!_holds_adapter_resources && switchTableCount() > 0 && typed) {
    dprintfx(D_ALWAYS, "resume: Starter %d step Id %s -- start enabling windows\n", StarterPid.load(),
             stepId().c_str());
    VnSwitchTable* first = _local_network_tables.getSwitchTable(0);
    VnSwitchAdapter* a = stepAdapterRef();
    const bool ok = a && first && a->actSwitchTable(*first, DWQ_ENABLE) == 0 &&
                    queryPreemptState(a, first, YMK_CMD_RESUME_JOB) == 0;
    if (a) a->rel_ref(__PRETTY_FUNCTION__);
    if (!ok) {
      _resume_rc = FAIL_WIN;
      resumeErrorMail(FAIL_WIN);
      return _resume_rc;
    }
  }
  // Reached just when no part failed. The wall clock that stop() halted runs again from here, and
  // clearing _stopped lets the next stop() act.
  _holds_adapter_resources = true;
  monitorWallClock();
  _stopped = 0;
  dprintfx(D_ALWAYS, "resume: Resumed Starter %d %s\n", StarterPid.load(), stepId().c_str());
  return _resume_rc;
}

void StartdStep::explainStopResumeRC(rc_stop_resume rc) const {
  const char* id = step_id.c_str();
  switch (rc) {
    case SUCCESS: dprintfx(D_ALWAYS, "Operation successful for step %s\n", id); break;
    case FAIL_WIN:
      dprintfx(D_ALWAYS, "Operation failed for step %s due to a failure managing adapter window(s).\n", id);
      break;
    case FAIL_KE:
      dprintfx(D_ALWAYS, "Operation failed for step %s due to a failure to change the processes' state.\n", id);
      break;
    case STEP_TERMINATED: dprintfx(D_ALWAYS, "Step %s is terminated or is about to be.\n", id); break;
    default: dprintfx(D_ALWAYS, "Operation failed for step %s - reason unknown.\n", id); break;
  }
}

void StartdStep::stopErrorMail(rc_stop_resume rc) {
  std::string text = "Step " + stepId() + " encountered an error during suspension on machine " + localHost() +
                     ". Depending on the severity of this error the step may fail to restart during resume.\n";
  dprintfx(D_DAEMON, "%s", text.c_str());
  dprintfx(D_DAEMON, "Reporting job suspension error to administrators.\n");
  // Codes other than FAIL_KE and FAIL_WIN give a null detail, and mailAdministrators then leaves
  // that line out.
  const char* detail = rc == FAIL_KE   ? "The process tracking kernel extension was unable to stop\nthe job step's "
                                         "processes.\n"
                       : rc == FAIL_WIN ? "The job step's adapter windows could not be disabled.\n"
                                        : nullptr;
  mailAdministrators(text, detail);
}

void StartdStep::resumeErrorMail(rc_stop_resume rc) {
  std::string text = "Step " + stepId() + " encountered an error during resume on machine " + localHost() + ".\n";
  dprintfx(D_DAEMON, "%s", text.c_str());
  dprintfx(D_DAEMON, "Reporting job resumption failure to administrators.\n");
  const char* detail = rc == FAIL_KE    ? "The process tracking kernel extension was unable to continue\nthe job "
                                          "step's processes.\n"
                       : rc == FAIL_WIN ? "The job step's adapter windows could not be enabled.\n"
                                        : nullptr;
  mailAdministrators(text, detail);
}

// Returns 0 when the step was stopped or the request stored, and 1 when it was skipped or the stop
// failed. JobPreemptCommand calls it with _stepLock held.
int StartdStep::preempt() {
  // Saved before the state is tested, so the value reaches the status file even if the preemption
  // is then skipped. A failed write is logged and does not hold up the preemption.
  if (_status_file && _status_file->save(StatusFile::ADAPTER_PREEMPTABLE, int32_t(adapter_preemptable)) !=
                          StatusFile::STATUS_FILE_OK)
    dprintfx(D_ALWAYS, "JOB_PREEMPT: %s can't write status file, errno = %d\n", stepId().c_str(), errno);
  if (!statusPreemptable() || endingState(State)) {
    dprintfx(D_ALWAYS, "Step %s is either terminated or in the process of termination. Skipping preemption.\n",
             stepId().c_str());
    return 1;
  }
  if (status_state == Status::STATE_PENDING) {
    dprintfx(D_DAEMON, "JOB_PREEMPT: step %s has not reached READY state, setting a pending preempt request.\n",
             stepId().c_str());
    // Nothing is stopped and no order goes to the starter. An unpreempt that arrives while this is
    // set simply clears it.
    _pending_preempt = true;
    return 0;
  }
  rc_stop_resume rc = stop();
  explainStopResumeRC(rc);
  dprintfx(D_ALWAYS, "Sending preempt trans to starter\n");
  // Queued whatever stop() returned, so the starter learns of the preemption even when a window or
  // process failure makes this method return 1.
  enQueue(new PreemptOutboundTransaction(this));
  return rc != SUCCESS ? 1 : 0;
}

int StartdStep::unpreempt() {
  if (!statusPreemptable() || endingState(State)) {
    dprintfx(D_ALWAYS, "Step %s is either terminated or in the process of termination. Skipping unpreemption\n",
             stepId().c_str());
    return 1;
  }
  // The preemption was just a stored request, so there are no processes to continue and no order
  // to send to the starter.
  if (_pending_preempt) {
    _pending_preempt = false;
    return 0;
  }
  // The node takes the step's CPU frequency again.
  energyAtStart(true);
  rc_stop_resume rc = resume();
  explainStopResumeRC(rc);
  dprintfx(D_ALWAYS, "Sending unpreempt trans to starter\n");
  // The return value decides whether JobResumeCommand vacates the step: a terminated step gives 0
  // and is left to end, while a window or process failure gives 1. In both cases the starter gets
  // no unpreempt order.
  if (rc != SUCCESS) return rc == STEP_TERMINATED ? 0 : 1;
  enQueue(new UnpreemptOutboundTransaction(this));
  return 0;
}

// ---------------------------------------------------------------- counts

namespace {

// Takes the step's task instances out of the run policy's counts (give) or
// puts them back, as far as the step's own marks say it holds them.
void countPreempted(StartdStep* s, bool take) {
  // With take set the step's tasks are added to the counts, and without it they are removed. For
  // 10 starters in use and a step of 4 tasks, a preemption leads to 6 and the unpreemption back to
  // 10.
  static const char* pfn = "void StarterTable::preemptEntry(StartdStep*)";
  static const char* ufn = "void StarterTable::unpreemptEntry(StartdStep*)";
  const char* fn = take ? ufn : pfn;
  Startd* sd = Startd::theStartd;
  if (!sd || !sd->local_machine) return;
  // The step's marks and the machine's counts are tested and changed under one hold of the machine
  // lock, so two callers cannot both count the same step.
  sd->local_machine->withLock(fn, [&] {
    VnRunpolicy* p = sd->local_machine->ensureRunpolicy();
    // A counted_tasks of 0 or more means that the step is counted, and -1 that it is not. A second
    // preemption finds -1 and returns, so the tasks are not taken out twice.
    if (take == (s->counted_tasks >= 0)) return;  // already so
    // Giving back uses the number recorded when the tasks were counted, so a _taskcount that
    // changed in between does not unbalance the totals.
    const int n = take ? s->_taskcount : s->counted_tasks;
    const int d = take ? n : -n;
    if (!take) s->counted_tasks = -1;
    if (s->dataStaging()) {
      p->set_dstg_starters_in_use(std::max(0, p->dstg_starters_in_use + d));
      dprintfx(D_DAEMON, "%s: The dstg_max_starters are (%d) and the dstg_starters in use are (%d).\n", fn,
               p->dstg_max_starters, p->dstg_starters_in_use);
    } else {
      // The floor keeps the count from going negative: 3 in use with 4 given back becomes 0, not
      // -1.
      p->set_starters_in_use(std::max(0, p->starters_in_use + d));
      dprintfx(D_DAEMON,
               take ? "%s: The max_starters are (%d) and the starters in use are (%d).\n"
                    : "%s: The max_starters  are (%d) and the starters in use are (%d).\n",
               fn, p->max_starters, p->starters_in_use);
    }
    if (take) {
      s->counted_tasks = n;
      s->counted_dstg = s->dataStaging();
    }
    sd->local_machine->setChangebit(VN_VarMachineRunpolicy);
    // A step without a class has just the machine-wide count to keep, which is already done here.
    if (s->class_name.empty()) return;
    VnRunclass* rc = p->get_runclass(string(s->class_name.c_str()));
    if (!rc) {
      // The class is no longer in the policy, so there is no count to lower, but the mark has to
      // go, or a later give would lower a class that never counted these tasks.
      if (!take) s->counted_in_class = false;
      return;
    }
    if (take) {
      rc->set_used_starters(rc->used_starters + n);
      s->counted_in_class = true;
    } else if (s->counted_in_class) {
      rc->set_used_starters(std::max(0, rc->used_starters - n));
      s->counted_in_class = false;
    }
  });
}

}  // namespace

// These two change the run policy's counts alone; stopping and resuming the step is the work of
// preempt and unpreempt.
void StarterTable::preemptEntry(StartdStep* s) { countPreempted(s, false); }
void StarterTable::unpreemptEntry(StartdStep* s) { countPreempted(s, true); }

// ---------------------------------------------------------------- orders

PreemptOutboundTransaction::PreemptOutboundTransaction(StartdStep* s)
    : StartdOutboundTransaction(JobPreemptCmd, s), adapter_preemptable(s->adapter_preemptable) {}

void PreemptOutboundTransaction::do_command() {
  // Without a stream there is nothing to write to, so the attempt is marked as failed through
  // status.
  if (!stream) {
    status = 0;
    return;
  }
  stream->encode();
  // The value sent was copied from the step when the order was built, so a later change in the
  // step does not alter a queued order.
  status = stream->route(adapter_preemptable) && stream->endofrecord(1);
  if (!status) dprintfx(D_ALWAYS, "Cannot send preempt command data to starter\n");
}

// The test reads the count before lowering it: with 2 left, two calls return RETRY and the third
// returns DEQUEUE.
int PreemptOutboundTransaction::reInit(int) { return _retries_left-- > 0 ? RETRY : DEQUEUE; }

UnpreemptOutboundTransaction::UnpreemptOutboundTransaction(StartdStep* s)
    : StartdOutboundTransaction(JobResumeCmd, s) {}

void UnpreemptOutboundTransaction::do_command() {
  if (!stream) {
    status = 0;
    return;
  }
  stream->encode();
  // A resume order has no data of its own, so the end of the record is the whole message.
  status = stream->endofrecord(1);
}

int UnpreemptOutboundTransaction::reInit(int) { return _retries_left-- > 0 ? RETRY : DEQUEUE; }

// ---------------------------------------------------------------- commands

namespace {

// The id is checked before the table is searched. A step that is returned carries a reference,
// which both commands give back with stepUnref; null means no daemon object, a malformed id or no
// such step.
StartdStep* activeStep(const std::string& id) {
  Startd* sd = Startd::theStartd;
  return sd && validStepId(id) ? sd->Starters.getEntry(id) : nullptr;
}

}  // namespace

void JobPreemptCommand::do_command() {
  static const char* fn = "JobPreemptCommand::do_command";
  if (!readStepId(step_id, "JOB_PREEMPT: Cannot read step_id\n")) return;
  stream->skiprecord();
  // The exchange counts as successful once the id has been read, so an unknown step or a failed
  // preemption is logged but does not fail the command.
  status = 1;
  const std::string id = escapeForLog(step_id);
  dprintfx(D_TRACE, "@@@ JobPreempt stepid %s\n", id.c_str());
  StartdStep* s = activeStep(step_id);
  if (!s) {
    dprintfx(D_ALWAYS, "JOB_PREEMPT: Unable to locate job data for step %s.\n", id.c_str());
    return;
  }
  dprintfx(D_DAEMON, "JOB_PREEMPT: received preemption order for %s\n", id.c_str());
  {
    // The lock lives inside the step, so this block has to close before stepUnref gives up the
    // reference that keeps the step alive.
    std::unique_lock<std::shared_mutex> kl(s->_stepLock);
    s->preempt();
  }
  // No switch adapter of the kind that must be vacated when its windows
  // cannot be taken runs on this node.
  StarterTable::stepUnref(s, fn);
}

void JobResumeCommand::do_command() {
  static const char* fn = "JobResumeCommand::do_command";
  if (!readStepId(step_id, "JOB_RESUME: Cannot read step_id\n")) return;
  stream->skiprecord();
  status = 1;
  const std::string id = escapeForLog(step_id);
  dprintfx(D_TRACE, "@@@ JobResume stepid %s\n", id.c_str());
  StartdStep* s = activeStep(step_id);
  if (!s) {
    dprintfx(D_ALWAYS, "JOB_RESUME: Unable to locate job data for step %s.\n", id.c_str());
    return;
  }
  dprintfx(D_DAEMON, "JOB_RESUME: received resume order for %s\n", id.c_str());
  // Declared outside the locked block so that the result can be acted on after the lock is
  // released.
  int rc = 0;
  {
    std::unique_lock<std::shared_mutex> kl(s->_stepLock);
    rc = s->unpreempt();
  }
  // A step that could not be resumed is vacated and not left stopped on the node. This happens
  // after the lock is released but before stepUnref, so the step is still held.
  if (rc != 0)
    if (Startd* sd = Startd::theStartd) sd->Starters.vacate_order(s);
  StarterTable::stepUnref(s, fn);
}

}  // namespace startd
