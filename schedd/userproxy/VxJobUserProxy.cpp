// VxJob's re-parse of its job command file through the user proxy.
#include <cstdio>

#include "lib/config/VnConfig.h"
#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/StepVars.h"
#include "lib/model/Task.h"
#include "lib/model/VnCluster.h"
#include "lib/process/UserProxyPipe.h"
#include "schedd/core/VxJob.h"
#include "schedd/userproxy/UserProxyProcess.h"

namespace schedd {

std::string VxJob::masterExecutable(const Step* s) {
  if (!s) return "";
  std::string first;
  for (int n = 0; n < s->nodes.size(); ++n) {
    Node* node = s->nodes[n];
    for (int t = 0; node && t < node->tasks.size(); ++t) {
      Task* task = node->tasks[t];
      if (!task || !task->task_vars) continue;
      if (task->_task_type == Task::MASTER) return task->task_vars->executable.c_str();
      if (first.empty()) first = task->task_vars->executable.c_str();
    }
  }
  return first;
}

std::string VxJob::userProxyParseLine(const std::string& copy_option) {
  userproxy::ParseLine l;
  Step* first = steps[0];
  // The job keeps no submit folder of its own: the first step's initial
  // folder stands for it (where the submit command ran, unless the job
  // command file named another).
  l.submit_cwd = first && first->step_vars ? first->step_vars->iwd.c_str() : "";
  l.jobid = job_number;
  l.schedd_host = schedd_host.c_str();
  l.step_count = steps.size();
  l.executable = masterExecutable(steps[0]);
  l.filter = first && first->step_vars && (first->step_vars->step_flags & StepVars::STEPVARS_FLAG_DISTRIBUTE)
                 ? userproxy::kFilterSaRemoteJob
                 : userproxy::kFilterRemoteJob;
  if (hasClusterInputFiles()) l.copy_option = copy_option;
  return userproxy::parseArgument(l);
}

int VxJob::startUserProxy(VnStream* stream, std::string& message, UserProxyProcess*& proxy,
                          const std::string& copy_option) {
  proxy = nullptr;
  VnCluster* c = VnConfig::this_cluster;
  std::string spool = c ? c->get_spool_directory().c_str() : "";
  char name[64];
  std::snprintf(name, sizeof name, "/job%06d.jcf", spool_number);
  std::string jcf = spool + name;
  Step* first = steps[0];
  int filter = first && first->step_vars && (first->step_vars->step_flags & StepVars::STEPVARS_FLAG_DISTRIBUTE)
                   ? userproxy::kFilterSaRemoteJob
                   : userproxy::kFilterRemoteJob;
  std::string args = userProxyParseLine(copy_option);
  dprintfx(D_MCLUSTER, "(VODEVA) startUserProxy: Creating UserProxyProcess args_ptr = %s and calling spawnChild.\n",
           escapeForLog(args, 1024).c_str());
  proxy = new UserProxyProcess(stream, args, this, message, filter);
  proxy->get_ref("VxJob::startUserProxy");
  int rc = proxy->spawnChild();
  if (rc != 0) return rc;
  bool keep = hasClusterInputFiles() && !copy_option.empty();
  return proxy->mergeJobObjects(jcf, keep);
}

}  // namespace schedd
