// ScaleAcrossDistribution: a scale-across job of this cluster copied to
// the other clusters that take part in it, and what those clusters send
// back for it.
// Input:  DistributeJob (173) from this cluster's central manager: a job
//         id and the clusters that take part; SendJobMap (108) from the
//         same: one cluster's job map and credential map for the job's
//         first step; RemoteSendAllJobs (181) from the central manager of
//         another configured cluster: that cluster's name.
// Action: 173 finds the job (1: none; 2: it has no cluster information; 3:
//         no multicluster here), names every usable cluster in each of the
//         job's steps and only then queues one copy per cluster, sent as a
//         distributing remote submission (RemoteJobSending); an unknown
//         cluster, or one without inbound daemons, gets no copy but a
//         DistributeFail (183, reason 0) to the central manager, as does a
//         copy that cannot be placed (reason 1 when the inbound daemon
//         could not insert it or is drained).  108 installs the maps in
//         the step's attribute of that cluster (no job map: the job map is
//         emptied, no credential map: the credential map stays) and stores
//         the step (1; 0 when the job, the cluster entry or its attribute
//         is missing).  181 routes every job whose first step spreads over
//         the asking cluster, each with only that cluster's machines and
//         followed by that cluster's maps, and answers how many it sent.
// Caveat: every decoded count and size is bounded: kMaxClusters names of
//         at most kMaxName bytes, maps of at most kMaxMap bytes.  181 is
//         answered only to the central manager of the cluster it names.
#pragma once

#include <string>
#include <vector>

#include "lib/net/datum.h"
#include "lib/trans/OutboundTransAction.h"
#include "lib/util/String.h"
#include "schedd/core/PendingInboundTransactions.h"

class VnMCluster;

namespace schedd {

class ScheddJob;
class VxJob;
class VxStep;

namespace scaleacross {
// At most this many clusters in one distribution.
constexpr int kMaxClusters = 256;
// A cluster name or job id of at most this many bytes.
constexpr int kMaxName = 1024;
// A job or credential map of at most this many bytes: a map is the
// cluster's encoded machine and user assignment of one step.
constexpr int kMaxMap = 4 * 1024 * 1024;

// Queues a DistributeFail to this cluster's central manager (logged when it
// cannot be queued).
void reportFailure(const string& step_id, const string& cluster, int reason);
}  // namespace scaleacross

class DistributeJobInboundTransaction : public ScheddCmInbound {
 public:
  using ScheddCmInbound::ScheddCmInbound;
  void do_command() override;
  // Copies the job to each cluster of cluster_list; 0.
  int distributeJob(VnMCluster* local);

  string job_id;
  ScheddJob* schedd_job = nullptr;
  VxJob* job = nullptr;
  std::vector<string> cluster_list;
};

class DistributeFailOutboundTransaction : public OutboundTransAction {
 public:
  DistributeFailOutboundTransaction(const string& step, const string& cluster, int why);
  void do_command() override;
  int reInit(int attempt) override;

  string step_id;
  string cluster_name;
  int reason;

 protected:
  ~DistributeFailOutboundTransaction() override = default;
};

class SendJobMapInboundTransaction : public ScheddCmInbound {
 public:
  using ScheddCmInbound::ScheddCmInbound;
  void do_command() override;

  datum* job_map = nullptr;
  datum* cred_map = nullptr;
  string cluster_name;
  string jobid;
  ScheddJob* sj = nullptr;
  VxJob* job = nullptr;
  VxStep* step = nullptr;

 protected:
  ~SendJobMapInboundTransaction() override;

 private:
  // 1 when the maps are in the step and the step is stored, else 0.
  int install();
};

}  // namespace schedd
