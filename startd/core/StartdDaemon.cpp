// StartdDaemon: the node daemon's start-up hooks, its run, its timers and
// the forced machine report.
// Input:  argv; the configuration; ticks of the context timer.
// Action: run() calls initialize (options), config, set_sigs and
//         startThreads, then serves until the shutdown ends the process.
//         init_wakeup_timers() arms the context timer from POLLING_FREQUENCY
//         and POLLS_PER_UPDATE; each tick checks for an orphaned daemon and
//         evaluates the machine, and every PollsPerUpdate-th tick reports.
// Caveat: the timers are never re-armed once the shutdown has begun.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "lib/log/dprintfx.h"
#include "lib/trans/MachineQueue.h"
#include "startd/machine/GetEnergyCoefficientsOutboundTransaction.h"
#include "startd/machine/SendContextOutboundTransaction.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/CommandDriver.h"
#include "lib/trans/CommandRow.h"
#include "lib/trans/CommandTable.h"
#include "lib/fwork/HierarchicalMessageIn.h"
#include "lib/process/ProtocolReset.h"
#include "startd/nodetree/HierarchicalStatusTransactions.h"
#include "startd/jobcontrol/StartdJobCmd.h"
#include "startd/core/Startd.h"
#include "startd/control/StartdControlCommands.h"
#include "startd/jobcontrol/StartdJobCommands.h"
#include "startd/jobcontrol/StartdUserConnections.h"
#include "startd/usage/AcctEventCommand.h"
#include "startd/start/StartdJobStart.h"
#include "startd/start/NetworkTableTransactions.h"
#include "startd/nodetree/OpenStreamTransactions.h"
#include "startd/control/StartdNodeCommands.h"
#include "startd/jobcontrol/StartdPreempt.h"
#include "startd/jobcontrol/StartdCkptTransactions.h"
#include "startd/jobcontrol/StartdMigrateTransactions.h"
#include "startd/starters/StarterTransactions.h"
#include "startd/usage/StartdLimitCommands.h"

namespace startd {

int Startd::initialize(int argc, char** argv) {
  scanOptions(argc, argv);
  dprintf_set_program(program_name.c_str());
  initCommandTable();
  // Every command the node daemon names has its entry, with the name the
  // traces use.  An entry without a run function refuses the command: the
  // listener logs that it is not served here and closes the connection.
#define VN_COMMAND(command, name, cls, rule, lock) VN_COMMAND_ROW(command, name, cls, rule, lock)
#define VN_COMMAND_NAMED(command, name) VN_COMMAND_ROW_NAMED(command, name)
  static const CommandRow rows[] = {
#include "startd/core/StartdCommands.def"
  };
#undef VN_COMMAND_NAMED
#undef VN_COMMAND
  command_table->fill(rows);
  return 0;
}

const char* Startd::netprocessUnixPath() {
  if (startd_unix_stream_path.empty())
    startd_unix_stream_path = std::string(comm_directory.c_str()) + "/" + "Varn_startd_unix_stream";
  return startd_unix_stream_path.c_str();
}

const char* Startd::netprocessUnixDgramPath() {
  if (startd_unix_dgram_path.empty())
    startd_unix_dgram_path = std::string(comm_directory.c_str()) + "/" + "Varn_startd_unix_dgram";
  return startd_unix_dgram_path.c_str();
}

int Startd::startThreads() {
  if (startd_environment_flags & RESOLVE_ADDRESSES) {
    int rc = Thread::start(&Startd::hostnameResolutionThread, UNCONTROLLED_THREAD, "resolve hosts");
    if (rc < 0)
      dprintfx(D_ALWAYS, "%s: Unable to start the thread %s, rc = %d\n", __PRETTY_FUNCTION__,
               "Startd::hostnameResolutionThread", rc);
  }
  // The signal thread already runs: a reconfiguration may rewrite the
  // settings while the timers and the listeners read them.
  config_lock.pr(__PRETTY_FUNCTION__);
  init_wakeup_timers();
  // Stream connections, Unix stream connections and Unix datagrams.
  auto* tcp = new InetListenInfo(netprocessStreamPort(), netprocessService(), SockStream);
  own_listeners_.push_back(tcp);
  startStreamConnectionThread(*tcp);
  if (!comm_directory.empty()) {
    auto* us = new UnixListenInfo(netprocessUnixPath(), SockStream);
    own_listeners_.push_back(us);
    startUnixConnectionThread(*us);
    auto* ud = new UnixListenInfo(netprocessUnixDgramPath(), SockDgram);
    own_listeners_.push_back(ud);
    startUnixDgramConnectThread(*ud);
  }
  config_lock.v(__PRETTY_FUNCTION__);
  synchronizeListeners(30000);
  Starters.startPrestartersThread();
  return 0;
}

void Startd::init_wakeup_timers() {
  {
    std::shared_lock<std::shared_mutex> sl(shutdown_lock);
    if (shutting_down) return;
  }
  StartdTimerIntervals t = StartdTimerIntervals::compute(settings.polling_frequency, settings.polls_per_update,
                                                         settings.job_acct_q_policy, settings.job_limit_policy);
  dprintfx(D_ALWAYS, "Configuration keyword: %s = %d seconds\n", "POLLING_FREQENCY", t.P / 1000);
  PollsPerUpdate = t.N;
  if (local_machine) local_machine->topologyEvery(t.P);
  dprintfx(D_ALWAYS, "Configuration keyword: %s = %d\n", "POLLS_PER_UPDATE", PollsPerUpdate.load());
  dprintfx(D_ALWAYS, "Configuration keyword: %s = %d seconds\n", "JOB_ACCT_Q_POLICY", t.A / 1000);
  dprintfx(D_ALWAYS, "Configuration keyword: %s is being set to %d\n", "JOB_LIMIT_POLICY", t.L / 1000);
  std::unique_lock<std::shared_mutex> g(shutdown_lock);
  if (!shutting_down) {
    context_timer.update_interval(t.context);
    acct_limit_timer.update_interval(t.acct_limit);
    acct_timer.update_interval(t.acct);
    limit_timer.update_interval(t.limit);
    terminated_job_timer.update_interval(t.terminated);
  }
}

void Startd::cancelAllTimers() {
  // All five: the combined accounting and limit timer too, so that no limit
  // check or accounting send runs on a daemon that shuts down.
  IntervalTimer* all[] = {&context_timer, &acct_timer, &limit_timer, &acct_limit_timer, &terminated_job_timer};
  for (IntervalTimer* t : all) t->update_interval(0);
  for (IntervalTimer* t : all) t->wait_till_inactive();
}

void Startd::forceReport() {
  Polls = 0;
  if (!shutting_down) context_timer.wakeup();
}

namespace {
constexpr long long kRememberEveryMs = 200;
}  // namespace

void Startd::updateContext() {
  {
    std::shared_lock<std::shared_mutex> sl(shutdown_lock);
    if (shutting_down) return;
  }
  // What runs below each starter now, kept until the starter has ended.
  // The ticks that ended starters add between the timed ones share one
  // snapshot for a fifth of a second: a busy node is not walked per job.
  {
    static std::atomic<long long> last_ms{-1000000};
    long long now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now().time_since_epoch()).count();
    if (now_ms - last_ms.load() >= kRememberEveryMs) {
      last_ms = now_ms;
      Starters.rememberRunningSteps();
    }
  }
  if (local_machine) local_machine->evaluateLoad();
  Starters.evaluate_situation();
  restoreWindows();
  dprintfx(D_FULLDEBUG, "Exiting evaluate_situation\n");
  if (Polls == 0) {
    checkReconfigAdapters();
    update_collector();
  }
  if (++Polls >= PollsPerUpdate.load()) Polls = 0;
  askEnergyCoefficients();
}

void Startd::askEnergyCoefficients() {
  {
    std::shared_lock<std::shared_mutex> g(energylock);
    if (isEnergyAware != -1) return;
  }
  // At most ten questions in the life of the process.
  if (energy_requests++ >= 10) return;
  bool to_resmgr = !resmgrName().empty() && !knowsRegionManager();
  auto* t = new GetEnergyCoefficientsOutboundTransaction(to_resmgr ? 1 : 2, *this);
  t->get_ref(__PRETTY_FUNCTION__);
  if (to_resmgr)
    queueResourceManager(t);
  else
    queueRegionalManager(t);
  t->rel_ref(__PRETTY_FUNCTION__);
}

void Startd::update_collector() {
  if (!local_machine) return;
  local_machine->memoryRealVirtual();
  Starters.display_table();
  local_machine->evaluateConfig();
  bool windows_changed;
  {
    std::unique_lock<std::shared_mutex> g(bad_adapters_lock);
    windows_changed = std::exchange(_adapter_windows_changed, false);
  }
  if (windows_changed) local_machine->setChangebit(VN_VarAdapterList);
  local_machine->set_energy_aware_enabled(machine_energy_aware);
  if (local_machine->energy_aware_enabled()) {
    local_machine->update_supported_freqs(0);
    local_machine->update_current_frequency(0);
  }
  // To the region manager of the machine's region when one is current,
  // else to the resource manager.
  bool regional = knowsRegionManager();
  auto* t = new SendContextOutboundTransaction(regional ? 2 : 1, *local_machine);
  t->get_ref(__PRETTY_FUNCTION__);
  if (t->built() && (regional ? queueRegionalManager(t) : queueResourceManager(t))) ++reports_sent;
  t->rel_ref(__PRETTY_FUNCTION__);
}

int Startd::queueRegionalManager(OutboundTransAction* t) {
  std::lock_guard<std::mutex> g(rm_queue_lock);
  if (regmgr_name.empty()) return 0;
  const std::string host = regmgr_name.c_str();
  if (regmgr_queue &&
      (regmgr_queue->hostName() != host || regmgr_queue->port() != settings.region_mgr_port)) {
    regmgr_queue->rel_ref(__PRETTY_FUNCTION__);
    regmgr_queue = nullptr;
  }
  if (!regmgr_queue) {
    regmgr_queue = new MachineQueue(host.c_str(), settings.region_mgr_port, SockStream);
    regmgr_queue->setWatch(regmgr_watch);
  }
  return regmgr_queue->enqueue(t);
}

int Startd::queueResourceManager(OutboundTransAction* t) {
  std::lock_guard<std::mutex> g(rm_queue_lock);
  // The current resource manager: the configured one, or the one the
  // master named since.
  const std::string host = resmgrName().c_str();
  if (host.empty()) return 0;
  if (rm_queue && (rm_queue->hostName() != host || rm_queue->port() != settings.resource_mgr_port)) {
    rm_queue->rel_ref(__PRETTY_FUNCTION__);
    rm_queue = nullptr;
  }
  if (!rm_queue) rm_queue = new MachineQueue(host.c_str(), settings.resource_mgr_port, SockStream);
  return rm_queue->enqueue(t);
}

// The skeleton's main thread ends the serving: it wakes the listener
// threads and waits for them once shutdown() asked it to, then returns to
// main(), which reports it here.
void Startd::stopListeners() { VnNetProcess::shutdown(); }

void Startd::waitForListeners() {
  std::unique_lock<std::mutex> g(skeleton_lock);
  skeleton_cond.wait_for(g, std::chrono::seconds(60), [this] { return skeleton_returned; });
}

void Startd::skeletonReturned() {
  {
    std::lock_guard<std::mutex> g(skeleton_lock);
    skeleton_returned = true;
  }
  skeleton_cond.notify_all();
}

}  // namespace startd
