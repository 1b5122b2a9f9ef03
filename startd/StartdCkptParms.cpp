// StartdCkptParms: see StartdCkptParms.h.
#include "startd/StartdCkptParms.h"

#include <signal.h>

#include <string>

#include "lib/log/dprintfx.h"
#include "lib/net/RouteDaemon.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "startd/StarterTable.h"

void StartdCkptParms::ckptOrderFailure() {
  static const char* fn = "StartdCkptParms::ckptOrderFailure";
  Startd* sd = Startd::theStartd;
  if (!sd) return;
  StartdStep* s = sd->Starters.getEntry(step_id.c_str());
  if (!s) return;
  if (cmd_type == CMD_FROM_STARTD && ckpt_type == CKPT_AND_FLUSH) {
    dprintfx(D_ALWAYS, "%s: The %s order for step %s was not delivered; the step is vacated.\n", fn, typeName(),
             step_id.c_str());
    s->vacate_order(SIGTSTP);
  }
  StarterTable::stepUnref(s, fn);
}

StartdCkptOrderOutboundTransaction::StartdCkptOrderOutboundTransaction(StartdCkptParms* p)
    : OutboundTransAction(CkptOrderCmd, SockStream, 0, 3, 0), parms(p) {
  origin = VN_XactStartd;
  destination = VN_XactSchedd;
  if (parms) {
    parms->get_ref("StartdCkptOrderOutboundTransaction");
    parms->command = CkptOrderCmd;
  }
}

StartdCkptOrderOutboundTransaction::~StartdCkptOrderOutboundTransaction() {
  if (parms) parms->rel_ref("StartdCkptOrderOutboundTransaction");
}

void StartdCkptOrderOutboundTransaction::do_command() {
  if (!stream || !parms) {
    status = 0;
    return;
  }
  stream->encode();
  Element* e = parms;
  status = Element::route_encode(*stream, e) && stream->endofrecord(1);
  if (!status)
    dprintfx(D_ALWAYS, "%s: Cannot send checkpoint order (%s) for step %s to %s.\n", __PRETTY_FUNCTION__,
             parms->typeName(), parms->step_id.c_str(), getQueueMachineName().c_str());
}

int StartdCkptOrderOutboundTransaction::reInit(int) {
  if (++retry_count <= retry_max) return RETRY;
  dprintfx(D_ALWAYS, "%s: The checkpoint order (%s) for step %s could not be delivered to %s.\n",
           __PRETTY_FUNCTION__, parms ? parms->typeName() : "", parms ? parms->step_id.c_str() : "",
           getQueueMachineName().c_str());
  if (parms) parms->ckptOrderFailure();
  return DEQUEUE;
}
