// OpenStreamTransactions: the empty request (75, "OpenStream") a node
// daemon below the root of a step's tree sends its parent node daemon when
// the step starts, opening the connection its later status and accounting
// reports travel up on; the parent reads nothing more and answers nothing.
// Input:  the parent machine's node-daemon queue; on the parent, the
//         connection of a node daemon of the cluster.
// Action: the sender ends its empty record (never tried again); the
//         receiver logs it.  While a step asks for re-usable streams to a
//         machine (StartdStep::reUseConnections), the reports to that
//         machine's node daemon follow one another on a kept connection.
// Caveat: none.
#pragma once

#include <string>

#include "lib/trans/OutboundTransAction.h"
#include "startd/core/InboundStartd.h"

namespace startd {

class OpenStreamOutboundTransaction : public OutboundTransAction {
 public:
  OpenStreamOutboundTransaction();
  void do_command() override;
  int reInit(int) override { return DEQUEUE; }
  bool sharesConnection() const override { return true; }

 protected:
  ~OpenStreamOutboundTransaction() override = default;
};

class OpenStreamInboundTransaction : public InboundStartd {
 public:
  OpenStreamInboundTransaction(VnStream* s, Machine* m) : InboundStartd(s, m) {}
  void do_command() override;

 protected:
  ~OpenStreamInboundTransaction() override = default;
};

// Whether a step asks for re-usable streams to the node daemon of `host`.
bool reusableStreamsRequested(const std::string& host);

}  // namespace startd
