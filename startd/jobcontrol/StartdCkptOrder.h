// StartdCkptOrderOutboundTransaction: the node daemon's checkpoint order
// (command 94) on its way to the job-queue daemon of the step's job.
// Input:  an order the node daemon sends itself (origin CMD_FROM_STARTD).
// Action: sent as every checkpoint order is; when its attempts are spent, a
//         checkpoint-and-flush order vacates its step instead (SIGTSTP to
//         the starter), so that the flush still ends the step.
// Caveat: a step that is no longer on this node is left alone.
#pragma once

#include "lib/fwork/CkptOrderOutboundTransaction.h"

namespace startd {

class StartdCkptOrderOutboundTransaction : public CkptOrderOutboundTransaction {
 public:
  explicit StartdCkptOrderOutboundTransaction(CkptParms* parms);
  // Also called when the order has nowhere to go.
  void undelivered() override;

 protected:
  ~StartdCkptOrderOutboundTransaction() override = default;
};

}  // namespace startd
