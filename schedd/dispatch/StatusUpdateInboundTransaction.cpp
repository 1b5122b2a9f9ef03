// StatusUpdateInboundTransaction: a node daemon's status of one step on its
// own machine (command 63).
// Input:  step id, dispatch time, the status, and for a terminated status of
//         a step with accounting on the rolled-up step and starter usages.
// Action: refuses (-1) an unknown step, a machine that is not one of the
//         step's machines, a machine already terminated or another
//         dispatch; otherwise answers 1 (or 99 to learn the number of
//         networks) and applies the status under the step's lock and runs
//         the state machine (within a window of reports the answer goes
//         once what it changed is stored, and the number of networks is
//         read after it).  A final status that the machine
//         has already (sent again) is answered 1 and only stored again.  A step still running on the node that this
//         daemon no longer has (or has under another dispatch, or has ended
//         on that machine) is ordered removed there (161), as for a
//         subtree's report.
// Caveat: an accepted status is applied even when the number of networks
//         that follows an answer of 99 cannot be read: the node daemon was
//         told that its status was taken.
#include "lib/model/VnMachine.h"
#include "lib/trans/AllCommands.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/log/dprintfx.h"
#include "lib/net/VnStream.h"
#include "schedd/dispatch/ScheddStatusInboundTransaction.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxStep.h"
#include "schedd/core/TimeText.h"

namespace schedd {

namespace {
const char* kLabel = "StatusUpdateInboundTx";
}  // namespace

void StatusUpdateInboundTransaction::do_command() {
  VxDaemon* d = VxDaemon::theVxDaemon;
  Status received;
  msg_prefix = "STATUS_UPDATE";
  stream->routeFlag(VN_XactStartd, VN_XactSchedd, JobStatusCmd);
  if (!routeStepId()) return;
  dprintfx(D_TRACE, "@@@ JobStatusCmd received for stepid %s\n", sid.c_str());
  if (!routeDispatchTime()) return;
  string when = localTimeText(dispatch_time);
  if (!routeStatus(received)) return;
  string mname = senderName();
  dprintfx(D_DAEMON, "%s: Received step id %s (dispatched at %s) from Startd on %s.\n",
           msg_prefix, sid.c_str(), when.c_str(), mname.c_str());

  int ack = -1;
  bool unknown = false;  // the step (of this dispatch) is not, or no longer, running here
  bool again = false;    // a final status already taken, sent again
  VnMachine* vm = sender();
  ss = d ? d->findStep(sid, kLabel) : nullptr;
  step = ss ? ss->step : nullptr;
  if (!ss) {
    dprintfx(D_ALWAYS, "%s: Could not find corresponding ScheddStep for %s (dispatched at %s).\n",
             msg_prefix, sid.c_str(), when.c_str());
    unknown = true;
  } else if (!step) {
    dprintfx(D_ALWAYS, "%s: Could not find corresponding Step for %s (dispatched at %s).\n",
             msg_prefix, sid.c_str(), when.c_str());
    unknown = true;
  } else if (!(status = stepaccess::senderStatusOf(step, vm))) {
    dprintfx(D_ALWAYS, "%s: %s Cannot find status object for machine %s.\n", msg_prefix,
             sid.c_str(), mname.c_str());
  } else if (status->isTerminated() && received.state == status->state &&
             (dispatch_time == 0 || dispatch_time == step->dispatch_time)) {
    // Its answer was lost (or its window could not be stored): it was
    // carried out, so it is only stored again and answered as before.
    dprintfx(D_ALWAYS, "%s: %s Status %s for machine %s was taken already; it is stored again.\n",
             msg_prefix, sid.c_str(), received.stateName(), mname.c_str());
    again = true;
    ack = 1;
  } else if (status->isTerminated()) {
    dprintfx(D_ALWAYS, "%s: %s Status for machine %s is already terminated.\n", msg_prefix,
             sid.c_str(), mname.c_str());
    // Ended here (removed while the node daemon was away, say) but still
    // running there: it is ordered removed there as an unknown one is.
    unknown = true;
  } else if (dispatch_time != 0 && dispatch_time != step->dispatch_time) {
    dprintfx(D_ALWAYS,
             "%s: The transaction dispatch time (%s) does not match the step dispatch time (%s), "
             "for step %s.\n",
             msg_prefix, when.c_str(), localTimeText(step->dispatch_time).c_str(), sid.c_str());
    unknown = true;
  } else {
    dprintfx(D_FULLDEBUG, "%s: Found corresponding ScheddStep for %s (dispatched at %s).\n",
             msg_prefix, sid.c_str(), when.c_str());
    ack = d->number_of_networks < 0 ? 99 : 1;
    dprintfx(D_PARALLEL, "QRN: %s: Step %s: send ack=%d to Startd %s%s\n", msg_prefix,
             sid.c_str(), ack, mname.c_str(), ack == 99 ? " asking for number_of_networks." : "");
  }

  // The rest of the record.
  if (ss && step) {
    if (step->oldest_vn_version < 220) {
      routeSkipRecord();
    } else if (received.isTerminated() && (step->accting_bits & 3)) {
      if (!routeRollupUsages()) {
        ack = -1;
      } else {
        dprintfx(D_PROCUSAGE | D_USAGE, "%s: Accumulating rollup usages received from %s\n", msg_prefix,
                 mname.c_str());
        if (ack > 0 && !again && !accumulateRollupUsages()) ack = -1;
      }
    }
  } else {
    dprintfx(D_ALWAYS, "%s: Step %s could not be located. Sending ack=%d\n", msg_prefix, sid.c_str(),
             ack);
  }

  // Within a window an accepted status is answered once what it changed
  // is stored; otherwise before it is applied.
  const bool held = answerHeld(ack);
  if (!held && !answer(ack))
    dprintfx(D_ALWAYS, "%s: Error sending acknowledgement for step %s.\n", msg_prefix, sid.c_str());
  if (!held && ack == 99) receiveNumberOfNetworks();
  dprintfx(D_DAEMON | D_TRACE, "@@@ JobStatusCmd received(%s) for step(%s) from startd(%s)\n",
           received.stateName(), sid.c_str(), mname.c_str());
  if (ack < 1) {
    if (ss) ss->rel_stepRef(kLabel);
    // The node goes on running a step nobody waits for: it is ended there.
    // A terminated one the node clears up itself on the refusal.
    if (unknown && vm && !received.isTerminated()) {
      Vector<string> machines(0, 1);
      machines[0] = vm->name;
      scheddSendRemoveStep(sid, machines, dispatch_time);
    }
    dprintfx(D_TRACE, "@@@ JobStatusCmd Completed for stepid %s\n", sid.c_str());
    return;
  }

  if (held) heldApply(true);
  ss->Lock(kLabel);
  status = stepaccess::statusOf(step, vm);
  if (again) {
    if (ss->step == step) d->storeStep(ss);
  } else if (!status) {
    dprintfx(D_ALWAYS, "%s: %s Cannot find status object for machine %s.\n", msg_prefix,
             sid.c_str(), mname.c_str());
  } else if (status->isTerminated()) {
    dprintfx(D_ALWAYS, "%s: %s Status for machine %s is already terminated.\n", msg_prefix,
             sid.c_str(), mname.c_str());
  } else if (fsmInvalid(step->state, status->state, received.state)) {
    dprintfx(D_ALWAYS,
             "%s: Cannot update step status. Current step status is %s, the step machine status is "
             "%s, received step machine status is %s. The received step machine status will be "
             "ignored.\n",
             msg_prefix, step->stateName(step->state), status->stateName(), received.stateName());
  } else {
    // The machine has this status already: a report sent again, whose
    // first could not be stored; the step is stored again with it.
    const bool resent = held && status->state == received.state;
    applyStatus(status, received);
    if (received.state == Status::STATE_READY && step->step_vars &&
        (step->step_vars->step_flags & StepVars::STEPVARS_FLAG_MPICHJOB))
      sendMasterPort(ss);
    if (status->isTerminated())
      dprintfx(D_DAEMON, "[7AQ] %s: power = %10.2f, gips = %10.2f, gbs = %10.2f, cpi = %10.2f\n",
               msg_prefix, status->power, status->gips, status->gbs, status->cpi);
    d->jobStatusCommand(vm, ss);
    if (resent && ss->step == step) d->storeStep(ss);
  }
  ss->UnLock(kLabel);
  ss->rel_stepRef(kLabel);
  if (held) {
    heldApply(false);
    heldAnswer(ack);
  }
  dprintfx(D_TRACE, "@@@ JobStatusCmd Completed for stepid %s\n", sid.c_str());
}

}  // namespace schedd
