// VnCluster: the cluster-wide part of the configuration (the global
// keywords of the cluster configuration file), as every daemon reads it
// through VnConfig::this_cluster.
// Input:  filled by VnConfig's reading of the configuration file (the
//         keyword table in lib/config/ClusterKeywords.cpp gives
//         each keyword, its member and its default).
// Action: holds the values; the getters are the names the daemons use.
// Caveat: one object per configuration read; a reconfiguration makes a new
//         one. Routed (for queries) with the fields of its table.
#pragma once

#include <array>
#include <atomic>
#include <memory>

#include <sys/socket.h>

#include <mutex>
#include <vector>

#include "lib/model/ConfigContext.h"
#include "lib/model/Vector.h"

class VnCoEfficients;
class VnRegion;
class VnStream;
class VnMCluster;
class VnMachine;
class VnMachineGroup;

// Accounting switches of ACCT (VnNetProcess::acct_flags).
enum acct_t { A_ON = 1, A_DETAIL = 2, A_VALIDATE = 4, A_RES = 8 };

// The settings of one daemon: program, log and core-dump directory.
#define VN_DAEMON_SETTINGS(d)          \
  string d##_executable;               \
  string d##_log;                      \
  string d##_debug;                    \
  long d##_max_log_size = 0;           \
  long d##_max_logbuffer_size = 0;     \
  int d##_trunc_log_on_open = 0;       \
  string d##_coredump_dir;

class VnCluster : public ConfigContext {
 public:
  VnCluster();
  ~VnCluster() override;

  // Directories and files.
  string log_dir, spool_dir, execute_dir, comm_dir, release_dir, bin_dir, ras_dir;
  string history_file, reservation_history_file, savelogs, mail_program, munge_socket;
  string history_permission, ras_trace_flags;
  std::atomic<bool> savelogs_on{true};
  // Daemon programs and logs (MASTER, SCHEDD, STARTD, STARTER,
  // RESOURCE_MGR, REGION_MGR, NEGOTIATOR, KBDD and their _LOG, _DEBUG, ...).
  VN_DAEMON_SETTINGS(master)
  VN_DAEMON_SETTINGS(schedd)
  VN_DAEMON_SETTINGS(startd)
  VN_DAEMON_SETTINGS(starter)
  VN_DAEMON_SETTINGS(resmgr)
  VN_DAEMON_SETTINGS(regmgr)
  VN_DAEMON_SETTINGS(negotiator)
  VN_DAEMON_SETTINGS(kbdd)
  string userproxy_debug;
  string starter_program;  // the starter the node daemon runs (STARTER)

  // Ports.
  // Ports: 0 until the configuration is read (the keyword table,
  // lib/config/ClusterKeywords.cpp, holds their defaults).
  int schedd_stream_port = 0, schedd_status_port = 0, schedd_ssl_port = 0;
  int startd_stream_port = 0, startd_dgram_port = 0;
  int master_stream_port = 0, master_dgram_port = 0, master_config_port = 0;
  int resmgr_stream_port = 0, regmgr_stream_port = 0;
  int negotiator_stream_port = 0;
  int adapter_heartbeat_port = 0;
  int socket_family = AF_INET;
  // The ports a step's SSH daemon may listen on, tried in list order
  // (SSHD_PORTS; words that are no port 1-65535 are skipped).
  Vector<string> sshd_ports{0, 5};

  // Who does what.
  Vector<string> admin_list{0, 5};
  Vector<string> cm_list{0, 5};
  Vector<string> resd_list{0, 5};
  Vector<string> machine_list{0, 5};  // the machine stanzas, in file order
  Vector<string> acct{0, 5};
  int acct_flags = 0;
  string cm_host, resmgr_host_name;
  int machine_authenticate = 0, start_daemons = 1, kbdd_runs_here = 0;

  // Intervals and policies.
  int schedd_interval = 120, ckpt_cleanup_interval = 0;
  string ckpt_cleanup_program;
  // The bounds of the intervals at which steps are checkpointed (seconds).
  int min_ckpt_interval = 900, max_ckpt_interval = 7200;
  // Rejections of a step before the job-queue daemon acts (negative: no
  // limit), and what it does then: USER_HOLD (also HOLD), SYSTEM_HOLD or
  // CANCEL.
  int max_job_reject = -1;
  string action_on_max_reject;
  int polling_frequency = 300, polls_per_update = 1;
  int job_acct_q_policy = 300, job_limit_policy = 300;
  int restarts_per_hour = 12, publish_obituaries = 1, obituary_lines = 20;
  int failover_heartbeat_interval = 300, failover_heartbeat_retries = 6;
  int adapter_heartbeat_interval = 30, adapter_heartbeat_retries = 2;
  int machine_update_interval = 300, client_timeout = 30;
  // Consumable resources: the names ENFORCE_RESOURCE_USAGE lists, whether
  // any is enforced and which of the machine-bounded ones are, and whether
  // ConsumableMemory is bounded by the total real memory (large pages
  // included) rather than by the real memory.
  Vector<string> enforce_resource_list{0, 5};
  int enforce_resource_usage = 0, enforce_consumable_cpus = 0, enforce_consumable_memory = 0;
  int enforce_consumable_virtual_memory = 0, enforce_consumable_large_page_memory = 0;
  int memory_includes_large_pages = 0;
  // Seconds the resource manager holds a job query back after its start
  // while job-queue daemons have not yet sent their jobs; seconds a query
  // command waits for the resource manager's answer.
  int resmgr_jobs_wait = 30, query_timeout = 60;
  // Energy awareness: on once the resource manager has read the cluster's
  // coefficients from the configuration database; the days an energy
  // policy tag may stay unused before it is removed (0 or less: kept).
  std::atomic<int> energy_enabled{0};
  int energy_tag_stale_days = 0;
  // The program that chooses the CPU frequency of a step whose energy tag
  // is known (empty: the job-queue daemon chooses it from the tag).
  string energy_frequency_program;
  // The cluster's energy coefficients (a copy for the caller; null when
  // none are set), replaced by set_energy_coeffs: records of seven doubles
  // (frequency, fa, fb, fc, fd, fe, ff).
  VnCoEfficients* energy_coeffs();
  void set_energy_coeffs(const std::vector<std::array<double, 7>>& records);
  // Writes the coefficients (an empty set when none) as one routed object.
  int route_energy_coeffs(VnStream& s);
  // Seconds a node of a step's tree waits for its children's statuses.
  int hier_status_wait = 30;
  // The most one job may hold: steps, and bytes of its description.
  int max_job_steps = 1000;
  long max_job_size = 8L << 20;

  // Job set-up.
  string job_prolog, job_epilog, job_user_prolog, job_user_epilog;
  int job_prolog_time_limit = 300;  // seconds a prolog or epilog may run (0: no limit)
  int process_tracking = 0;
  // How steps are preempted: 0 and 1 not by suspension, any other value by
  // suspending their processes (which needs process tracking).
  int preemption_mode = 0;
  // Whether steps of the built-in scheduler may be preempted (0: never).
  int preemption_support = 1;
  string process_tracking_extension, action_on_switch_table_error;
  int drain_on_switch_table_error = 0;
  // The switch network services' answer about this cluster's switch
  // adapters: a file of lines "<adapter name> <window id>..." (empty: the
  // switch adapters keep what their stanzas say).
  string switch_network_services;
  string start_expr;             // START: when a machine takes a step
  // The run policy's SUSPEND, CONTINUE, VACATE and KILL: what happens to a
  // running, suspended or vacating step.
  string suspend_expr, continue_expr, vacate_expr, kill_expr;
  string custom_metric_command;  // CUSTOM_METRIC_COMMAND
  // Multicluster installation exits of the job-queue daemon, run as the
  // administrator: the cluster chooser and the user mapper.
  string cluster_metric;       // CLUSTER_METRIC
  string cluster_user_mapper;  // CLUSTER_USER_MAPPER

  // Security and multicluster.
  int sec_mechanism = 0;
  string sec_mechanism_name;
  // SEC_ADMIN_GROUP, SEC_SERVICES_GROUP: the groups of the security
  // mechanism's administrators and services.
  string sec_admin_group, sec_services_group;
  // VN_RSH_COMMAND: the remote shell of the control command ("default":
  // the system's); GLOBAL_HISTORY: the folder of the merged history files.
  string rsh_command, global_history;
  int multicluster = 0, scale_across = 0;

  // File-system monitor.
  int fs_interval = 5;
  long fs_notify_low = -1, fs_notify_high = -1, fs_suspend_low = -1, fs_suspend_high = -1;
  long fs_terminate_low = -1, fs_terminate_high = -1;
  long inode_notify_low = -1, inode_notify_high = -1, inode_suspend_low = -1, inode_suspend_high = -1;
  long inode_terminate_low = -1, inode_terminate_high = -1;

  // Regions and other clusters of this configuration (referenced).
  SimpleVector<VnRegion*> region_list{0, 5};
  SimpleVector<VnMCluster*> mcluster_list{0, 5};

  // Getters under the names the daemons use.
  const Vector<string>& get_cm_list() const { return cm_list; }
  const Vector<string>& get_resd_list() const { return resd_list; }
  const Vector<string>& get_machine_list() const { return machine_list; }
  const Vector<string>& get_administrator_list() const { return admin_list; }
  string get_primary_cm() const { return cm_list.count ? cm_list.rep[0] : string(); }
  string get_primary_resd() const { return resd_list.count ? resd_list.rep[0] : string(); }
  SimpleVector<VnRegion*>& get_region_list() { return region_list; }
  const string& get_bin() const { return bin_dir; }
  const string& get_log_directory() const { return log_dir; }
  const string& get_ras_directory() const { return ras_dir; }
  const string& get_comm_directory() const { return comm_dir; }
  const string& get_execute_directory() const { return execute_dir; }
  const string& get_spool_directory() const { return spool_dir; }
  const string& get_history_file() const { return history_file; }
  const string& get_reservation_history_file() const { return reservation_history_file; }
  // The save-logs directory while saving is switched on, else empty; the
  // configured directory is kept while saving is off.
  const string& get_savelogs() const { return savelogs_on.load() ? savelogs : no_savelogs_; }
  void enableSavelogs(int on);
  const string& get_master_executable() const { return master_executable; }
  const string& get_master_log() const { return master_log; }
  const string& get_master_debug() const { return master_debug; }
  long get_max_master_log() const { return master_max_log_size; }
  long get_max_master_logbuffer() const { return master_max_logbuffer_size; }
  int get_trunc_master_log_on_open() const { return master_trunc_log_on_open; }
  const string& get_schedd_executable() const { return schedd_executable; }
  const string& get_schedd_log() const { return schedd_log; }
  const string& get_schedd_coredump_dir() const { return schedd_coredump_dir; }
  const string& get_startd_executable() const { return startd_executable; }
  const string& get_startd_log() const { return startd_log; }
  const string& get_startd_coredump_dir() const { return startd_coredump_dir; }
  const string& get_starter_executable() const { return starter_executable; }
  const string& get_starter_log() const { return starter_log; }
  const string& get_starter_coredump_dir() const { return starter_coredump_dir; }
  const string& get_resd_executable() const { return resmgr_executable; }
  const string& get_resd_log() const { return resmgr_log; }
  const string& get_resd_coredump_dir() const { return resmgr_coredump_dir; }
  const string& get_regmgr_executable() const { return regmgr_executable; }
  const string& get_regmgr_log() const { return regmgr_log; }
  const string& get_regmgr_coredump_dir() const { return regmgr_coredump_dir; }
  const string& get_cm_executable() const { return negotiator_executable; }
  const string& get_cm_log() const { return negotiator_log; }
  const string& get_negotiator_coredump_dir() const { return negotiator_coredump_dir; }
  const string& get_kbdd_executable() const { return kbdd_executable; }
  const string& get_kbdd_log() const { return kbdd_log; }
  const string& get_kbdd_coredump_dir() const { return kbdd_coredump_dir; }
  int get_kbdd_runs_here() const { return kbdd_runs_here; }
  int get_start_daemons() const { return start_daemons; }
  int get_restarts_per_hour() const { return restarts_per_hour; }
  int get_publish_obituaries() const { return publish_obituaries; }
  int get_obituary_log_length() const { return obituary_lines; }
  int get_machine_authenticate() const { return machine_authenticate; }
  int get_job_limit_policy() const { return job_limit_policy; }
  int get_job_acct_q_policy() const { return job_acct_q_policy; }
  int get_failover_heartbeat_interval() const { return failover_heartbeat_interval; }
  int get_failover_heartbeat_retries() const { return failover_heartbeat_retries; }
  int get_master_stream_port() const { return master_stream_port; }
  int get_master_dgram_port() const { return master_dgram_port; }
  int get_master_config_port() const { return master_config_port; }
  int get_regional_manager_stream_port() const { return regmgr_stream_port; }
  int get_adapter_heartbeat_interval() const { return adapter_heartbeat_interval; }
  int get_adapter_heartbeat_port() const { return adapter_heartbeat_port; }
  int get_adapter_heartbeat_retries() const { return adapter_heartbeat_retries; }
  int get_machine_update_interval() const { return machine_update_interval; }
  int get_schedd_interval() const { return schedd_interval; }
  int filesystemInterval() const { return fs_interval; }
  long filesystemNotifyLow() const { return fs_notify_low; }
  long filesystemNotifyHigh() const { return fs_notify_high; }
  long filesystemSuspendLow() const { return fs_suspend_low; }
  long filesystemSuspendHigh() const { return fs_suspend_high; }
  long filesystemTerminateLow() const { return fs_terminate_low; }
  long filesystemTerminateHigh() const { return fs_terminate_high; }
  long inodeNotifyLow() const { return inode_notify_low; }
  long inodeNotifyHigh() const { return inode_notify_high; }
  long inodeSuspendLow() const { return inode_suspend_low; }
  long inodeSuspendHigh() const { return inode_suspend_high; }
  long inodeTerminateLow() const { return inode_terminate_low; }
  long inodeTerminateHigh() const { return inode_terminate_high; }

  // The port of a named service ("MasterConfigService", ...) from the
  // system's service table, or -1.
  static int getServicePort(const char* service, int socket_type);
  // The region of that name with a reference for the caller, or null.
  VnRegion* getRegion(const string& name);
  // Non-zero when `host` is one of the region's managers.
  int checkRegionManager(const string& region, const string& host);
  // This cluster's multicluster object (the local one) with a reference,
  // or null; the scale-across main cluster likewise.
  VnMCluster* getMCluster();
  VnMCluster* getMainCluster();
  // The configured cluster other than this one that has `host` among its
  // gateway hosts, with a reference for the caller, or null.
  VnMCluster* getRemoteCluster(const string& host);
  // The configured cluster other than this one whose central manager is
  // `host`, with a reference for the caller, or null.
  VnMCluster* getRemoteClusterManagedFrom(const string& host);
  // The configured cluster other than this one named `name`, with a
  // reference for the caller, or null.
  VnMCluster* getRemoteClusterNamed(const string& name);
  // The gateways for traffic to another cluster `cluster`, in their
  // configured order: that cluster's inbound hosts (0, or 1 with `error`
  // when there is no multicluster, no such cluster or it has none), and
  // this cluster's outbound hosts (0 found; 1 no multicluster, 2 no local
  // cluster stanza, 3 no such other cluster, 4 no outbound host).
  int getRemoteInboundHosts(const string& cluster, Vector<string>& hosts, string& error);
  int getLocalOutboundHosts(const string& cluster, Vector<string>& hosts);
  // Whether `host` is one of this cluster's outbound (inbound) gateways for
  // traffic with another configured cluster `cluster`.
  int isOutboundHost(const string& host, const string& cluster);
  int isInboundHost(const string& host, const string& cluster);
  int isScaleAcrossMain();

  using Fields = FieldTable<
      Field<VN_VarVnClusterName, &VnCluster::_name>,
      Field<VN_VarVnClusterAdminList, &VnCluster::admin_list>,
      Field<VN_VarVnClusterCentralManagerList, &VnCluster::cm_list>,
      Field<VN_VarVnClusterResourceManagerList, &VnCluster::resd_list>,
      Field<VN_VarVnClusterMachineList, &VnCluster::machine_list>,
      Field<VN_VarVnClusterScheddStreamPort, &VnCluster::schedd_stream_port>,
      Field<VN_VarVnClusterScheddStatusPort, &VnCluster::schedd_status_port>,
      Field<VN_VarVnClusterStartdStreamPort, &VnCluster::startd_stream_port>,
      Field<VN_VarVnClusterStartdDgramPort, &VnCluster::startd_dgram_port>,
      Field<VN_VarVnClusterMasterStreamPort, &VnCluster::master_stream_port>,
      Field<VN_VarVnClusterMasterDgramPort, &VnCluster::master_dgram_port>,
      Field<VN_VarVnClusterMasterConfigPort, &VnCluster::master_config_port>,
      Field<VN_VarVnClusterResmgrStreamPort, &VnCluster::resmgr_stream_port>,
      Field<VN_VarVnClusterRegmgrStreamPort, &VnCluster::regmgr_stream_port>,
      Field<VN_VarVnClusterNegotiatorStreamPort, &VnCluster::negotiator_stream_port>,
      Field<VN_VarVnClusterLogDir, &VnCluster::log_dir>,
      Field<VN_VarVnClusterSpoolDir, &VnCluster::spool_dir>,
      Field<VN_VarVnClusterExecuteDir, &VnCluster::execute_dir>,
      Field<VN_VarVnClusterCommDir, &VnCluster::comm_dir>,
      Field<VN_VarVnClusterPollingFrequency, &VnCluster::polling_frequency>,
      Field<VN_VarVnClusterPollsPerUpdate, &VnCluster::polls_per_update>,
      Field<VN_VarVnClusterScheddInterval, &VnCluster::schedd_interval>,
      Field<VN_VarVnClusterMachineAuthenticate, &VnCluster::machine_authenticate>,
      Field<VN_VarVnClusterProcessTracking, &VnCluster::process_tracking>,
      Field<VN_VarVnClusterPreemptionMode, &VnCluster::preemption_mode>,
      Field<VN_VarVnClusterFSInterval, &VnCluster::fs_interval>,
      Field<VN_VarVnClusterFSNotifyLow, &VnCluster::fs_notify_low>,
      Field<VN_VarVnClusterFSNotifyHigh, &VnCluster::fs_notify_high>,
      Field<VN_VarVnClusterFSSuspendLow, &VnCluster::fs_suspend_low>,
      Field<VN_VarVnClusterFSSuspendHigh, &VnCluster::fs_suspend_high>,
      Field<VN_VarVnClusterFSTerminateLow, &VnCluster::fs_terminate_low>,
      Field<VN_VarVnClusterFSTerminateHigh, &VnCluster::fs_terminate_high>,
      Field<VN_VarVnClusterInodeNotifyLow, &VnCluster::inode_notify_low>,
      Field<VN_VarVnClusterInodeNotifyHigh, &VnCluster::inode_notify_high>,
      Field<VN_VarVnClusterInodeSuspendLow, &VnCluster::inode_suspend_low>,
      Field<VN_VarVnClusterInodeSuspendHigh, &VnCluster::inode_suspend_high>,
      Field<VN_VarVnClusterInodeTerminateLow, &VnCluster::inode_terminate_low>,
      Field<VN_VarVnClusterInodeTerminateHigh, &VnCluster::inode_terminate_high>,
      Field<VN_VarVnClusterCentralManager, &VnCluster::cm_host>,
      Field<VN_VarVnClusterResourceManager, &VnCluster::resmgr_host_name>>;
  VN_ROUTABLE(VnCluster, ConfigContext, VN_ClusterType)

 private:
  string no_savelogs_;
  std::mutex energy_lock_;
  std::shared_ptr<const std::vector<std::array<double, 7>>> energy_records_;
};

#undef VN_DAEMON_SETTINGS

// The configuration in force, as the configuration reader last installed it:
// its cluster object (what VnConfig::this_cluster names) and its machine
// groups.  The reader changes both under `lock`.
struct VnCurrentConfig {
  static std::mutex lock;
  static VnCluster* cluster;
  static std::vector<VnMachineGroup*>* machine_groups;
};
