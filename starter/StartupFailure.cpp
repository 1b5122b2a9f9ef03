// StartupFailure: see StartupFailure.h.
#include "starter/StartupFailure.h"

#include <errno.h>
#include <unistd.h>

#include <mutex>

#include "lib/log/dprintfx.h"
#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/RouteDaemon.h"
#include "lib/net/VnSocket.h"
#include "lib/net/VnStream.h"
#include "lib/process/VnNetProcess.h"
#include "lib/thread/ControlLock.h"
#include "lib/trans/AllCommands.h"
#include "lib/thread/ControlReleased.h"
#include "starter/JobMgr.h"
#include "starter/Starter.h"

namespace starter {

namespace {

// The starter's turn, taken as the served transactions take it: the
// control lock is lent while waiting for the dispatch lock.
class FailureTurn {
 public:
  // Once the constructor returns, the dispatch lock is held in hold_ and the loan has ended,
  // because lent lives only as long as the constructor's body. The destructor of hold_ gives the
  // dispatch lock back if release() has not already done so.
  explicit FailureTurn(DispatchLock& m) {
    fwork::ControlReleased lent;
    hold_ = std::unique_lock<DispatchLock>(m);
  }
  void release() {
    if (hold_.owns_lock()) hold_.unlock();
  }

 private:
  std::unique_lock<DispatchLock> hold_;
};

constexpr int kStreamTimeoutMs = 10000;

}  // namespace

// ---------------------------------------------------------------- child side

StartupFailureOutboundTransaction::StartupFailureOutboundTransaction(int p, const std::string& m)
    : OutboundTransAction(StarterFailureCmd, SockStream), pid(p), msg(m) {
  origin = VN_XactStarter;
  destination = VN_XactStarter;
  // Longer text keeps its first 65536 bytes, the same limit that both ends pass to routeText.
  if (msg.size() > static_cast<size_t>(kMaxMessage)) msg.resize(kMaxMessage);
}

void StartupFailureOutboundTransaction::do_command() {
  // No log here: this runs in the failing child.
  stream->encode();
  int p = pid;
  // The process id goes before the text because the parent reads them in that order. The first
  // step that fails stops the chain, and the return below then skips the wait for an answer.
  status = stream->routeInt(p) && stream->routeText(msg, kMaxMessage) && stream->endofrecord(1);
  if (!status) return;
  stream->decode();
  status = stream->routeInt(ack) && stream->skiprecord();
}

// Counts down from kAttempts: after the first failure 2 are left and after the second 1, both
// RETRY; after the third 0 are left, which gives DEQUEUE. That makes three attempts with two
// pauses of 200 ms between them.
int StartupFailureOutboundTransaction::reInit(int) {
  --_attempts;
  return _attempts > 0 ? RETRY : DEQUEUE;
}

int StartupFailureOutboundTransaction::deliver(const std::string& path, const std::string& text) {
  if (path.empty()) return 0;
  // The child ends right after this: the transaction is left to the end
  // of the process (its reference counting traces through the log).
  auto* t = new StartupFailureOutboundTransaction(static_cast<int>(getpid()), text);
  if (Starter* st = Starter::theStarter) st->cmd_status = Starter::RC_OK;
  int delivered = 0;
  for (int attempt = 1;; ++attempt) {
    std::string why;
    int fd = VnSocket::connectUnix(path, SockStream, why);
    if (fd >= 0) {
      auto* s = new VnStream(fd, true);
      s->setTimeout(kStreamTimeoutMs);
      if (connstart::send(*s, t->command, why)) {
        s->routeFlag(t->routeFlag());
        t->stream = s;
        t->status = 1;
        t->do_command();
        // The stream belongs to this attempt alone, while the transaction outlives it, so the
        // pointer is cleared before the delete below and the next attempt sets a new one.
        t->stream = nullptr;
        delivered = t->status ? 1 : 0;
      }
      delete s;
    }
    if (delivered || t->reInit(attempt) != RETRY) break;
    usleep(200000);
  }
  return delivered;
}

// ---------------------------------------------------------------- parent side

int StartupFailureInboundTransaction::commandFilter() {
  if (Starter::ownerOrDaemon(identity())) return 0;
  dprintfx(D_ALWAYS, "%s Startup failure message refused: the sender (uid %d) runs no process of this step.\n",
           Starter::step_id.c_str(), int(identity().uid));
  return 1;
}

void StartupFailureInboundTransaction::do_command() {
  Starter* st = Starter::theStarter;
  const char* sid = Starter::step_id.c_str();
  dprintfx(D_ALWAYS, "%s Receiving startup failure message from child starter.\n", sid);
  dprintfx(D_TRACE, "@@@ StarterFailure %s\n", sid);
  stream->decode();
  int pid = -1;
  if (!stream->routeInt(pid)) {
    dprintfx(D_ALWAYS, "%s Could not receive process id from child Starter, errno=%d.\n", sid, errno);
    // Returning here sends no acknowledgement, so the child counts the attempt as failed and may
    // connect again.
    status = 0;
    return;
  }
  std::string message;
  // The whole record must be read before the job manager hears of it; a message cut short changes
  // nothing in the step.
  if (!stream->routeText(message, StartupFailureOutboundTransaction::kMaxMessage) || !stream->skiprecord()) {
    dprintfx(D_ALWAYS, "%s Could not receive startup error message from child Starter, errno=%d.\n", sid, errno);
    status = 0;
    return;
  }
  dprintfx(D_FULLDEBUG, "%s Received startup failure message from child starter, pid=%d.\n", sid, pid);
  {
    // The failure is taken before the child hears back, so that its exit
    // finds it taken.
    FailureTurn turn(st->dispatch_lock);
    // A child whose acknowledgement got lost sends its report again, so this call can come more
    // than once for the same pid.
    if (st->job_mgr_obj) st->job_mgr_obj->childStartupFailure(pid, message);
  }
  // The turn ended with the block above, so its hold on the dispatch lock does not last while the
  // answer goes out to the child.
  status = send_ack(1);
  if (!status) dprintfx(D_ALWAYS, "%s Could not send acknowledgement child Starter, errno=%d.\n", sid, errno);
}

}  // namespace starter
