// ResMgrConfig: the resource manager's configuration at start-up, its
// reconfiguration on SIGHUP and the machine topology index (see
// ResMgrDaemon.h).
// Input:  the configuration files (the base's init_params reads them), the
//         spool directory, the machine table.
// Action: config() reads the parameters, opens the log, loads the job key
//         sets and the scheduler registrations from the spool (a spool whose
//         files cannot be opened ends the start with exit code 1), writes
//         the banner; init_params() indexes the configured machines by
//         topology, sets the master's port for the start notice and
//         installs the reliability log; reconfig() runs init_params() again
//         and takes machines that left the configuration out of service.
//         With a configuration database, the energy coefficients are read
//         at start-up and again at reconfiguration (ResMgrEnergy.cpp).
#include <cstdlib>

#include "lib/config/MasterConfigData.h"
#include "lib/config/VnConfig.h"
#include "lib/thread/LockTrace.h"
#include "lib/log/DebugFlags.h"
#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/trans/MachineQueueTable.h"
#include "resmgr/ResMgrDaemon.h"
#include "lib/process/DaemonRas.h"

namespace resmgr {


int ResMgrDaemon::config() {
  config_lock.p("ResMgrDaemon::config");
  int rc = init_params();
  if (rc == 0) {
    init_printer(0);
    if (init_spool() != 0) rc = 1;
  }
  if (rc == 0) {
    traced_write_lock(_job_key_set_manager._lock, "job_key_set_manager", __PRETTY_FUNCTION__, __LINE__);
    _job_key_set_manager.setSpoolDirectory(spool_dir.c_str());
    bool keys = _job_key_set_manager.loadJobKeySets();
    traced_release(_job_key_set_manager._lock, "job_key_set_manager", __PRETTY_FUNCTION__, __LINE__);
    if (keys) expectJobLists();
    traced_write_lock(_scheduler_registrations._lock, "scheduler_registrations", __PRETTY_FUNCTION__, __LINE__);
    _scheduler_registrations.setSpoolDirectory(spool_dir.c_str());
    bool regs = _scheduler_registrations.loadSchedulerRegistrations();
    traced_release(_scheduler_registrations._lock, "scheduler_registrations", __PRETTY_FUNCTION__, __LINE__);
    // Both files must be usable: a daemon that cannot keep its key ranges
    // would hand none out, or hand them out twice.
    if (!keys || !regs) {
      dprintfx(D_ALWAYS, "%s: the spool files in %s cannot be used; exiting.\n", myName(), spool_dir.c_str());
      rc = 1;
    }
  }
  if (rc == 0) {
    dprintfx(D_ALWAYS, "**************************************************************\n");
    dprintfx(D_ALWAYS, "***       VARN_RESOURCE_MANAGER_DAEMON STARTING UP        ***\n");
    dprintfx(D_ALWAYS, "**************************************************************\n");
    dprintfx(D_ALWAYS, "\n");
    energyAtStart();
  }
  config_lock.v("ResMgrDaemon::config");
  return rc;
}

int ResMgrDaemon::init_params() {
  int rc = VnNetProcess::init_params();
  if (rc != 0) return rc;
  VnCluster* c = my_cluster;
  if (c) MachineQueueTable::setMasterPort(c->master_stream_port);
  walkConfiguredMachines();
  dprintfx(D_FULLDEBUG, "Machine Update Interval = %d\n", c ? c->machine_update_interval : 0);
  monitor_thread.update_interval(c ? c->machine_update_interval * 1000 : 0);
  forward_startd_update_thread.update_interval(1000);
  _eng_stale_days = c ? c->energy_tag_stale_days : 0;
  _eng_timer.update_interval(energyTagInterval(_eng_stale_days, std::getenv("ENERGYTEST") != nullptr));
  // The configuration database's connection pool: a database named but not
  // usable ends the daemon.
  _db_pool.reset();
  if (const MasterConfigData* master = databaseConfigured()) {
    std::string error;
    _db_pool = vndb::VnDatabase::open(master->odbc_stanza, "", "", false, 5, &error);
    if (!_db_pool) {
      dprintfx(D_ALWAYS, "%s: the configuration database cannot be used: %s\n", myName(),
               escapeForLog(error).c_str());
      shutdown();
      return 1;
    }
  }
  if (c) {
    std::string dir = c->ras_dir.empty() ? c->log_dir.c_str() : c->ras_dir.c_str();
    daemonras::install(dir + "/RM.RAS", _ras_timer);
  }
  return 0;
}

void ResMgrDaemon::energyAtStart() {
  const char* fn = "virtual int ResMgrDaemon::config()";
  std::vector<std::array<double, 7>> coefficients;
  if (!databaseConfigured()) {
    _local_cluster_id = -1;
    dprintfx(D_FULLDEBUG, "Warning: %s: DB is not configured, energy aware management will be disabled.\n", fn);
    return;
  }
  if (readEnergyData(fn, coefficients) && my_cluster) {
    my_cluster->energy_enabled = 1;
    my_cluster->set_energy_coeffs(coefficients);
    set_machines_energy_aware(1);
    return;
  }
  dprintfx(D_FULLDEBUG, "Warning: %s: Failed to read coefficients from DB, energy aware management will be disabled.\n",
           fn);
}

void ResMgrDaemon::expectJobLists() {
  // A job-queue daemon that had a key range before has jobs the cache must
  // learn again; one that never asked for a range has sent none yet.
  std::vector<string> names;
  traced_write_lock(_job_key_set_manager._lock, "job_key_set_manager", __PRETTY_FUNCTION__, __LINE__);
  UiLink<JobKeySet>* c = nullptr;
  ContextList<JobKeySet>& sets = _job_key_set_manager.jobKeySets();
  for (JobKeySet* k = sets.next(c); k; k = sets.next(c)) names.push_back(k->_name);
  traced_release(_job_key_set_manager._lock, "job_key_set_manager", __PRETTY_FUNCTION__, __LINE__);
  std::vector<std::string> hosts;
  for (const string& name : names) {
    Machine* m = Machine::find_machine(name, 1);
    if (m && isConfiguredSchedd(m)) hosts.push_back(m->name.c_str());
    if (m) m->rel_ref(__PRETTY_FUNCTION__);
  }
  int wait = my_cluster ? my_cluster->resmgr_jobs_wait : 30;
  if (wait < 0) wait = 0;
  job_intake.expect(hosts, JobIntake::Clock::now() + std::chrono::seconds(wait));
}

void ResMgrDaemon::walkConfiguredMachines() {
  if (!theConfig) return;
  const int count = VnConfig::global_config_count;
  traced_write_lock(globalTopologyPath_lock, "globalTopologyPath_lock", __PRETTY_FUNCTION__, __LINE__);
  for (VnMachine* vm : theConfig->machines) {
    auto* m = dynamic_cast<ResMgrMachine*>(vm);
    if (!m) continue;
    MachineLock hold(m, "ResMgrDaemon::init_params");
    m->markCurrent(count);
    m->resdInit(m->name);
    indexTopology(m, started_ ? "reconfig" : "config");
  }
  traced_release(globalTopologyPath_lock, "globalTopologyPath_lock", __PRETTY_FUNCTION__, __LINE__);
}

void ResMgrDaemon::indexTopology(ResMgrMachine* m, const char* phase) {
  const int values[4] = {m->super_node, m->super_segment, m->shuffle_exchange_segment, m->sector};
  static const char* const names[4] = {"supernode", "segment", "shuffle", "sector"};
  topology_configured = 0;
  for (int v : values)
    if (v != -1) topology_configured = 1;
  if (topology_configured && values[SuperNode] == -1) {
    dprintfx(D_ALWAYS, "%s:%d: %s: The super node index for the resmgr machine is -1\n", __FILE__, __LINE__,
             phase);
    ::_exit(1);
  }
  for (int k = 0; k < 4; ++k) {
    if (values[k] == -1) continue;
    auto& tree = topology_[k][values[k]];
    std::string name = m->name.c_str();
    bool taken = tree.emplace(name, m).second;
    if (taken) m->get_ref(nullptr);
    dprintfx(D_QUEUETREE, "RES %s: ResMgrDaemon::reconfig: %s has been enqueued to BTreeManager (%s).\n",
             names[k], m->name.c_str(), taken ? "OK" : "FAILED");
  }
}

std::vector<std::string> ResMgrDaemon::topologyMembers(TopologyKind kind, int value) {
  std::vector<std::string> out;
  traced_read_lock(globalTopologyPath_lock, "globalTopologyPath_lock", __PRETTY_FUNCTION__, __LINE__);
  auto it = topology_[kind].find(value);
  if (it != topology_[kind].end())
    for (auto& [n, m] : it->second) out.push_back(n);
  traced_release(globalTopologyPath_lock, "globalTopologyPath_lock", __PRETTY_FUNCTION__, __LINE__);
  return out;
}

void ResMgrDaemon::releaseTopology() {
  for (auto& table : topology_)
    for (auto& [v, tree] : table)
      for (auto& [n, m] : tree) m->rel_ref(nullptr);
  for (auto& table : topology_) table.clear();
}

void ResMgrDaemon::reconfig() {
  config_lock.p("ResMgrDaemon::reconfig");
  lockQueues("ResMgrDaemon::reconfig");
  dprintfx(D_ALWAYS, "Re reading config file\n");
  if (init_params() != 0) {
    dprintfx(D_ALWAYS, "%s: the configuration could not be read again; the one before stays in use.\n", myName());
    unlockQueues("ResMgrDaemon::reconfig");
    config_lock.v("ResMgrDaemon::reconfig");
    return;
  }
  std::vector<std::array<double, 7>> coefficients;
  const int ok = readEnergyData("void ResMgrDaemon::reconfig()", coefficients);
  std::vector<ResMgrMachine*> leavers, fenced;
  VnCluster* c = my_cluster;
  traced_write_lock(globalTopologyPath_lock, "globalTopologyPath_lock", __PRETTY_FUNCTION__, __LINE__);
  for (Machine* base : Machine::all_machines()) {
    auto* m = dynamic_cast<ResMgrMachine*>(base);
    if (!m) continue;
    MachineLock hold(m, "ResMgrDaemon::reconfig");
    handle_mach_energy_aware(m, ok);
    if (c && c->machine_authenticate && m->hasBits(RM_REPORTED) && !m->isCurrent()) {
      m->clearBits(RM_REPORTED);
      m->get_ref("ResMgrDaemon::reconfig");
      leavers.push_back(m);
    }
    if (m->schedd_fenced) {
      m->get_ref("ResMgrDaemon::reconfig");
      fenced.push_back(m);
    }
    m->state_flags &= ~1u;
    indexTopology(m, "reconfig");
  }
  traced_release(globalTopologyPath_lock, "globalTopologyPath_lock", __PRETTY_FUNCTION__, __LINE__);
  for (ResMgrMachine* m : leavers) {
    {
      MachineLock hold(m, "ResMgrDaemon::reconfig");
      if (m->hasBits(RM_STARTD_UP)) m->startd_down();
      if (m->hasBits(RM_CONNECTED)) m->schedd_down();
    }
    m->rel_ref("ResMgrDaemon::reconfig");
  }
  for (ResMgrMachine* m : fenced) {
    if (m->hasBits(RM_SCHEDD_UP)) {
      MachineLock hold(m, "ResMgrDaemon::reconfig");
      m->schedd_down();
    }
    m->rel_ref("ResMgrDaemon::reconfig");
  }
  // The configuration read again starts with energy awareness off: it is
  // switched on again, and the central manager told, when the
  // coefficients came back.
  if (c && c->energy_enabled != ok) {
    c->energy_enabled = ok;
    if (ok) c->set_energy_coeffs(coefficients);
    forwardEnergyAwareInfo();
  }
  unlockQueues("ResMgrDaemon::reconfig");
  config_lock.v("ResMgrDaemon::reconfig");
}

}  // namespace resmgr
