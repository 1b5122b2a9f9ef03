// StartdShutdownOutboundTransaction: the shutdown notice (see header).
#include "startd/control/StartdShutdownOutboundTransaction.h"

#include "lib/trans/AllCommands.h"
#include "lib/net/RouteDaemon.h"
#include "lib/net/VnStream.h"

namespace startd {

StartdShutdownOutboundTransaction::StartdShutdownOutboundTransaction(std::binary_semaphore& sync)
    : OutboundTransAction(StartdShutdownCmd, SockStream), collector_sync(sync) {
  origin = VN_XactStartd;
  destination = VN_XactResd;
}

StartdShutdownOutboundTransaction::~StartdShutdownOutboundTransaction() { post(); }

void StartdShutdownOutboundTransaction::post() {
  if (!posted_.exchange(true)) collector_sync.release();
}

void StartdShutdownOutboundTransaction::do_command() {
  if (!stream) {
    status = 0;
    return;
  }
  stream->encode();
  status = stream->endofrecord(1);
  if (status) post();
}

int StartdShutdownOutboundTransaction::reInit(int) {
  post();
  return DEQUEUE;
}

void StartdShutdownOutboundTransaction::cancel() { post(); }

}  // namespace startd
