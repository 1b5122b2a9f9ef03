// ClusterMetric: a job that lets the cluster metric exit choose its
// cluster (cluster_list = any).
// Input:  a job stored here whose cluster information asks for a metric
//         decision, and the exit configured as CLUSTER_METRIC.
// Action: processClusterMetric checks the exit and starts the metric thread
//         (invokeClusterMetric); the thread runs the exit as the
//         administrator with the job id and the job's cluster list, without
//         the control lock, then takes the lock and sends the job to the
//         cluster the exit named: through this daemon when it is an
//         outbound daemon for that cluster, else forwarded (138) to the
//         first outbound daemon of this cluster for it.  A failed decision
//         gives the submitter its message (the final -1) and removes the
//         job here.
//         At most kMetricExitsAtOnce exits run at once: the jobs beyond
//         wait in arrival order, and each thread takes the first waiting
//         job once its own is decided.
// Caveat: the job's stored record keeps its request: a daemon stopped
//         before the job left (waiting or while its exit ran) asks the
//         exit again at its next start.
#include <string>
#include <utility>
#include <vector>

#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/ClusterInfo.h"
#include "lib/model/Job.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnMCluster.h"
#include "lib/process/SubmitReturn.h"
#include "lib/thread/ControlReleased.h"
#include "lib/thread/Thread.h"
#include "schedd/core/ClusterAccess.h"
#include "schedd/core/ScheddJob.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxJob.h"
#include "schedd/mcluster/ClusterExits.h"

namespace schedd {

namespace {

// The exits' messages end in a newline; the submitter prints one line.
std::string line(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

void metricThread(void* arg) {
  auto* call = static_cast<VxDaemon::MetricCall*>(arg);
  VxDaemon::MetricCall first = std::move(*call);
  delete call;
  if (VxDaemon* d = VxDaemon::theVxDaemon) d->metricWorker(std::move(first));
}

}  // namespace

int VxDaemon::processClusterMetric(ScheddJob* sj, std::string& message) {
  const std::string path = settings.cluster_metric;
  const std::string id = sj && sj->_job ? escapeForLog(sj->_job->job_id.c_str()) : std::string();
  if (mcluster::checkClusterMetric(path, id, message) != 0) {
    message = line(message);
    return 3;
  }
  dprintfx(D_ALWAYS, "(VODEVA) processClusterMetric: Invoking cluster metric\n");
  if (invokeClusterMetric(sj, path) != 0) {
    message = "vnsubmit: 6317-827 The job " + id +
              " requested cluster_metric decision, but an error occurred invoking the cluster_metric installation "
              "exit.";
    return 3;
  }
  dprintfx(D_MCLUSTER, "(VODEVA) processClusterMetric: invokeClusterMetric returned 0.\n");
  return 0;
}

int VxDaemon::invokeClusterMetric(ScheddJob* sj, const std::string& exit_path) {
  if (!sj || !sj->_job) {
    dprintfx(D_ALWAYS, "(VODEVA) invokeClusterMetric: ScheddJob is not valid. Cannot invoke CLUSTER_METRIC.\n");
    return 1;
  }
  // The waiting jobs and the count are the control lock's (already held by
  // a transaction; taken here for the start-up's settling).
  fwork::ControlHeld control;
  sj->get_ref("VxDaemon::invokeClusterMetric");
  if (metric_threads_ >= kMetricExitsAtOnce) {
    metric_waiting_.push_back(MetricCall{sj, exit_path});
    dprintfx(D_ALWAYS, "(VODEVA) invokeClusterMetric: Job %s waits for a metric thread (%d running, %zu waiting).\n",
             escapeForLog(sj->_job->job_id.c_str()).c_str(), metric_threads_, metric_waiting_.size());
    return 0;
  }
  auto* call = new MetricCall{sj, exit_path};
  const int rc = Thread::start(Thread::default_attrs, &metricThread, call, UNCONTROLLED_THREAD, "metricThread");
  if (rc < 0) {
    dprintfx(D_ALWAYS, "(VODEVA) invokeClusterMetric: Cannot start new thread to run metric for %s. rc = %d.\n",
             escapeForLog(sj->_job->job_id.c_str()).c_str(), rc);
    delete call;
    sj->rel_jobRef("VxDaemon::invokeClusterMetric");
    return 1;
  }
  ++metric_threads_;
  dprintfx(D_ALWAYS, "(VODEVA) invokeClusterMetric: Thread TI-%d successfully started.\n", rc);
  return 0;
}

void VxDaemon::metricWorker(MetricCall call) {
  for (;;) {
    dprintfx(D_MCLUSTER, "(VODEVA) metricThread: Calling metricProcess.\n");
    metricProcess(call.sj, call.exit_path);
    fwork::ControlHeld control;
    call.sj->rel_jobRef("VxDaemon::metricThread");
    if (metric_waiting_.empty()) {
      --metric_threads_;
      return;
    }
    call = std::move(metric_waiting_.front());
    metric_waiting_.pop_front();
  }
}

void VxDaemon::metricProcess(ScheddJob* sj, const std::string& exit_path) {
  Job* job = nullptr;
  std::string id, admin, local;
  std::vector<std::string> clusters;
  {
    fwork::ControlHeld control;
    job = sj ? sj->_job : nullptr;
    if (!job) return;
    id = job->job_id.c_str();
    // A job that waited for a thread may have been removed meanwhile.
    ScheddJob* here = findJob(job->job_id);
    const bool still = here && here->_job == job;
    if (here) here->rel_jobRef("VxDaemon::metricProcess");
    if (!still) {
      dprintfx(D_ALWAYS, "(VODEVA) metricProcess: Job %s left this daemon before the metric exit ran.\n",
               escapeForLog(id).c_str());
      return;
    }
    if (ClusterInfo* info = job->cluster_info)
      for (int i = 0; i < info->requested_cluster_list.count; ++i)
        clusters.emplace_back(info->requested_cluster_list.rep[i].c_str());
    admin = cluster::administratorUser();
    if (my_cluster && my_cluster->multicluster)
      if (VnMCluster* mc = my_cluster->getMCluster()) {
        local = mc->_name.c_str();
        mc->rel_ref("VxDaemon::metricProcess");
      }
  }
  // The exit may take its time (up to its limit): nothing is held.
  std::string chosen, message;
  int rc = mcluster::runClusterMetric(admin, exit_path, escapeForLog(id), clusters, chosen, message);

  fwork::ControlHeld control;
  ScheddJob* here = findJob(job->job_id);
  const bool still = here && here->_job == job;
  if (here) here->rel_jobRef("VxDaemon::metricProcess");
  if (!still) {
    dprintfx(D_ALWAYS, "(VODEVA) metricProcess: Job %s left this daemon while the metric exit ran.\n",
             escapeForLog(id).c_str());
    return;
  }
  ClusterInfo* info = job->cluster_info;
  if (rc == 0 && !info) {
    rc = -1;
    message = "vnsubmit: Internal error, job does not have a clusterInfo object.  Cannot process it as a remote job.";
  }
  if (rc == 0) {
    info->metric_request = 0;
    info->scheduling_cluster = chosen.c_str();
    info->submitting_cluster = local.c_str();
    info->sending_cluster = local.c_str();
    info->requested_cluster_list.clear();
    info->requested_cluster_list.insert(string(chosen.c_str()));
    if (my_cluster && my_cluster->isOutboundHost(my_hostname, string(chosen.c_str()))) {
      if (sendRemoteJob(info, sj, string("vnsubmit")) != 0) {
        rc = -1;
        message = "vnsubmit: 6381-374 Error occured processing remote job " + escapeForLog(id) + ".";
      }
    } else {
      Vector<string> hosts{0, 5};
      if (!my_cluster || my_cluster->getLocalOutboundHosts(string(chosen.c_str()), hosts) != 0 || hosts.count == 0) {
        rc = -1;
        message = "vnsubmit: 6381-256 An outbound schedd for cluster \"" + escapeForLog(chosen) +
                  "\" is not configured.";
      } else if (forwardRemoteJob(sj, string("vnsubmit")) != 0) {
        // The submitter has its final reply.
        clearSpoolDirectory(job, 1);
        terminateJob(job, 0, 0);
        return;
      }
    }
  }
  if (rc == 0) return;
  message = line(message);
  dprintfx(D_ALWAYS, "(VODEVA) metricProcess: %s\n", escapeForLog(message).c_str());
  sendSubmitReturnData(job, CMD_FROM_LOCAL_SCHEDD, SubmitReturn::FINAL_DATA, -1, -1, string(message.c_str()));
  clearSpoolDirectory(job, 1);
  terminateJob(job, 0, 0);
}

}  // namespace schedd
