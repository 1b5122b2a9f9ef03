// StartdRestart: a node daemon that starts again takes back the steps whose
// starters kept running while it was away.
// Input:  the status files of the execute directory (one per active step).
// Action: reconstruct_step() rebuilds the step from its file; a rebuilt step
//         that is still running enters the starter table and its starter is
//         pinged (Ping, command 75, over the starter's Unix socket): from
//         then on the starter's reports reach the step as before, and its
//         final status goes on to the job-queue daemon.  A rebuilt step that
//         ended while the daemon was away has its final status sent and
//         leaves the table; a step whose file cannot be read is finished as
//         a failed recovery (VACATED).  A starter that cannot be pinged and
//         no longer runs leaves its step finished as after an abnormal end.
// Caveat: the rebuilt step's starter is not this daemon's child: no reaper
//         tells of its end, its final report does.
#include <errno.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "lib/log/dprintfx.h"
#include "lib/thread/ControlLock.h"
#include "lib/trans/AllCommands.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "startd/StarterTable.h"
#include "startd/StarterTransactions.h"
#include "startd/StatusFile.h"

namespace {

bool processRuns(int pid) {
  if (pid < 1) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

// Tells the rebuilding thread that a ping has ended.
struct PingDone {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
};

// The ping of a rebuilt step's starter (75): an empty record, then the
// starter's one-integer answer.
class PingOutboundTransaction : public StartdOutboundTransaction {
 public:
  PingOutboundTransaction(StartdStep* s, std::shared_ptr<PingDone> d)
      : StartdOutboundTransaction(PingCmd, s), done_(std::move(d)) {
    retry_count = 0;
    retry_max = 3;
  }
  // The rebuilding thread waits for the answer: the ping never waits for
  // the control lock.
  void set_thread_control() override { fwork::loseControl(); }
  void do_command() override {
    if (!stream || !step) {
      status = 0;
      return;
    }
    stream->routeFlag(routeFlag());
    stream->encode();
    status = stream->endofrecord(1);
    int ack = 0;
    if (status) status = receive_ack(ack);
    if (!status) {
      dprintfx(D_ALWAYS, "Ping: Cannot reach the starter %d of step %s.\n", step->StarterPid.load(),
               step->stepId().c_str());
      return;
    }
    dprintfx(D_DAEMON, "Ping: The starter %d of step %s answered %d.\n", step->StarterPid.load(),
             step->stepId().c_str(), ack);
  }
  int reInit(int) override {
    Startd* sd = Startd::theStartd;
    if (!sd || sd->isShuttingDown()) return DEQUEUE;
    if (++retry_count <= retry_max && processRuns(step->StarterPid)) return RETRY;
    if (!processRuns(step->StarterPid)) step->starterLost();
    return DEQUEUE;
  }

 protected:
  ~PingOutboundTransaction() override {
    {
      std::lock_guard<std::mutex> g(done_->m);
      done_->done = true;
    }
    done_->cv.notify_all();
  }

 private:
  std::shared_ptr<PingDone> done_;
};

constexpr int kPingWaitSeconds = 60;

}  // namespace

void StartdStep::starterLost() {
  Startd* sd = Startd::theStartd;
  bool dies = false;
  {
    std::unique_lock<std::shared_mutex> sl(_statusLock);
    {
      std::unique_lock<std::shared_mutex> kl(_stepLock);
      if (!isTerminated() && !processRuns(StarterPid)) {
        dprintfx(D_ALWAYS, "Step %s: its starter %d no longer runs.\n", step_id.c_str(), StarterPid.load());
        // The usages are those the starter last wrote, read at the rebuild.
        validateStatus();
        StarterPid = 0;
        dies = true;
      }
    }
    if (dies) step_dies();
  }
  if (dies && sd && isTerminated()) sd->Starters.removeEntry(this);
}

void StarterTable::reconstruct_step(char* file_name) {
  static const char* fn = "void StarterTable::reconstruct_step(char*)";
  auto* s = new StartdStep(0);
  // This thread's reference: the step lives while anything else holds one.
  stepRef(s, fn);
  bool rebuilt = s->reconstruct(file_name, execute_dir.c_str());
  if (StartdStep* there = getEntry(s->stepId())) {
    // Taken back already (the recovery ran before).
    stepUnref(there, fn);
    stepUnref(s, fn);
    return;
  }
  if (addEntry(s) != 1) {
    stepUnref(s, fn);
    return;
  }
  if (!rebuilt) {
    // Nothing in the file tells how to reach the step's starter: the step
    // is taken in and given up.
    dprintfx(D_ALWAYS, "%s: The status file %s of step %s could not be read whole.\n", fn, file_name,
             s->stepId().c_str());
    {
      std::unique_lock<std::shared_mutex> g(s->_statusLock);
      s->failedRecovery();
    }
    if (s->isTerminated()) removeEntry(s);
  } else if (s->isTerminated()) {
    // It ended while the daemon was away: its final status goes on.
    dprintfx(D_ALWAYS, "%s: Step %s ended while the node daemon was down.\n", fn, s->stepId().c_str());
    {
      std::unique_lock<std::shared_mutex> g(s->_statusLock);
      s->step_dies();
    }
    removeEntry(s);
  } else {
    dprintfx(D_ALWAYS, "%s: Step %s rebuilt from %s; pinging its starter %d.\n", fn, s->stepId().c_str(), file_name,
             s->StarterPid.load());
    s->change_state(StartdStep::RUNNING);
    if (!processRuns(s->StarterPid)) {
      s->starterLost();
    } else {
      // The starter answers on its socket; its reports reach the step from
      // then on.
      auto done = std::make_shared<PingDone>();
      s->enQueue(new PingOutboundTransaction(s, done));
      std::unique_lock<std::mutex> g(done->m);
      if (!done->cv.wait_for(g, std::chrono::seconds(kPingWaitSeconds), [&] { return done->done; }))
        dprintfx(D_ALWAYS, "%s: The starter %d of step %s did not answer within %d seconds.\n", fn,
                 s->StarterPid.load(), s->stepId().c_str(), kPingWaitSeconds);
    }
  }
  stepUnref(s, fn);
}
