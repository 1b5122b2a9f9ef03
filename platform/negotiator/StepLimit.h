// StepLimit: a node daemon's report that a step's wall-clock limit passed
// (90, from the timer on the step's primary node), and the central
// manager's step-limit order back to that node daemon (90).
// Input:  the report: the step id, the limit type (2 hard, any other value
//         the soft limit), one record.
// Action: the report is answered 1 for a step this central manager
//         started and that is under way, 0 for any other; for such a step
//         the same node daemon is ordered to carry the limit out: the
//         starter ends the step as removed, with the hard limit's message,
//         or signals the step's tasks for the soft one.  The order's
//         answer (1 the step is there, 0 not) is logged.
// Caveat: the order goes only to the node daemon that reported (the one
//         timing the step), so a report can end no step on any other
//         machine; it is tried at most three times more.
#pragma once

#include <string>

#include "lib/trans/OutboundTransAction.h"
#include "platform/negotiator/NegotiatorInbound.h"

class StepLimitInbound : public NegotiatorInbound {
 public:
  StepLimitInbound(VnStream* s, Machine* m) : NegotiatorInbound(s, m) {}
  void do_command() override;
};

class StepLimitOrderOutboundTransaction : public OutboundTransAction {
 public:
  StepLimitOrderOutboundTransaction(const std::string& step_id, int limit_type);
  void do_command() override;
  int reInit(int attempt) override;
  void set_thread_control() override;

 protected:
  ~StepLimitOrderOutboundTransaction() override = default;

 private:
  std::string step_id_;
  int limit_type_;
};
