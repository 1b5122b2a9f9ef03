// StartdSignals: the node daemon's signals, reconfiguration, orphan check
// and orderly shutdown.
// Input:  SIGHUP (re-read the configuration), SIGTERM (orderly shutdown),
//         SIGINT and SIGQUIT (end at once, 1), SIGUSR2 (dump the network
//         tables); the context timer's tick for the orphan check.
// Action: signals are taken by one thread of their own (sigwait) and turned
//         into the handleSig* hooks; the shutdown runs on a new thread:
//         starters are told to end, the timers stop, the region or resource
//         manager hears 27, the freezer groups are swept, and the process
//         exits with 0.
// Caveat: the shutdown runs once; a second SIGTERM, or an orphan check
//         during a shutdown, changes nothing.  The daemon counts as orphaned
//         when its parent became process 1 or is no longer the parent it
//         started with (a sub-reaper may adopt it instead of process 1).
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <semaphore>
#include <thread>

#include "lib/config/VnConfig.h"
#include "lib/log/VnError.h"
#include "lib/net/RouteDaemon.h"
#include "lib/log/dprintfx.h"
#include "lib/trans/MachineQueue.h"
#include "lib/process/Process.h"
#include "lib/thread/Thread.h"
#include "startd/core/Startd.h"
#include "startd/starters/StarterProcess.h"
#include "startd/control/StartdShutdownOutboundTransaction.h"

namespace startd {

namespace {

// Ends the process without running static destructors while other threads
// still work; the log is flushed first.
[[noreturn]] void endProcess(int code) {
  std::fflush(nullptr);
  _exit(code);
}

}  // namespace

void Startd::set_sigs() {
  registerSignal(SIGINT);
  registerSignal(SIGHUP);
  registerSignal(SIGTERM);
  registerSignal(SIGQUIT);
  registerSignal(SIGUSR2);
  ignoreSignal(SIGPIPE);
  // Children started through Process are reaped on the signal thread.
  register_signal_handler(SIGCHLD, Process::handle);
}

void Startd::handleSighup() {
  dprintfx(D_DAEMON, "SIGHUP occurred.\n");
  config_lock.p(__PRETTY_FUNCTION__);
  reconfig();
  {
    std::shared_lock<std::shared_mutex> sl(shutdown_lock);
    if (!shutting_down) forceReport();
  }
  number_of_networks = -1;
  dprintfx(D_PARALLEL, "QRN: %s: set number_of_networks = -1 at reconfig\n",
           __PRETTY_FUNCTION__);
  config_lock.v(__PRETTY_FUNCTION__);
  dprintfx(D_LOCKS, "LOCK: %s: Unlocked Configuration, (Current state is %s, remaining shared "
                 "locks = %d)\n",
           __PRETTY_FUNCTION__, config_lock.state(), config_lock.sharedLocks());
}

void Startd::handleSigterm() {
  dprintfx(D_DAEMON, "Received SIGTERM, killing child processes.\n");
  sigShutdown();
}

void Startd::handleSigint() {
  dprintfx(D_DAEMON, "Received SIGINT.\n");
  endProcess(1);
}

void Startd::handleSigquit() {
  dprintfx(D_DAEMON, "SIGQUIT occurred, shutting down startd.\n");
  endProcess(1);
}

void Startd::handleSigusr2() {
  dprintfx(D_DAEMON, "SIGUSR2 received .\n");
  Starters.displayNetworkTables();
  VnNetProcess::handleSigusr2();
}

void Startd::reconfig() {
  try {
    do_reconfig();
  } catch (VnError& e) {
    e.explain();
    endProcess(1);
  }
}

void Startd::do_reconfig() {
  {
    std::shared_lock<std::shared_mutex> sl(shutdown_lock);
    if (shutting_down) return;
  }
  dprintfx(D_DAEMON, "Rereading configuration files.\n");
  dprintfx(D_ALWAYS,
           "Startd::do_reconfig: Current GHWR adapter discovery value = %i (0=Discover GHWR; 1= "
           "No GHWR discovery)\n",
           get_reconfig_adapters_ioctl_only());
  if (get_reconfig_adapters_ioctl_only()) {
    set_reconfig_adapters_ioctl_only(false);
    dprintfx(D_ALWAYS, "Startd::do_reconfig: GHWR discovery/query is being re-enabled. Re-configured "
                "startd to allow user space adapters.\n");
  }
  // A reconfiguration for adapter changes only (reconfigAdapters) keeps
  // process tracking and the prestarted starters as they are.
  const bool adapters_only = theConfig && theConfig->adapter_reconfig;
  init_params();
  reviewWindows();
  if (!adapters_only) process_tracking_start();
  init_wakeup_timers();
  merge_runpolicy();
  dprintfx(D_ALWAYS, "Setting changebits for this machine.\n");
  if (local_machine) {
    // The whole machine, its adapter list and its machine group instance
    // (all but the swap space) go in the next report.
    local_machine->setChangeBits();
    local_machine->set_refresh_adapter_list(1);
  }
  // A node of a region waits for the region manager's next heartbeat map
  // before it sends heartbeats again.
  if (!settings.region.empty()) hbTimer.update_interval(0);
  if (!adapters_only) Starters.postPrestarters(StarterTable::POST_RECONFIG);
}

void Startd::check_orphan() {
  {
    std::shared_lock<std::shared_mutex> sl(shutdown_lock);
    if (shutting_down) return;
  }
  if (!parentGone()) return;
  dprintfx(D_ALWAYS, "%s has been orphaned! startd will shutdown.\n", myName());
  Starters.vacateAll();
  sigShutdown();
}

void Startd::sigShutdown() {
  // A thread of its own: the signal thread goes on taking signals (the
  // starters' ends) while the starters stop.
  int rc = Thread::start([](void* d) { startShutdown(d); }, this, UNCONTROLLED_THREAD, "shutdown");
  if (rc < 0) {
    dprintfx(D_ALWAYS, "Cannot start new shutdown thread. rc = %d\n", rc);
    endProcess(1);
  }
}

void* Startd::startShutdown(void* daemon) {
  static_cast<Startd*>(daemon)->shutdown();
  return nullptr;
}

void Startd::shutdown() {
  std::unique_lock<std::shared_mutex> g(shutdown_lock);
  if (shutting_down) return;  // another thread runs the sequence
  dprintfx(D_ALWAYS, "%s shutting down now.\n", myName());
  shutting_down = 1;
  claimEnd();
  Starters.kill_starters(SIGTERM);
  Starters.active_starters_wait(g);
  g.unlock();
  Starters.cleanPrestarters();
  // A starter out of every table whose end a reaper still waits for.
  StarterProcess::signalAllWaitedFor(SIGTERM);
  cancelAllTimers();
  stopListeners();
  sendShutdownNotice();
  waitForListeners();
  // Every other thread ends and is joined (each kind within its bound).
  endThreads();
  config_lock.p(__PRETTY_FUNCTION__);  // kept: no transaction starts before the exit
  process_tracking_freezer_umount();
  dprintfx(D_ALWAYS, "Shutdown completed. Exiting now.\n");
  endProcess(0);
}

void Startd::sendShutdownNotice() {
  std::binary_semaphore shutdown_sync(0);
  dprintfx(D_LOCKS, "LOCK: (%s) Initialized lock shutdown_sync as held exclusive.  Current state is "
                 "%s, %d shared locks\n",
           __PRETTY_FUNCTION__, "Exclusive", 0);
  // Reports still waiting for a manager that does not answer would hold the
  // notice back: they are dropped (the process ends anyway).
  {
    std::lock_guard<std::mutex> g(rm_queue_lock);
    if (rm_queue) rm_queue->cancelTransactions();
    if (regmgr_queue) regmgr_queue->cancelTransactions();
  }
  auto* t = new StartdShutdownOutboundTransaction(shutdown_sync);
  t->get_ref(__PRETTY_FUNCTION__);
  // To the region manager when the machine's region has one, else to the
  // resource manager.
  bool regional = knowsRegionManager();
  if (regional) t->destination = VN_XactRegMgr;
  bool queued = (regional ? queueRegionalManager(t) : queueResourceManager(t)) != 0;
  t->rel_ref(__PRETTY_FUNCTION__);
  if (queued) shutdown_sync.acquire();
}

}  // namespace startd
