// RegMgrDaemon: construction, configuration, threads, the notices, the
// timers, signals and shutdown (see RegMgrDaemon.h).
#include "regmgr/RegMgrDaemon.h"

#include <ctime>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "lib/config/VnConfig.h"
#include "lib/log/DebugFlags.h"
#include "lib/log/dprintfx.h"
#include "lib/model/VnCluster.h"
#include "lib/process/SenderRules.h"
#include "lib/thread/Thread.h"
#include "lib/trans/MachineQueueTable.h"
#include "regmgr/MachineMonitor.h"
#include "regmgr/RegMgrCommands.h"
#include "lib/process/DaemonRas.h"

namespace varn::regmgr {

RegMgrDaemon* RegMgrDaemon::theRegMgr = nullptr;

namespace {

// Disposes of a transaction that no queue accepted. The transactions' destructors are protected,
// so it cannot be deleted here; taking one reference and releasing it lets the count end its life.
// When `queued` is true the pointer is not touched, because the queue may already have run and
// released it.
void queueOrDrop(OutboundTransAction* t, bool queued, const char* who) {
  if (queued) return;
  t->get_ref(who);
  t->rel_ref(who);  // never queued: gone
}

}  // namespace

RegMgrDaemon::RegMgrDaemon() : VnNetProcess(1) {
  // Static because log_settings keeps the address after the constructor returns.
  static const ClusterLogSettings logs = {&VnCluster::regmgr_log, &VnCluster::regmgr_debug, &VnCluster::regmgr_max_log_size,
                                          &VnCluster::regmgr_max_logbuffer_size, &VnCluster::regmgr_trunc_log_on_open};
  log_settings = &logs;
  theRegMgr = this;
  // Machines allocated from here on are RegMgrMachine objects. The dynamic_casts throughout this
  // class rely on that and skip a machine of another type.
  Machine::_allocFcn = &RegMgrDaemon::allocRegMgrMachine;
  // Intervals are in milliseconds, so this is ten seconds.
  _ras_timer.update_interval(10000);
}

// The timers and the heartbeat watch stop first, because their actions reach this object through
// theRegMgr. Only then are the coefficients discarded and the pointer cleared, and the pointer
// only if it still names this object.
RegMgrDaemon::~RegMgrDaemon() {
  statusMgtTimer.stop();
  heartbeats.stop();
  update_timer.stop();
  forward_startd_update_thread.stop();
  monitor_thread.stop();
  Element::discard(engCoeff);
  if (theRegMgr == this) theRegMgr = nullptr;
}

int RegMgrDaemon::initialize(int argc, char** argv) {
  int rc = VnNetProcess::initialize(argc, argv);
  if (rc != 0) return rc;
  // Needs the base initialization to have succeeded, since command_table is dereferenced here.
  regmgrcmd::fillCommandTable(*command_table);
  return 0;
}

int RegMgrDaemon::netprocessStreamPort() {
  // A missing cluster and a port of 0 or below both give 9680.
  return my_cluster && my_cluster->regmgr_stream_port > 0 ? my_cluster->regmgr_stream_port : 9680;
}

// The path is built on the first call and kept, so the returned pointer stays valid as long as the
// member is not changed. Later calls return the same path even if the communication folder has
// changed since.
const char* RegMgrDaemon::netprocessUnixPath() {
  if (regional_mgr_unix_stream_path.empty())
    regional_mgr_unix_stream_path = std::string(commDirectory().c_str()) + "/regional_mgr_stream";
  return regional_mgr_unix_stream_path.c_str();
}

VnConfig* RegMgrDaemon::allocateConfig() { return new VnConfig(); }

// Answers whether the configuration lets `m` act as a daemon of `kind`. A node daemon must be
// configured on the machine, a cluster daemon needs just a current machine, and a queue daemon or
// any other kind is refused.
bool RegMgrDaemon::configuredAs(Machine* m, unsigned kind) {
  auto* rm = dynamic_cast<RegMgrMachine*>(m);
  if (!rm || !rm->isCurrent()) return false;
  if (kind == sender::NodeDaemon) return rm->configuredStartd();
  if (kind == sender::QueueDaemon) return false;
  return kind == sender::ClusterDaemon;
}

// ---- configuration

int RegMgrDaemon::config() {
  config_lock.p("RegMgrDaemon::config");
  int rc = init_params();
  if (rc == 0) {
    init_printer(0);
    dprintfx(D_ALWAYS, "**************************************************************\n");
    dprintfx(D_ALWAYS, "***       VARN_REGION_MANAGER_DAEMON STARTING UP        ***\n");
    dprintfx(D_ALWAYS, "**************************************************************\n");
    dprintfx(D_ALWAYS, "\n");
  }
  config_lock.v("RegMgrDaemon::config");
  return rc;
}

// Runs at start and again on SIGHUP, both times with config_lock held for writing by config() or
// reconfig(). It therefore must not take that lock itself. A failure of the base step returns
// before any machine is marked or any timer changed.
int RegMgrDaemon::init_params() {
  int rc = VnNetProcess::init_params();
  if (rc != 0) return rc;
  VnCluster* c = my_cluster;
  if (c) MachineQueueTable::setMasterPort(c->master_stream_port);
  walkConfiguredMachines();
  const int m = monitorIntervalSeconds(c ? c->machine_update_interval : 0);
  dprintfx(D_FULLDEBUG, "Machine Update Interval = %d\n", m);
  monitor_thread.update_interval(m * 1000);
  // An interval below 1 or a missing cluster falls back to 60 seconds: a schedd_interval of 0
  // gives r = 60 and a timer of 60000 ms, while 5 gives 5000 ms.
  const int r = c && c->schedd_interval >= 1 ? c->schedd_interval : 60;
  dprintfx(D_FULLDEBUG, "Region Manager Update Interval = %d\n", r);
  update_timer.update_interval(r * 1000);
  // The one-second tick by which the forwarding flags decide that updates have paused.
  forward_startd_update_thread.update_interval(1000);
  if (c) {
    std::string dir = c->ras_dir.empty() ? c->log_dir.c_str() : c->ras_dir.c_str();
    daemonras::install(dir + "/RegionMgr.RAS", _ras_timer);
  }
  return 0;
}

void RegMgrDaemon::walkConfiguredMachines() {
  if (!theConfig) return;
  // Each machine of the configuration just read is stamped with the same count. A machine that is
  // no longer configured is not visited and keeps its older stamp, which is how isCurrent() can
  // tell the two apart.
  const int count = VnConfig::global_config_count;
  for (VnMachine* vm : theConfig->machines) {
    auto* m = dynamic_cast<RegMgrMachine*>(vm);
    if (!m) continue;
    MachineLock hold(m, "RegMgrDaemon::init_params");
    m->markCurrent(count);
  }
}

// Yields the local machine's region only if the machine is current and the cluster really defines
// that region; otherwise the empty string. Callers treat empty as "no region" and must test for it
// before comparing.
std::string RegMgrDaemon::myRegion() {
  Machine* local = Machine::find_machine(my_hostname, 1);
  std::string region;
  // The name is copied into `region` before the reference on the machine is released below.
  if (auto* m = dynamic_cast<RegMgrMachine*>(local)) region = m->isCurrent() ? m->configuredRegion() : "";
  if (local) local->rel_ref("RegMgrDaemon::myRegion");
  if (region.empty() || !my_cluster) return std::string();
  VnRegion* r = my_cluster->getRegion(string(region.c_str()));
  if (!r) return std::string();
  // Only the region's existence matters here, so the reference from getRegion goes back at once.
  r->rel_ref("VnCluster::getRegion");
  return region;
}

bool RegMgrDaemon::isRegionMachine(Machine* m) {
  auto* rm = dynamic_cast<RegMgrMachine*>(m);
  if (!rm || !rm->isCurrent()) return false;
  const std::string mine = myRegion();
  // Without the test for empty, a machine with no region would match a local machine that has none
  // either, as "" equals "".
  return !mine.empty() && rm->configuredRegion() == mine;
}

void RegMgrDaemon::printConfig() {
  string log;
  // The log values are those in force in the process, while the heartbeat values come from the
  // cluster and print as 0 when there is none.
  form_logfilename(log);
  VnCluster* c = my_cluster;
  dprintfx(D_FULLDEBUG | D_MACHINE, "Dump the regional manager configuration:\n");
  dprintfx(D_FULLDEBUG | D_MACHINE, "\tlog file name: %s\n", log.c_str());
  dprintfx(D_FULLDEBUG | D_MACHINE, "\tdebug flags: %s\n", get_debugflags());
  dprintfx(D_FULLDEBUG | D_MACHINE, "\tmax log size: %d\n", static_cast<int>(get_max_log_size()));
  dprintfx(D_FULLDEBUG | D_MACHINE, "\tmax log buffer size: %d\n", static_cast<int>(get_max_logbuffer_size()));
  dprintfx(D_FULLDEBUG | D_MACHINE, "\ttruncate the log file on open: %s\n", get_trunc_on_open() ? "yes" : "no");
  dprintfx(D_FULLDEBUG | D_MACHINE, "\tadapter_heartbeat_interval: %d\n", c ? c->adapter_heartbeat_interval : 0);
  dprintfx(D_FULLDEBUG | D_MACHINE, "\tadapter_heartbeat_port: %d\n", c ? c->adapter_heartbeat_port : 0);
  dprintfx(D_FULLDEBUG | D_MACHINE, "\tadapter_heartbeat_retries: %d\n", c ? c->adapter_heartbeat_retries : 0);
}

// ---- threads and notices

int RegMgrDaemon::startThreads() {
  regionalManagerStreamListenInfo.port = netprocessStreamPort();
  regionalManagerStreamListenInfo.service = "Varn_region_mgr";
  if (startStreamConnectionThread(regionalManagerStreamListenInfo) != 0) {
    dprintfx(D_ALWAYS, "%s: the listener of port %d cannot be started.\n", myName(),
             regionalManagerStreamListenInfo.port);
    return 1;
  }
  // The local programs' Unix stream socket: its requests pass the same
  // sender rules as those of the port.
  regionalManagerUnixListenInfo.path = netprocessUnixPath();
  if (startUnixConnectionThread(regionalManagerUnixListenInfo) != 0) {
    dprintfx(D_ALWAYS, "%s: the listener of %s cannot be started.\n", myName(),
             regionalManagerUnixListenInfo.path.c_str());
    return 1;
  }
  // Waits up to 60000 ms for the listeners to report. The open_rc values of both are read after
  // this wait, since the listener threads set them while opening.
  if (!synchronizeListeners(60000) || regionalManagerStreamListenInfo.open_rc != 0) {
    dprintfx(D_ALWAYS, "%s: cannot listen on port %d; exiting.\n", myName(), regionalManagerStreamListenInfo.port);
    return 1;
  }
  if (regionalManagerUnixListenInfo.open_rc != 0) {
    dprintfx(D_ALWAYS, "%s: cannot listen on %s; exiting.\n", myName(), regionalManagerUnixListenInfo.path.c_str());
    return 1;
  }
  // Set once both listeners are open. Until then handleOpenReturn ignores a failed open, which
  // this method reports by returning 1, and reconfig leaves the status timer alone.
  started_ = true;
  dprintfx(D_ALWAYS, "%s: listening on port %d.\n", myName(), regionalManagerStreamListenInfo.port);
  // A heartbeat port that cannot be opened is logged but not fatal: the daemon goes on serving
  // requests and forwarding updates.
  const HeartbeatSettings hb = heartbeatSettings();
  if (!heartbeats.start(hb.port, hb.family))
    dprintfx(D_ALWAYS, "%s: no heartbeats are received: the heartbeat port %d cannot be opened.\n", myName(), hb.port);
  statusMgtTimer.update_interval(hb.interval * 1000);
  // The notices go out after the listeners are open, so a daemon that reacts to them finds the
  // ports ready.
  queueNotices(true);
  printConfig();
  Thread::synchronize();
  return 0;
}

// A listener that fails to open after the start ends the daemon; one that fails during the start
// is left to startThreads.
void RegMgrDaemon::handleOpenReturn(int rc) {
  if (rc != 0 && started_) shutdown();
}

// The local master is told even when the machine has no region, but the resource manager is not.
// `to_master` is false after a 193, because there the local master itself sent the news.
void RegMgrDaemon::queueNotices(bool to_master) {
  const char* fn = "void RegMgrDaemon::queueNotices(bool)";
  if (to_master) {
    auto* t = new RegMgrNotifyOutboundTransAction();
    queueOrDrop(t, MachineQueueTable::queueStreamMaster(my_hostname.c_str(), t), fn);
  }
  const std::string region = myRegion();
  if (region.empty()) {
    dprintfx(D_ALWAYS, "%s: the local machine %s is in no region of the configuration; the resource manager is not "
                       "told.\n",
             myName(), my_hostname.c_str());
    return;
  }
  // The 189, which carries the region, is queued ahead of the 208.
  auto* notify = new RegMgrnotifyRESDOutboundTransaction();
  queueOrDrop(notify, queueResourceManager(notify) != 0, fn);
  auto* info = new RegMgrInfoOutboundTransAction();
  queueOrDrop(info, queueResourceManager(info) != 0, fn);
}

void RegMgrDaemon::updateRegionInfo() {
  dprintfx(D_FULLDEBUG, "Enter %s\n", __PRETTY_FUNCTION__);
  // Repeats only the 208, and skips it silently without a region; queueNotices has already logged
  // that case.
  if (myRegion().empty()) return;
  dprintfx(D_MACHINE, "%s: Sending region manager info to resource manager daemon.\n", __PRETTY_FUNCTION__);
  auto* info = new RegMgrInfoOutboundTransAction();
  queueOrDrop(info, queueResourceManager(info) != 0, __PRETTY_FUNCTION__);
  dprintfx(D_FULLDEBUG, "Leave %s\n", __PRETTY_FUNCTION__);
}

void RegMgrDaemon::askForCoefficients() {
  {
    // The flag is set before the request is queued, so a quick answer clears it afterwards instead
    // of being overwritten. The lock is given up before queueing because energyAnswered needs it
    // for writing.
    std::unique_lock<std::shared_mutex> hold(energy_lock);
    prepareEnergyData = true;
  }
  auto* t = new GetEnergyCoefficientsOutboundTransaction();
  queueOrDrop(t, queueResourceManager(t) != 0, "void RegMgrDaemon::askForCoefficients()");
}

// Takes ownership of `coefficients` only when has_data is 1, discarding the set held before. With
// any other value the pointer is not taken over and the held set stays, so readers must look at
// hasData before using engCoeff. All three fields change under one hold of energy_lock.
void RegMgrDaemon::energyAnswered(int has_data, Element* coefficients) {
  std::unique_lock<std::shared_mutex> hold(energy_lock);
  if (has_data == 1) {
    Element::discard(engCoeff);
    engCoeff = coefficients;
  }
  hasData = has_data;
  prepareEnergyData = false;
}

void RegMgrDaemon::resourceManagerChanged(const std::string& host) {
  // Called by the 193 holding the configuration lock for reading: the hold
  // is given up for the write lock, and taken again after.
  static const char* fn = "void RegMgrDaemon::resourceManagerChanged(const std::string&)";
  // The lock is free for a moment between these two calls, so anything the caller read from the
  // configuration earlier may be stale on return. The caller gets a read hold back, which keeps
  // its own release balanced.
  config_lock.v(fn);
  config_lock.p(fn);
  resdChange(string(host.c_str()));
  config_lock.v(fn);
  config_lock.pr(fn);
  // The new resource manager learns every interface's status afresh.
  heartbeats.path.reset();
  queueNotices(false);
}

void RegMgrDaemon::forwardStartdUpdateInfo() {
  dprintfx(D_FULLDEBUG, "Enter %s\n", __PRETTY_FUNCTION__);
  dprintfx(D_MACHINE, "%s: Forwarding startd update info to resource manager daemon.\n", __PRETTY_FUNCTION__);
  // The transaction carries no data from here: each attempt builds its buffer when it runs, so it
  // includes changes made while it waited in the queue.
  auto* t = new ForwardStartdInfoOutboundTransaction();
  queueOrDrop(t, queueResourceManager(t) != 0, __PRETTY_FUNCTION__);
  dprintfx(D_FULLDEBUG, "Leave %s\n", __PRETTY_FUNCTION__);
}

// Marks down the node daemons whose last sign of life is overdue. It holds the machine table for
// reading during the walk and locks one machine at a time inside it; code that takes both locks
// must keep this order.
void RegMgrDaemon::monitor_machines(int update_interval_s) {
  dprintfx(D_FULLDEBUG, "Entering Monitor Machines interval - %d secs \n", update_interval_s);
  // One time for the whole walk, so every machine is judged against the same moment.
  const time_t now = std::time(nullptr);
  bool down = false;
  std::shared_lock<std::shared_mutex> table(Machine::MachineSync);
  for (Machine* base : Machine::all_machines()) {
    auto* m = dynamic_cast<RegMgrMachine*>(base);
    if (!m || !m->isCurrent()) continue;
    MachineLock hold(m, "void RegMgrDaemon::monitor_machines(int)");
    // A machine whose node daemon is not marked available has nothing to lose and is not reported
    // down.
    if (!m->hasFlags(kStartdAvailable)) continue;
    const time_t stamp = m->startdStamp();
    dprintfx(D_FULLDEBUG, "DEBUG reg_machine %s current time - time_stamp %d, update %d \n", m->name.c_str(),
             static_cast<int>(now - stamp), update_interval_s);
    if (startdOverdue(now, stamp, update_interval_s)) {
      dprintfx(D_ALWAYS, "reg_machine %s down\n", m->name.c_str());
      m->startd_down();
      down = true;
    }
  }
  // The table is released before the forward timer is woken, so a forward does not have to wait
  // for this walk. One wakeup covers however many machines went down.
  table.unlock();
  if (down) {
    flags.raiseNeedUpdate();
    forward_startd_update_thread.wakeup();
  }
}

void ForwardStartdUpdateTimer::IntervalAction() {
  RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
  if (!d) return;
  d->check_orphan();
  // The timer runs each second, but a forward is queued only when tick() says that one is due.
  if (d->flags.tick()) d->forwardStartdUpdateInfo();
}

void MonitorMachines::IntervalAction() {
  RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
  if (!d) return;
  d->check_orphan();
  // Turns the timer's milliseconds back into seconds: 300000 gives 300. Reading the interval at
  // each run means a value changed by SIGHUP applies without a restart.
  d->monitor_machines(interval() / 1000);
}

void RegionUpdateTimer::IntervalAction() {
  RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
  if (!d) return;
  d->check_orphan();
  d->updateRegionInfo();
}

// ---- signals and shutdown

void RegMgrDaemon::handleSigterm() {
  dprintfx(D_ALWAYS, "Killed by SIGTERM\n");
  shutdown();
}
void RegMgrDaemon::handleSigquit() {
  dprintfx(D_ALWAYS, "Killed by SIGQUIT\n");
  shutdown();
}
void RegMgrDaemon::handleSigint() {
  dprintfx(D_ALWAYS, "Killed by SIGINT\n");
  shutdown();
}
void RegMgrDaemon::handleSighup() {
  dprintfx(D_ALWAYS, "Signalled by SIGHUP\n");
  // Runs before the dump, so the log shows the values in force after the reading, whether or not
  // it succeeded.
  reconfig();
  printConfig();
}

void RegMgrDaemon::handleSigusr2() {
  dprintfx(D_ALWAYS, "~*~*~*~*~*~*~*~*~*~ SIGUSR2 ~*~*~*~*~*~*~*~*~*~*\n");
  printConfig();
  dumpRegionMachineNames();
  heartbeats.dumpWatch();
  VnNetProcess::handleSigusr2();
  dprintfx(D_ALWAYS, "~*~*~*~*~*~*~*~*~*~ SIGUSR2 ~*~*~*~*~*~*~*~*~*~*\n");
}

void RegMgrDaemon::dumpRegionMachineNames() {
  std::vector<std::string> names;
  // Looked up before the table lock is taken, and once for the whole list.
  const std::string region = myRegion();
  {
    // Names are copied under the lock and logged after it is released, so slow log writes do not
    // hold up users of the table.
    std::shared_lock<std::shared_mutex> table(Machine::MachineSync);
    for (Machine* base : Machine::all_machines()) {
      auto* m = dynamic_cast<RegMgrMachine*>(base);
      if (m && m->isCurrent() && !region.empty() && m->configuredRegion() == region)
        names.push_back(m->name.c_str());
    }
  }
  dprintfx(D_MACHINE, "HB:dump: >>>>> Region machines >>>>>\n");
  for (size_t i = 0; i < names.size(); ++i)
    dprintfx(D_MACHINE, "HB:dump: machine[%d]=%s\n", static_cast<int>(i), names[i].c_str());
  dprintfx(D_MACHINE, "HB:dump: <<<<< Region Machines <<<<<\n");
}

void RegMgrDaemon::reconfig() {
  config_lock.p("RegMgrDaemon::reconfig");
  dprintfx(D_ALWAYS, "Re reading config file\n");
  const bool read = init_params() == 0;
  // Released before the notices are queued, so that the write lock covers just the reading itself.
  config_lock.v("RegMgrDaemon::reconfig");
  if (!read) {
    dprintfx(D_ALWAYS, "%s: the configuration could not be read again; the one before stays in use.\n", myName());
    return;
  }
  queueNotices(true);
  dumpRegionMachineNames();
  // Before the start has finished the timer is left as it is; startThreads sets its interval then.
  if (started_) statusMgtTimer.update_interval(heartbeatSettings().interval * 1000);
  heartbeats.dumpWatch();
}

void RegMgrDaemon::shutdown() {
  // The exchange lets the first caller through and turns away later ones, such as a second signal
  // or a listener failing while the daemon goes down.
  if (shutting_down_.exchange(true)) return;
  statusMgtTimer.stop();
  heartbeats.stop();
  update_timer.stop();
  forward_startd_update_thread.stop();
  monitor_thread.stop();
  // Comes after the monitor has stopped, since marking a node daemon down writes a reliability
  // record. The base shutdown is last, when none of the timers stopped above can queue more work.
  daemonras::finish();
  dprintfx(D_ALWAYS, "%s: shutting down.\n", myName());
  VnNetProcess::shutdown();
}

}  // namespace varn::regmgr
