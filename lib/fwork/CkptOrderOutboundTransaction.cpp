// CkptOrderOutboundTransaction: see CkptOrderOutboundTransaction.h.
#include "lib/fwork/CkptOrderOutboundTransaction.h"

#include "lib/log/dprintfx.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"

CkptOrderOutboundTransaction::CkptOrderOutboundTransaction(CkptParms* parms, int from, int to)
    : OutboundTransAction(CkptOrderCmd, SockStream, 0, 3, 0), ckpt_parms(parms) {
  origin = from;
  destination = to;
  if (ckpt_parms) {
    ckpt_parms->get_ref("CkptOrderOutboundTransaction");
    ckpt_parms->command = CkptOrderCmd;
  }
}

CkptOrderOutboundTransaction::~CkptOrderOutboundTransaction() {
  if (ckpt_parms) ckpt_parms->rel_ref("CkptOrderOutboundTransaction");
}

const char* CkptOrderOutboundTransaction::receiverName() const {
  return destination == VN_XactStartd ? "Startd" : destination == VN_XactSchedd ? "Schedd" : "daemon";
}

void CkptOrderOutboundTransaction::do_command() {
  if (!stream || !ckpt_parms) {
    status = 0;
    return;
  }
  stream->encode();
  Element* e = ckpt_parms;
  status = Element::route_encode(*stream, e) && stream->endofrecord(1);
  if (!status)
    dprintfx(D_ALWAYS, "CKPT_ORDER: Cannot send checkpoint order (%s) for step %s to %s on %s.\n",
             ckpt_parms->typeName(), ckpt_parms->step_id.c_str(), receiverName(), getQueueMachineName().c_str());
}

int CkptOrderOutboundTransaction::reInit(int) {
  if (++retry_count <= retry_max) return RETRY;
  dprintfx(D_ALWAYS, "CKPT_ORDER: Checkpoint order (%s) for step %s could not be sent to %s on %s. Giving up.\n",
           ckpt_parms ? ckpt_parms->typeName() : "", ckpt_parms ? ckpt_parms->step_id.c_str() : "", receiverName(),
           getQueueMachineName().c_str());
  undelivered();
  return DEQUEUE;
}
