// CkptOrderOutboundTransaction: see CkptOrderOutboundTransaction.h.
#include "schedd/CkptOrderOutboundTransaction.h"

#include "lib/log/dprintfx.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"

// Sends one checkpoint order to a node daemon as a single record. The constructor takes a
// reference on the parameters and the destructor drops it, so they stay valid across repeated
// sends. do_command leaves its result in status, where 0 means the order was not sent, and reInit
// limits how often it is tried again.
CkptOrderOutboundTransaction::CkptOrderOutboundTransaction(ScheddCkptParms* parms)
    : OutboundTransAction(CkptOrderCmd, SockStream), ckpt_parms(parms) {
  origin = VN_XactSchedd;
  destination = VN_XactStartd;
  retry_count = 0;
  retry_max = 3;
  if (ckpt_parms) {
    ckpt_parms->get_ref("CkptOrderOutboundTransaction::CkptOrderOutboundTransaction");
    ckpt_parms->command = CkptOrderCmd;
  }
}

CkptOrderOutboundTransaction::~CkptOrderOutboundTransaction() {
  if (ckpt_parms) ckpt_parms->rel_ref("virtual CkptOrderOutboundTransaction::~CkptOrderOutboundTransaction()");
}

void CkptOrderOutboundTransaction::do_command() {
  if (!ckpt_parms) {
    status = 0;
    return;
  }
  stream->routeFlag(routeFlag());
  stream->encode();
  Element* e = ckpt_parms;
  status = Element::route_encode(*stream, e) && stream->endofrecord(1);
  if (!status)
    dprintfx(D_ALWAYS, "CKPT_ORDER: Cannot send checkpoint order (%s) for step %s to Startd on %s.\n",
             ckpt_parms->typeName(), ckpt_parms->step_id.c_str(), ckpt_parms->primary_machine.c_str());
}

int CkptOrderOutboundTransaction::reInit(int) {
  // The count goes up before the test: with retry_max 3, the calls that make it 1, 2 and 3 return
  // RETRY, and the fourth logs and returns DEQUEUE.
  if (++retry_count <= retry_max) return RETRY;
  dprintfx(D_ALWAYS, "CKPT_ORDER: Checkpoint order (%s) for step %s could not be sent to Startd on %s. Giving up.\n",
           ckpt_parms ? ckpt_parms->typeName() : "", ckpt_parms ? ckpt_parms->step_id.c_str() : "",
           ckpt_parms ? ckpt_parms->primary_machine.c_str() : "");
  return DEQUEUE;
}
