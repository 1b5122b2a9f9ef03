// StarterTransactions: the node daemon's exchanges with its starters (see
// StarterTransactions.h).
#include "startd/starters/StarterTransactions.h"

#include <mutex>
#include <shared_mutex>
#include <vector>

#include "lib/trans/AllCommands.h"
#include "lib/model/Job.h"
#include "lib/model/Status.h"
#include "lib/log/dprintfx.h"
#include "lib/thread/ControlLock.h"
#include "lib/model/Element.h"
#include "lib/net/VnStream.h"
#include "lib/net/datum.h"
#include "startd/core/Startd.h"
#include "startd/core/StartdStep.h"
#include "startd/core/LogText.h"
#include "startd/starters/StarterTable.h"

namespace startd {


namespace {
constexpr unsigned kJobStepWord = 0x45000080u;    // node daemon to starter, 128
constexpr unsigned kStatusWord = 0x5400003fu;     // starter to node daemon, 63
constexpr unsigned kSendJobWord = 0x45000058u;    // node daemon to starter, 88
constexpr int kMaxPid = 4194304;                  // the kernel's pid ceiling

bool shuttingDown() {
  Startd* sd = Startd::theStartd;
  return sd && sd->isShuttingDown();
}

// The record of the step's level and job for its starter, encoded into
// memory under the step lock as `like` would encode it: the wait for the
// starter to take the bytes holds no lock.
bool encodeJob(const VnStream& like, StartdStep* s, std::vector<char>& out) {
  datum buf;
  VnStream mem(buf, XDR_ENCODE);
  mem.routeFlag(like.routeFlag());
  mem.peerVersion(like.knownPeerVersion());
  mem.refreshRoute(like.refreshRoute());
  mem.routeListLocate(like.routeListLocate());
  mem.routeListOwner(like.routeListOwner());
  mem.hidePrivate(like.privateHidden());
  std::unique_lock<std::shared_mutex> g(s->_stepLock);
  int level = s->_level;
  Element* j = s->job();
  if (!mem.route(level) || !Element::route_encode(mem, j) || !mem.xdrbuf_flush()) return false;
  out.assign(buf.dptr, buf.dptr + buf.dsize);
  return true;
}

// Bytes encoded by encodeJob, into the stream's current record.
bool writeEncoded(VnStream& s, std::vector<char>& bytes) {
  return bytes.empty() || xdr_opaque(s.stream, bytes.data(), static_cast<u_int>(bytes.size()));
}
}  // namespace

// ---------------------------------------------------------------- outbound

StartdOutboundTransaction::StartdOutboundTransaction(int command, StartdStep* s)
    : OutboundTransAction(command, SockStream), step(s) {
  origin = VN_XactStartd;
  destination = VN_XactStarter;
  StarterTable::stepRef(step, __PRETTY_FUNCTION__);
}

StartdOutboundTransaction::~StartdOutboundTransaction() { StarterTable::stepUnref(step, __PRETTY_FUNCTION__); }

JobStepOutboundTransaction::JobStepOutboundTransaction(StartdStep* s) : StartdOutboundTransaction(JobStepCmd, s) {
  retry_count = 0;
  retry_max = 3;
}

void JobStepOutboundTransaction::set_thread_control() { fwork::loseControl(); }

void JobStepOutboundTransaction::do_command() {
  static const char* fn = "virtual void JobStepOutboundTransaction::do_command()";
  if (!stream || !step) {
    status = 0;
    return;
  }
  // The step lock covers the job while it is encoded, neither the sending
  // nor the wait for the starter's answer: this transaction runs without
  // the control lock, so a write waits for the starter to take the bytes,
  // and the starter reports to this daemon meanwhile (that report needs the
  // step).
  stream->routeFlag(kJobStepWord);
  stream->encode();
  std::vector<char> record;
  status = encodeJob(*stream, step, record) && writeEncoded(*stream, record) && stream->endofrecord(1);
  if (!status) {
    dprintfx(D_ALWAYS, "%s: Cannot send job to Starter for step %s, errno = %d\n", fn, step->stepId().c_str(), errno);
    return;
  }
  int ack = 0;
  status = receive_ack(ack);
  if (!status) {
    dprintfx(D_ALWAYS, "%s: Cannot receive ack from Starter for step %s, errno = %d\n", fn, step->stepId().c_str(),
             errno);
    return;
  }
  std::unique_lock<std::shared_mutex> g(step->_stepLock);
  step->Flags |= 0x2000;
}

int JobStepOutboundTransaction::reInit(int) {
  if (shuttingDown()) return DEQUEUE;
  ++retry_count;
  dprintfx(D_ALWAYS, "JobStep outbound transaction failed, retry_count=%d.\n", retry_count);
  return retry_count <= retry_max ? RETRY : DEQUEUE;
}

RejectJobOutboundTransaction::RejectJobOutboundTransaction(StartdStep* s, const std::string& errmsg)
    : StartdOutboundTransaction(RejectJobCmd, s), _errmsg(errmsg) {
  retry_count = 0;
  retry_max = 3;
}

void RejectJobOutboundTransaction::do_command() {
  if (!stream) {
    status = 0;
    return;
  }
  stream->routeFlag(routeFlag());
  stream->encode();
  string text(_errmsg.c_str());
  status = stream->route(text) && stream->endofrecord(1);
  if (!status) {
    dprintfx(D_ALWAYS, "RejectJobCmd: Cannot send error message to starter\n");
    return;
  }
  status = receive_ack(ack);
}

int RejectJobOutboundTransaction::reInit(int) {
  Startd* sd = Startd::theStartd;
  if (shuttingDown() || !sd) return DEQUEUE;
  ++retry_count;
  dprintfx(D_FULLDEBUG, "RejectJobOutboundTransaction::reInit() (retry_count=%i)\n", retry_count);
  if (retry_count <= retry_max) return RETRY;
  bool acted = false;
  std::unique_lock<std::shared_mutex> sl(step->_statusLock);
  {
    std::unique_lock<std::shared_mutex> kl(step->_stepLock);
    if (!step->isTerminated()) {
      dprintfx(D_ALWAYS, "RejectJobOutboundTransaction::reInit: Kill starter\n");
      step->kill_starter(SIGTERM);
      step->setStatusState(Status::STATE_REJECTED);
      step->setMessage(sd->hostname + ": " + _errmsg, Status::MSG_ERROR);
      acted = true;
    }
  }
  if (acted) step->processStatus();
  sl.unlock();
  if (acted && !sd->isShuttingDown()) sd->context_timer.wakeup();
  return DEQUEUE;
}

// ---------------------------------------------------------------- inbound

bool StarterRequest::fromStarter(const char* what) {
  if (fromLocalMaster()) return true;
  const PeerIdentity& id = identity();
  dprintfx(D_ALWAYS, "%s: request refused: %s is not a starter of this machine (uid %d).\n", what,
           escapeForLog(id.host.c_str()).c_str(), int(id.uid));
  return false;
}

void StatusUpdateInboundTransaction::do_command() {
  static const char* fn = "virtual void StatusUpdateInboundTransaction::do_command()";
  Startd* sd = Startd::theStartd;
  stream->routeFlag(kStatusWord);
  stream->decode();
  string sid;
  if (!stream->route(sid)) {
    dprintfx(D_ALWAYS, "%s: Error routing step id from starter.\n", fn);
    status = 0;
    return;
  }
  std::string id = sid.c_str();
  dprintfx(D_TRACE, "@@@ StatusUpdateInboundTransaction for %s.\n", escapeForLog(id).c_str());
  StartdStep* s = nullptr;
  if (fromStarter(fn) && sd && validStepId(id)) s = sd->Starters.getEntry(id);
  if (!s) {
    dprintfx(D_ALWAYS, "%s: Cannot locate step with id=%s for status update.\n", fn, escapeForLog(id).c_str());
    ack = -1;
  } else {
    // The status is read before the step's locks are taken: no lock waits
    // on the starter's socket.
    Status received;
    if (!received.routeFastPath(*stream)) {
      dprintfx(D_ALWAYS, "%s: Error routing status object for %s.\n", fn, id.c_str());
      ack = -1;
    } else {
      dprintfx(D_TRACE, "@@@ JOB_STATUS: Status %s, received from Step id %s.\n", Status::stateName(received.state),
               id.c_str());
      std::unique_lock<std::shared_mutex> sl(s->_statusLock);
      s->receive_status(received);
      ack = 1;
    }
  }
  stream->decode();
  stream->skiprecord();
  status = send_ack(ack);
  if (s) {
    // A step whose final status went on leaves the table.
    if (s->finalStatusSent()) {
      // The starter's tasks have ended: what was seen of the step when it
      // was told to end and still runs is left over, and so is what runs in
      // its tasks' process groups (the step leaves the table here: its
      // starter's end no longer finds its tasks).
      if (s->StarterPid > 0) sd->Starters.killLeftovers(s->StarterPid, s);
      sd->Starters.removeEntry(s);
    }
    StarterTable::stepUnref(s, fn);
  }
  dprintfx(D_TRACE, "StatusUpdateInboundTransaction completed for %s.\n", escapeForLog(id).c_str());
}

void SendJobStepInboundTransaction::do_command() {
  static const char* fn = "virtual void SendJobStepInboundTransaction::do_command()";
  Startd* sd = Startd::theStartd;
  stream->decode();
  string sid;
  if (!stream->route(sid)) {
    dprintfx(D_ALWAYS, "SEND_JOB_STEP: Cannot receive step id from Starter. errno = %d\n", errno);
    status = 0;
    return;
  }
  int real_pid = 0;
  if (!stream->route(real_pid)) real_pid = 0;
  std::string id = sid.c_str();
  dprintfx(D_FULLDEBUG, "%s: step_id = %s, real_pid = %d\n", fn, escapeForLog(id).c_str(), real_pid);
  dprintfx(D_TRACE, "@@@ SendJobStepCmd stepid %s\n", escapeForLog(id).c_str());
  stream->decode();
  stream->skiprecord();
  StartdStep* s = nullptr;
  if (fromStarter(fn) && sd && validStepId(id)) s = sd->Starters.getEntry(id);
  bool found = false;
  if (s) {
    std::shared_lock<std::shared_mutex> sl(s->_statusLock);
    found = !s->isTerminated();
  }
  if (!found) dprintfx(D_ALWAYS, "SEND_JOB_STEP: Unable to locate job data for step %s.\n", escapeForLog(id).c_str());
  status = send_ack(found ? 1 : 0);
  if (!status) {
    dprintfx(D_ALWAYS, "%s: Error sending acknowledgement routing step %s.\n", fn, escapeForLog(id).c_str());
  } else if (found) {
    // As in JobStep: the lock covers the encoding, not the sending.
    stream->routeFlag(kSendJobWord);
    stream->encode();
    std::vector<char> record;
    status = encodeJob(*stream, s, record) && writeEncoded(*stream, record) && stream->endofrecord(1);
    if (!status) {
      dprintfx(D_ALWAYS, "%s: Cannot send job to Starter for step %s, errno = %d\n", fn, id.c_str(), errno);
    } else {
      int ack = 0;
      stream->decode();
      status = stream->route(ack);
      if (!status) {
        dprintfx(D_ALWAYS, "%s: Cannot receive ack from Starter for step %s, errno = %d\n", fn, id.c_str(), errno);
      } else {
        std::unique_lock<std::shared_mutex> kl(s->_stepLock);
        s->Flags |= 0x2000;
      }
    }
  }
  if (s) StarterTable::stepUnref(s, fn);
}

void AvailableStarterInboundTransaction::do_command() {
  static const char* fn = "virtual void AvailableStarterInboundTransaction::do_command()";
  stream->decode();
  int pid = 0;
  if (!stream->route(pid)) {
    dprintfx(D_ALWAYS, "SEND_STARTER_STATE: Cannot receive starter pid from Starter. errno = %d\n", errno);
    status = 0;
    return;
  }
  dprintfx(D_TRACE, "@@@ AvailableStarterCmd starterpid %d\n", pid);
  if (pid <= 0 || pid > kMaxPid || !fromStarter(fn)) return;
  if (Startd* sd = Startd::theStartd) sd->Starters.makeAvailable(pid);
}

}  // namespace startd
