// CkptUpdateOutboundTransaction: see CkptUpdateOutboundTransaction.h.
#include "lib/fwork/CkptUpdateOutboundTransaction.h"

#include "lib/log/dprintfx.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"

CkptUpdateOutboundTransaction::CkptUpdateOutboundTransaction(CkptUpdateData* u, int from, int to, int retries)
    : UpdateOutboundTransaction(CkptUpdateCmd, u, from, to, retries, "CkptUpdateOutboundTransaction") {}

void CkptUpdateOutboundTransaction::do_command() {
  if (!stream || !update) {
    status = 0;
    return;
  }
  status = sendUpdate();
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

int CkptUpdateOutboundTransaction::reInit(int) { return retryOrGiveUp("CKPT_UPDATE", "Checkpoint"); }
