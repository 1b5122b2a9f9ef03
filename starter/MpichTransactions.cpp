// MpichTransactions: see MpichTransactions.h.
#include "starter/MpichTransactions.h"

#include <errno.h>

#include <mutex>

#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"
#include "starter/MpichMgr.h"
#include "starter/DispatchTurn.h"
#include "starter/Starter.h"

namespace starter {

// Writes and reads the MPICH step's wire records. The outbound do_command methods encode their
// fields in a fixed order, close the record and set status to 1, or to 0 at the first field that
// fails. The inbound ones read a whole record before they take the dispatch lock, then find the
// job manager through Starter::theStarter and pass it the values. Both ends of the task status
// record are here, so a change in the order or type of its fields must be made on both sides at
// once.
MpichReadyOutboundTransaction::MpichReadyOutboundTransaction(std::string id, int port)
    : ScheddRequest(MpichReadyCmd, std::move(id)), master_port(port) {
  retry_max = MpichMgr::kReadyRetries;
}

void MpichReadyOutboundTransaction::do_command() {
  const char* sid = step_id.c_str();
  dprintfx(D_FULLDEBUG, "%s Sending MpichReadyCmd to schedd.\n", sid);
  stream->encode();
  string id(step_id.c_str());
  if (!stream->route(id)) {
    dprintfx(D_ALWAYS, "%s Could not send step id to schedd, errno=%d.\n", sid, errno);
    status = 0;
    return;
  }
  // route takes its argument by reference, as the same call fills it when decoding, so a local
  // copy is sent rather than the member.
  int port = master_port;
  // The record counts as sent only once endofrecord succeeds too; a failure there sets status 0
  // like a failed field.
  if (!stream->route(port) || !stream->endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s Could not send master_port  to schedd, errno=%d.\n", sid, errno);
    status = 0;
    return;
  }
  status = 1;
}

// The message is moved into the object, so the caller's text need not outlive the request.
MpichTerminateStepOutboundTransaction::MpichTerminateStepOutboundTransaction(std::string id, std::string message)
    : ScheddRequest(MpichTerminateStepCmd, std::move(id)), error_msg(std::move(message)) {
  retry_max = MpichMgr::kTerminateRetries;
}

void MpichTerminateStepOutboundTransaction::do_command() {
  const char* sid = step_id.c_str();
  dprintfx(D_FULLDEBUG, "%s Sending MpichTerminateStepCmd to schedd.\n", sid);
  stream->encode();
  string id(step_id.c_str());
  if (!stream->route(id)) {
    dprintfx(D_ALWAYS, "%s Could not send step id to schedd, errno=%d.\n", sid, errno);
    status = 0;
    return;
  }
  string msg(error_msg.c_str());
  if (!stream->route(msg) || !stream->endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s Could not send error_msg  to schedd, errno=%d.\n", sid, errno);
    status = 0;
    return;
  }
  status = 1;
}

// exit_code holds the raw wait status, not the plain exit value: on Linux exit(1) arrives as 256
// and death by SIGTERM as 15.
SendTaskStatusOutboundTransaction::SendTaskStatusOutboundTransaction(std::string id, int task, int exit_code,
                                                                     int limit)
    : ScheddRequest(SendTaskStatusCmd, std::move(id)), task_id(task), task_exit_code(exit_code),
      limit_exceeded(limit) {
  retry_max = MpichMgr::kTaskStatusRetries;
}

void SendTaskStatusOutboundTransaction::do_command() {
  const char* sid = step_id.c_str();
  dprintfx(D_FULLDEBUG, "%s Sending SendTaskStatusCmd to master Starter.\n", sid);
  stream->encode();
  // The order on the wire is task id, wait status, limit flag, which the inbound transaction below
  // reads back in turn.
  int t = task_id, c = task_exit_code, l = limit_exceeded;
  if (!stream->route(t)) {
    dprintfx(D_ALWAYS, "%s Could not send Task id to Starter, errno=%d.\n", sid, errno);
    status = 0;
    return;
  }
  if (!stream->route(c) || !stream->route(l) || !stream->endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s Could not send task Exit Status  to Master Starter, errno=%d.\n", sid, errno);
    status = 0;
    return;
  }
  status = 1;
}

// Reads the port first and the host second. A failed read sets status 0, while a refused address
// only logs and returns.
void SendMasterPortInboundTransaction::do_command() {
  Starter* st = Starter::theStarter;
  const char* sid = Starter::step_id.c_str();
  dprintfx(D_DAEMON, "%s Received MPICH SEND PORT command.\n", sid);
  dprintfx(D_TRACE, "@@@ SendMasterPortCmd stepid %s\n", sid);
  stream->decode();
  int port = -1;
  if (!stream->route(port)) {
    dprintfx(D_ALWAYS, "%s Cannot receive Master port number, errno=%d.\n", sid, errno);
    status = 0;
    return;
  }
  string master;
  if (!stream->route(master, 1024)) {
    dprintfx(D_ALWAYS, "%s Cannot receive Master Host name, errno=%d.\n", sid, errno);
    status = 0;
    return;
  }
  stream->skiprecord();
  // Checked before the lock is taken, so a bad address never reaches the manager: port 0, port
  // 65536 or an empty host stops here.
  if (port <= 0 || port > 65535 || master.empty()) {
    dprintfx(D_ALWAYS, "%s The master address %s port %d is refused.\n", sid, escapeForLog(master.c_str()).c_str(),
             port);
    return;
  }
  // Taken only after the record is read, so a slow sender does not hold up dispatching.
  DispatchTurn g(st->dispatch_lock);
  // The cast gives null both when there is no job manager and when it is of another kind.
  if (auto* m = dynamic_cast<MpichMgr*>(st->job_mgr_obj))
    m->setMasterHostPort(master.c_str(), port);
  else
    dprintfx(D_ALWAYS, "%s The master address is not taken: the step is no MPICH step.\n", sid);
}

void SendTaskStatusInboundTransaction::do_command() {
  Starter* st = Starter::theStarter;
  const char* sid = Starter::step_id.c_str();
  dprintfx(D_DAEMON, "%s Received MPICH SEND TASK STATUS command.\n", sid);
  dprintfx(D_TRACE, "@@@ SendTaskStatusCmd stepid %s\n", sid);
  stream->decode();
  int task_id = -1, code = 0, limit = 0;
  if (!stream->route(task_id)) {
    dprintfx(D_ALWAYS, "%s Cannot receive Task Id, errno=%d.\n", sid, errno);
    status = 0;
    return;
  }
  if (!stream->route(code)) {
    dprintfx(D_ALWAYS, "%s Cannot receive Task Exit code, errno=%d.\n", sid, errno);
    status = 0;
    return;
  }
  if (!stream->route(limit)) {
    dprintfx(D_ALWAYS, "%s Cannot receive Task Limit Exceeded, errno=%d.\n", sid, errno);
    status = 0;
    return;
  }
  stream->skiprecord();
  // The sender's host comes from the connection's identity, not from the record, so the record
  // cannot name another machine.
  const std::string from = identity().host;
  DispatchTurn g(st->dispatch_lock);
  auto* m = dynamic_cast<MpichMgr*>(st->job_mgr_obj);
  // master_task is null on machines that do not run the master, so only the counting starter goes
  // on.
  if (!m || !m->master_task) {
    dprintfx(D_ALWAYS, "%s A task status from %s is not taken: this is not the master of an MPICH step.\n", sid,
             escapeForLog(from).c_str());
    return;
  }
  if (!m->stepMachine(from)) {
    dprintfx(D_ALWAYS, "%s A task status from %s is refused: it is no machine of the step.\n", sid,
             escapeForLog(from).c_str());
    return;
  }
  m->processTaskStatus(unsigned(task_id), unsigned(code), from, limit);
}

}  // namespace starter
