// StartdSettings: the node daemon's configuration values out of the
// configuration objects (see StartdSettings.h).
#include "startd/core/StartdSettings.h"

#include <pwd.h>

#include "lib/model/VnCluster.h"
#include "lib/config/VnConfig.h"
#include "lib/model/VnMachine.h"
#include "lib/model/VnRegion.h"

namespace startd {

namespace {

std::string text(const string& s) { return s.c_str(); }

std::vector<std::string> list(const Vector<string>& v) {
  std::vector<std::string> out;
  for (int i = 0; i < v.count; ++i)
    if (!v.rep[i].empty()) out.push_back(v.rep[i].c_str());
  return out;
}

}  // namespace

void StartdSettings::load(const VnCluster& c, const VnConfig* config, const std::string& host) {
  config_file.clear();
  admin_user.clear();
  admin_uid = 0;
  admin_gid = 0;
  if (config && config->master_config_data) {
    config_file = config->master_config_data->varn_config;
    admin_user = config->master_config_data->varn_userid;
    if (struct passwd* pw = getpwnam(admin_user.c_str())) {
      admin_uid = pw->pw_uid;
      admin_gid = pw->pw_gid;
    }
  }
  release_dir = text(c.release_dir);
  execute_dir = text(c.execute_dir);
  log_dir = text(c.log_dir);
  startd_log = text(c.startd_log);
  starter_log = text(c.starter_log);
  starter_program = text(c.starter_program);
  startd_debug = text(c.startd_debug);
  startd_max_log_size = c.startd_max_log_size;
  startd_max_logbuffer_size = c.startd_max_logbuffer_size;
  startd_trunc_log_on_open = c.startd_trunc_log_on_open;
  starter_debug = text(c.starter_debug);
  starter_max_log_size = c.starter_max_log_size;
  starter_trunc_log_on_open = c.starter_trunc_log_on_open;
  master_port = c.master_stream_port;
  job_prolog = text(c.job_prolog);
  job_epilog = text(c.job_epilog);
  action_on_switch_table_error = text(c.action_on_switch_table_error);
  drain_on_switch_table_error = c.drain_on_switch_table_error != 0;
  process_tracking_extension = text(c.process_tracking_extension);
  process_tracking = c.process_tracking != 0;
  startd_stream_port = c.startd_stream_port;
  startd_dgram_port = c.startd_dgram_port;
  resource_mgr_list = list(c.resd_list);
  resource_mgr_port = c.resmgr_stream_port;
  polling_frequency = c.polling_frequency;
  polls_per_update = c.polls_per_update;
  job_acct_q_policy = c.job_acct_q_policy;
  job_limit_policy = c.job_limit_policy;
  min_ckpt_interval = c.min_ckpt_interval;
  max_ckpt_interval = c.max_ckpt_interval;
  start_expr = text(c.start_expr);
  suspend_expr = text(c.suspend_expr);
  continue_expr = text(c.continue_expr);
  vacate_expr = text(c.vacate_expr);
  kill_expr = text(c.kill_expr);
  custom_metric_command = text(c.custom_metric_command);
  region_mgr_port = c.regmgr_stream_port;

  // The machine stanza of this host (with the "default" machine stanza's
  // values where it sets none).
  have_machine = false;
  machine_group.clear();
  region.clear();
  region_mgr_list.clear();
  max_starters = 1;
  rset_support.clear();
  dstg_max_starters = 0;
  prestarted_starters = 1;
  machine_factor = 1.0f;
  Machine* m = Machine::find_machine(host.c_str(), 1);
  if (auto* vm = dynamic_cast<VnMachine*>(m)) {
    bool configured = false;
    if (config)
      for (VnMachine* x : config->machines) configured = configured || x == vm;
    if (configured) {
      have_machine = true;
      machine_group = text(vm->machine_group_name);
      region = text(vm->region_name);
      max_starters = vm->cfg_max_starters;
      rset_support = text(vm->cfg_rset_support);
      dstg_max_starters = vm->cfg_dstg_max_starters;
      prestarted_starters = vm->cfg_prestarted_starters;
      machine_factor = vm->get_machine_speed() > 0 ? float(vm->get_machine_speed()) : 1.0f;
    }
  }
  if (m) m->rel_ref("StartdSettings::load");
  // The region managers of the machine's region.
  if (!region.empty()) {
    for (int i = 0; i < c.region_list.count; ++i) {
      VnRegion* r = c.region_list.rep[i];
      if (r && strcmpx(r->_name.c_str(), region.c_str()) == 0) region_mgr_list = list(r->region_mgr_list);
    }
  }
}

}  // namespace startd
