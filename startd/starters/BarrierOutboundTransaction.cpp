// BarrierOutboundTransaction and the queueing of the barrier notice.
#include "startd/starters/BarrierOutboundTransaction.h"

#include "lib/log/dprintfx.h"
#include "lib/model/Ref.h"
#include "lib/model/Status.h"
#include "lib/model/VnMachine.h"
#include "lib/net/VN_RouteDaemon.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/MachineQueue.h"
#include "startd/core/Startd.h"
#include "startd/core/StartdStep.h"

namespace startd {

// Tells the step's job-queue daemon that this node is at the barrier: sendBarrierNotice finds that
// daemon's queue and enqueues a transaction, whose do_command later writes the step id.
std::function<void(StartdStep&)> StartdStep::barrierSender;

BarrierOutboundTransaction::BarrierOutboundTransaction(StartdStep* s) : StartdOutboundTransaction(BarrierCmd, s) {
  destination = VN_XactSchedd;
}

void BarrierOutboundTransaction::do_command() {
  if (!stream) {
    status = 0;
    return;
  }
  string sid = step->step_id;
  stream->encode();
  status = stream->route(sid) && stream->endofrecord(1);
}

// The attempt count is ignored: the first failure already takes the notice off the queue.
int BarrierOutboundTransaction::reInit(int) { return DEQUEUE; }

// Null means the state is no barrier under the daemon's flags; without a daemon that holds for
// every state.
const char* StartdStep::barrierStatus(int state) {
  Startd* sd = Startd::theStartd;
  const unsigned flags = sd ? sd->startd_environment_flags : 0;
  if ((flags & BARRIER_READY_STATUS) && state == Status::STATE_READY) return "READY";
  if ((flags & BARRIER_COMPLETE_STATUS) && state == Status::STATE_COMPLETED) return "COMPLETED";
  return nullptr;
}

bool StartdStep::sendBarrierNotice() {
  if (barrierSender) {
    barrierSender(*this);
    return true;
  }
  Machine* m = schedd_host.empty() ? nullptr : Machine::find_machine(schedd_host.c_str(), 1);
  Ref<Machine> hold = Ref<Machine>::adopt(m, "StartdStep::sendBarrierNotice");
  auto* vm = dynamic_cast<VnMachine*>(m);
  MachineQueue* q = vm ? vm->schedd_queue() : nullptr;
  // One test covers an empty host, an unknown machine and a missing queue, as null passes through
  // the cast.
  if (!q) return false;
  auto* t = new BarrierOutboundTransaction(this);
  // This reference keeps the transaction alive until enqueue has returned, even if the queue
  // finishes with it sooner.
  t->get_ref(__PRETTY_FUNCTION__);
  q->enqueue(t);
  t->rel_ref(__PRETTY_FUNCTION__);
  return true;
}

}  // namespace startd
