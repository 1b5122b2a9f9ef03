// ClusterInfo: a job's multicluster record: which cluster runs it, where it
// was submitted and by whom, the clusters it may go to and the job-queue
// daemons it passed through.
// Input:  filled at submission (the cluster keyword, the cluster metric
//         exit) and on the way between clusters; decoded with the job.
// Action: routed with the job (the job holds one reference) and stored in
//         the spool with it.  appendScheddHistory records a job-queue
//         daemon that held the job.
// Caveat: what a peer sent is checked when decoded (verify_content): each
//         name at most kMaxName bytes, each list at most kMaxList names, the
//         two requests 0 or 1; anything else fails the decoding.
#pragma once

#include "lib/model/FieldTable.h"

class ClusterInfo : public Context {
 public:
  static constexpr int kMaxName = 1024;
  static constexpr int kMaxList = 256;

  string scheduling_cluster;  // the cluster chosen to run the job
  string submitting_cluster;  // the cluster the job was submitted in
  string sending_cluster;     // the cluster that sent the job on
  string requested_cluster;   // the cluster the job was sent to
  string cmd_cluster;         // the cluster of the command that moved it
  string cmd_host;            // the host of that command
  string sending_schedd;      // the job-queue daemon that sent the job
  string jobid_schedd;        // the job-queue daemon that gave its id
  string submitting_user;     // the submitter's user name
  int metric_request = 0;     // 1: the cluster metric exit chooses
  int transfer_request = 0;   // 1: a move command moves the job
  Vector<string> requested_cluster_list{0, 5};  // entry 0 is the target
  Vector<string> local_outbound_schedds{0, 5};
  Vector<string> schedd_history{0, 5};

  void appendScheddHistory(const string& host) { schedd_history.insert(host); }

  int verify_content() override;

  using Fields = FieldTable<Field<VN_VarClusterInfoSchedulingCluster, &ClusterInfo::scheduling_cluster>,
                            Field<VN_VarClusterInfoSubmittingCluster, &ClusterInfo::submitting_cluster>,
                            Field<VN_VarClusterInfoSendingCluster, &ClusterInfo::sending_cluster>,
                            Field<VN_VarClusterInfoRequestedCluster, &ClusterInfo::requested_cluster>,
                            Field<VN_VarClusterInfoCmdCluster, &ClusterInfo::cmd_cluster>,
                            Field<VN_VarClusterInfoCmdHost, &ClusterInfo::cmd_host>,
                            Field<VN_VarClusterInfoSendingSchedd, &ClusterInfo::sending_schedd>,
                            Field<VN_VarClusterInfoJobidSchedd, &ClusterInfo::jobid_schedd>,
                            Field<VN_VarClusterInfoSubmittingUser, &ClusterInfo::submitting_user>,
                            Field<VN_VarClusterInfoMetricRequest, &ClusterInfo::metric_request>,
                            Field<VN_VarClusterInfoTransferRequest, &ClusterInfo::transfer_request>,
                            Field<VN_VarClusterInfoRequestedClusterList, &ClusterInfo::requested_cluster_list>,
                            Field<VN_VarClusterInfoLocalOutboundSchedds, &ClusterInfo::local_outbound_schedds>,
                            Field<VN_VarClusterInfoScheddHistory, &ClusterInfo::schedd_history>>;
  VN_ROUTABLE(ClusterInfo, Context, VN_ClusterInfoType)
};
