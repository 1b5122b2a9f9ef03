// CkptParms: the parameters of a checkpoint order (which step, which kind of
// checkpoint, who waits for the outcome and how long it may take).
// Input:  filled by the orderer (a user's command, the job-queue daemon, a
//         node daemon); decoded by the daemon that carries the order out.
// Action: routed by specification numbers after the command parameters;
//         ckptOrderFailure is the orderer's fallback when the order cannot
//         be delivered (a subclass of the orderer's overrides it).
// Caveat: the step id, host and port are the orderer's word; the receiver
//         checks the sender through the connection's authenticated peer.
#pragma once

#include "lib/model/CmdParms.h"
#include "lib/model/VnLimit.h"

class CkptParms : public CmdParms {
 public:
  enum ckpt_type {
    CKPT_NONE = 0, CKPT_AND_CONTINUE = 1, CKPT_AND_TERMINATE = 2, CKPT_AND_HOLD = 3, CKPT_AND_VACATE = 4,
    CKPT_AND_FLUSH = 5, CKPT_ABORT = 6,
  };
  VN_ENUM_RANGE(ckpt_type, CKPT_NONE, CKPT_ABORT)
  enum wait_option { NO_WAIT = 0, WAIT = 1 };
  VN_ENUM_RANGE(wait_option, NO_WAIT, WAIT)

  explicit CkptParms(CmdType origin = CMD_FROM_USER) : CmdParms(origin) { ckpt_time_limit.setLabels(); }
  ~CkptParms() override = default;

  // The order could not be delivered; the orderer's subclass acts on it.
  virtual void ckptOrderFailure() {}
  static const char* typeName(int t);

  string api_host;     // host of the one who waits for the outcome
  int api_port = -1;   // its port; -1: nobody waits
  int admin_cmd = 0;   // 1: ordered with administrator rights
  VnLimit ckpt_time_limit{VnLimit::LIMIT_CKPT_TIME};
  ckpt_type type = CKPT_AND_CONTINUE;
  wait_option wait = WAIT;

  using Fields = FieldTable<Field<VN_VarCkptParmsHost, &CkptParms::api_host>,
                            Field<VN_VarCkptParmsPort, &CkptParms::api_port>,
                            Field<VN_VarCkptParmsAdminCmd, &CkptParms::admin_cmd>,
                            Field<VN_VarCkptParmsCkptTimeLimit, &CkptParms::ckpt_time_limit>,
                            Field<VN_VarCkptParmsCkptType, &CkptParms::type>,
                            Field<VN_VarCkptParmsWaitOption, &CkptParms::wait>>;
  VN_ROUTABLE(CkptParms, CmdParms, VN_CkptParmsType)
};

inline const char* CkptParms::typeName(int t) {
  switch (t) {
    case CKPT_NONE: return "CKPT_NONE";
    case CKPT_AND_CONTINUE: return "CKPT_AND_CONTINUE";
    case CKPT_AND_TERMINATE: return "CKPT_AND_TERMINATE";
    case CKPT_AND_HOLD: return "CKPT_AND_HOLD";
    case CKPT_AND_VACATE: return "CKPT_AND_VACATE";
    case CKPT_AND_FLUSH: return "CKPT_AND_FLUSH";
    case CKPT_ABORT: return "CKPT_ABORT";
  }
  return "UNKNOWN";
}
