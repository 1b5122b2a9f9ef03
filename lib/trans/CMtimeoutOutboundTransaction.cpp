// CMtimeoutOutboundTransaction: see CMtimeoutOutboundTransaction.h.
#include "lib/trans/CMtimeoutOutboundTransaction.h"

#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"

CMtimeoutOutboundTransaction::CMtimeoutOutboundTransaction(const string& cm, int from)
    : OutboundTransAction(CMtimeoutCmd, SockStream), cm_name(cm) {
  origin = from;
  destination = VN_XactMaster;
}

CMtimeoutOutboundTransaction::~CMtimeoutOutboundTransaction() = default;

void CMtimeoutOutboundTransaction::do_command() {
  stream->encode();
  // A non-zero status means success here: the record is ended and flushed only once the name is
  // routed, so a failed route leaves status at 0 and ends no record.
  status = stream->route(cm_name);
  if (status) status = stream->endofrecord(1);
}
