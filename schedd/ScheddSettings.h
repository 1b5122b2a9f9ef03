// ScheddSettings: the configuration values the job-queue daemon reads, taken
// from the cluster configuration file named by the master configuration
// file.
// Input:  the master configuration file (VARN_CONFIG_FILE, else
//         /etc/Varn.cfg) and the cluster configuration file it names.
// Action: load() fills the fields; keywords the file leaves out take the
//         defaults below (those of a daemon without a cluster object).
//         Errors of the files are thrown as VnError.
// Caveat: a value is read once per load(); SIGHUP loads again.
#pragma once

#include <string>
#include <vector>

class ScheddSettings {
 public:
  void load();

  std::string config_file;            // the cluster configuration file
  std::string spool_dir;              // SPOOL
  std::string log_dir;                // LOG
  std::string schedd_log;             // SCHEDD_LOG, default $(LOG)/SchedLog
  std::string schedd_debug;           // SCHEDD_DEBUG
  long long schedd_max_log_size = 0;  // MAX_SCHEDD_LOG
  int schedd_stream_port = 9605;      // SCHEDD_STREAM_PORT
  int schedd_status_port = 9606;      // SCHEDD_STATUS_PORT
  int schedd_interval = 0;            // SCHEDD_INTERVAL (s), 0: the default
  int ckpt_cleanup_interval = 0;      // CKPT_CLEANUP_INTERVAL (s)
  std::vector<std::string> admin_list;          // VARN_ADMIN
  std::vector<std::string> cm_list;             // CENTRAL_MANAGER_LIST
  int negotiator_port = 9614;         // NEGOTIATOR_STREAM_PORT
  int collector_port = 9614;          // COLLECTOR_STREAM_PORT, default the negotiator's
  std::vector<std::string> resource_mgr_list;   // RESOURCE_MGR_LIST
  int resource_mgr_port = 9618;       // RESOURCE_MGR_STREAM_PORT
  int master_port = 9616;             // MASTER_STREAM_PORT
  int cm_recovery_timeout = 300;      // CENTRAL_MANAGER_TIMEOUT (s)
  std::string mail_program;           // MAIL
};
