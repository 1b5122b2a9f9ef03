// SendContextOutboundTransaction: the machine report (see header).
#include "startd/machine/SendContextOutboundTransaction.h"

#include "lib/trans/AllCommands.h"
#include "lib/net/RouteDaemon.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Elements.h"
#include "lib/model/VN_Type.h"

namespace startd {

namespace {
const char* const kNames[] = {"central manager", "resource manager", "region manager"};
const int kDestinations[] = {VN_XactCM, VN_XactResd, VN_XactRegMgr};
}  // namespace

SendContextOutboundTransaction::SendContextOutboundTransaction(int whom, StartdMachine& machine)
    : OutboundTransAction(StartdInfoTransaction, SockStream),
      buf_stream(data, XDR_ENCODE),
      to_whom(whom < 0 || whom > 2 ? 1 : whom),
      machine_(machine) {
  origin = VN_XactStartd;
  destination = kDestinations[to_whom];
  dprintfx(D_DAEMON, "SEND_CONTEXT: Preparing machine context buffer to send to %s.\n", kNames[to_whom]);

  buf_stream.routeFlag(origin, destination, StartdInfoTransaction);
  buf_stream.encode();
  if (machine_.buildReport(buf_stream, &carried_)) {
    buf_stream.xdrbuf_flush();
    built_ = true;
  }
  buf_stream.clearRouteFlag();
}

SendContextOutboundTransaction::~SendContextOutboundTransaction() = default;

void SendContextOutboundTransaction::do_command() {
  if (!built_ || !stream) {
    status = 0;
    return;
  }
  stream->encode();
  status = stream->route(data);
  if (!status) {
    dprintfx(D_ALWAYS, "SEND_CONTEXT: Failed to send machine context.\n");
    return;
  }
  status = stream->endofrecord(1);
  if (!status) dprintfx(D_ALWAYS, "SEND_CONTEXT: Failed to send endofrecord.\n");
}

int SendContextOutboundTransaction::reInit(int) {
  if (built_ && _retries-- > 0) return RETRY;
  remark();
  return DEQUEUE;
}

void SendContextOutboundTransaction::cancel() { remark(); }

void SendContextOutboundTransaction::remark() {
  if (remarked_ || !built_) return;
  remarked_ = true;
  for (int spec : carried_) machine_.setChangebit(spec);
}

}  // namespace startd
