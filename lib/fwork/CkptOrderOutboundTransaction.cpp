// CkptOrderOutboundTransaction: see CkptOrderOutboundTransaction.h.
#include "lib/fwork/CkptOrderOutboundTransaction.h"

#include "lib/log/dprintfx.h"
#include "lib/model/CkptParms.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"

CkptOrderOutboundTransaction::CkptOrderOutboundTransaction(CkptParms* p, int count, int max, int other)
    : OutboundTransAction(CkptOrderCmd, SockStream, count, max, other), parms(p) {
  if (parms) {
    parms->get_ref("CkptOrderOutboundTransaction");
    parms->command = CkptOrderCmd;
  }
}

CkptOrderOutboundTransaction::~CkptOrderOutboundTransaction() {
  if (parms) parms->rel_ref("CkptOrderOutboundTransaction");
}

void CkptOrderOutboundTransaction::do_command() {
  if (!stream || !parms) {
    status = 0;
    return;
  }
  stream->encode();
  Element* e = parms;
  status = routeElement(*stream, e) && stream->endofrecord(1);
  if (!status)
    dprintfx(D_ALWAYS, "%s: Cannot send checkpoint order for step %s to %s.\n", __PRETTY_FUNCTION__,
             parms->step_id.c_str(), getQueueMachineName().c_str());
}

int CkptOrderOutboundTransaction::reInit(int) {
  if (++retry_count <= retry_max) return RETRY;
  dprintfx(D_ALWAYS, "%s: The checkpoint order for step %s could not be delivered to %s.\n", __PRETTY_FUNCTION__,
           parms ? parms->step_id.c_str() : "", getQueueMachineName().c_str());
  if (parms) parms->ckptOrderFailure();
  return DEQUEUE;
}
