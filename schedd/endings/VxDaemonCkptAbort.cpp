// VxDaemonCkptAbort: the removal that a terminate order asks for (133 from
// the central manager, 220 from an API client), and the abort of a running
// checkpoint that has to come first.
// Input:  the step, locked by the caller.
// Action: for a step of the checkpoint/restart product whose checkpoint is
//         under way, a checkpoint order of type CKPT_ABORT goes to the node
//         daemon of the step's first machine and the step is marked
//         remove_pending, so that the status machine removes it when the
//         node daemon reports the checkpoint's end; any other step is
//         removed at once by the job-remove thread.
// Caveat: a step whose abort cannot be queued (no machine, no queue) is
//         removed at once.
#include "lib/fwork/CkptOrderOutboundTransaction.h"
#include "lib/log/dprintfx.h"
#include "lib/model/StepVars.h"
#include "lib/model/VnMachine.h"
#include "lib/trans/MachineQueue.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxStep.h"

namespace schedd {

bool VxDaemon::abortCheckpoint(ScheddStep* ss) {
  static const char* fn = "VxDaemon::abortCheckpoint";
  VxStep* step = ss ? ss->step : nullptr;
  if (!step) return false;
  int flags = step->step_vars ? step->step_vars->step_flags : 0;
  if (!(flags & StepVars::STEPVARS_FLAG_VEXALON_JOB) || step->checkpointing != 1) return false;
  VnMachine* m = ss->machine_list && ss->machineCount() > 0 ? ss->machine_list[0] : nullptr;
  MachineQueue* q = m ? m->startd_queue() : nullptr;
  if (!q) {
    dprintfx(D_ALWAYS, "%s: Step %s has no machine to abort its checkpoint on; it is removed now.\n", fn,
             ss->ssid.c_str());
    return false;
  }
  auto* parms = new CkptParms(CmdParms::CMD_FROM_SCHEDD);
  parms->get_ref(fn);
  parms->step_id = ss->ssid;
  parms->ckpt_type = CkptParms::CKPT_ABORT;
  auto* t = new CkptOrderOutboundTransaction(parms, VN_XactSchedd, VN_XactStartd);
  parms->rel_ref(fn);
  dprintfx(D_ALWAYS, "%s Queuing checkpoint abort order to Startd on machine %s.\n", ss->ssid.c_str(),
           m->name.c_str());
  if (!q->enqueue(t)) {
    t->get_ref(fn);
    t->rel_ref(fn);
    dprintfx(D_ALWAYS, "%s: Step %s: the checkpoint abort order could not be queued; it is removed now.\n", fn,
             ss->ssid.c_str());
    return false;
  }
  step->remove_pending = true;
  return true;
}

void VxDaemon::terminateByRemove(ScheddStep* ss, int* signal) {
  if (abortCheckpoint(ss)) return;
  startJobRemoveThread(ss, signal);
}

}  // namespace schedd
