// VxDaemon: manager resets, machine reports, the context timer, drain,
// flush and resume, and the orderly shutdown.
// Input:  start-up, the context timer, the master's and administrators'
//         requests, the termination signals and exit().
// Action: queues the resets (22), the machine reports (19) and the shutdown
//         notices (24); moves the daemon state; tears the daemon down in order.
// Caveat: shutdown never returns.  A notice that cannot be delivered does not
//         hold the shutdown up for longer than kShutdownNoticeWait.  The
//         spool queues are closed for good, never deleted: detached worker
//         threads may still use them until the process ends.
#include <netdb.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "lib/thread/IntervalTimer.h"
#include "lib/trans/AllCommands.h"
#include "lib/thread/Thread.h"
#include "lib/log/Printer.h"
#include "lib/log/dprintfx.h"
#include "lib/store/JobQueue.h"
#include "lib/store/ReservationQueue.h"
#include "schedd/core/ClusterAccess.h"
#include "schedd/core/ScheddJob.h"
#include "schedd/core/ScheddMachine.h"
#include "schedd/core/VxJob.h"
#include "schedd/core/VxStep.h"
#include "schedd/orders/ScheddManagerTransactions.h"
#include "schedd/core/ScheddRas.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxDaemon.h"

namespace schedd {

namespace {
// How long the shutdown waits for each manager's notice.
constexpr int kShutdownNoticeWait = 5000;
}  // namespace

void VxDaemon::resetCM() { queueNegotiator(new ResetCMOutboundTransaction(ScheddResetCmd)); }

void VxDaemon::resetResMgr() { queueResourceManager(new ResetResMgrOutboundTransaction(&job_keys)); }

void VxDaemon::requestRemoteCMContacts() {}

void VxDaemon::pleaseSendResetCM() {
  std::lock_guard<std::mutex> g(sendResetCM_lock);
  sendResetCM = true;
}

void VxDaemon::pleaseSendResetResmgr() {
  std::lock_guard<std::mutex> g(sendResetResmgr_lock);
  sendResetResmgr = true;
}

void VxDaemon::updateVnMachine() {
  int steps = stepTreeCount();  // arrivals insert steps under the tree lock alone
  countLock("VxDaemon::updateVnMachine");
  cluster::MachineCounts c{jobsRunning, jobsStarting, jobsPending, jobsIdle, jobsUnexpanded,
                           jobsHeld, jobsRemoved, jobsRemovePending, jobsCompleted, jobsNotRun};
  countUnLock("VxDaemon::updateVnMachine");
  cluster::storeMachineCounts(c, scheddState.load(), steps);
  if (steps != 0) {
    dprintfx(D_DAEMON, "updateVnMachine: Total job steps in ScheddTree: %d\n", steps);
    displayScheddStepTree("updateVnMachine");
  }
}

void VxDaemon::updateCentralManager() {
  updateVnMachine();
  queueCollector(new SendVnMachineOutboundTransaction(cluster::localMachine()));
}

void VxDaemon::updateResourceManager() {
  updateVnMachine();
  queueResourceManager(new SendVnMachineResMgrOutboundTransaction(cluster::localMachine()));
}

void VxDaemon::init_wakeup_timers() {
  int interval = cluster::scheddInterval();
  if (interval != 0) {
    dprintfx(D_ALWAYS, "init_wakeup_timers: Set SCHEDD_INTERVAL to %d.\n", interval);
  } else {
    interval = 120;
    dprintfx(D_ALWAYS, "init_wakeup_timers: Using default SCHEDD_INTERVAL %d.\n", interval);
  }
  context_timer.update_interval(interval * 1000);
  orphan_timer.update_interval(1000);
  int ckpt = cluster::ckptCleanupInterval();
  if (ckpt < 1) {
    ckpt_cleanup_timer.update_interval(0);
  } else {
    dprintfx(D_ALWAYS, "init_wakeup_timers: Set CKPT_CLEANUP_INTERVAL to %d.\n", ckpt);
    ckpt_cleanup_timer.update_interval(ckpt * 1000);
    ckpt_cleanup_timer.wakeup();
  }
}

void ContextTimer::IntervalAction() { daemon_->contextTimerAction(); }

void OrphanTimer::IntervalAction() {
  if (!daemon_->shutting_down.load()) daemon_->check_orphan();
}

void VxDaemon::contextTimerAction() {
  if (shutting_down.load()) return;
  // The periodic work reads configuration values: a reconfiguration does
  // not change them meanwhile.
  config_lock.pr("void VxDaemon::contextTimerAction()");
  struct Release {
    SemaphoreConfig& l;
    ~Release() { l.v("void VxDaemon::contextTimerAction()"); }
  } release{config_lock};
  check_orphan();
  updateCentralManager();
  updateResourceManager();
  // A manager that deliveries could not reach for too long goes to the
  // local master.
  checkManagerSilence();
  checkSpool();
  // A draining or flushing daemon that has become idle is drained or flushed.
  int state = scheddState.load();
  if ((state == scheddDraining || state == scheddFlushing) && scheddIsIdle())
    scheddState.store(state == scheddDraining ? scheddDrained : scheddFlushed);
}

void VxDaemon::cmRecovery(string cm, int timeout) {
  if (timeout <= cluster::cmRecoveryTimeout()) return;
  dprintfx(D_ALWAYS, "cmRecovery: CM \"%s\" timed out after %d seconds.\n", cm.c_str(), timeout);
  if (!cluster::queueToLocalMaster(new CMtimeoutOutboundTransaction(cm)))
    dprintfx(D_ALWAYS, "cmRecovery: Unable to queue CMtimeout to %s.\n", my_hostname.c_str());
}

void VxDaemon::hostnameResolutionThread() {
  static const char* fn = "static void VxDaemon::hostnameResolutionThread()";
  dprintfx(D_TRACE, "%s: Entered\n", fn);
  std::vector<string> names = cluster::knownMachineNames();
  dprintfx(D_TRACE, "%s: Copied to machine list\n", fn);
  for (const string& n : names) {
    dprintfx(D_TRACE, "%s: resolving %s\n", fn, n.c_str());
    cluster::resolveMachine(n);
  }
  dprintfx(D_TRACE, "%s: Exiting\n", fn);
}

// --- drain, flush, resume ---

void VxDaemon::drainCommand(bool spool_error) {
  dprintfx(D_TRACE, "@@@ DrainSchedd\n");
  dprintfx(D_ALWAYS, "DRAIN_COMMAND: Schedd is draining.\n");
  const int before = scheddState.exchange(scheddIsIdle() ? scheddDrained : scheddDraining);
  // The drain a spool error queues can come after an administrator's
  // drain (it is queued when the error is seen): it leaves that drain
  // standing, so that the recovery does not resume what an administrator
  // drained.
  const bool drained = before == scheddDrained || before == scheddDraining;
  drainedBeforeSpoolError = !spool_error || (drained && drainedBeforeSpoolError);
  dprintfx(D_ALWAYS, "DRAIN_COMMAND: scheddDrainedBeforeSpoolError : %s\n",
           drainedBeforeSpoolError ? "true" : "false");
  context_timer.wakeup();
}

void VxDaemon::flushCommand() {
  dprintfx(D_TRACE, "@@@ FlushSchedd\n");
  dprintfx(D_DAEMON, "FLUSH_COMMAND: Schedd is flushing.\n");
  scheddState.store(scheddIsIdle() ? scheddFlushed : scheddFlushing);
  context_timer.wakeup();
}

void VxDaemon::resumeCommand() {
  dprintfx(D_ALWAYS, "RESUME_COMMAND: Schedd is resuming..\n");
  dprintfx(D_TRACE, "@@@ ResumeSchedd\n");
  drainedBeforeSpoolError = false;
  scheddState.store(scheddRunning);
  context_timer.wakeup();
}

// --- termination ---

void VxDaemon::handleSigterm() {
  dprintfx(D_DAEMON, "SIGTERM occurred, exiting.\n");
  shutdown();
}

void VxDaemon::handleSigquit() {
  dprintfx(D_DAEMON, "SIGQUIT occurred, exiting.\n");
  shutdown();
}

void VxDaemon::handleSigint() {
  dprintfx(D_DAEMON, "SIGINT occurred, exiting.\n");
  shutdown();
}

void VxDaemon::exit(int rc) {
  exitcode = rc;
  shutdown();
}

void VxDaemon::shutdown() {
  static const char* fn = "void VxDaemon::shutdown()";
  int status = exitcode;
  if (shutting_down.exchange(1)) std::_Exit(status);
  dprintfx(D_ALWAYS, "%s shutting down now.\n", myName());
  claimEnd();

  // Stop the periodic work first, so that no timer uses what is torn down.
  context_timer.update_interval(0);
  context_timer.wait_till_inactive();
  ckpt_cleanup_timer.update_interval(0);
  ckpt_cleanup_timer.wait_till_inactive();
  orphan_timer.update_interval(0);
  orphan_timer.wait_till_inactive();

  auto cm_sync = std::make_shared<ShutdownSync>();
  if (queueCollector(new ScheddShutdownOutboundTransaction(cm_sync)) &&
      !cm_sync->wait(kShutdownNoticeWait))
    dprintfx(D_ALWAYS, "%s: The shutdown notice to the central manager was not delivered.\n", fn);
  auto rm_sync = std::make_shared<ShutdownSync>();
  if (queueResourceManager(new ScheddShutdownOutboundTransaction(rm_sync)) &&
      !rm_sync->wait(kShutdownNoticeWait))
    dprintfx(D_ALWAYS, "%s: The shutdown notice to the resource manager was not delivered.\n", fn);

  VnNetProcess::shutdown();
  wakeUpListenSockets();
  waitForListenSockets();
  // The one-off work handed in already (removals, completions, preserved
  // steps) ends before the trees and queues go, and no timer acts on them.
  if (!tasks().shutdown(kJoinMs))
    dprintfx(D_ALWAYS, "%s: Not every task of the pool ended within %d ms.\n", fn, kJoinMs);
  IntervalTimer::stopAll();
  config_lock.p(fn);

  lockScheddTree(fn);  // removal threads may still take jobs out
  dprintfx(D_ALWAYS, "%s: schedd shutting down with %d jobs on the queue.\n", fn,
           static_cast<int>(globalScheddJobTree.size()));
  while (!globalScheddJobTree.empty()) {
    auto last = std::prev(globalScheddJobTree.end());
    ScheddJob* sj = last->second;
    for (VxStep* s : stepaccess::jobSteps(sj->_job)) {
      auto it = globalScheddStepTree.find(stepTreeKey(stepaccess::stepId(s)));
      if (it == globalScheddStepTree.end()) continue;
      ScheddStep* ss = it->second;
      globalScheddStepTree.erase(it);
      ss->rel_stepRef(fn);
    }
    globalScheddJobTree.erase(last);
    sj->rel_jobRef(fn);
  }
  unlockScheddTree(fn);
  // A task that did not end within its bound may still be storing: the
  // queues are closed for good, not deleted, and a late store answers -1;
  // the process ends below.
  if (jobQueue) jobQueue->closeForGood();

  lockScheddReservationTree(fn);
  dprintfx(D_ALWAYS, "RES: %s: schedd shutting down with %d reservations on the queue.\n", fn,
           static_cast<int>(globalScheddReservationTree.size()));
  while (!globalScheddReservationTree.empty()) {
    auto last = std::prev(globalScheddReservationTree.end());
    Context* r = last->second;
    globalScheddReservationTree.erase(last);
    r->rel_ref(fn);
  }
  unlockScheddReservationTree(fn);
  if (reservationQueue) reservationQueue->closeForGood();
  if (fairshareQueue) {
    // The table's data through the queue, then no more writes to it.
    if (FairShareHashtable* fs = globalScheddFairShareHashtable) {
      fs->update_all(fn, 0);
      fs->setSpoolLocation(nullptr);
    }
    fairshareQueue->closeForGood();
  }
  scheddras::finish();
  endThreads();
  dprintfx(D_ALWAYS, "Shutdown completed. Exiting now.\n");
  cluster::finishLogging(status);
  std::_Exit(status);
}

}  // namespace schedd
