// CmdParms: the parameters of a command sent to a daemon (who sends it, for
// which step, which command), the base of the command records.
// Input:  filled by the sender; decoded by the receiver.
// Action: routed by specification numbers.
// Caveat: the sender's user here is what the sender says; the receiver
//         checks it against the connection's authenticated user.  A copy
//         carries no relay fields.
#pragma once

#include "lib/model/FieldTable.h"
#include "lib/model/RemoteCmdParms.h"

class CmdParms : public Context {
 public:
  enum CmdType { CMD_FROM_USER = 0, CMD_FROM_CM = 1, CMD_FROM_SCHEDD = 2, CMD_FROM_STARTD = 3 };
  VN_ENUM_RANGE(CmdType, CMD_FROM_USER, CMD_FROM_STARTD)

  CmdParms() = default;
  explicit CmdParms(CmdType origin) : cmd_type(origin) {}
  ~CmdParms() override { setRemoteCmdParms(nullptr); }
  CmdParms(const CmdParms& o)
      : Context(o), cmd_type(o.cmd_type), uid(o.uid), stamp(o.stamp), user_name(o.user_name), step_id(o.step_id),
        command(o.command) {}
  CmdParms& operator=(const CmdParms&) = delete;

  CmdType cmd_type = CMD_FROM_USER;
  int uid = -1;
  Vector<unsigned int> stamp{0, 5};
  string user_name;
  string step_id;
  int command = 0;
  // The relay fields of a command aimed at another cluster (one reference
  // held); null for a command of this cluster.
  RemoteCmdParms* remote_cmd_parms = nullptr;

  // Holds `r` (a reference taken) in place of the current relay fields.
  void setRemoteCmdParms(RemoteCmdParms* r) {
    if (r == remote_cmd_parms) return;
    if (r) r->get_ref("CmdParms");
    if (remote_cmd_parms) remote_cmd_parms->rel_ref("CmdParms");
    remote_cmd_parms = r;
  }

  using Fields = FieldTable<Field<VN_VarCmdParmsCmdType, &CmdParms::cmd_type>,
                            Field<VN_VarCmdParmsUid, &CmdParms::uid>,
                            Field<VN_VarCmdParmsStamp, &CmdParms::stamp>,
                            Field<VN_VarCmdParmsUserName, &CmdParms::user_name>,
                            Field<VN_VarCmdParmsStepId, &CmdParms::step_id>,
                            Field<VN_VarCmdParmsCommand, &CmdParms::command>,
                            Field<VN_VarCmdParmsRemoteCmdParms, &CmdParms::remote_cmd_parms>>;
  VN_ROUTABLE(CmdParms, Context, VN_CmdParmsType)
};
