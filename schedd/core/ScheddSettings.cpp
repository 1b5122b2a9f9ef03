// ScheddSettings: the daemon's values, copied out of the cluster object.
#include "schedd/core/ScheddSettings.h"

#include <cctype>

#include "lib/model/VnCluster.h"

namespace schedd {

// Rebuilds all values from the cluster object, starting from the defaults so that nothing of an
// earlier load remains. A null cluster leaves those defaults with have_cluster false. Strings are
// copied, so they do not depend on the cluster object afterwards.
void ScheddSettings::load(const VnCluster* c) {
  *this = ScheddSettings();
  if (!c) return;
  have_cluster = true;
  spool_dir = c->spool_dir.c_str();
  log_dir = c->log_dir.c_str();
  schedd_log = c->schedd_log.c_str();
  schedd_debug = c->schedd_debug.c_str();
  schedd_max_log_size = c->schedd_max_log_size;
  schedd_max_logbuffer_size = c->schedd_max_logbuffer_size;
  schedd_trunc_log_on_open = c->schedd_trunc_log_on_open;
  schedd_stream_port = c->schedd_stream_port;
  schedd_status_port = c->schedd_status_port;
  schedd_interval = c->schedd_interval;
  ckpt_cleanup_interval = c->ckpt_cleanup_interval;
  ckpt_cleanup_program = c->ckpt_cleanup_program.c_str();
  reject_limit = c->max_job_reject;
  std::string action = c->action_on_max_reject.c_str();
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& ch : action) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Case is ignored: "cancel" gives action 0, "system_hold" gives action 1 with kind 1, and any
  // other text gives a user hold (1 and 0).
  reject_action = action == "CANCEL" ? 0 : 1;
  reject_hold_kind = action == "SYSTEM_HOLD" ? 1 : 0;
  max_job_steps = c->max_job_steps;
  max_job_size = c->max_job_size;
  // Appending is right only because the reset above emptied the list; otherwise each reload would
  // repeat the names.
  for (int i = 0; i < c->admin_list.count; ++i) admin_list.push_back(c->admin_list.rep[i].c_str());
  master_port = c->master_stream_port;
  ras_dir = c->ras_dir.c_str();
  ras_trace_flags = c->ras_trace_flags.c_str();
  sec_mechanism = c->sec_mechanism;
  multicluster = c->multicluster;
  cluster_metric = c->cluster_metric.c_str();
  cluster_user_mapper = c->cluster_user_mapper.c_str();
  scale_across = c->scale_across;
}

}  // namespace schedd
