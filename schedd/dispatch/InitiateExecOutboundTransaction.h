// InitiateExecOutboundTransaction: the order to start the tasks of a
// parallel step (64), sent to the node daemon of the step's first machine
// once every machine of the step is ready.
// Input:  the step's wrapper, the index of the target machine in its machine
//         list (0) and the daemon.
// Action: sends the step id and reads one int: a negative answer (the node
//         daemon cannot start the tasks) vacates the step; other answers
//         leave the step to its status reports.  An order its queue drops
//         undelivered rejects the step on that machine.
// Caveat: retried until delivered (no budget); takes the step lock only
//         around the vacate.
#pragma once

#include "schedd/core/OutboundStepTransAction.h"

namespace schedd {

class VxDaemon;

class InitiateExecOutboundTransaction : public OutboundStepTransAction {
 public:
  InitiateExecOutboundTransaction(ScheddStep* ss, int index, VxDaemon* daemon);
  void do_command() override;
  void cancel_requeue() override;

  int index;
  VxDaemon* daemon;

 protected:
  ~InitiateExecOutboundTransaction() override = default;
};

}  // namespace schedd
