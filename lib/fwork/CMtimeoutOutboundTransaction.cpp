// CMtimeoutOutboundTransaction: see CMtimeoutOutboundTransaction.h.
#include "lib/fwork/CMtimeoutOutboundTransaction.h"

#include "lib/fwork/AllCommands.h"
#include "platform/vnrapi/net/VnStream.h"

CMtimeoutOutboundTransaction::CMtimeoutOutboundTransaction(const string& cm)
    : OutboundTransAction(CMtimeoutCmd, SockStream), central_manager(cm) {}

CMtimeoutOutboundTransaction::~CMtimeoutOutboundTransaction() = default;

void CMtimeoutOutboundTransaction::do_command() {
  if (!stream) {
    status = 0;
    return;
  }
  stream->encode();
  status = stream->route(central_manager);
  if (status < 1) return;
  status = stream->endofrecord(1);
}
