// VxJob's re-parse of its job command file through the user proxy.
#include <cstdio>
#include <cstring>
#include <vector>

#include "lib/config/VnConfig.h"
#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/StepVars.h"
#include "lib/model/Task.h"
#include "lib/model/VnCluster.h"
#include "lib/process/UserProxyPipe.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxJob.h"
#include "schedd/mcluster/RemoteCommandHub.h"
#include "schedd/userproxy/UserProxyProcess.h"

namespace schedd {

// Moves a job's files and its command file between the daemon and the owner's account by running
// user proxy children. startUserProxy has the command file parsed again and can keep its child,
// which the input file methods then use for the copies; the other transfers start a child of their
// own through withProxy. Two bits in schedd_flags record which copies exist, and
// deleteClusterFiles later reads and clears them. Results are 0 or a negative code, with the
// reasons in the caller's message.
std::string VxJob::masterExecutable(const Step* s) {
  if (!s) return "";
  std::string first;
  for (int n = 0; n < s->nodes.size(); ++n) {
    Node* node = s->nodes[n];
    for (int t = 0; node && t < node->tasks.size(); ++t) {
      Task* task = node->tasks[t];
      if (!task || !task->task_vars) continue;
      if (task->_task_type == Task::MASTER) return task->task_vars->executable.c_str();
      // Remembered only as a fallback: if the tasks run "a", "b" and the second is the master, the
      // result is "b"; with no master it is "a".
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
  // startUserProxy makes the same test for the daemon's side. The two must stay alike, so that the
  // child and the daemon work with the same filter.
  l.filter = first && first->step_vars && (first->step_vars->step_flags & StepVars::STEPVARS_FLAG_DISTRIBUTE)
                 ? userproxy::kFilterSaRemoteJob
                 : userproxy::kFilterRemoteJob;
  if (hasClusterInputFiles()) l.copy_option = copy_option;
  return userproxy::parseArgument(l);
}

// From the creation on, proxy carries one reference that the caller must release, also when the
// result is an error. It is null only until the object is made.
int VxJob::startUserProxy(VnStream* stream, std::string& message, UserProxyProcess*& proxy,
                          const std::string& copy_option) {
  proxy = nullptr;
  VnCluster* c = VnConfig::this_cluster;
  std::string spool = c ? c->get_spool_directory().c_str() : "";
  char name[64];
  // The number is padded to six digits and grows beyond that if needed: 42 gives /job000042.jcf
  // and 1234567 gives /job1234567.jcf.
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
  // Both conditions matter: the copy option reaches the child only when there are input files, so
  // a child kept without them would have nothing left to do.
  bool keep = hasClusterInputFiles() && !copy_option.empty();
  return proxy->mergeJobObjects(jcf, keep);
}

namespace {

// Runs one file operation of a new proxy and drops it again.
template <class Op>
int withProxy(UserProxyProcess* p, const char* label, Op op) {
  // A new proxy has a count of 0, so this makes it 1. The result is copied before the release,
  // which may delete the object; if the child is still being waited for, the waiting thread
  // deletes it instead.
  p->get_ref(label);
  const int rc = op(*p);
  p->rel_ref(label);
  return rc;
}

}  // namespace

// Joins the lines with single spaces and drops blank ones: "a \r\n\n  b\n" becomes "a b". Tabs and
// spaces inside a line are kept.
std::string VxJob::oneLine(const std::string& reasons) {
  std::string line;
  size_t at = 0;
  while (at < reasons.size()) {
    size_t end = reasons.find('\n', at);
    if (end == std::string::npos) end = reasons.size();
    std::string part = reasons.substr(at, end - at);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\r')) part.pop_back();
    const size_t lead = part.find_first_not_of(' ');
    if (lead != std::string::npos) line += (line.empty() ? "" : " ") + part.substr(lead);
    at = end + 1;
  }
  return line;
}

// A job that names no submitting cluster counts as submitted here, as does one asked about when
// there is no daemon object.
bool VxJob::submittedHere() const {
  VxDaemon* d = VxDaemon::theVxDaemon;
  if (!cluster_info || cluster_info->submitting_cluster.length() == 0 || !d) return true;
  return remotecmd::localCluster(*d) == cluster_info->submitting_cluster.c_str();
}

int VxJob::sendClusterInputFiles(VnStream* stream, std::string& message) {
  if (!hasClusterInputFiles()) return 0;
  const bool here = submittedHere();
  std::vector<std::string> list;
  for (int i = 0; i < cluster_input_files.size(); ++i) {
    ClusterFile* f = cluster_input_files[i];
    // On the submitting cluster the owner's original is read; elsewhere only the copy at the
    // resolved path exists to be passed on.
    list.push_back(here ? f->local_path.c_str() : f->resolved_remote_path.c_str());
  }
  return withProxy(new UserProxyProcess(stream, "-r", this, message, -1), "VxJob::sendClusterInputFiles",
                   [&](UserProxyProcess& p) { return p.sendFiles(list); });
}

int VxJob::receiveClusterInputFiles(UserProxyProcess* proxy, VnStream* stream, std::string& message) {
  if (!hasClusterInputFiles()) return 0;
  if (!proxy) {
    message += "The user proxy of job " + std::string(job_id.c_str()) + " is not running.\n";
    return -2;
  }
  dprintfx(D_MCLUSTER, "(VODEVA) %s: copies of input files exist for the remote job.\n",
           escapeForLog(job_id.c_str()).c_str());
  // Set before the transfer, so that files left by a transfer that broke off are still found by
  // deleteClusterFiles. The output methods set their bit only after success.
  schedd_flags |= kInputCopies;
  std::vector<std::string> list;
  for (int i = 0; i < cluster_input_files.size(); ++i)
    list.push_back(cluster_input_files[i]->resolved_remote_path.c_str());
  // The child was made for the parse, so the stream for the files is set now. receiveFiles ends
  // the child, but the reference stays with the caller.
  proxy->txStream(stream);
  return proxy->receiveFiles(list, false);
}

int VxJob::copyLocalClusterInputFiles(UserProxyProcess* proxy, std::string& message) {
  if (!hasClusterInputFiles()) return 0;
  dprintfx(D_MCLUSTER, "(VODEVA) %s: copies of input files exist for the local job.\n",
           escapeForLog(job_id.c_str()).c_str());
  schedd_flags |= kInputCopies;
  std::vector<std::string> from, to;
  for (int i = 0; i < cluster_input_files.size(); ++i) {
    ClusterFile* f = cluster_input_files[i];
    // Source and destination are the same file, so there is nothing to copy. If this empties both
    // lists the operation still runs, and with a kept proxy it is what ends the child.
    if (std::strcmp(f->local_path.c_str(), f->resolved_remote_path.c_str()) == 0) continue;
    from.push_back(f->local_path.c_str());
    to.push_back(f->resolved_remote_path.c_str());
  }
  if (proxy) return proxy->copyLocalFiles(from, to, false);
  return withProxy(new UserProxyProcess("-rw", this, message), "VxJob::copyLocalClusterInputFiles",
                   [&](UserProxyProcess& p) { return p.copyLocalFiles(from, to, true); });
}

int VxJob::sendClusterOutputFiles(VnStream* stream, std::string& message) {
  if (!hasClusterOutputFiles()) return 0;
  std::vector<std::string> list;
  for (int i = 0; i < cluster_output_files.size(); ++i)
    list.push_back(cluster_output_files[i]->resolved_remote_path.c_str());
  const int rc = withProxy(new UserProxyProcess(stream, "-r", this, message, -1), "VxJob::sendClusterOutputFiles",
                           [&](UserProxyProcess& p) { return p.sendFiles(list); });
  // Marks the copies for deletion only once they have been delivered; after a failure they stay in
  // place.
  if (rc == 0) schedd_flags |= kOutputCopies;
  return rc;
}

int VxJob::receiveClusterOutputFiles(VnStream* stream, std::string& message) {
  if (!hasClusterOutputFiles()) return 0;
  std::vector<std::string> list;
  for (int i = 0; i < cluster_output_files.size(); ++i)
    list.push_back(cluster_output_files[i]->local_path.c_str());
  return withProxy(new UserProxyProcess(stream, "-w", this, message, -1), "VxJob::receiveClusterOutputFiles",
                   [&](UserProxyProcess& p) { return p.receiveFiles(list, true); });
}

int VxJob::copyLocalClusterOutputFiles(std::string& message) {
  if (!hasClusterOutputFiles()) return 0;
  std::vector<std::string> from, to;
  for (int i = 0; i < cluster_output_files.size(); ++i) {
    ClusterFile* f = cluster_output_files[i];
    if (std::strcmp(f->local_path.c_str(), f->resolved_remote_path.c_str()) == 0) continue;
    // The direction is the reverse of the input copy: from the resolved path back to the owner's
    // own path.
    from.push_back(f->resolved_remote_path.c_str());
    to.push_back(f->local_path.c_str());
  }
  const int rc = withProxy(new UserProxyProcess("-rw", this, message), "VxJob::copyLocalClusterOutputFiles",
                           [&](UserProxyProcess& p) { return p.copyLocalFiles(from, to, true); });
  if (rc == 0) schedd_flags |= kOutputCopies;
  return rc;
}

int VxJob::deleteClusterFiles(std::string& message) {
  const bool inputs = (schedd_flags & kInputCopies) && hasClusterInputFiles();
  const bool outputs = (schedd_flags & kOutputCopies) && hasClusterOutputFiles();
  // Cleared after both bits have been read and before the delete starts, so a second call returns
  // 0 without a new child.
  schedd_flags &= ~(kInputCopies | kOutputCopies);
  if (!inputs && !outputs) return 0;
  const bool here = submittedHere();
  std::vector<std::string> list;
  // A null stands for a kind of file with no copies, and the inner loop then does not run.
  for (const auto* files : {inputs ? &cluster_input_files : nullptr, outputs ? &cluster_output_files : nullptr})
    for (int i = 0; files && i < files->size(); ++i) {
      ClusterFile* f = (*files)[i];
      // On the submitting cluster equal paths mean the file is the owner's original, which must
      // not be deleted. Elsewhere the local path belongs to another cluster, so equal names prove
      // nothing and the copy is deleted.
      if (!here || std::strcmp(f->local_path.c_str(), f->resolved_remote_path.c_str()) != 0)
        list.push_back(f->resolved_remote_path.c_str());
    }
  if (list.empty()) return 0;
  return withProxy(new UserProxyProcess("-d", this, message), "VxJob::deleteClusterFiles",
                   [&](UserProxyProcess& p) { return p.deleteFiles(list); });
}

}  // namespace schedd
