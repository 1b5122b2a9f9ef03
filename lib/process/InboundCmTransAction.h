// InboundCmTransAction: the base of the orders only the current central
// manager may give.
// Input:  the connection's peer machine (as its socket proved it) and its
//         authenticated user (as its credential proved it).
// Action: commandFilter refuses (non-zero) unless the peer is the cluster's
//         daemon user (root or VarnUserid) and the peer machine's name is the
//         current central manager's host (VnNetProcess::cm_name), compared as
//         host names.
// Caveat: a daemon with no central manager known refuses every such order.
#pragma once

#include "lib/trans/InboundTransAction.h"

class InboundCmTransAction : public InboundTransAction {
 public:
  InboundCmTransAction(VnStream* s, Machine* m);
  int commandFilter() override;

 protected:
  ~InboundCmTransAction() override;
};
