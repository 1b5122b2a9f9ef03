// StartdSettings: the node daemon's view of the configuration values it
// reads: copied out of the cluster object of the newest configuration read
// (VnCluster), the machine object of this host and its region.
// Input:  the configuration object the net process read (its cluster,
//         master configuration data and machine table) and the local host
//         name, whose machine stanza gives the machine's values.
// Action: load() fills the fields; what the files leave out has the
//         defaults of the configuration keywords.
// Caveat: a copy: a reconfiguration reads the files again and loads anew, so
//         the values stay usable after the cluster object is replaced.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class VnConfig;
class VnCluster;

namespace startd {

class StartdSettings {
 public:
  // Copies the values out of `cluster` (the read's cluster object) and
  // `config` (its master data and machine table) for the machine `host`.
  void load(const VnCluster& cluster, const VnConfig* config, const std::string& host);

  std::string config_file;        // the cluster configuration file
  std::string admin_user;         // VarnUserid of the master file
  std::string release_dir;        // RELEASEDIR
  std::string execute_dir;        // EXECUTE
  std::string log_dir;            // LOG
  std::string startd_log;         // STARTD_LOG, default $(LOG)/StartLog
  std::string starter_log;        // STARTER_LOG, default $(LOG)/StarterLog
  std::string starter_program;    // STARTER, default $(BIN)/Varn_starter
  std::string startd_debug;       // STARTD_DEBUG
  long long startd_max_log_size = 0;        // MAX_STARTD_LOG (bytes)
  long long startd_max_logbuffer_size = 0;  // STARTD_LOG's buffer
  int startd_trunc_log_on_open = 0;         // TRUNC_STARTD_LOG_ON_OPEN
  std::string starter_debug;                // STARTER_DEBUG
  long long starter_max_log_size = 0;       // MAX_STARTER_LOG (bytes)
  int starter_trunc_log_on_open = 0;        // TRUNC_STARTER_LOG_ON_OPEN
  int master_port = 0;                      // MASTER_STREAM_PORT
  std::string job_prolog;         // JOB_PROLOG
  std::string job_epilog;         // JOB_EPILOG
  std::string action_on_switch_table_error;  // ACTION_ON_SWITCH_TABLE_ERROR
  bool drain_on_switch_table_error = false;  // DRAIN_ON_SWITCH_TABLE_ERROR
  std::string process_tracking_extension;    // PROCESS_TRACKING_EXTENSION
  bool process_tracking = false;  // PROCESS_TRACKING
  int startd_stream_port = 0;     // STARTD_STREAM_PORT
  int startd_dgram_port = 0;      // STARTD_DGRAM_PORT
  std::vector<std::string> resource_mgr_list;  // RESOURCE_MGR_LIST
  int resource_mgr_port = 0;      // RESOURCE_MGR_STREAM_PORT
  int polling_frequency = 0;      // POLLING_FREQUENCY (s)
  int polls_per_update = 0;       // POLLS_PER_UPDATE
  int job_acct_q_policy = 0;      // JOB_ACCT_Q_POLICY (s)
  int job_limit_policy = 0;       // JOB_LIMIT_POLICY (s)
  int min_ckpt_interval = 900;    // MIN_CKPT_INTERVAL (s)
  int max_ckpt_interval = 7200;   // MAX_CKPT_INTERVAL (s)
  float machine_factor = 1.0f;    // the machine's speed factor (speed)
  std::string start_expr;         // START, the run policy's start expression
  // SUSPEND, CONTINUE, VACATE, KILL: the run policy's step expressions.
  std::string suspend_expr, continue_expr, vacate_expr, kill_expr;
  std::string custom_metric_command;  // CUSTOM_METRIC_COMMAND
  std::string region;             // the machine stanza's region
  std::vector<std::string> region_mgr_list;  // region_mgr_list of that region's stanza
  int region_mgr_port = 0;        // REGION_MGR_STREAM_PORT

  // The local machine's stanza.
  bool have_machine = false;
  std::string machine_group;      // machine_group
  int max_starters = 1;           // max_starters
  std::string rset_support;       // rset_support
  int dstg_max_starters = 0;      // dstg_max_starters
  int prestarted_starters = 1;    // prestarted_starters
  uid_t admin_uid = 0;
  gid_t admin_gid = 0;
};

}  // namespace startd
