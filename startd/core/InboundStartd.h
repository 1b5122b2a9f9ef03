// InboundStartd: the base of the node daemon's inbound transactions.
// Input:  a connection the listener accepted, with its authenticated peer.
// Action: refuses every transaction while the daemon shuts down; the driver
//         then logs that the filter prevented it.
// Caveat: subclasses that change the whole node also require that the peer
//         is the local machine's master (root or the administrator on this
//         host): see fromLocalMaster().
#pragma once

#include "lib/trans/InboundTransAction.h"

namespace startd {

class InboundStartd : public InboundTransAction {
 public:
  InboundStartd(VnStream* s, Machine* m) : InboundTransAction(s, m) {}
  int commandFilter() override;

 protected:
  ~InboundStartd() override = default;
  // The peer is a process of root or of the administrator on this machine.
  bool fromLocalMaster() const;
};

}  // namespace startd
