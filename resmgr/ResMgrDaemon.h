// ResMgrDaemon: the resource manager's daemon object, Varn_resource_mgr.
// Exactly one exists per process, reached through ResMgrDaemon::theResMgr.
// Input:  the command line (-f, -c, -C, -v), the cluster configuration
//         (VARN_CONFIG_FILE or /etc/Varn.cfg), signals and inbound
//         transactions on the resource manager's stream port.
// Action: owns the machine topology index, the job key sets, the scheduler
//         registrations, the reliability log and the locks of the Parts; its
//         hooks are split by concern: ResMgrDaemon.cpp (construction,
//         threads, signals, shutdown), ResMgrConfig.cpp (configuration,
//         reconfiguration, topology index), ResMgrCommands.cpp (the command
//         table's transactions).
// Caveat: every inbound transaction runs with the configuration lock held
//         for reading (the skeleton's); reconfiguration takes it for
//         writing.  The transactions give up the global control lock at
//         once: each takes the locks its data needs, so that no transaction
//         holds a daemon-wide lock across its socket or a disk operation.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <array>
#include <mutex>
#include <string>
#include <vector>

#include "lib/thread/Semaphore.h"
#include "lib/process/RASModule.h"
#include "lib/util/String.h"
#include "lib/net/ListenInfo.h"
#include "lib/process/VnNetProcess.h"
#include "resmgr/JobCache.h"
#include "resmgr/JobIntake.h"
#include "resmgr/JobKeySet.h"
#include "lib/model/MachineGroupInstances.h"
#include "resmgr/ResMgrForward.h"
#include "resmgr/ResMgrEnergy.h"
#include "resmgr/ResMgrMachine.h"
#include "resmgr/SchedulerRegistration.h"

namespace resmgr {

class ResMgrDaemon : public VnNetProcess {
 public:
  static ResMgrDaemon* theResMgr;

  ResMgrDaemon();
  ~ResMgrDaemon() override;

  // ---- the skeleton's hooks ----
  int initialize(int argc, char** argv) override;
  int config() override;
  int init_params() override;
  void set_sigs() override;
  int startThreads() override;
  void handleOpenReturn(int rc) override;
  int init_resd() override;
  int transactionOrigin() override { return VN_XactResd; }
  const char* myName() override { return "Varn_resource_mgr"; }
  const char* myDebugName() override { return "resd_debug"; }
  const char* netprocessService() override { return "Varn_resource_mgr"; }
  int netprocessStreamPort() override;
  int netprocessDgramPort() override { return 0; }
  const char* netprocessUnixPath() override;
  VnConfig* allocateConfig() override;

  void handleSigterm() override;
  void handleSigquit() override;
  void handleSigint() override;
  void handleSighup() override;

  // ---- operations of the Parts ----
  static Machine* allocResMgrMachine() { return ResMgrMachine::create(); }
  void reconfig();
  void shutdown();
  void lockQueues(const char* who);
  void unlockQueues(const char* who);
  // A new registration that describes the resource manager (one reference
  // for the caller).
  SchedulerRegistration* getMySchedulerRegistration();
  // Raises `event` for the registered schedulers: logs `line` (one %s for
  // `about`, when given) and hands the event over under the registration
  // lock.
  void raiseEvent(RmEvent* event, const char* line, const char* about = nullptr);
  // The resource manager's own machine name.
  std::string ownName();
  // The administrators of the configuration in force (exact name match).
  bool isAdministrator(const std::string& user);
  // Whether `m` is a machine of the configuration in force that runs a
  // job-queue daemon.
  bool isConfiguredSchedd(Machine* m);
  // Whether `m` is a machine of the configuration in force.
  bool isConfiguredMachine(Machine* m);
  // The command rows' kinds of daemon machine, from the machines of the
  // current configuration.
  bool configuredAs(Machine* m, unsigned kind) override;

  // ---- the topology index ----
  enum TopologyKind { SuperNode = 0, SuperSegment = 1, ShuffleSegment = 2, Sector = 3 };
  // Indexes `m` (the caller holds the topology lock and the machine's lock);
  // ends the daemon when it breaks the super node rule.
  void indexTopology(ResMgrMachine* m, const char* phase);
  // The names of the machines in the tree of `kind` and `value`, in order.
  std::vector<std::string> topologyMembers(TopologyKind kind, int value);
  int topology_configured = 0;

  // ---- reports, liveness and forwarding (ResMgrForward.cpp) ----
  // A node daemon's report was applied: ask for a forward once reports pause.
  void reportArrived();
  bool reportsQuietFor(std::chrono::milliseconds quiet);
  bool cmTakesForwards();
  bool localMachineInRegion();
  void add_startd_node(ResMgrMachine* m);
  void forwardStartdUpdateInfo();
  void forwardStartdUpdateInfoToSchedd(std::vector<ResMgrMachine*>& schedds, int startd_flag);
  // mode 0: configured job-queue daemons that report running; else those
  // counted as up.
  void get_active_schedds(std::vector<ResMgrMachine*>& out, int mode);
  void monitor_machines(int interval_s);
  // A region manager forwarded its machines: it joins the active region
  // managers (once; referenced).
  void region_manager_update(ResMgrMachine* m);
  void refreshStartdInfo();

  MachineGroupInstances group_instances{"int ResMgrMachine::receive_machine_group_instance(VnStream&)"};
  // The jobs and steps the job-queue daemons report (JobEvents.cpp).
  JobCache job_cache;
  // Which job-queue daemons' job lists the cache still lacks since start.
  JobIntake job_intake;
  std::atomic<bool> _need_update{false};
  std::atomic<bool> _can_update{false};
  std::mutex forward_version_startd_list_lock;
  std::vector<ResMgrMachine*> forward_version_startd_list;
  std::chrono::steady_clock::time_point last_report_{};
  std::mutex active_region_manager_list_lock;
  std::vector<ResMgrMachine*> active_region_manager_list;

  rmdSchedulerRegistrationManager _scheduler_registrations;
  JobKeySetManager _job_key_set_manager;
  RASModuleTimer _ras_timer;
  std::atomic<int> _local_cluster_id{-1};

  // ---- energy data (ResMgrEnergy.cpp) ----
  // A new connection to the configuration database, or null (none is
  // configured, or it cannot be opened).
  std::unique_ptr<vndb::VnDatabase> create_db_connection();
  // The coefficient records of the cluster; false when none can be read.
  bool readCoeffsFromDB(int cluster_id, std::vector<std::array<double, 7>>& out);
  // Tags of the cluster (the caller frees them with clear_etags); empty on
  // any failure.
  std::vector<VnEnergyTag*> readAllETagsFromDB();
  std::vector<VnEnergyTag*> readETagsFromDB(const Vector<string>& users, const Vector<string>& tags,
                                            const Vector<string>& jobs);
  // Rows removed, 0 when none matched, -1 on failure.
  int removeETagsFromDB(const std::string& user_id, const std::string& tag_name);
  // Tag names removed, 0 when none matched, -1 on failure.
  int removeETagsFromDB(const std::string& user_name, const std::string& tag_name, const std::string& job_id,
                        int64_t deadline);
  void manage_stale_tag();
  void set_machines_energy_aware(int flag);
  void handle_mach_energy_aware(VnMachine* m, int flag);
  void forwardEnergyAwareInfo();
  // Reads the cluster id and the coefficients (config and reconfig): 1 when
  // coefficients came back (in `records`), else 0.
  int readEnergyData(const char* fn, std::vector<std::array<double, 7>>& records);
  // The connections of the coefficient reads (config and reconfig only,
  // under the configuration lock held for writing).
  std::unique_ptr<vndb::VnDatabase> _db_pool;
  std::atomic<int> _eng_stale_days{0};
  ENERGYTagTimer _eng_timer;
  // Last, so that they stop first.
  MonitorMachines monitor_thread;
  ForwardStartdUpdateTimer forward_startd_update_thread;

 private:
  void walkConfiguredMachines();
  // The energy set-up at start: the coefficients of the database, or the
  // warning that energy management is off.
  void energyAtStart();
  // The region managers found silent: their machines' node daemons are
  // down, their regions have no active manager, and the adapters of every
  // region without one are marked region-down.
  void regionManagersDown(const std::vector<ResMgrMachine*>& silent);
  // At start: the job-queue daemons of the key ranges that the job queries
  // wait for.
  void expectJobLists();
  void releaseTopology();

  // The four trees per index value, each ordered by machine name and
  // holding a reference on each machine.
  std::map<int, std::map<std::string, ResMgrMachine*>> topology_[4];
  Semaphore globalTopologyPath_lock{1, 0};
  Semaphore Queues{1, 0};
  std::string resource_manager_unix_stream_path;
  InetListenInfo resdCollectorStreamListenInfo;
  std::atomic<bool> started_{false};
  std::atomic<bool> shutting_down_{false};
};

}  // namespace resmgr
