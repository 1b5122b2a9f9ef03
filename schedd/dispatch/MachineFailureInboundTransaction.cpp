// MachineFailureInboundTransaction: failed machines of a step, from the
// central manager.
#include "schedd/dispatch/MachineFailureInboundTransaction.h"

#include "lib/model/VnMachine.h"
#include "lib/model/Status.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Elements.h"
#include "lib/net/VnStream.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxStep.h"

namespace schedd {

namespace {
// Reads a step id and a list of machine names from the stream, then finds the step and works on it
// under its lock. updateStatusObjects tests every name before it changes a state and leaves its
// results in changed_status and first_vx, which do_command uses after the acknowledgement. Whether
// that acknowledgement went out decides if the job status command runs or the changes are taken
// back, so the lock is held until one of the two is done.
const char* kLabel = "MachineFailureInboundTx";
constexpr int kMaxMachines = 65536;
}  // namespace

MachineFailureInboundTransaction::~MachineFailureInboundTransaction() { Element::discard(elem); }

void MachineFailureInboundTransaction::do_command() {
  VxDaemon* d = VxDaemon::theVxDaemon;
  string from = machine ? machine->name : string("unknown");
  stream->decode();
  // elem is set to null before each decode and after each discard, so the destructor discards only
  // an element that is still held, such as one of the wrong type.
  elem = nullptr;
  if (!Element::route_decode(*stream, elem) || !elem || elem->type() != VN_StringType) {
    dprintfx(D_ALWAYS, "MACH_FAILURE: Error receiving step id from Central Manager on %s.\n",
             from.c_str());
    status = nullptr;
    // The status member of this class is a Status pointer that hides the base's field, so the
    // transaction's result needs the qualified name. Both receive errors return with 0 and send no
    // acknowledgement.
    TransAction::status = 0;
    return;
  }
  elem->to_string(sid);
  Element::discard(elem);
  elem = nullptr;
  dprintfx(D_TRACE, "@@@ MACHINE_FAILURE received from CM stepid %s\n", sid.c_str());
  dprintfx(D_DAEMON, "MACH_FAILURE: Received step id %s from Central Manager on %s.\n",
           sid.c_str(), from.c_str());
  if (!Element::route_decode(*stream, elem) || !elem || elem->type() != VN_StringArrayType ||
      !elem->to_vector(failed_machs) || failed_machs.size() > kMaxMachines) {
    dprintfx(D_ALWAYS, "MACH_FAILURE: Error receiving machine list from Central Manager on %s.\n",
             from.c_str());
    TransAction::status = 0;
    return;
  }
  if (dprintf_flag_is_set(D_DAEMON)) {
    string line;
    char head[64];
    snprintf(head, sizeof head, "MACH_FAILURE: Received %d failed machines:", failed_machs.size());
    line = head;
    for (int i = 0; i < failed_machs.size(); ++i) line += string(" ") + failed_machs[i];
    dprintfx(D_DAEMON, "%s\n", line.c_str());
  }

  // The reply stays -1 when the daemon, the ScheddStep or its step is not found; the
  // acknowledgement is sent in those cases too.
  int reply = -1;
  ss = d ? d->findStep(sid, kLabel) : nullptr;
  if (!ss) {
    dprintfx(D_ALWAYS, "MACH_FAILURE: Could not find corresponding ScheddStep for %s.\n", sid.c_str());
  } else {
    dprintfx(D_FULLDEBUG, "MACH_FAILURE: Found corresponding ScheddStep for %s.\n", sid.c_str());
    ss->Lock(kLabel);
    step = ss->step;
    if (!step) {
      dprintfx(D_FULLDEBUG, "MACH_FAILURE: Could not find corresponding step for %s.\n", sid.c_str());
    } else {
      dprintfx(D_FULLDEBUG, "MACH_FAILURE: Found corresponding step for %s.\n", sid.c_str());
      reply = updateStatusObjects();
    }
  }
  int sent = send_ack(reply);
  TransAction::status = sent;
  if (!sent) dprintfx(D_ALWAYS, "MACH_FAILURE: Error sending acknowledgement for step %s.\n", sid.c_str());
  if (reply == 1) {
    if (sent) {
      // d is not null here: a reply of 1 needs a step that was found through d.
      d->jobStatusCommand(first_vx, ss);
    } else {
      for (int i = 0; i < changed_status.size(); ++i) {
        Status* st = changed_status[i];
        // The undo depends on prev_state still holding the state from before setState. The second
        // storeStep writes the restored states over those that updateStatusObjects stored.
        st->state = st->prev_state;
        st->messages.clear();
        st->msg_level = Status::MSG_NONE;
      }
      d->storeStep(ss);
    }
  }
  if (ss) {
    ss->UnLock(kLabel);
    ss->rel_stepRef(kLabel);
  }
}

int MachineFailureInboundTransaction::updateStatusObjects() {
  first_vx = nullptr;
  for (int i = 0; i < failed_machs.size(); ++i) {
    VnMachine* m = dynamic_cast<VnMachine*>(Machine::get_machine(failed_machs[i]));
    Status* st = m ? stepaccess::statusOf(step, m) : nullptr;
    if (!st) {
      dprintfx(D_ALWAYS, "MACH_FAILURE: Machine %s, is not allocated to job step %s.\n",
               failed_machs[i].c_str(), sid.c_str());
      // No state has changed yet, since setState runs only after the whole list has passed. One
      // foreign machine therefore rejects the notice without leaving some machines marked down.
      changed_status.clear();
      return -1;
    }
    if (!st->isTerminated() && st->state != Status::STATE_IDLE &&
        st->state != Status::STATE_UNINITIALIZED) {
      changed_status.insert(st);
      first_vx = m;
    }
  }
  for (int i = 0; i < changed_status.size(); ++i) changed_status[i]->setState(Status::STATE_MACHINE_DOWN);
  // This covers an empty list as well as one whose machines are all terminated, idle or
  // uninitialized. With a running, b idle and c running, changed_status holds the entries of a and
  // c, first_vx is c, and the text in c's status names all three.
  if (!first_vx) return -2;
  if (Status* st = stepaccess::statusOf(step, first_vx)) {
    if (step->step_vars) step->step_vars->step_flags |= StepVars::STEPVARS_FLAG_PENDING_MACHFAILURE;
    string text("The following machines failed while attempting to run the job step:\n");
    for (int i = 0; i < failed_machs.size(); ++i) text += string("\t") + failed_machs[i] + "\n";
    st->setMessage(text, Status::MSG_ERROR);
  }
  VxDaemon::theVxDaemon->storeStep(ss);
  // The flag is raised before storeStep and lowered after it, so the step in memory does not keep
  // it.
  if (step->step_vars) step->step_vars->step_flags &= ~StepVars::STEPVARS_FLAG_PENDING_MACHFAILURE;
  return 1;
}

}  // namespace schedd
