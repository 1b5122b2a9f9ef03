// AcctUpdateCommand: a step's accounting totals to its job-queue daemon (see
// header).
#include "startd/usage/AcctUpdateCommand.h"

#include "lib/log/dprintfx.h"
#include "lib/model/Element.h"
#include "lib/model/Status.h"
#include "lib/net/RouteDaemon.h"
#include "lib/net/VnStream.h"
#include "lib/thread/ControlLock.h"
#include "lib/trans/AllCommands.h"
#include "startd/core/Startd.h"

namespace startd {

// Sends one step's accounting totals as a single record and waits for an integer answer.
// do_command() makes one attempt and leaves its outcome in status, while reInit() decides between
// another attempt and leaving the queue. The step id and the owned status stay in the object
// between attempts, so a retry encodes them again.
AcctUpdateCommand::AcctUpdateCommand(const std::string& id, Status* usage)
    : OutboundTransAction(AcctUpdateCmd, SockStream, 0, 0, 0), step_id(id), step_status(usage) {
  origin = VN_XactStartd;
  destination = VN_XactSchedd;
  retry_count = 0;
  retry_max = 3;
}

AcctUpdateCommand::~AcctUpdateCommand() { delete step_status; }

void AcctUpdateCommand::set_thread_control() { fwork::loseControl(); }

void AcctUpdateCommand::do_command() {
  if (!step_status) return;
  if (!stream) {
    status = 0;
    return;
  }
  stream->routeFlag(routeFlag());
  stream->encode();
  string id(step_id.c_str());
  status = stream->route(id);
  if (status)
    status = stream->peerVersion() < 220 ? Element::route_encode(*stream, step_status)
                                         : step_status->routeFastPath(*stream);
  if (status) status = stream->endofrecord(1);
  if (!status) {
    dprintfx(D_ALWAYS, "%s: Could not send accounting totals for step(%s)\n", kPrefix, step_id.c_str());
    return;
  }
  // Reset before the read, so that an earlier attempt's answer is not carried into it. The value
  // received is only logged here.
  ack = -1;
  status = receive_ack(ack);
  if (!status) {
    dprintfx(D_ALWAYS, "%s: Error receiving acknowledgement for step %s.\n", kPrefix, step_id.c_str());
    return;
  }
  dprintfx(D_DAEMON, "%s: Acknowledgement, %d, received for the accounting totals of step %s.\n", kPrefix, ack,
           step_id.c_str());
}

int AcctUpdateCommand::reInit(int) {
  Startd* d = Startd::theStartd;
  if (!d || d->isShuttingDown()) return DEQUEUE;
  // Counting starts at 0 with a limit of 3: calls one to three give RETRY, the fourth DEQUEUE.
  return ++retry_count <= retry_max ? RETRY : DEQUEUE;
}

}  // namespace startd
