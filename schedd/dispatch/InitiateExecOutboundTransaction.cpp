// InitiateExecOutboundTransaction: see InitiateExecOutboundTransaction.h.
#include "schedd/dispatch/InitiateExecOutboundTransaction.h"

#include "lib/trans/AllCommands.h"
#include "lib/model/VnMachine.h"
#include "lib/log/dprintfx.h"
#include "lib/net/VnStream.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/VxDaemon.h"

namespace schedd {

// Sends a step id to a node daemon and turns a negative answer into a vacate of the step. The
// constructor fixes the route and keeps the step, index and daemon. do_command makes one exchange
// with them, and cancel_requeue uses the same index to reject the step.
InitiateExecOutboundTransaction::InitiateExecOutboundTransaction(ScheddStep* s, int i, VxDaemon* d)
    : OutboundStepTransAction(InitiateExecCmd, SockStream, s, REQUEUE), index(i), daemon(d) {
  origin = VN_XactSchedd;
  destination = VN_XactStartd;
}

void InitiateExecOutboundTransaction::do_command() {
  const char* sid = ss->ssid.c_str();
  dprintfx(D_DAEMON | D_TRACE, "EXEC_START: Step %s transmitting to Startd.\n", sid);
  string id = ss->ssid;
  stream->encode();
  status = stream->route(id) && stream->endofrecord(1);
  int reply = 0;
  // reply starts at 0, so an answer that could not be read never counts as a refusal. A negative
  // reply was still read: status stays nonzero and the vacate below deals with it.
  int got = receive_ack(reply);
  status = got;
  if (got && reply < 0) {
    // The name serves the log line only. An index outside the machine list, or an empty slot in
    // it, falls back to the queue's machine name.
    string machine = (ss->machine_list && index >= 0 && index < ss->machineCount() && ss->machine_list[index])
                         ? ss->machine_list[index]->name
                         : string(getQueueMachineName().c_str());
    dprintfx(D_ALWAYS, "EXEC_START: Step %s Startd unable to process exec start on %s. Vacating job step.\n", sid,
             machine.c_str());
    ss->Lock("InitiateExec::do_command");
    daemon->vacateStep(ss, nullptr);
    ss->UnLock("InitiateExec::do_command");
  }
}

void InitiateExecOutboundTransaction::cancel_requeue() {
  dprintfx(D_ALWAYS, "EXEC_START: Rejecting job step %s.\n", ss->ssid.c_str());
  daemon->purgeReject(ss, index);
}

}  // namespace schedd
