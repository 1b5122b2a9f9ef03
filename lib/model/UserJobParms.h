// UserJobParms: the parameters of a user's cancel (CancelParms) and of a
// user's new priority (PrioParms) for jobs or steps, as a command aimed at
// another cluster sends them.
// Input:  filled by the command; the cancel names the users and hosts it
//         selects by, and the jobs and steps it means.
// Action: routed by specification numbers after the command parameters.
// Caveat: the receiver checks the sender through the connection's
//         authenticated peer, not through the user the parameters name.
#pragma once

#include "lib/model/CmdParms.h"

class CancelParms : public CmdParms {
 public:
  // The word before the parameters when a job-queue daemon relays a cancel
  // to its central manager (a user's own cancel begins with a count of
  // ids, never below 1).
  static constexpr int kRelayedWord = -1;

  explicit CancelParms(CmdType origin = CMD_FROM_USER) : CmdParms(origin) {}
  ~CancelParms() override = default;

  Vector<string> user_list{0, 5}, host_list{0, 5}, job_list{0, 5}, step_list{0, 5};

  using Fields = FieldTable<Field<VN_VarCancelParmsUsers, &CancelParms::user_list>,
                            Field<VN_VarCancelParmsHosts, &CancelParms::host_list>,
                            Field<VN_VarCancelParmsJobs, &CancelParms::job_list>,
                            Field<VN_VarCancelParmsSteps, &CancelParms::step_list>>;
  VN_ROUTABLE(CancelParms, CmdParms, VN_CancelParmsType)
};

class PrioParms : public CmdParms {
 public:
  explicit PrioParms(CmdType origin = CMD_FROM_USER) : CmdParms(origin) {}
  ~PrioParms() override = default;

  int priority = 50;
  Vector<string> job_list{0, 5}, step_list{0, 5};

  using Fields = FieldTable<Field<VN_VarPrioParmsPriority, &PrioParms::priority>,
                            Field<VN_VarPrioParmsJobs, &PrioParms::job_list>,
                            Field<VN_VarPrioParmsSteps, &PrioParms::step_list>>;
  VN_ROUTABLE(PrioParms, CmdParms, VN_PrioParmsType)
};
