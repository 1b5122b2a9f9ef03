// CtlParms: the parameters of a daemon control command relayed by the
// master (class names to drain or resume, the name of an accounting event,
// the hosts to purge): a CmdParms with a list of words.
// Input:  filled by the sender; decoded by the receiver.
// Action: routed by specification numbers like every CmdParms.
// Caveat: the list is what the sender says; each receiver checks who sent
//         it before acting on it.
#pragma once

#include "lib/model/CmdParms.h"

class CtlParms : public CmdParms {
 public:
  explicit CtlParms(CmdType origin = CMD_FROM_USER) : CmdParms(origin) {}
  ~CtlParms() override = default;

  Vector<string> command_list{0, 5};

  using Fields = FieldTable<Field<VN_VarCtlParmsCommandList, &CtlParms::command_list>>;
  VN_ROUTABLE(CtlParms, CmdParms, VN_CtlParmsType)
};
