// StartdCkptOrderOutboundTransaction: see StartdCkptOrder.h.
#include "startd/jobcontrol/StartdCkptOrder.h"

#include <signal.h>

#include "lib/log/dprintfx.h"
#include "lib/net/RouteDaemon.h"
#include "startd/core/Startd.h"
#include "startd/core/StartdStep.h"
#include "startd/starters/StarterTable.h"

namespace startd {

// Sends the node daemon's own checkpoint order and handles the one that could not be delivered.
// The undelivered path finds the step again by the id in the order, so no step pointer has to
// outlive the wait in the queue, and it drops the reference from that lookup at the end.
StartdCkptOrderOutboundTransaction::StartdCkptOrderOutboundTransaction(CkptParms* parms)
    : CkptOrderOutboundTransaction(parms, VN_XactStartd, VN_XactSchedd) {}

void StartdCkptOrderOutboundTransaction::undelivered() {
  static const char* fn = "StartdCkptOrderOutboundTransaction::undelivered";
  Startd* sd = Startd::theStartd;
  if (!sd || !ckpt_parms) return;
  StartdStep* s = sd->Starters.getEntry(ckpt_parms->step_id.c_str());
  if (!s) return;
  if (ckpt_parms->cmd_type == CmdParms::CMD_FROM_STARTD && ckpt_parms->ckpt_type == CkptParms::CKPT_AND_FLUSH) {
    dprintfx(D_ALWAYS, "%s: The %s order for step %s was not delivered; the step is vacated.\n", fn,
             ckpt_parms->typeName(), ckpt_parms->step_id.c_str());
    // Called without the step's lock, which only the other branch takes.
    s->vacate_order(SIGTSTP);
  } else {
    // The next interval asks again.
    std::unique_lock<std::shared_mutex> kl(s->_stepLock);
    s->startCkptInterval();
  }
  StarterTable::stepUnref(s, fn);
}

}  // namespace startd
