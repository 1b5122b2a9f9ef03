// CkptParms: the parameters of a checkpoint order (which step, what kind of
// checkpoint, who waits for the result and where, the time limit).
// Input:  filled by the sender of the order; decoded by its receiver.
// Action: routed by specification numbers after the command parameters.
// Caveat: the waiting host and port are the sender's word; a receiver sends
//         results only to the machine the order came from.
#pragma once

#include "lib/model/CmdParms.h"
#include "lib/model/VnLimit.h"

class CkptParms : public CmdParms {
 public:
  enum ckpt_type_t {
    CKPT_NONE = 0,
    CKPT_AND_CONTINUE = 1,
    CKPT_AND_TERMINATE = 2,
    CKPT_AND_HOLD = 3,
    CKPT_AND_VACATE = 4,
    CKPT_AND_FLUSH = 5,
    CKPT_ABORT = 6,
  };
  VN_ENUM_RANGE(ckpt_type_t, CKPT_NONE, CKPT_ABORT)
  enum wait_option_t { NO_WAIT = 0, WAIT = 1 };
  VN_ENUM_RANGE(wait_option_t, NO_WAIT, WAIT)

  explicit CkptParms(CmdType origin = CMD_FROM_USER) : CmdParms(origin) {}
  ~CkptParms() override = default;

  string api_host;
  int api_port = -1;
  int admin_cmd = 0;
  VnLimit ckpt_time_limit{VnLimit::LIMIT_CKPT_TIME};
  ckpt_type_t ckpt_type = CKPT_AND_CONTINUE;
  wait_option_t wait_option = WAIT;

  const char* typeName() const;

  using Fields = FieldTable<Field<VN_VarCkptParmsHost, &CkptParms::api_host>,
                            Field<VN_VarCkptParmsPort, &CkptParms::api_port>,
                            Field<VN_VarCkptParmsAdminCmd, &CkptParms::admin_cmd>,
                            Field<VN_VarCkptParmsCkptTimeLimit, &CkptParms::ckpt_time_limit>,
                            Field<VN_VarCkptParmsCkptType, &CkptParms::ckpt_type>,
                            Field<VN_VarCkptParmsWaitOption, &CkptParms::wait_option>>;
  VN_ROUTABLE(CkptParms, CmdParms, VN_CkptParmsType)
};

inline const char* CkptParms::typeName() const {
  switch (ckpt_type) {
    case CKPT_NONE: return "CKPT_NONE";
    case CKPT_AND_CONTINUE: return "CKPT_AND_CONTINUE";
    case CKPT_AND_TERMINATE: return "CKPT_AND_TERMINATE";
    case CKPT_AND_HOLD: return "CKPT_AND_HOLD";
    case CKPT_AND_VACATE: return "CKPT_AND_VACATE";
    case CKPT_AND_FLUSH: return "CKPT_AND_FLUSH";
    case CKPT_ABORT: return "CKPT_ABORT";
  }
  return "CKPT_UNKNOWN";
}
