// VexalonCkptParms: a checkpoint order for a step of the checkpoint/restart
// product, as the node daemon passes it to the master of the step's
// checkpoint host.
// Input:  the order the node daemon accepted, the step's product job id,
//         checkpoint folder, job-queue daemon host and owner's credential.
// Action: routed after the checkpoint parameters; the object holds one
//         reference on its credential.
// Caveat: the master runs the tool only as the credential's user, after
//         checking it against its own password database.
#pragma once

#include "lib/model/CkptParms.h"
#include "lib/model/Credential.h"

class VexalonCkptParms : public CkptParms {
 public:
  explicit VexalonCkptParms(CmdType origin = CMD_FROM_USER) : CkptParms(origin) {}
  ~VexalonCkptParms() override { credential(nullptr); }

  string requesting_host;
  string vexalon_job_id;
  string schedd_host_name;
  string ckpt_dir;
  int soft_limit_exceeded = 0;
  Credential* credential_ = nullptr;

  Credential* credential() const { return credential_; }
  // Holds `c` (a reference of its own) in place of the one held.
  void credential(Credential* c) {
    if (c) c->get_ref("VexalonCkptParms::credential");
    if (credential_) credential_->rel_ref("VexalonCkptParms::credential");
    credential_ = c;
  }

  using Fields = FieldTable<Field<VN_VarVexalonCkptParmsRequestingHost, &VexalonCkptParms::requesting_host>,
                            Field<VN_VarVexalonCkptParmsJobId, &VexalonCkptParms::vexalon_job_id>,
                            Field<VN_VarVexalonCkptParmsScheddHost, &VexalonCkptParms::schedd_host_name>,
                            Field<VN_VarVexalonCkptParmsCkptDir, &VexalonCkptParms::ckpt_dir>,
                            Field<VN_VarVexalonCkptParmsSoftLimitExceeded, &VexalonCkptParms::soft_limit_exceeded>,
                            Field<VN_VarVexalonCkptParmsCredential, &VexalonCkptParms::credential_>>;
  VN_ROUTABLE(VexalonCkptParms, CkptParms, VN_VexalonCkptParmsType)
};
