// InboundStartd: the base of the node daemon's inbound transactions.
// Input:  a connection the listener accepted, with its authenticated peer.
// Action: refuses every transaction while the daemon shuts down; the driver
//         then logs that the filter prevented it.
// Caveat: who may send each command is its row's rule (StartdCommands.def):
//         the commands that change the whole node come from the local
//         master only.  fromLocalMaster() serves the checks made while a
//         request is read.
#pragma once

#include "lib/process/DaemonLogControl.h"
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
