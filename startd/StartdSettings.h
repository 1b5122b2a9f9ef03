// StartdSettings: the configuration values the node daemon reads, taken
// from the cluster configuration file named by the master configuration
// file.
// Input:  the master configuration file (VARN_CONFIG_FILE, else
//         /etc/Varn.cfg) and the cluster configuration file it names; the
//         local host name, whose machine stanza gives the machine's values.
// Action: load() fills the fields; keywords the file leaves out take the
//         defaults below.  Errors of the files are thrown as VnError.
// Caveat: a value is read once per load(); a reconfiguration loads again.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class StartdSettings {
 public:
  // Reads both files; throws VnError.
  void load(const std::string& host);

  std::string config_file;        // the cluster configuration file
  std::string admin_user;         // VarnUserid of the master file
  std::string release_dir;        // RELEASEDIR
  std::string execute_dir;        // EXECUTE
  std::string log_dir;            // LOG
  std::string startd_log;         // STARTD_LOG, default $(LOG)/StartLog
  std::string starter_log;        // STARTER_LOG, default $(LOG)/StarterLog
  std::string starter_program;    // STARTER, default $(BIN)/Varn_starter
  std::string startd_debug;       // STARTD_DEBUG
  std::string job_prolog;         // JOB_PROLOG
  std::string job_epilog;         // JOB_EPILOG
  std::string action_on_switch_table_error;  // ACTION_ON_SWITCH_TABLE_ERROR
  std::string process_tracking_extension;    // PROCESS_TRACKING_EXTENSION
  bool process_tracking = false;  // PROCESS_TRACKING
  int startd_stream_port = 9611;  // STARTD_STREAM_PORT
  int startd_dgram_port = 9615;   // STARTD_DGRAM_PORT
  std::vector<std::string> resource_mgr_list;  // RESOURCE_MGR_LIST
  int resource_mgr_port = 9618;   // RESOURCE_MGR_STREAM_PORT
  int polling_frequency = 0;      // POLLING_FREQUENCY (s)
  int polls_per_update = 0;       // POLLS_PER_UPDATE
  int job_acct_q_policy = 0;      // JOB_ACCT_Q_POLICY (s)
  int job_limit_policy = 0;       // JOB_LIMIT_POLICY (s)
  float machine_factor = 1.0f;    // the machine's speed factor (speed)
  std::string start_expr;         // START, the run policy's start expression
  std::string custom_metric_command;  // CUSTOM_METRIC_COMMAND
  std::string region;             // the machine stanza's region
  std::vector<std::string> region_mgr_list;  // region_mgr_list of that region's stanza
  int region_mgr_port = 9680;     // REGION_MGR_STREAM_PORT

  // The local machine's stanza.
  bool have_machine = false;
  std::string machine_group;      // machine_group
  int max_starters = 1;           // max_starters
  int dstg_max_starters = 0;      // dstg_max_starters
  int prestarted_starters = 1;    // prestarted_starters
  uid_t admin_uid = 0;
  gid_t admin_gid = 0;
};
