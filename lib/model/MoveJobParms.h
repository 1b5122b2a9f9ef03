// MoveJobParms: the parameters of a move of an idle job to another cluster
// of the multicluster (the central manager's order to the job's daemon):
// the job and the cluster it is to go to; the relay fields name the
// cluster and host of the waiting command and the cluster meant.
// Input:  filled by the central manager from the user's move request.
// Action: routed by specification numbers after the command parameters.
// Caveat: what a peer sent is checked when decoded (verify_content): the
//         job id and the cluster name at most kMaxText bytes each.  Its
//         numbers are kept here, not in the shared number tables, so they
//         have no names in traces.
#pragma once

#include "lib/log/dprintfx.h"
#include "lib/model/CmdParms.h"

// The record's numbers: its type and its fields' specification numbers.
inline constexpr int VN_MoveJobParmsType = 273;
inline constexpr VN_Specification VN_VarMoveJobParmsJobId = static_cast<VN_Specification>(84001);
inline constexpr VN_Specification VN_VarMoveJobParmsClusterName = static_cast<VN_Specification>(84002);

class MoveJobParms : public CmdParms {
 public:
  static constexpr int kMaxText = 1024;

  explicit MoveJobParms(CmdType origin = CMD_FROM_CM) : CmdParms(origin) {}
  ~MoveJobParms() override = default;

  string job_id;
  string cluster_name;

  int verify_content() override {
    if (job_id.length() > kMaxText || cluster_name.length() > kMaxText) {
      dprintfx(D_ALWAYS, "%s: a text longer than %d bytes; record refused.\n", "MoveJobParms", kMaxText);
      return 0;
    }
    return CmdParms::verify_content();
  }

  using Fields = FieldTable<Field<VN_VarMoveJobParmsJobId, &MoveJobParms::job_id>,
                            Field<VN_VarMoveJobParmsClusterName, &MoveJobParms::cluster_name>>;
  VN_ROUTABLE(MoveJobParms, CmdParms, VN_MoveJobParmsType)
};
