// StartdVacateOutboundTransaction and ExtendWallClockLimitsOutboundTransaction:
// see StartdVacateOutboundTransaction.h.
#include "schedd/endings/StartdVacateOutboundTransaction.h"

#include <cerrno>

#include "lib/log/dprintfx.h"
#include "lib/model/VnMachine.h"
#include "lib/net/RouteDaemon.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/VxDaemon.h"

namespace schedd {

namespace {
string machineAt(ScheddStep* ss, int index, const std::string& queue_machine) {
  // Tests the index before the list is read: index 2 in a list of two machines falls back to the
  // name of the queue's machine. The callers use the result only in log lines, so the fallback
  // does not change where a request goes.
  if (ss && ss->machine_list && index >= 0 && index < ss->machineCount() && ss->machine_list[index])
    return ss->machine_list[index]->name;
  return string(queue_machine.c_str());
}
}  // namespace

StartdVacateOutboundTransaction::StartdVacateOutboundTransaction(ScheddStep* s, int i, VxDaemon* d,
                                                                 Requeue requeue)
    : OutboundStepTransAction(VacateJobCmd, SockStream, s, requeue), index(i), daemon(d) {
  origin = VN_XactSchedd;
  destination = VN_XactStartd;
  retry_count = 0;
  // Counts only for a transaction built with DO_NOT_REQUEUE; see reInit.
  retry_max = 3;
}

void StartdVacateOutboundTransaction::do_command() {
  // Points into the step's own string, so it is good only while ss and its ssid stay unchanged.
  const char* sid = ss->ssid.c_str();
  string machine = machineAt(ss, index, getQueueMachineName());
  dprintfx(D_DAEMON, "VACATE_FRGN_JOB: Step %s enqueued to Startd on %s.\n", sid, machine.c_str());
  string id = ss->ssid;
  stream->encode();
  if (!stream->route(id)) {
    dprintfx(D_ALWAYS, "VACATE_FRGN_JOB: Step %s cannot send id to %s. errno = %d.\n", sid, machine.c_str(), errno);
    status = 0;
    return;
  }
  status = stream->endofrecord(1);
  // Marks that no reply was read. It differs from -1, which is the node daemon's refusal.
  int reply = -2;
  int got = 0;
  if (status) {
    stream->decode();
    // got is set only when both the integer and the end of its record were read. If the send
    // failed, it stays 0 and the branch below handles both cases.
    if (stream->routeInt(reply)) got = stream->skiprecord();
  }
  status = got;
  // A reply of -2 sent by the machine itself is treated like a missing one.
  if (!got || reply == -2) {
    dprintfx(D_ALWAYS, "VACATE_FRGN_JOB: Step %s cannot receive ack from machine %s. Will requeue.\n", sid,
             machine.c_str());
    // Needed for the case where the record was read well but held -2: status would otherwise
    // report success.
    status = 0;
    return;
  }
  // Any other reply, 0 included, changes nothing in the step here.
  if (reply == -1) {
    // The node daemon refuses: the step is rejected on that machine.  The
    // refusal runs through the state machine, which takes the machine off
    // the step and enters the rejection, so the step moves on without it.
    ss->Lock("StartdVacateOutboundTransaction::do_command");
    // The index is checked again under the step's lock, because the list may have become shorter
    // since the request was built.
    if (ss->step && index >= 0 && index < ss->machineCount()) daemon->updateJobStatus(ss, Status::STATE_REJECTED, index);
    ss->UnLock("StartdVacateOutboundTransaction::do_command");
  }
}

int StartdVacateOutboundTransaction::reInit(int) {
  string machine = machineAt(ss, index, getQueueMachineName());
  // The order of the two tests matters: with any other flag the count is never raised, so the
  // request is retried without limit. With DO_NOT_REQUEUE, calls one to three retry, and the
  // fourth makes the count 4, over the limit of 3, and gives up.
  if (requeue_flag == DO_NOT_REQUEUE && ++retry_count > retry_max) {
    dprintfx(D_ALWAYS, "VACATE_FRGN_JOB: Step %s cannot contact Startd on %s. Purging vacate request.\n",
             ss->ssid.c_str(), machine.c_str());
    // The machine will give no answer now, so the step is forced idle there before the request
    // leaves the queue.
    daemon->forceIdle(ss, index);
    return DEQUEUE;
  }
  dprintfx(D_ALWAYS, "VACATE_FRGN_JOB: Step %s retrying vacate request to %s.\n", ss->ssid.c_str(),
           machine.c_str());
  return RETRY;
}

void StartdVacateOutboundTransaction::cancel_requeue() {
  dprintfx(D_DAEMON, "VACATE_FRGN_JOB: Calling purgeIdle for step %s.\n", ss->ssid.c_str());
  // Works on the one machine at index, not on the whole step.
  daemon->purgeIdle(ss, index);
}

// ---- 35 ----

ExtendWallClockLimitsOutboundTransaction::ExtendWallClockLimitsOutboundTransaction(ScheddStep* s, long long sec,
                                                                                   int hard, int soft,
                                                                                   const string& primary)
    : OutboundStepTransAction(JobModifyCmd, SockStream, s, REQUEUE),
      inc_sec(sec),
      inc_hard(hard),
      inc_soft(soft),
      primary_node(primary) {
  origin = VN_XactSchedd;
  destination = VN_XactStartd;
}

// Sends the id, inc_sec, inc_hard and inc_soft in this order, then closes the record. The receiver
// must read the same order and widths; inc_sec is a long long, the other two are int.
void ExtendWallClockLimitsOutboundTransaction::do_command() {
  const char* sid = ss->ssid.c_str();
  const char* host = primary_node.c_str();
  dprintfx(D_DAEMON, "EXTEND_WALLCLOCK_LIMIT: Step %s enqueued to Startd on %s.\n", sid, host);
  string id = ss->ssid;
  stream->encode();
  // The assignment inside the test is meant: status keeps the result of the last send, so each
  // early return leaves it at failure.
  if (!(status = stream->route(id))) {
    dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Step %s cannot send id to %s.  errno = %d.\n", sid, host, errno);
    return;
  }
  dprintfx(D_DAEMON, "EXTEND_WALLCLOCK_LIMIT: inc_sec %lld enqueued to Startd on %s.\n", inc_sec, host);
  if (!(status = stream->route(inc_sec))) {
    dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Step %s cannot send inc_sec to %s.  errno = %d.\n", sid, host,
             errno);
    return;
  }
  dprintfx(D_DAEMON, "EXTEND_WALLCLOCK_LIMIT: inc_hard %d enqueued to Startd on %s.\n", inc_hard, host);
  if (!(status = stream->route(inc_hard))) {
    dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Step %s cannot send inc_hard to %s.  errno = %d.\n", sid, host,
             errno);
    return;
  }
  dprintfx(D_DAEMON, "EXTEND_WALLCLOCK_LIMIT: inc_soft %d enqueued to Startd on %s.\n", inc_soft, host);
  if (!(status = stream->route(inc_soft))) {
    dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Step %s cannot send inc_soft to %s.  errno = %d.\n", sid, host,
             errno);
    return;
  }
  // No reply is read after this, so a good status says only that the record was sent, not that the
  // limits were changed.
  if (!(status = stream->endofrecord(1)))
    dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Cannot send endofrecord to %s. errno = %d.\n", host, errno);
}

}  // namespace schedd
