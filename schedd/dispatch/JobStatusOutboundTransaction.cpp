// JobStatusOutboundTransaction and its two subclasses: a step's state report
// to a central manager, retried until acknowledged.
#include "schedd/dispatch/JobStatusOutboundTransaction.h"

#include <ctime>

#include "lib/net/RouteDaemon.h"
#include "lib/util/String.h"
#include "lib/log/dprintfx.h"
#include "lib/net/VnStream.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/VxStep.h"
#include "schedd/core/TimeText.h"

namespace schedd {

// Reports one step's state to a central manager and waits for the acknowledgement. The
// constructors copy what the record needs, sendRequest writes it field by field, and readAnswer
// fetches the reply. Subclasses change only the log prefix and the field that sendOwnField puts
// after the dispatch time. status carries the result between the stages: zero stops the exchange.
// A null wrapper is accepted and leaves the id empty and the dispatch time 0.
JobStatusOutboundTransaction::JobStatusOutboundTransaction(ScheddStep* ss, int cmd)
    : OutboundTransAction(cmd, SockStream) {
  origin = VN_XactSchedd;
  destination = VN_XactCM;
  if (ss) {
    sid = ss->ssid;
    if (ss->step) {
      if (sid.empty()) sid = ss->step->step_id;
      dispatch_time = ss->step->dispatch_time;
      hold_and_vacate = ss->step->hold_and_vacate ? 1 : 0;
    }
  }
  dprintfx(D_DAEMON,
           "JobStatusOutboundTransAction instantiated with ScheddStep object, step id = %s, "
           "dispatched at %s.\n",
           sid.c_str(), localTimeText(dispatch_time).c_str());
}

// With no step to copy from, hold_and_vacate also keeps its default 0, and command 12 built this
// way sends that 0.
JobStatusOutboundTransaction::JobStatusOutboundTransaction(string& stepId, int cmd)
    : OutboundTransAction(cmd, SockStream), sid(stepId) {
  origin = VN_XactSchedd;
  destination = VN_XactCM;
  dprintfx(D_DAEMON, "JobStatusOutboundTransAction instantiated with STRING step id = %s.\n",
           sid.c_str());
}

JobStatusOutboundTransaction::~JobStatusOutboundTransaction() = default;
CMCompletionOutboundTransaction::~CMCompletionOutboundTransaction() = default;
CMRejectOutboundTransaction::~CMRejectOutboundTransaction() = default;

CMRejectOutboundTransaction::CMRejectOutboundTransaction(ScheddStep* ss, int cmd, string& mach)
    : JobStatusOutboundTransaction(ss, cmd), rejectMach(mach) {}

// Returning 1 without sending means there is no field to add, and sendRequest goes on to end the
// record. For command 12, a peer at version 201 gets no flag and one at 202 does.
int JobStatusOutboundTransaction::sendOwnField() {
  if (command != 12 /* JobVacatedCmd */ || remoteVersion() <= 201) return 1;
  int rc = stream->route(hold_and_vacate);
  if (!rc)
    dprintfx(D_ALWAYS,
             "JobStatusOutTx: Cannot send hold_and_vacate flag, %d, for step id %s to central "
             "manager. Will retry.\n",
             hold_and_vacate, sid.c_str());
  return rc;
}

// Replaces the base version without calling it, so a completion never carries the hold-and-vacate
// flag. The code is read at sending time, so the caller must have set it before the report goes
// out.
int CMCompletionOutboundTransaction::sendOwnField() {
  int rc = stream->route(completion);
  if (!rc)
    dprintfx(D_ALWAYS,
             "CMCompletionOutTx: Cannot send completion, %d, for step id %s to central manager. "
             "Will retry.\n",
             completion, sid.c_str());
  return rc;
}

int CMRejectOutboundTransaction::sendOwnField() {
  int rc = stream->route(rejectMach);
  if (!rc)
    dprintfx(D_ALWAYS,
             "CMRejectOutTx: Cannot send reject machine, %s, for step id %s to central manager. "
             "Will retry.\n",
             rejectMach.c_str(), sid.c_str());
  return rc;
}

void JobStatusOutboundTransaction::do_command() {
  sendRequest();
  // After a failed send there is no complete record to acknowledge, so the read is skipped and
  // status stays 0.
  if (status) readAnswer();
}

void JobStatusOutboundTransaction::sendRequest() {
  const char* p = prefix();
  string when = localTimeText(dispatch_time);
  dprintfx(D_DAEMON, "%s Sending status update for step %s, dispatched at %s, to central manager.\n",
           p, sid.c_str(), when.c_str());
  stream->encode();
  status = stream->route(sid);
  if (!status) {
    dprintfx(D_ALWAYS, "%s Cannot send step id %s to central manager. Will retry.\n", p, sid.c_str());
    return;
  }
  // The member is 64-bit but the record carries an int, so the value is narrowed into a local
  // first. The peer reads the fields by position, so their order must not change.
  int dt = i64toi32(dispatch_time);
  status = stream->route(dt);
  if (!status) {
    dprintfx(D_ALWAYS,
             "%s Cannot send dispatch time, %s, for step id %s to central manager. Will retry.\n", p,
             when.c_str(), sid.c_str());
    return;
  }
  status = sendOwnField();
  // No message here, because sendOwnField has already logged its failure.
  if (!status) return;
  status = stream->endofrecord(1);
  if (!status) {
    dprintfx(D_ALWAYS, "%s Cannot send endofrecord for step %s to central manager. Will retry.\n", p,
             sid.c_str());
  }
}

void JobStatusOutboundTransaction::readAnswer() {
  const char* p = prefix();
  int ack = 0;
  // Only the success of the read reaches status, so an answer of -1 ends the report just as 1
  // does. The answer is a bare int without a step id: when several reports are under way, the
  // order of reading alone ties each answer to its report.
  status = receive_ack(ack);
  if (!status)
    dprintfx(D_ALWAYS,
             "%s Cannot receive acknowledgement for step %s from central manager. Will retry.\n", p,
             sid.c_str());
}

}  // namespace schedd
