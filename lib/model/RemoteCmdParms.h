// RemoteCmdParms: the relay fields of a user command aimed at another
// cluster of the multicluster (which cluster issued it and where it waits
// for its answer, which cluster it is for, the query it stands for, the
// host it names, and the gateways it passed).
// Input:  filled by the command, then by the local outbound daemon
//         (local_outbound_schedd) and the remote inbound daemon
//         (remote_inbound_schedd); held by the command parameters
//         (CmdParms::remote_cmd_parms).
// Action: routed by specification numbers with the parameters.
// Caveat: what a peer sent is checked when decoded (verify_content): each
//         text at most kMaxText bytes, the port -1 or a port number, the
//         command -1 or a command number; anything else fails the decoding.
#pragma once

#include <string>

#include "lib/model/FieldTable.h"

class RemoteCmdParms : public Context {
 public:
  static constexpr int kMaxText = 1024;

  string orig_cluster_name;      // the cluster of the issuing command
  string remote_cluster;         // the cluster the command is for
  string orig_host_name;         // the host of the waiting command
  int socket_port = -1;          // its reply port
  int orig_cmd = -1;             // the query's command number
  string target_host;            // the host the command names, if any
  string local_outbound_schedd;  // the issuing cluster's outbound daemon
  string remote_inbound_schedd;  // the remote cluster's inbound daemon
  string orig_user_name;         // the user as the issuing cluster names him
  string spare1, spare2;         // carried unread
  // The channel of this daemon that takes the replies for the waiting side
  // (never sent; "" when nobody waits here).
  std::string reply_channel;

  int verify_content() override;

  using Fields = FieldTable<Field<VN_VarRemoteCmdParmsOrigClusterName, &RemoteCmdParms::orig_cluster_name>,
                            Field<VN_VarRemoteCmdParmsRemoteCluster, &RemoteCmdParms::remote_cluster>,
                            Field<VN_VarRemoteCmdParmsOrigHostName, &RemoteCmdParms::orig_host_name>,
                            Field<VN_VarRemoteCmdParmsSocketPort, &RemoteCmdParms::socket_port>,
                            Field<VN_VarRemoteCmdParmsOrigCmd, &RemoteCmdParms::orig_cmd>,
                            Field<VN_VarRemoteCmdParmsTargetHost, &RemoteCmdParms::target_host>,
                            Field<VN_VarRemoteCmdParmsLocalOutboundSchedd, &RemoteCmdParms::local_outbound_schedd>,
                            Field<VN_VarRemoteCmdParmsRemoteInboundSchedd, &RemoteCmdParms::remote_inbound_schedd>,
                            Field<VN_VarRemoteCmdParmsOrigUserName, &RemoteCmdParms::orig_user_name>,
                            Field<VN_VarRemoteCmdParmsSpare1, &RemoteCmdParms::spare1>,
                            Field<VN_VarRemoteCmdParmsSpare2, &RemoteCmdParms::spare2>>;
  VN_ROUTABLE(RemoteCmdParms, Context, VN_RemoteCmdParmsType)
};
