// VnHoldParms: the parameters of a request to hold or release jobs or
// steps (the job-queue daemon asks the central manager to hold a step it
// rejected too often, or a job it moves).
// Input:  filled by the sender: the hold kind, the jobs or steps meant, the
//         time of the request and a reason text.
// Action: routed by specification numbers after the command parameters.
// Caveat: the receiver checks the sender through the connection's
//         authenticated peer, not through the user the parameters name.
#pragma once

#include "lib/model/CmdParms.h"

// Hold kinds.
enum VnHoldType { VN_HOLD_USER = 0, VN_HOLD_SYSTEM = 1, VN_HOLD_RELEASE = 2, VN_HOLD_REL_MOVE_JOB = 3 };

class VnHoldParms : public CmdParms {
 public:
  explicit VnHoldParms(CmdType origin = CMD_FROM_USER) : CmdParms(origin) {}
  ~VnHoldParms() override = default;

  int hold_type = VN_HOLD_USER;
  Vector<string> job_list{0, 5}, step_list{0, 5};
  int hold_time = 0;
  string text;

  using Fields = FieldTable<Field<VN_VarHoldParmsHoldType, &VnHoldParms::hold_type>,
                            Field<VN_VarHoldParmsJobs, &VnHoldParms::job_list>,
                            Field<VN_VarHoldParmsSteps, &VnHoldParms::step_list>,
                            Field<VN_VarHoldParmsTime, &VnHoldParms::hold_time>,
                            Field<VN_VarHoldParmsText, &VnHoldParms::text>>;
  VN_ROUTABLE(VnHoldParms, CmdParms, VN_HoldParmsType)
};
