// OutboundStepTransAction: see OutboundStepTransAction.h.
#include "schedd/core/OutboundStepTransAction.h"

#include "schedd/core/ScheddStep.h"

namespace schedd {

// Ties an outbound transaction to a step: the constructor takes a reference and the destructor
// releases it, so the step stays referenced while the queue callbacks forward to it. A null step
// is allowed and turns these forwards off.
OutboundStepTransAction::OutboundStepTransAction(int cmd, SocketType type, ScheddStep* s,
                                                 Requeue requeue)
    : OutboundTransAction(cmd, type), ss(s), requeue_flag(requeue) {
  if (ss)
    ss->get_stepRef(
        "OutboundStepTransAction::OutboundStepTransAction(int, SocketType, ScheddStep*, Requeue)");
}

OutboundStepTransAction::~OutboundStepTransAction() {
  if (ss) ss->rel_stepRef("virtual OutboundStepTransAction::~OutboundStepTransAction()");
}

void OutboundStepTransAction::enqueued(MachineQueue* q) {
  OutboundTransAction::enqueued(q);
  if (ss) ss->enqueued(this);
}

void OutboundStepTransAction::dequeued() {
  // Mirrors enqueued: there the base class goes first, here the step does.
  if (ss) ss->dequeued(this);
  OutboundTransAction::dequeued();
}

void OutboundStepTransAction::cancel() { cancel_requeue(); }

void OutboundStepTransAction::cancel_requeue() {}

}  // namespace schedd
