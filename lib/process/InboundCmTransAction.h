// InboundCmTransAction: the base of the orders only the current central
// manager may give.
// Input:  the connection's peer machine (as its socket proved it) and its
//         authenticated user (as its credential proved it).
// Action: commandFilter refuses (non-zero) unless the peer is the cluster's
//         daemon user (root or VarnUserid) and the peer machine's name is the
//         current central manager's host (VnNetProcess::cm_name), compared as
//         host names.
// Caveat: a daemon with no central manager known refuses every such order.
//         VN_CM_ORDER(cls) declares an order of this kind that only
//         overrides do_command.
#pragma once

#include "lib/trans/InboundTransAction.h"

class InboundCmTransAction : public InboundTransAction {
 public:
  InboundCmTransAction(VnStream* s, Machine* m);
  int commandFilter() override;

 protected:
  ~InboundCmTransAction() override;
};

// An order of the current central manager that keeps the base filter and
// does its work in do_command.
#define VN_CM_ORDER(cls)                                                  \
  class cls : public InboundCmTransAction {                               \
   public:                                                                \
    cls(VnStream* s, Machine* m) : InboundCmTransAction(s, m) {}          \
    void do_command() override;                                           \
                                                                          \
   protected:                                                             \
    ~cls() override = default;                                            \
  };
