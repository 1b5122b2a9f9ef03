// OutboundTransAction: defaults of every outbound transaction.
#include "lib/trans/OutboundTransAction.h"

#include "lib/trans/AllCommands.h"
#include "lib/thread/ControlLock.h"
#include "lib/net/VnStream.h"
#include "lib/trans/MachineQueue.h"

OutboundTransAction::OutboundTransAction(int cmd, SocketType type)
    : TransAction(1), command(cmd), socket_type(type) {}

OutboundTransAction::OutboundTransAction(int cmd, SocketType type, int count, int max,
                                         int other)
    : TransAction(1),
      command(cmd),
      socket_type(type),
      retry_count(count),
      retry_max(max),
      counter3(other) {}

OutboundTransAction::~OutboundTransAction() = default;

unsigned OutboundTransAction::routeFlag() {
  return vn_route_word(origin, destination, command);
}

int OutboundTransAction::enableRoute(Element*) { return 1; }

// The stream is stored first because do_command takes no argument and finds its connection in this
// member. execute then loops until trans_done stays set, and any non-zero status, negative ones
// included, is answered as 1.
int OutboundTransAction::executeCommand(VnStream* s) {
  stream = s;
  execute();
  return status != 0;
}

int OutboundTransAction::executeRequest(VnStream* s) { return executePart(s, false); }
int OutboundTransAction::executeAnswer(VnStream* s) { return executePart(s, true); }

// Makes one pass over half of the exchange, without execute's loop, so clearing trans_done here
// does not bring another attempt. The previous current transaction is put back afterwards, so a
// caller that was itself running one finds it unchanged.
int OutboundTransAction::executePart(VnStream* s, bool answer) {
  stream = s;
  TransAction* previous = fwork::setCurrentTransaction(this);
  set_thread_control();
  if (answer) {
    readAnswer();
    // Counted on the answer half only, so a request and its answer together make one attempt, as
    // one do_command does in reExecute.
    ++trans_attempts;
  } else {
    sendRequest();
  }
  fwork::setCurrentTransaction(previous);
  return status != 0;
}

void OutboundTransAction::enqueued(MachineQueue* q) { queue = q; }
void OutboundTransAction::dequeued() { queue = nullptr; }
void OutboundTransAction::requeue() {}
void OutboundTransAction::start() { status = 1; }
void OutboundTransAction::purge() { purged = 1; }
void OutboundTransAction::cancel() {}
// The default never gives up, whatever the attempt number or retry_max; a subclass that wants a
// limit must override this.
int OutboundTransAction::reInit(int) { return RETRY; }

// A result of 0 covers no stream, an unreadable integer and a failed skiprecord; in the last case
// ack has already been filled, so test the result before using it.
int OutboundTransAction::receive_ack(int& ack) {
  if (!stream) return 0;
  stream->decode();
  int rc = stream->routeInt(ack) ? 1 : 0;
  if (!rc) return rc;
  return stream->skiprecord();
}

std::string OutboundTransAction::getQueueMachineName() const {
  return queue ? queue->hostName() : std::string();
}

EOTCmd::EOTCmd(SocketType type) : OutboundTransAction(EOCMD, type) {}
EOTCmd::~EOTCmd() = default;

void EOTCmd::set_thread_control() { fwork::loseControl(); }

// Without a stream, status keeps its earlier value, which is 1 unless something changed it.
void EOTCmd::do_command() {
  if (!stream) return;
  status = stream->endofrecord(1);
}
