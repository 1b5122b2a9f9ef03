// StarterOrders: orders to a step's starter (see StarterOrders.h).
#include "startd/starters/StarterOrders.h"

#include "lib/log/dprintfx.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"
#include "startd/core/Startd.h"
#include "startd/core/StartdStep.h"
#include "startd/starters/StarterTable.h"

namespace startd {

// Each order writes one record to the starter in do_command and leaves the outcome in status.
// reInit then decides what follows a failure: SignalJob asks for another try while it has any
// left, the others give up at once. Giving up on CompleteJob or InitiateExec also ends or vacates
// the step through the starter table, while a lost MoveSpoolJobs is only logged.
SignalJobOutboundTransaction::SignalJobOutboundTransaction(const int* signal, const std::string& id, int cmd,
                                                           int ok)
    : OutboundTransAction(SignalJobCmd, SockStream), step_id(id), command(cmd), kill_OK(ok) {
  origin = VN_XactStartd;
  destination = VN_XactStarter;
  if (signal) {
    signal_to_starter = *signal;
    signal_flag = 1;
  }
}

void SignalJobOutboundTransaction::do_command() {
  if (!stream) {
    status = 0;
    return;
  }
  stream->encode();
  string id(step_id.c_str());
  // The field order is the wire format, so the starter must read it the same way. signal_flag
  // comes near the end although it qualifies the first field: without a signal both go out as 0.
  // The chain stops at the first failure, so a broken record is not closed.
  status = stream->route(signal_to_starter) && stream->route(id) && stream->route(command) &&
           stream->route(kill_OK) && stream->route(signal_flag) && stream->endofrecord(1);
  if (!status) dprintfx(D_ALWAYS, "Cannot send signal command data to starter\n");
}

int SignalJobOutboundTransaction::reInit(int) {
  // The count is tested before it drops: calls that find 3, 2 and 1 answer RETRY, the one that
  // finds 0 answers DEQUEUE, which makes four sends at most.
  if (_retries_left-- > 0) return RETRY;
  return DEQUEUE;
}

CompleteJobOutboundTransaction::CompleteJobOutboundTransaction(StartdStep* s)
    : StartdOutboundTransaction(CompleteJobCmd, s) {}

void CompleteJobOutboundTransaction::do_command() {
  if (!stream) {
    status = 0;
    return;
  }
  stream->encode();
  // The record has no fields; the command itself is the whole order.
  status = stream->endofrecord(1);
}

int CompleteJobOutboundTransaction::reInit(int) {
  // The starter cannot finish the step: it is ended abnormally.
  if (Startd* sd = Startd::theStartd) sd->Starters.terminate_job(0, step->stepId());
  return DEQUEUE;
}

MoveSpoolJobsOutboundTransaction::MoveSpoolJobsOutboundTransaction(StartdStep* s, const std::string& host)
    : StartdOutboundTransaction(MoveSpoolJobsCmd, s), schedd_host(host) {}

void MoveSpoolJobsOutboundTransaction::do_command() {
  static const char* fn = "virtual void MoveSpoolJobsOutboundTransaction::do_command()";
  if (!stream) {
    status = 0;
    return;
  }
  stream->encode();
  string host(schedd_host.c_str());
  status = stream->route(host) && stream->endofrecord(1);
  if (!status) dprintfx(D_ALWAYS, "%s: Cannot send schedd_host to Starter\n", fn);
  // The acknowledgement is read even after a failed send.
  int ack = 0;
  int got = receive_ack(ack);
  if (!got) dprintfx(D_ALWAYS, "%s: Cannot receive ack from Starter.\n", fn);
  // Both halves must succeed: an answer that arrives after a failed send does not turn the order
  // into a success.
  status = status && got;
}

int MoveSpoolJobsOutboundTransaction::reInit(int) {
  dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Failed sending transaction to Starter.\n",
           "virtual int MoveSpoolJobsOutboundTransaction::reInit(int)");
  return DEQUEUE;
}

InitiateExecOutboundTransaction::InitiateExecOutboundTransaction(StartdStep* s)
    : StartdOutboundTransaction(InitiateExecCmd, s) {}

void InitiateExecOutboundTransaction::do_command() {
  if (!stream) {
    status = 0;
    return;
  }
  stream->encode();
  status = stream->endofrecord(1);
}

int InitiateExecOutboundTransaction::reInit(int) {
  dprintfx(D_DAEMON, "Unable to pass start executable order to starter for step %s. Vacating step.\n",
           step->stepId().c_str());
  if (Startd* sd = Startd::theStartd) sd->Starters.vacate_order(step);
  return DEQUEUE;
}

}  // namespace startd
