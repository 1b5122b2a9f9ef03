// CmdParms: the parameters of a command sent to a daemon (who sends it, for
// which step, which command), the base of the command records.
// Input:  filled by the sender; decoded by the receiver.
// Action: routed by specification numbers.
// Caveat: the sender's user here is what the sender says; the receiver
//         checks it against the connection's authenticated user.
#pragma once

#include "lib/model/FieldTable.h"

class CmdParms : public Context {
 public:
  enum CmdType { CMD_FROM_USER = 0, CMD_FROM_CM = 1, CMD_FROM_SCHEDD = 2, CMD_FROM_STARTD = 3 };
  VN_ENUM_RANGE(CmdType, CMD_FROM_USER, CMD_FROM_STARTD)

  CmdParms() = default;
  explicit CmdParms(CmdType origin) : cmd_type(origin) {}
  ~CmdParms() override = default;

  CmdType cmd_type = CMD_FROM_USER;
  int uid = -1;
  Vector<unsigned int> stamp{0, 5};
  string user_name;
  string step_id;
  int command = 0;

  using Fields = FieldTable<Field<VN_VarCmdParmsCmdType, &CmdParms::cmd_type>,
                            Field<VN_VarCmdParmsUid, &CmdParms::uid>,
                            Field<VN_VarCmdParmsStamp, &CmdParms::stamp>,
                            Field<VN_VarCmdParmsUserName, &CmdParms::user_name>,
                            Field<VN_VarCmdParmsStepId, &CmdParms::step_id>,
                            Field<VN_VarCmdParmsCommand, &CmdParms::command>>;
  VN_ROUTABLE(CmdParms, Context, VN_CmdParmsType)
};
