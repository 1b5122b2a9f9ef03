// VxDaemonEndings: the ways a step leaves its machines other than completing:
// rejection, vacate, removal, and the forced transitions the daemon makes
// when a node daemon cannot be reached.
// Input:  a step wrapper (its lock held by the caller, or taken by the
//         thread bodies), a machine index or machine, an optional signal.
// Action: rejectStep vacates the step's other machines and, once every
//         machine has answered, puts the step back to idle (the central
//         manager is told with the rejecting machine), unless the reject
//         limit cancels or holds it; vacateStep takes the step off its
//         machines and back to idle (or removes a step that may not run
//         again); removeStep kills it on its machines and completes it as
//         removed.  The forced transitions run a status the machine never
//         sent through the state machine, so that a step whose node is gone
//         still reaches a state it moves on from.
// Caveat: every operation but the thread starters expects the step's lock
//         held for writing; the thread bodies take it themselves and drop
//         the reference their starter took.
#include <climits>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "lib/log/dprintfx.h"
#include "lib/model/FairShare.h"
#include "lib/model/Job.h"
#include "lib/model/Status.h"
#include "lib/model/StepVars.h"
#include "lib/model/VnHoldParms.h"
#include "lib/model/VnMachine.h"
#include "lib/thread/Thread.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/MachineQueue.h"
#include "schedd/fairshare/FairShareTransactions.h"
#include "schedd/notices/JobStateChangeRmEvent.h"
#include "schedd/core/RecoveryTable.h"
#include "schedd/orders/ScheddHoldOutboundTransaction.h"
#include "schedd/core/ScheddJob.h"
#include "schedd/core/ScheddMachine.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/endings/StartdVacateOutboundTransaction.h"
#include "schedd/core/StatusMachineRecorder.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxJob.h"
#include "schedd/core/VxStep.h"

namespace schedd {

namespace {

using St = Step;
using S = Status;

const char* kBuiltInScheduler = "_Varnock_scheduler_ID_";

// A missing job or an empty scheduler_id counts as the built-in scheduler, so only a job that
// names some other scheduler is exempt from the reject limit in rejectStep and from the holds in
// holdStep.
bool builtInScheduler(Job* job) {
  return !job || job->scheduler_id.empty() || job->scheduler_id == kBuiltInScheduler;
}

bool interactive(ScheddStep* ss) {
  Job* j = ss && ss->step ? ss->step->job() : nullptr;
  return j && j->job_type == Job::INTERACTIVE;
}

// A step without step_vars reads as 0, which vacateStep takes as "may not run again" because the
// restart flag is then not set.
int stepFlags(ScheddStep* ss) {
  return ss->step && ss->step->step_vars ? ss->step->step_vars->step_flags : 0;
}

// Null stands for any index outside the list: with 3 machines, -1 and 3 both give null. Callers
// pass indexes such as a negative reject_mach through here unchecked and must cope with the null.
VnMachine* machineAt(ScheddStep* ss, int index) {
  if (!ss->machine_list || index < 0 || index >= ss->machineCount()) return nullptr;
  return ss->machine_list[index];
}

// Compares pointers, not names, and gives -1 for a null machine or one that is no longer in the
// step's list.
int indexOf(ScheddStep* ss, VnMachine* m) {
  for (int i = 0; m && ss->machine_list && i < ss->machineCount(); ++i)
    if (ss->machine_list[i] == m) return i;
  return -1;
}

// A step with accounting remembers that it was taken off its machines once.
void markOnceVacated(ScheddStep* ss) {
  VxStep* step = ss->step;
  // Both callers do this before store(), so the stored record already carries the flag.
  if ((step->accting_bits & (St::ACCTING_ON | St::ACCTING_DETAIL)) && step->step_vars)
    step->step_vars->step_flags |= StepVars::STEPVARS_FLAG_ONCE_VACATED;
}

// The lock covers this one assignment only. A caller that reads the messages, changes them and
// puts them back, as rejectStep does, depends on the step's lock for the whole sequence.
void replaceMessages(Step* step, const string& text) {
  step->messages_lock.p();
  step->messages = text;
  step->messages_lock.v();
}

void removeFiles(VxDaemon& d, ScheddStep* ss, std::vector<std::vector<string>>& groups, int dispatch_time) {
  // When the recorder takes the action, the real one is skipped; the three helpers below work the
  // same way. It is asked once for all the groups, not once for each.
  if (StatusMachineRecorder::taken("sendNodeCommand", ss, RmStartdFilesTx)) return;
  for (std::vector<string>& g : groups)
    if (!g.empty()) d.sendNodeCommand(ss, RmStartdFilesTx, g, dispatch_time);
}

void tellCMRejected(VxDaemon& d, ScheddStep* ss, string& machine) {
  if (StatusMachineRecorder::taken("tellCM", ss, St::STATE_REJECTED)) return;
  d.tellCM(ss, St::STATE_REJECTED, machine, nullptr);
}

void tellCMState(VxDaemon& d, ScheddStep* ss, St::state_code state) {
  if (StatusMachineRecorder::taken("tellCM", ss, state)) return;
  // The typed null selects the tellCM overload that takes a VnMCluster pointer after the state.
  d.tellCM(ss, state, static_cast<VnMCluster*>(nullptr));
}

void store(VxDaemon& d, ScheddStep* ss) {
  if (StatusMachineRecorder::taken("store", ss)) return;
  d.storeStep(ss);
}

// The text of the reject limit: "canceled" or "put in hold".
string limitText(ScheddStep* ss, bool cancel) {
  // snprintf cuts the text at 511 characters, so a very long step id shortens the message rather
  // than overrunning the buffer.
  char buf[512];
  snprintf(buf, sizeof buf,
           cancel ? "Step %s is canceled because it has been rejected %d time(s)."
                  : "Step %s is put in hold because it has been rejected %d time(s).",
           ss->ssid.c_str(), ss->reject_count);
  return string(buf);
}

// ---- the forced transitions: one family of threads ----

struct ForcedArgs {
  ScheddStep* ss;
  // The machine is kept instead of its index, because the list can change before the thread gets
  // the step's lock; the index is looked up again then.
  VnMachine* machine;
  S::state_code status;
  const char* label;  // the thread's lock label and reference label
  string text;        // attached to the machine's status
};

// Applies a status to one machine as if its node daemon had reported it. The thread owns the
// argument block and the step reference that startForced took for it.
void forcedThread(void* p) {
  auto* a = static_cast<ForcedArgs*>(p);
  ScheddStep* ss = a->ss;
  VxDaemon* d = VxDaemon::theVxDaemon;
  ss->Lock(a->label);
  // Looked up only under the lock. If the step has left the machine meanwhile, the result is -1
  // and no status is applied.
  int index = ss->step ? indexOf(ss, a->machine) : -1;
  if (d && index >= 0) {
    if (Status* st = stepaccess::statusOf(ss->step, a->machine)) {
      st->setMessage(a->text, S::MSG_ERROR);
      // rejectStep reads a machine's reason from this slot, so the status with its text has to be
      // in place before updateJobStatus runs.
      ss->completion_record[index] = st;
    }
    d->updateJobStatus(ss, a->status, index);
  }
  // The lock is dropped before the reference, which may be the last one on the step, and the block
  // is deleted last because both calls still read the label from it.
  ss->UnLock(a->label);
  ss->rel_stepRef(a->label);
  delete a;
}

// Starts a forced transition; the step reference is the thread's.
int startForced(ScheddStep* ss, VnMachine* m, S::state_code status, const char* label, const char* thread_name) {
  string text = string("The Schedd daemon forced this job into reject state due to an internal communication "
                       "error, attempting to communicate with startd on ") +
                stepaccess::machineName(m) + ".\n";
  auto* a = new ForcedArgs{ss, m, status, label, text};
  // Taken before the thread starts: the thread may finish and release the reference before
  // startTask even returns.
  ss->get_stepRef(label);
  int rc = NetProcess::startTask(&forcedThread, a, 1, thread_name);
  // No thread will run, so the reference and the block are given back here; the caller has only
  // the failure to log.
  if (rc < 0) {
    ss->rel_stepRef(label);
    delete a;
  }
  return rc;
}

struct StepAndSignal {
  ScheddStep* ss;
  int* signal;  // the thread's own copy, or null
};

// The caller's int may be gone by the time the thread runs, so the thread gets its own copy and
// deletes it. Null stays null, meaning no signal was given.
int* copySignal(int* sig) { return sig ? new int(*sig) : nullptr; }

// ---- forced rejection ----

struct RejectArgs {
  ScheddStep* ss;
  VnMachine* machine;
  string reason;
  bool counted;
};

// Like forcedThread, but always with a rejection, with the caller's reason in the text, and with
// the choice of leaving reject_count as it was.
void forceRejectThread(void* arg) {
  RejectArgs* a = static_cast<RejectArgs*>(arg);
  VxDaemon* d = VxDaemon::theVxDaemon;
  ScheddStep* ss = a->ss;
  ss->Lock("forceRejectThread");
  // An uncounted rejection is taken off the count in advance; the count
  // comes back when the step did not enter STATE_REJECT_PENDING after all.
  bool uncount = d && !a->counted && d->settings.reject_limit >= 0;
  // With a count of 2, this makes it 1. If the rejection is taken, entering the pending state
  // brings it back to 2, so the rejection adds nothing; if it is not taken, the count is still 1
  // and the check after updateJobStatus restores the 2.
  if (uncount) --ss->reject_count;
  // Read after the decrement, since the later comparison is against the lowered count.
  int before = ss->reject_count;
  int index = ss->step ? indexOf(ss, a->machine) : -1;
  if (d && index >= 0) {
    string text = string("The Schedd daemon forced this step into reject state. ") + a->reason;
    if (Status* st = stepaccess::statusOf(ss->step, a->machine)) {
      st->setMessage(text, S::MSG_ERROR);
      ss->completion_record[index] = st;
    }
    d->updateJobStatus(ss, S::STATE_REJECTED, index);
  }
  // Entering STATE_REJECT_PENDING raises the count (or the limit resets
  // it): an unchanged count means the rejection was not taken.
  if (uncount && ss->reject_count == before) ++ss->reject_count;
  ss->UnLock("forceRejectThread");
  // The label is the one forceReject took the reference under, not this thread's lock label.
  ss->rel_stepRef("forceReject");
  delete a;
}

}  // namespace

// ---- rejection ----

void VxDaemon::rejectStep(ScheddStep* ss, int index) {
  // This can run several times for one rejection, as machines answer one by one. What is carried
  // between the runs is kept on the step: its messages and reject_mach. Everything after
  // sendCommands happens only in the run where that call returns true.
  VxStep* step = ss->step;
  if (!step) return;
  // 1. The machine's reason joins the step's messages.
  if (index < 0) {
    // A negative index means that no particular machine rejected the step. A later call with a
    // real index may still replace it, and until then machineAt gives null for it.
    ss->reject_mach = index;
  } else {
    Status* rec = index < ss->machineCount() && ss->completion_record ? ss->completion_record[index] : nullptr;
    if (rec && rec->messages.size() > 0) {
      string saved, reason;
      step->getMessages(saved);
      // The messages are emptied so that what setStepMessages adds can be read back alone for the
      // log. The earlier text is then put in front again: "A" saved and "B" added end as "AB",
      // while only "B" is logged.
      replaceMessages(step, string(""));
      setStepMessages(ss, index);
      step->getMessages(reason);
      replaceMessages(step, saved + reason);
      std::string flat;
      // A tab after each newline keeps the continuation lines of a reason indented under the log
      // entry.
      for (char c : std::string(reason.c_str())) {
        flat += c;
        if (c == '\n') flat += '\t';
      }
      dprintfx(D_ALWAYS, "REJECT_STEP: Step %s reject_count=%d rejected for this reason: \n\t%s\n",
               ss->ssid.c_str(), ss->reject_count, flat.c_str());
    }
    // The first machine to reject is kept: if machine 2 rejects and then machine 0, the central
    // manager is told the name of machine 2.
    if (ss->reject_mach < 0) ss->reject_mach = index;
  }
  // 2. The other machines are vacated; their answers bring the step back.
  if (!sendCommands(ss, step, VacateJobCmd, nullptr)) return;

  // 3. The reject limit (steps of the built-in scheduler only).
  int limit = settings.reject_limit;
  // A negative limit switches the check off. With a limit of 3, counts 1 and 2 pass and 3 triggers
  // it; with a limit of 0 the count must still be above 0, so a rejection that was not counted
  // does not trigger it.
  if (builtInScheduler(step->job()) && limit >= 0 && ss->reject_count > 0 && ss->reject_count >= limit) {
    bool cancel = settings.reject_action == 0;
    string text = limitText(ss, cancel);
    // Added before holdStep, which copies the step's messages into the hold order, so the order
    // carries this text as well.
    step->appendMessages(string("\n") + text);
    if (cancel) {
      dprintfx(D_ALWAYS, "REJECT_STEP: %s\n", text.c_str());
      completeNonRestartableJob(ss, MailMaxRejects);
      // A cancelled step must not go on to the steps below, which would put it back to idle and
      // report it as rejected.
      return;
    }
    // The hold does not end the method: the step still goes back to idle below. The order matters,
    // as the hold has to be queued ahead of the rejection sent by tellCMRejected.
    holdStep(ss, settings.reject_hold_kind != 0 ? VN_HOLD_SYSTEM : VN_HOLD_USER);
    dprintfx(D_ALWAYS, "REJECT_STEP: %s\n", text.c_str());
    notifyUser(ss, MailMaxRejects, St::STATE_REJECTED);
    // Cleared only after the text was built from it, so that a step released from hold can be
    // rejected up to the limit again.
    ss->reject_count = 0;
  }

  // 4. The node groups and the rejecting machine, before idle forgets them.
  std::vector<std::vector<string>> groups;
  step->getStartdNodes(groups);
  string machine = stepaccess::machineName(machineAt(ss, ss->reject_mach));
  int dispatch_time = step->dispatch_time;

  requeueStep(ss, St::STATE_IDLE);
  tellCMRejected(*this, ss, machine);
  if (step->ckpt_api_port >= 0) tellCkptAPI(ss);
  markOnceVacated(ss);
  // Stored after the move to idle and after markOnceVacated, so the record holds both changes.
  store(*this, ss);
  // Works from the groups and dispatch time copied before the step went idle.
  removeFiles(*this, ss, groups, dispatch_time);
}

void VxDaemon::scheddRejectStep(ScheddStep* ss) {
  // Rejects a step without any order to the node daemons: the machines are set to idle directly
  // and the step follows in the same call, with no answers to wait for.
  VxStep* step = ss->step;
  if (!step) return;
  if (interactive(ss)) {
    // An interactive step is never scheduled again: it is not run.
    if (step->state != St::STATE_NOTRUN) {
      dprintfx(D_FULLDEBUG, "VN: Step %s: state change %s(old)->%s(cur)->%s(new)\n", step->step_id.c_str(),
               St::stateName(step->prev_state), St::stateName(step->state), St::stateName(St::STATE_NOTRUN));
      // The state is set here without requeueStep, so the fields that go with it are set by hand;
      // prev_state has to take the old state before it is overwritten.
      step->prev_state = step->state;
      step->state = St::STATE_NOTRUN;
      step->state_change_time = static_cast<int>(time(nullptr));
      step->saved_state = St::STATE_NOTRUN;
    }
    // Also reached when the step was already in STATE_NOTRUN: a repeated call changes no state but
    // sends both notices again. The central manager is told REMOVED, although the step itself
    // stays NOTRUN.
    tellAPI(ss);
    tellCM(ss, St::STATE_REMOVED, static_cast<VnMCluster*>(nullptr));
    return;
  }
  int old = ss->reject_count;
  // The count is raised here because this path does not pass through STATE_REJECT_PENDING, where
  // it is raised for the other rejections.
  ++ss->reject_count;
  int limit = settings.reject_limit;
  // With a limit of 3, an old count of 2 becomes 3 and triggers it; a limit of 0 triggers on the
  // first rejection. The scheduler is not tested here, but holdStep does nothing for a step of
  // another scheduler.
  if (limit >= 0 && old < INT_MAX && ss->reject_count >= limit) {
    bool cancel = settings.reject_action == 0;
    string text = limitText(ss, cancel);
    dprintfx(D_ALWAYS, "REJECT_STEP: %s\n", text.c_str());
    // Unlike in rejectStep, the earlier messages are dropped, so the hold order and the step carry
    // the limit text alone.
    replaceMessages(step, string("\n") + text);
    if (cancel) {
      completeNonRestartableJob(ss, MailMaxRejects);
      return;
    }
    holdStep(ss, settings.reject_hold_kind != 0 ? VN_HOLD_SYSTEM : VN_HOLD_USER);
    notifyUser(ss, MailMaxRejects, St::STATE_REJECTED);
    ss->reject_count = 0;
  }
  // Machines without a status for this step are passed over. This comes before the step's own move
  // to idle, while its machines are still listed.
  stepaccess::forEachMachine(step, [&](VnMachine* m, Status* st) {
    if (st) ss->requeueStep(dynamic_cast<ScheddMachine*>(m), st, recovery::MachIdle);
  });
  requeueStep(ss, St::STATE_IDLE);
  tellCM(ss, St::STATE_REJECTED, static_cast<VnMCluster*>(nullptr));
  if (step->ckpt_api_port >= 0) tellCkptAPI(ss);
  startPreserveStepThread(step);
  notifyUser(ss, MailJobNotRunnable, St::STATE_NOTRUN);
}

// Returns as soon as the thread is started; the rejection itself happens later, under the step's
// lock. Pass counted as false for a rejection that should not bring the step closer to its reject
// limit.
void VxDaemon::forceReject(ScheddStep* ss, VnMachine* m, const string& reason, bool counted) {
  RejectArgs* a = new RejectArgs{ss, m, reason, counted};
  ss->get_stepRef("forceReject");
  int rc = NetProcess::startTask(&forceRejectThread, a, 1, "forceRejectThread");
  if (rc < 0) {
    dprintfx(D_ALWAYS, "forceReject: Cannot start thread to reject step %s.  rc = %d\n", ss->ssid.c_str(), rc);
    ss->rel_stepRef("forceReject");
    delete a;
    return;
  }
  dprintfx(D_DAEMON, "forceReject: Thread TI-%d successfully started to reject step.\n", rc);
}

// ---- vacate ----

void VxDaemon::vacateStep(ScheddStep* ss, int* signal) {
  // As in rejectStep, the part after sendCommands runs only once that call returns true; a call
  // that returns early leaves the step in STATE_VACATE_PENDING.
  VxStep* step = ss->step;
  if (!step) return;
  requeueStep(ss, St::STATE_VACATE_PENDING);
  if (!sendCommands(ss, step, VacateJobCmd, signal)) return;
  // A step that may not run again ends here and never reaches the move to idle below.
  if (!(stepFlags(ss) & StepVars::STEPVARS_FLAG_RESTART)) {
    completeNonRestartableJob(ss, MailCompleteNonrestartableJob);
    return;
  }
  // Only a step that has started has usage to book, and it is gathered before the step goes idle.
  // The false takes the place where completeStep passes whether the job belongs to the built-in
  // scheduler.
  if (step->start_time > 0 && step->parallel_type == St::STRATALON && FairShare::isOn)
    gatherFairShareData(*this, step->getFairShareData("vacateStep", 1), false, "vacateStep");
  // Collected before the requeue to idle, for the same reason as in rejectStep.
  std::vector<std::vector<string>> groups;
  step->getStartdNodes(groups);
  int dispatch_time = step->dispatch_time;
  if (step->ckpt_api_port >= 0) tellCkptAPI(ss);
  // handleCompletion vacates instead of completing while either flag is set, so a flag left over
  // would send the step's next run back to idle when it finished.
  step->flush_pending = false;
  step->vacate_pending = false;
  notifyUser(ss, MailJobTerminated, St::STATE_VACATED);
  requeueStep(ss, St::STATE_IDLE);
  if (step->flags & St::FLAG_USER_HOLD) {
    // Set before the central manager is told and the step is stored.
    step->hold_and_vacate = true;
    dprintfx(D_ALWAYS, "Setting step %s to vacate and hold\n", ss->ssid.c_str());
  }
  // The central manager hears VACATED, although the step's own state is already IDLE.
  tellCMState(*this, ss, St::STATE_VACATED);
  markOnceVacated(ss);
  store(*this, ss);
  removeFiles(*this, ss, groups, dispatch_time);
}

namespace {
void vacateStepThread(void* p) {
  static const char* label = "VxDaemon::vacateStepThread";
  auto* a = static_cast<StepAndSignal*>(p);
  ScheddStep* ss = a->ss;
  ss->Lock(label);
  if (VxDaemon::theVxDaemon) VxDaemon::theVxDaemon->vacateStep(ss, a->signal);
  ss->UnLock(label);
  // Releases the reference under the starter's label; the text must stay the same as fn in
  // startVacateStepThread.
  ss->rel_stepRef("void VxDaemon::startVacateStepThread(ScheddStep*, int*)");
  delete a->signal;
  delete a;
}

void jobRemoveThread(void* p) {
  static const char* label = "jobRemoveThread";
  auto* a = static_cast<StepAndSignal*>(p);
  ScheddStep* ss = a->ss;
  ss->Lock(label);
  // Goes through doJobRemoveCommand rather than removeStep, so a second request for a step already
  // being removed is refused once this thread has the lock.
  if (VxDaemon::theVxDaemon) VxDaemon::theVxDaemon->doJobRemoveCommand(ss, a->signal);
  ss->UnLock(label);
  ss->rel_stepRef("void VxDaemon::startJobRemoveThread(ScheddStep*, int*)");
  delete a->signal;
  delete a;
}
}  // namespace

// Lets a caller ask for a vacate without holding the step's lock, which the thread takes itself.
// The signal is copied, so the caller's int need not outlive the call.
void VxDaemon::startVacateStepThread(ScheddStep* ss, int* signal) {
  static const char* fn = "void VxDaemon::startVacateStepThread(ScheddStep*, int*)";
  if (!ss) return;
  ss->get_stepRef(fn);
  auto* a = new StepAndSignal{ss, copySignal(signal)};
  int rc = NetProcess::startTask(&vacateStepThread, a, 0, "VxDaemon::vacateStepThread");
  if (rc < 0) {
    dprintfx(D_ALWAYS, "%s: Cannot start thread to vacate step %s, rc = %d\n", fn, ss->ssid.c_str(), rc);
    delete a->signal;
    delete a;
    ss->rel_stepRef(fn);
    return;
  }
  dprintfx(D_DAEMON, "%s: Thread TI-%d successfully started to vacate step %s.\n", fn, rc, ss->ssid.c_str());
}

// Sends one order to each machine and waits for no answer. A shared lock is enough, as the step is
// only read here; a machine that cannot be reached is logged and the others still get their order.
void VxDaemon::queueVacateOrder(ScheddStep* ss) {
  ss->ShareLock("VxDaemon::queueVacateOrder");
  for (int i = 0; i < ss->machineCount(); ++i) {
    VnMachine* m = machineAt(ss, i);
    MachineQueue* q = m ? m->startd_queue() : nullptr;
    if (!q) {
      dprintfx(D_ALWAYS, "REJECT_PROC: %s unable to queue vacate order to %s.\n", ss->ssid.c_str(),
               m ? m->name.c_str() : "an unknown machine");
      continue;
    }
    auto* t = new StartdVacateOutboundTransaction(ss, i, this);
    if (!q->enqueue(t)) {
      // The destructor is protected, so an order the queue refused cannot be deleted directly;
      // taking and dropping a reference lets the count free it.
      t->get_ref("VxDaemon::queueVacateOrder");
      t->rel_ref("VxDaemon::queueVacateOrder");
      dprintfx(D_ALWAYS, "REJECT_PROC: %s unable to queue vacate order to %s.\n", ss->ssid.c_str(),
               m->name.c_str());
    }
  }
  ss->UnLock("VxDaemon::queueVacateOrder");
}

void VxDaemon::forceVacatesThread(void* arg) {
  static const char* fn = "static void VxDaemon::forceVacatesThread(void*)";
  // The list belongs to this thread. It holds step ids, not pointers, so a step that has gone
  // since the list was made is simply not found and is skipped.
  Vector<string>* list = static_cast<Vector<string>*>(arg);
  VxDaemon* d = VxDaemon::theVxDaemon;
  for (int i = 0; d && i < list->size(); ++i) {
    ScheddStep* ss = d->findStep((*list)[i], fn);
    if (!ss) {
      dprintfx(D_ALWAYS, "%s: Could not find corresponding ScheddStep for %s.\n", fn, (*list)[i].c_str());
      continue;
    }
    dprintfx(D_DAEMON, "%s: Found corresponding ScheddStep for %s.\n", fn, (*list)[i].c_str());
    // One step is locked at a time and unlocked before the next is looked up, so this thread never
    // holds two step locks together.
    ss->Lock(fn);
    d->vacateStep(ss, nullptr);
    ss->UnLock(fn);
    ss->rel_stepRef(fn);
  }
  delete list;
}

// ---- removal ----

void VxDaemon::removeStep(ScheddStep* ss, int* signal) {
  // May be entered again while the removal is under way: each entry sends or checks the kill
  // orders, and the one where sendCommands returns true completes the step.
  VxStep* step = ss->step;
  if (!step) return;
  St::state_code old = step->state;
  if (ss->machineCount() > 0) {
    Status* master = stepaccess::statusOf(step, machineAt(ss, 0));
    // The code is taken only from a first machine that reports REMOVED; otherwise the step keeps
    // the one it has.
    if (master && master->state == S::STATE_REMOVED) step->completion_code = master->completion_code;
  }
  switch (old) {
    case St::STATE_REMOVED:
      return;
    case St::STATE_NOTRUN:
      // A step that was not run goes straight to its final state, with no kill order and without
      // completeStep.
      requeueStep(ss, St::STATE_REMOVED);
      return;
    // A removal already begun skips the state change and the purge and goes on to the kill orders.
    case St::STATE_REMOVE_PENDING:
      break;
    case St::STATE_REJECT_PENDING:
    case St::STATE_VACATE_PENDING:
      requeueStep(ss, St::STATE_REMOVE_PENDING);
      break;
    default: {
      requeueStep(ss, St::STATE_REMOVE_PENDING);
      // Purging an order can lead back into this method through the state machine. The inner call
      // stops here, so that only the outer one sends the kill orders, after the purge is over.
      if (ss->flags & PURGING_TRANSACTIONS) return;
      int n = ss->activeTransActionCount();
      if (n > 0) {
        dprintfx(D_DAEMON, "REMOVE_STEP: Step %s purging %d transactions before terminating.\n", ss->ssid.c_str(),
                 n);
        ss->flags |= PURGING_TRANSACTIONS;
        ss->purgeTransActions();
        // Cleared at once, so that the flag covers just the purge and does not stop a later
        // removal.
        ss->flags &= ~PURGING_TRANSACTIONS;
      } else {
        dprintfx(D_DAEMON, "REMOVE_STEP: Step %s no transactions to be purged.\n", ss->ssid.c_str());
      }
      // A purged order may have ended the step already.
      if (step->state != St::STATE_REMOVE_PENDING) return;
      break;
    }
  }
  // False means machines are still to answer; the step then stays in STATE_REMOVE_PENDING.
  if (!sendCommands(ss, step, KillJobCmd, signal)) return;
  if (StatusMachineRecorder::taken("completeStep", ss, St::STATE_REMOVED)) return;
  completeStep(ss, St::STATE_REMOVED);
  if (old == St::STATE_IDLE) {
    // The state machine did not see this change: the external schedulers
    // are told here.
    dprintfx(D_FULLDEBUG, "Send VNR_JOB_STEP_STATE_CHANGE_EVENT for step %s, new state is REMOVED.\n",
             ss->ssid.c_str());
    Job* job = step->job();
    auto* ev = new JobStateChangeRmEvent(job ? job->scheduler_id : string(""));
    // The resource manager's id is used where the step has one, otherwise the step's own id.
    ev->step_id = step->resmgrid.len ? step->resmgrid : ss->ssid;
    ev->state = St::STATE_REMOVED;
    queueStepStateEvent(ev);
  }
}

void VxDaemon::doJobRemoveCommand(ScheddStep* ss, int* signal) {
  VxStep* step = ss->step;
  if (!step) return;
  dprintfx(D_DAEMON, "REMOVE_STEP: Step %s starting remove.\n", ss->ssid.c_str());
  St::state_code s = step->state;
  // These states are refused here only. completeJobCommand calls removeStep directly and so can
  // still take a COMPLETED or NOTRUN step to its end.
  if (s == St::STATE_REMOVE_PENDING || s == St::STATE_COMPLETED || s == St::STATE_REMOVED ||
      s == St::STATE_NOTRUN) {
    dprintfx(D_ALWAYS, "REMOVE_STEP: Cannot remove step %s, remove already in progress.\n", ss->ssid.c_str());
    return;
  }
  if (interactive(ss) && (step->flags & St::FLAG_NO_ALLOCATE)) tellISS(ss);
  // Set before removeStep, because completeStep, which notifies the owner, may run inside that
  // call.
  if (s != St::STATE_RUNNING) ss->flags |= DONT_SEND_MAIL;
  removeStep(ss, signal);
}

void VxDaemon::startJobRemoveThread(ScheddStep* ss, int* signal) {
  static const char* fn = "void VxDaemon::startJobRemoveThread(ScheddStep*, int*)";
  if (!ss) return;
  ss->get_stepRef(fn);
  // The block, the signal copy and the step reference pass to the thread; if it does not start,
  // all three are given back below.
  auto* a = new StepAndSignal{ss, copySignal(signal)};
  int rc = NetProcess::startTask(&jobRemoveThread, a, 0, "jobRemoveThread");
  if (rc < 0) {
    dprintfx(D_ALWAYS, "%s: Cannot start thread to remove step %s, rc = %d\n", fn, ss->ssid.c_str(), rc);
    delete a->signal;
    delete a;
    ss->rel_stepRef(fn);
    return;
  }
  dprintfx(D_DAEMON, "%s: Thread TI-%d successfully started to remove step %s.\n", fn, rc, ss->ssid.c_str());
}

// ---- forced transitions ----

void VxDaemon::forceIdle(ScheddStep* ss, int index) {
  // The machine's status is forced to VACATED, not to idle, and the state machine takes the step
  // on from there. An index outside the list gives a null machine, for which the thread applies
  // nothing.
  if (!ss) return;
  int rc = startForced(ss, machineAt(ss, index), S::STATE_VACATED, "forceIdle", "forceIdleThread");
  if (rc < 0)
    dprintfx(D_ALWAYS, "forceIdle: Cannot start thread to vacate step %s.  rc = %d\n", ss->ssid.c_str(), rc);
  else
    dprintfx(D_DAEMON, "forceIdle: Thread TI-%d successfully started to vacate step.\n", rc);
}

void VxDaemon::forceRemove(ScheddStep* ss, int index) {
  if (!ss) return;
  forceRemoveByMachine(ss, machineAt(ss, index));
}

void VxDaemon::forceRemoveByMachine(ScheddStep* ss, VnMachine* m) {
  if (!ss || !ss->step) return;
  // Unlike forceIdle, this checks before starting a thread that the machine has a status for the
  // step, and logs it if not.
  Status* st = m ? stepaccess::statusOf(ss->step, m) : nullptr;
  if (!st) {
    dprintfx(D_ALWAYS, "%s: Status requested for machine %s not allocated to step %s.\n",
             "void VxDaemon::forceRemoveByMachine(ScheddStep*, VnMachine*)", stepaccess::machineName(m).c_str(),
             ss->ssid.c_str());
    return;
  }
  // A machine that has already ended keeps its status; a forced removal would otherwise replace a
  // real COMPLETED.
  if (st->state == S::STATE_COMPLETED || st->state == S::STATE_REMOVED) return;
  int rc = startForced(ss, m, S::STATE_REMOVED, "forceRemove", "forceRemoveThread");
  if (rc < 0)
    dprintfx(D_ALWAYS, "forceRemove: Cannot start thread to remove step %s.  rc = %d\n", ss->ssid.c_str(), rc);
  else
    dprintfx(D_DAEMON, "forceRemove: Thread TI-%d successfully started to remove step.\n", rc);
}

// These four run the status through the state machine in the caller's own thread, so the caller
// must already hold the step's lock. The force methods start a thread that takes the lock and also
// attach an error text.
void VxDaemon::purgeComplete(ScheddStep* ss, int index) { updateJobStatus(ss, S::STATE_COMPLETED, index); }
void VxDaemon::purgeIdle(ScheddStep* ss, int index) { updateJobStatus(ss, S::STATE_VACATED, index); }
void VxDaemon::purgeRemove(ScheddStep* ss, int index) { updateJobStatus(ss, S::STATE_REMOVED, index); }
void VxDaemon::purgeReject(ScheddStep* ss, int index) { updateJobStatus(ss, S::STATE_REJECTED, index); }

// Picks the forced transition by what the step was doing. The work is left to the threads that the
// force methods start, so nothing has changed yet when this returns.
void VxDaemon::noVerification(ScheddStep* ss, int index) {
  if (!ss || !ss->step) return;
  switch (ss->step->state) {
    case St::STATE_RUNNING: case St::STATE_COMPLETE_PENDING: case St::STATE_REJECT_PENDING:
    case St::STATE_VACATE_PENDING: case St::STATE_PREEMPTED: case St::STATE_PREEMPT_PENDING:
    case St::STATE_RESUME_PENDING:
      forceIdle(ss, index);
      break;
    case St::STATE_REMOVE_PENDING:
      // A step being removed must be forced to REMOVED; forcing it to vacated would work against
      // the removal.
      forceRemove(ss, index);
      break;
    case St::STATE_PENDING:
    case St::STATE_STARTING: {
      VnMachine* m = machineAt(ss, index);
      char buf[512];
      snprintf(buf, sizeof buf, "Verification of step %s on %s failed.", ss->ssid.c_str(),
               stepaccess::machineName(m).c_str());
      // Counted, so a step that keeps failing verification reaches its reject limit.
      forceReject(ss, m, string(buf), true);
      break;
    }
    default:
      break;
  }
}

// ---- holds asked of the central manager ----

void VxDaemon::holdJob(const string& jobId, VnHoldType type) {
  ScheddJob* sj = findJob(jobId);
  bool send;
  // A known job is sent only if the built-in scheduler runs it. A job not found here is still
  // sent, provided a central manager is named.
  if (sj && sj->job()) send = builtInScheduler(sj->job());
  else send = !cmName().empty();
  if (sj) sj->rel_jobRef("VxDaemon::holdJob");
  if (!send) return;
  auto* parms = new VnHoldParms(CmdParms::CMD_FROM_SCHEDD);
  // This reference keeps parms alive until the method is done with them, even if the transaction
  // made in sendHoldCmd drops its own first.
  parms->get_ref("VxDaemon::holdJob");
  parms->job_list.insert(jobId);
  sendHoldCmd(parms, type);
  parms->rel_ref("VxDaemon::holdJob");
}

void VxDaemon::holdStep(ScheddStep* ss, VnHoldType type) {
  if (!ss || !ss->step || !builtInScheduler(ss->step->job())) return;
  if (StatusMachineRecorder::taken("holdStep", ss, type)) return;
  auto* parms = new VnHoldParms(CmdParms::CMD_FROM_SCHEDD);
  parms->get_ref("VxDaemon::holdStep");
  parms->step_list.insert(ss->ssid);
  // The messages are copied at this moment, so text meant for the hold has to be on the step
  // before holdStep is called.
  ss->step->getMessages(parms->text);
  sendHoldCmd(parms, type);
  parms->rel_ref("VxDaemon::holdStep");
}

// Fills in what both kinds of hold share; the caller has already put in the job or the step and
// holds a reference on parms.
void VxDaemon::sendHoldCmd(VnHoldParms* parms, VnHoldType type) {
  parms->command = 58;
  parms->hold_type = type;
  parms->uid = static_cast<int>(effective_uid);
  parms->user_name = process_uid_name;
  parms->hold_time = static_cast<int>(time(nullptr));
  // On the queue of the step reports: a step held at its reject limit is
  // held at the central manager before its rejection (sent after) makes it
  // idle there, and so is never matched in between.
  queueJobUpdateToNegotiator(new ScheddHoldOutboundTransaction(parms));
}

}  // namespace schedd
