// OutboundStepTransAction: the base of the job-queue daemon's outbound
// transactions about one step (orders to node daemons, reports to the
// central manager, notices to a job's interactive process).
// Input:  the command number, the socket type, the step's wrapper and
//         whether the order is requeued (REQUEUE) or counts its retries
//         (DO_NOT_REQUEUE).
// Action: holds one counted reference on the wrapper for the whole life of
//         the transaction; while a queue holds it the step lists it among its
//         active transactions (so a step going back to idle or being removed
//         purges it); a queue that drops it undelivered calls cancel_requeue,
//         where a subclass settles the step on its machine.
// Caveat: subclasses set origin, destination, their budget (retry_max) and
//         their own members; the default reInit retries for ever.
#pragma once

#include "lib/trans/OutboundTransAction.h"

namespace schedd {

class ScheddStep;

class OutboundStepTransAction : public OutboundTransAction {
 public:
  enum Requeue { REQUEUE = 0, DO_NOT_REQUEUE = 1 };

  OutboundStepTransAction(int command, SocketType type, ScheddStep* ss, Requeue requeue);

  void enqueued(MachineQueue* q) override;
  void dequeued() override;
  void cancel() override;
  virtual void cancel_requeue();

  ScheddStep* ss;
  Requeue requeue_flag;

 protected:
  ~OutboundStepTransAction() override;
};

}  // namespace schedd
