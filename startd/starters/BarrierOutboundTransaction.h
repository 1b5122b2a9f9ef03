// BarrierOutboundTransaction: the node's notice to the step's job-queue
// daemon that it has reached the step's barrier (command 16): its network
// tables wait for the other nodes, or its READY or COMPLETED status does.
// Input:  a step of the starter table (referenced while the notice lives).
// Action: writes the step id and ends the record; the job-queue daemon
//         counts the node and opens the barrier once every node of the
//         step is there.  StartdStep::sendBarrierNotice queues it.
// Caveat: a notice that cannot be delivered is dropped (no retry).
#pragma once

#include "startd/starters/StarterTransactions.h"

namespace startd {

class BarrierOutboundTransaction : public StartdOutboundTransaction {
 public:
  explicit BarrierOutboundTransaction(StartdStep* s);
  void do_command() override;
  int reInit(int attempt) override;

 protected:
  ~BarrierOutboundTransaction() override = default;
};

}  // namespace startd
