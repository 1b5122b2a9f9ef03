// JobStartOutboundTransaction: see JobStartOutboundTransaction.h.
#include "platform/negotiator/JobStartOutboundTransaction.h"

#include <ctime>

#include "lib/trans/AllCommands.h"
#include "lib/thread/ControlLock.h"
#include "lib/net/RouteDaemon.h"
#include "lib/model/Step.h"
#include "platform/negotiator/TaskInstances.h"
#include "platform/negotiator/Matcher.h"
#include "lib/log/dprintfx.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/VnStream.h"

JobStartOutboundTransaction::JobStartOutboundTransaction(Matcher& matcher, const std::string& step_id,
                                                         Step* step,
                                                         const std::vector<std::string>& machines, int command)
    : OutboundTransAction(command, SockStream), matcher_(matcher), step_id_(step_id), step_(step) {
  origin = VN_XactCM;
  destination = VN_XactSchedd;
  retry_max = 3;
  // The assignment: each chosen machine with a fresh status.
  step_->machine_status.clearList();
  for (const std::string& name : machines) {
    Machine* m = Machine::add_machine(name.c_str());
    auto* vm = dynamic_cast<VnMachine*>(m);
    if (!vm) continue;
    step_->addMachineStatus(*vm, new Status());
  }
  taskinstances::assign(*step_, machines);
  step_->dispatch_time = static_cast<int>(std::time(nullptr));
  // The oldest protocol version of the chosen machines' node daemons: the
  // stand-in keeps none of its own and names the version it speaks.
  step_->oldest_vn_version = connstart::kProtocolVersion;
}

JobStartOutboundTransaction::~JobStartOutboundTransaction() {
  if (step_) step_->rel_ref("Matcher::match");
}

// The order is sent and its reply awaited without the control lock (the
// matcher keeps its own): the daemon may be waiting, holding its own control
// lock, for this process to take a report or an announcement.
void JobStartOutboundTransaction::set_thread_control() { fwork::loseControl(); }

void JobStartOutboundTransaction::do_command() {
  sendRequest();
  if (status) readAnswer();
}

void JobStartOutboundTransaction::sendRequest() {
  stream->encode();
  if (!routeOrder() || !stream->endofrecord(1)) {
    dprintfx(D_ALWAYS, "NEGOTIATOR: Cannot send start order for step %s to %s.\n", step_id_.c_str(),
             getQueueMachineName().c_str());
    status = 0;
    return;
  }
  status = 1;
}

bool JobStartOutboundTransaction::routeOrder() {
  string id = step_id_.c_str();
  return stream->route(id) && routeStep();
}

bool JobStartOutboundTransaction::routeStep() {
  Element* e = step_;
  return Element::route_encode(*stream, e) != 0;
}

void JobStartOutboundTransaction::readAnswer() {
  int reply = 0;
  bool answered = receive_ack(reply);
  if (!answered) {
    dprintfx(D_ALWAYS, "NEGOTIATOR: No reply to the start order for step %s from %s.\n", step_id_.c_str(),
             getQueueMachineName().c_str());
    status = 0;
    return;
  }
  answered_ = true;
  status = 1;
  if (reply == 1) {
    dprintfx(D_ALWAYS, "NEGOTIATOR: Start order for step %s accepted by %s.\n", step_id_.c_str(),
             getQueueMachineName().c_str());
    return;
  }
  matcher_.startFailed(step_id_, reply);
}

int JobStartOutboundTransaction::reInit(int) {
  if (++retry_count <= retry_max) return RETRY;
  dprintfx(D_ALWAYS, "NEGOTIATOR: Start order for step %s given up after %d attempts.\n", step_id_.c_str(),
           retry_count);
  if (!answered_) matcher_.startFailed(step_id_, 0);
  return DEQUEUE;
}

void JobStartOutboundTransaction::cancel() {
  if (!answered_) matcher_.startFailed(step_id_, 0);
  answered_ = true;
  OutboundTransAction::cancel();
}
