// ScheddSettings: the job-queue daemon's view of its configuration values,
// copied out of the cluster object that the framework's configuration step
// read (VnNetProcess::my_cluster, VnConfig::this_cluster).
// Input:  the cluster object of the last successful read, or none.
// Action: load() copies the values the daemon core reads; without a cluster
//         object every value is the default below (that of a daemon with no
//         configuration: the ports and the 120-second interval).
// Caveat: the daemon loads it in init_params, so a reconfiguration takes
//         effect at the next use of a value.  The manager names and ports,
//         the history paths, accounting and the mail program are the
//         framework's (VnNetProcess members), not kept here.
#pragma once

#include <string>
#include <vector>

class VnCluster;

namespace schedd {

class ScheddSettings {
 public:
  void load(const VnCluster* c);

  bool have_cluster = false;          // a cluster object was read
  std::string spool_dir;              // SPOOL
  std::string log_dir;                // LOG
  std::string schedd_log;             // SCHEDD_LOG, default $(LOG)/SchedLog
  std::string schedd_debug;           // SCHEDD_DEBUG
  long long schedd_max_log_size = 0;  // MAX_SCHEDD_LOG
  long long schedd_max_logbuffer_size = 0;  // SCHEDD_LOGBUFFER_SIZE
  int schedd_trunc_log_on_open = 0;   // TRUNC_SCHEDD_LOG_ON_OPEN
  int schedd_stream_port = 0;         // SCHEDD_STREAM_PORT
  int schedd_status_port = 0;         // SCHEDD_STATUS_PORT
  int schedd_interval = 0;            // SCHEDD_INTERVAL (s), 0: the default
  int ckpt_cleanup_interval = 0;      // CKPT_CLEANUP_INTERVAL (s)
  std::string ckpt_cleanup_program;   // CKPT_CLEANUP_PROGRAM
  int reject_limit = -1;              // MAX_JOB_REJECT (negative: no limit)
  int reject_action = 1;              // ACTION_ON_MAX_REJECT: 0 cancel, 1 hold
  int reject_hold_kind = 0;           // ... and the hold: 0 user, 1 system
  int max_job_steps = 1000;           // MAX_JOB_STEPS (<= 0: no bound)
  long long max_job_size = 8LL << 20;  // MAX_JOB_SIZE (bytes; <= 0: no bound)
  std::vector<std::string> admin_list;  // VARN_ADMIN
  int master_port = 0;                // MASTER_STREAM_PORT
  std::string ras_dir;                // RAS_DIR, empty: the log directory
  std::string ras_trace_flags;        // RAS_TRACE_FLAGS
  int sec_mechanism = 0;              // SEC_MECHANISM
  int multicluster = 0;               // a cluster stanza exists
  int scale_across = 0;               // a main scale-across cluster exists
  std::string cluster_metric;         // CLUSTER_METRIC (empty: none)
  std::string cluster_user_mapper;    // CLUSTER_USER_MAPPER (empty: none)
};

}  // namespace schedd
