// CkptUpdateOutboundTransaction: see CkptUpdateOutboundTransaction.h.
#include "lib/fwork/CkptUpdateOutboundTransaction.h"

#include "lib/log/dprintfx.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"

CkptUpdateOutboundTransaction::CkptUpdateOutboundTransaction(CkptUpdateData* u, int from, int to, int retries)
    : OutboundTransAction(CkptUpdateCmd, SockStream, 0, retries, 0), update(u) {
  origin = from;
  destination = to;
  if (update) update->get_ref("CkptUpdateOutboundTransaction");
}

CkptUpdateOutboundTransaction::~CkptUpdateOutboundTransaction() {
  if (update) update->rel_ref("CkptUpdateOutboundTransaction");
}

void CkptUpdateOutboundTransaction::do_command() {
  if (!stream || !update) {
    status = 0;
    return;
  }
  stream->encode();
  Element* e = update;
  status = Element::route_encode(*stream, e) && stream->endofrecord(1);
  if (status && update->event == CkptUpdateData::CKPT_REQUEST) {
    stream->decode();
    int answer = 0;
    status = stream->route(answer) && stream->skiprecord();
    if (status) update->response = answer;
  }
  if (!status)
    dprintfx(D_ALWAYS, "CKPT_UPDATE: Cannot send checkpoint update (%s) for step %s to %s.\n", update->eventName(),
             update->step_id.c_str(), getQueueMachineName().c_str());
}

int CkptUpdateOutboundTransaction::reInit(int) {
  if (retry_max < 0 || ++retry_count <= retry_max) return RETRY;
  dprintfx(D_ALWAYS, "CKPT_UPDATE: Checkpoint update (%s) for step %s could not be sent to %s. Giving up.\n",
           update ? update->eventName() : "", update ? update->step_id.c_str() : "", getQueueMachineName().c_str());
  return DEQUEUE;
}
