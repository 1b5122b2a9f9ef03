// ClusterKeywords: the keyword tables with their defaults.
#include "lib/config/ClusterKeywords.h"

#include "lib/config/ConfigFile.h"

namespace {

using K = KeywordKind;
using C = VnCluster;

// The settings of one daemon: NAME (program), NAME_LOG, NAME_DEBUG,
// MAX_NAME_LOG, NAME_LOGBUFFER_SIZE, TRUNC_NAME_LOG_ON_OPEN,
// NAME_COREDUMP_DIR.
#define DAEMON_KEYWORDS(KW, m, program, logname)                                        \
  {KW, K::Text, &C::m##_executable, "$(BIN)/" program},                                 \
      {KW "_LOG", K::Text, &C::m##_log, "$(LOG)/" logname},                             \
      {KW "_DEBUG", K::Text, &C::m##_debug, ""},                                        \
      {"MAX_" KW "_LOG", K::Size, &C::m##_max_log_size, "64M"},                         \
      {KW "_LOGBUFFER_SIZE", K::Size, &C::m##_max_logbuffer_size, "0"},                 \
      {"TRUNC_" KW "_LOG_ON_OPEN", K::Bool, &C::m##_trunc_log_on_open, "false"},        \
      {KW "_COREDUMP_DIR", K::Text, &C::m##_coredump_dir, ""}

}  // namespace

const std::vector<ConfigKeyword<VnCluster>>& clusterKeywords() {
  static const std::vector<ConfigKeyword<VnCluster>> table = {
      // Directories and files.
      {"RELEASEDIR", K::Text, &C::release_dir, ""},
      {"BIN", K::Text, &C::bin_dir, "$(RELEASEDIR)/bin"},
      {"LOG", K::Text, &C::log_dir, "/var/varn/log"},
      {"SPOOL", K::Text, &C::spool_dir, "/var/varn/spool"},
      {"EXECUTE", K::Text, &C::execute_dir, "/var/varn/execute"},
      {"COMM", K::Text, &C::comm_dir, "/var/varn/comm"},
      {"RAS_DIR", K::Text, &C::ras_dir, ""},
      {"RAS_TRACE_FLAGS", K::Text, &C::ras_trace_flags, ""},
      {"HISTORY", K::Text, &C::history_file, "$(SPOOL)/history"},
      {"RESERVATION_HISTORY", K::Text, &C::reservation_history_file, "$(SPOOL)/reservation_history"},
      {"HISTORY_PERMISSION", K::Text, &C::history_permission, ""},
      {"SAVELOGS", K::Text, &C::savelogs, ""},
      {"MAIL", K::Text, &C::mail_program, ""},
      {"MUNGE_SOCKET", K::Text, &C::munge_socket, ""},
      // Daemons.
      DAEMON_KEYWORDS("MASTER", master, "Varn_master", "MasterLog"),
      DAEMON_KEYWORDS("SCHEDD", schedd, "Varn_schedd", "SchedLog"),
      DAEMON_KEYWORDS("STARTD", startd, "Varn_startd", "StartLog"),
      DAEMON_KEYWORDS("STARTER", starter, "Varn_starter", "StarterLog"),
      DAEMON_KEYWORDS("RESOURCE_MGR", resmgr, "Varn_resource_mgr", "ResourceMgrLog"),
      DAEMON_KEYWORDS("REGION_MGR", regmgr, "Varn_region_mgr", "RegionMgrLog"),
      DAEMON_KEYWORDS("NEGOTIATOR", negotiator, "Varn_negotiator", "NegotiatorLog"),
      DAEMON_KEYWORDS("KBDD", kbdd, "Varn_kbdd", "KbdLog"),
      {"USERPROXY_DEBUG", K::Text, &C::userproxy_debug, ""},
      // Ports.
      {"SCHEDD_STREAM_PORT", K::Port, &C::schedd_stream_port, "9605"},
      {"SCHEDD_STATUS_PORT", K::Port, &C::schedd_status_port, "9606"},
      {"SCHEDD_SSL_PORT", K::Port, &C::schedd_ssl_port, "0"},
      {"STARTD_STREAM_PORT", K::Port, &C::startd_stream_port, "9611"},
      {"STARTD_DGRAM_PORT", K::Port, &C::startd_dgram_port, "9615"},
      {"MASTER_STREAM_PORT", K::Port, &C::master_stream_port, "9616"},
      {"MASTER_DGRAM_PORT", K::Port, &C::master_dgram_port, "9617"},
      {"MASTER_CONFIG_PORT", K::Port, &C::master_config_port, "9601"},
      {"RESOURCE_MGR_STREAM_PORT", K::Port, &C::resmgr_stream_port, "9618"},
      {"REGION_MGR_STREAM_PORT", K::Port, &C::regmgr_stream_port, "9680"},
      {"NEGOTIATOR_STREAM_PORT", K::Port, &C::negotiator_stream_port, "9614"},
      {"ADAPTER_HEARTBEAT_PORT", K::Port, &C::adapter_heartbeat_port, "0"},
      // The ports a step's SSH daemon may take, tried in list order.
      {"SSHD_PORTS", K::List, &C::sshd_ports, ""},
      // Who does what.
      {"VARN_ADMIN", K::List, &C::admin_list, ""},
      {"CENTRAL_MANAGER_LIST", K::List, &C::cm_list, ""},
      {"RESOURCE_MGR_LIST", K::List, &C::resd_list, ""},
      {"ACCT", K::List, &C::acct, ""},
      {"MACHINE_AUTHENTICATE", K::Bool, &C::machine_authenticate, "false"},
      {"START_DAEMONS", K::Bool, &C::start_daemons, "true"},
      {"KBDD_RUNS_HERE", K::Bool, &C::kbdd_runs_here, "false"},
      // Intervals and policies (seconds).
      {"SCHEDD_INTERVAL", K::Int, &C::schedd_interval, "120"},
      {"CKPT_CLEANUP_INTERVAL", K::Int, &C::ckpt_cleanup_interval, "0"},
      {"CKPT_CLEANUP_PROGRAM", K::Text, &C::ckpt_cleanup_program, ""},
      {"MIN_CKPT_INTERVAL", K::Int, &C::min_ckpt_interval, "900"},
      {"MAX_CKPT_INTERVAL", K::Int, &C::max_ckpt_interval, "7200"},
      {"MAX_JOB_REJECT", K::Int, &C::max_job_reject, "-1"},
      {"ACTION_ON_MAX_REJECT", K::Text, &C::action_on_max_reject, "USER_HOLD"},
      {"POLLING_FREQUENCY", K::Int, &C::polling_frequency, "300"},
      {"POLLS_PER_UPDATE", K::Int, &C::polls_per_update, "1"},
      {"JOB_ACCT_Q_POLICY", K::Int, &C::job_acct_q_policy, "300"},
      {"JOB_LIMIT_POLICY", K::Int, &C::job_limit_policy, "300"},
      {"RESTARTS_PER_HOUR", K::Int, &C::restarts_per_hour, "12"},
      {"PUBLISH_OBITUARIES", K::Bool, &C::publish_obituaries, "true"},
      {"OBITUARY_LOG_LENGTH", K::Int, &C::obituary_lines, "20"},
      {"CENTRAL_MANAGER_HEARTBEAT_INTERVAL", K::Int, &C::failover_heartbeat_interval, "300"},
      {"CENTRAL_MANAGER_TIMEOUT", K::Int, &C::failover_heartbeat_retries, "6"},
      {"ADAPTER_HEARTBEAT_INTERVAL", K::Int, &C::adapter_heartbeat_interval, "30"},
      {"ADAPTER_HEARTBEAT_RETRIES", K::Int, &C::adapter_heartbeat_retries, "2"},
      {"MACHINE_UPDATE_INTERVAL", K::Int, &C::machine_update_interval, "300"},
      {"ENERGY_TAG_STALE_DAYS", K::Int, &C::energy_tag_stale_days, "0"},
      {"ENERGY_FREQUENCY_PROGRAM", K::Text, &C::energy_frequency_program, ""},
      // Consumable resources.
      {"ENFORCE_RESOURCE_USAGE", K::List, &C::enforce_resource_list, ""},
      {"MEMORY_INCLUDES_LARGE_PAGES", K::Bool, &C::memory_includes_large_pages, "false"},
      {"CLIENT_TIMEOUT", K::Int, &C::client_timeout, "30"},
      {"RESOURCE_MGR_JOBS_WAIT", K::Int, &C::resmgr_jobs_wait, "30"},
      {"QUERY_TIMEOUT", K::Int, &C::query_timeout, "60"},
      {"HIERARCHICAL_STATUS_WAIT", K::Int, &C::hier_status_wait, "30"},
      // What one job may hold.
      {"MAX_JOB_STEPS", K::Int, &C::max_job_steps, "1000"},
      {"MAX_JOB_SIZE", K::Size, &C::max_job_size, "8M"},
      // Job set-up.
      {"JOB_PROLOG", K::Text, &C::job_prolog, ""},
      {"JOB_EPILOG", K::Text, &C::job_epilog, ""},
      {"JOB_USER_PROLOG", K::Text, &C::job_user_prolog, ""},
      {"JOB_USER_EPILOG", K::Text, &C::job_user_epilog, ""},
      {"JOB_PROLOG_TIME_LIMIT", K::Int, &C::job_prolog_time_limit, "300"},
      {"PROCESS_TRACKING", K::Bool, &C::process_tracking, "false"},
      {"PROCESS_TRACKING_EXTENSION", K::Text, &C::process_tracking_extension, ""},
      {"PREEMPTION_MODE", K::Int, &C::preemption_mode, "0"},
      {"PREEMPTION_SUPPORT", K::Bool, &C::preemption_support, "true"},
      {"ACTION_ON_SWITCH_TABLE_ERROR", K::Text, &C::action_on_switch_table_error, ""},
      {"DRAIN_ON_SWITCH_TABLE_ERROR", K::Bool, &C::drain_on_switch_table_error, "false"},
      {"SWITCH_NETWORK_SERVICES", K::Text, &C::switch_network_services, ""},
      {"SEC_MECHANISM", K::Text, &C::sec_mechanism_name, ""},
      {"SEC_ADMIN_GROUP", K::Text, &C::sec_admin_group, ""},
      {"SEC_SERVICES_GROUP", K::Text, &C::sec_services_group, ""},
      {"VN_RSH_COMMAND", K::Text, &C::rsh_command, "default"},
      {"GLOBAL_HISTORY", K::Text, &C::global_history, ""},
      {"START", K::Text, &C::start_expr, ""},
      {"SUSPEND", K::Text, &C::suspend_expr, ""},
      {"CONTINUE", K::Text, &C::continue_expr, ""},
      {"VACATE", K::Text, &C::vacate_expr, ""},
      {"KILL", K::Text, &C::kill_expr, ""},
      {"CUSTOM_METRIC_COMMAND", K::Text, &C::custom_metric_command, ""},
      {"CLUSTER_METRIC", K::Text, &C::cluster_metric, ""},
      {"CLUSTER_USER_MAPPER", K::Text, &C::cluster_user_mapper, ""},
      // File-system monitor: minutes, then (low, high) marks.
      {"FS_INTERVAL", K::Int, &C::fs_interval, "5"},
      {"FS_NOTIFY", K::Pair, &C::fs_notify_low, nullptr, &C::fs_notify_high},
      {"FS_SUSPEND", K::Pair, &C::fs_suspend_low, nullptr, &C::fs_suspend_high},
      {"FS_TERMINATE", K::Pair, &C::fs_terminate_low, nullptr, &C::fs_terminate_high},
      {"INODE_NOTIFY", K::Pair, &C::inode_notify_low, nullptr, &C::inode_notify_high},
      {"INODE_SUSPEND", K::Pair, &C::inode_suspend_low, nullptr, &C::inode_suspend_high},
      {"INODE_TERMINATE", K::Pair, &C::inode_terminate_low, nullptr, &C::inode_terminate_high},
  };
  return table;
}

const std::map<std::string, std::string>& clusterKeywordDefaults() {
  static const std::map<std::string, std::string> defaults = [] {
    std::map<std::string, std::string> m;
    for (const auto& k : clusterKeywords())
      if (k.fallback) m[ConfigFile::upper(k.keyword)] = k.fallback;
    return m;
  }();
  return defaults;
}

const std::vector<ConfigKeyword<VnMachine>>& machineKeywords() {
  using M = VnMachine;
  static const std::vector<ConfigKeyword<VnMachine>> table = {
      {"schedd_runs_here", K::Bool, &M::schedd_runs_here, "true"},
      {"startd_runs_here", K::Bool, &M::startd_runs_here, "true"},
      {"submit_only", K::Bool, &M::submit_only, "false"},
      {"schedd_host", K::Bool, &M::schedd_host, "false"},
      {"schedd_fenced", K::Bool, &M::schedd_fenced, "false"},
      {"alias", K::List, &M::alias_list, ""},
      {"machine_group", K::Text, &M::machine_group_name, ""},
      {"region", K::Text, &M::region_name, ""},
      {"adapter_stanzas", K::List, &M::adapter_stanzas, ""},
      {"feature", K::List, &M::feature_list, ""},
      {"pool_list", K::List, &M::pool_list, ""},
      {"class", K::List, &M::class_list, ""},
      {"speed", K::Double, &M::machine_speed, "1.0"},
      {"master_node_exclusive", K::Bool, &M::master_node_exclusive, "false"},
      {"max_starters", K::Int, &M::cfg_max_starters, "1"},
      {"prestarted_starters", K::Int, &M::cfg_prestarted_starters, "1"},
      {"dstg_max_starters", K::Int, &M::cfg_dstg_max_starters, "0"},
      {"rset_support", K::Text, &M::cfg_rset_support, "RSET_NONE"},
      {"resources", K::List, &M::resource_words, ""},
      {"enforce_resources", K::Bool, &M::enforce_resources, "true"},
  };
  return table;
}

const std::vector<ConfigKeyword<VnClass>>& classKeywords() {
  using L = VnClass;
  static const std::vector<ConfigKeyword<VnClass>> table = {
      {"priority", K::Int, &L::priority, "0"},
      {"max_jobs", K::Int, &L::max_jobs, "-1"},
      {"max_node", K::Int, &L::max_node, "-1"},
      {"wall_clock_limit", K::Text, &L::wall_clock_limit, ""},
      {"include_users", K::List, &L::include_users, ""},
      {"exclude_users", K::List, &L::exclude_users, ""},
      {"class_comment", K::Text, &L::class_comment, ""},
      {"ckpt_dir", K::Text, &L::ckpt_dir, ""},
      {"nice", K::Int, &L::nice, "0"},
  };
  return table;
}

const std::vector<ConfigKeyword<VnUser>>& userKeywords() {
  using U = VnUser;
  static const std::vector<ConfigKeyword<VnUser>> table = {
      {"default_class", K::Text, &U::default_class, "No_Class"},
      {"default_group", K::Text, &U::default_group, "No_Group"},
      {"priority", K::Int, &U::priority, "0"},
      {"max_jobs", K::Int, &U::max_jobs, "-1"},
  };
  return table;
}

const std::vector<ConfigKeyword<VnGroup>>& groupKeywords() {
  using G = VnGroup;
  static const std::vector<ConfigKeyword<VnGroup>> table = {
      {"priority", K::Int, &G::priority, "0"},
      {"max_jobs", K::Int, &G::max_jobs, "-1"},
      {"include_users", K::List, &G::include_users, ""},
      {"admin", K::List, &G::admin, ""},
  };
  return table;
}

const std::vector<ConfigKeyword<VnAdapter>>& adapterKeywords() {
  using A = VnAdapter;
  static const std::vector<ConfigKeyword<VnAdapter>> table = {
      {"adapter_name", K::Text, &A::adapter_name, ""},
      {"interface_name", K::Text, &A::interface_name, ""},
      {"interface_address", K::Text, &A::interface_address, ""},
      {"interface_netmask", K::Text, &A::interface_netmask, ""},
      {"network_type", K::Text, &A::network_type, ""},
      {"network_id", K::Long, &A::switch_network_id, "0"},
      {"logical_id", K::Int, &A::logical_id, "0"},
      {"adapter_type", K::Int, &A::adapter_type, "0"},
      {"windows", K::Int, &A::window_count, "0"},
      {"device_name", K::Text, &A::device_name, ""},
      {"failing_calls", K::List, &A::failing_calls, ""},
  };
  return table;
}

const std::vector<ConfigKeyword<VnRegion>>& regionKeywords() {
  using R = VnRegion;
  static const std::vector<ConfigKeyword<VnRegion>> table = {
      {"region_mgr_list", K::List, &R::region_mgr_list, ""},
  };
  return table;
}

const std::vector<ConfigKeyword<VnMachineGroup>>& machineGroupKeywords() {
  using G = VnMachineGroup;
  static const std::vector<ConfigKeyword<VnMachineGroup>> table = {
      {"region", K::Text, &G::region_name, ""},
  };
  return table;
}

const std::vector<ConfigKeyword<VnMCluster>>& mclusterKeywords() {
  using X = VnMCluster;
  static const std::vector<ConfigKeyword<VnMCluster>> table = {
      {"local", K::Bool, &X::local, "false"},
      {"outbound_hosts", K::List, &X::outbound_hosts, ""},
      {"inbound_hosts", K::List, &X::inbound_hosts, ""},
      {"inbound_schedd_port", K::Port, &X::inbound_schedd_port, "9605"},
      {"ssl", K::Bool, &X::ssl_mode, "false"},
      {"ssl_port", K::Port, &X::ssl_port, "0"},
      {"main_scale_across_cluster", K::Bool, &X::scale_across_main, "false"},
      {"central_manager", K::Text, &X::central_manager, ""},
      {"central_manager_port", K::Port, &X::central_manager_port, "9614"},
      {"include_users", K::List, &X::include_users, ""},
      {"exclude_users", K::List, &X::exclude_users, ""},
      {"include_classes", K::List, &X::include_classes, ""},
      {"exclude_classes", K::List, &X::exclude_classes, ""},
      {"include_groups", K::List, &X::include_groups, ""},
      {"exclude_groups", K::List, &X::exclude_groups, ""},
  };
  return table;
}
