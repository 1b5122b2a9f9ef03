// StartdCkptParms: the node daemon's checkpoint order parameters.
// Input:  an order the node daemon sends itself (origin CMD_FROM_STARTD).
// Action: ckptOrderFailure, when the order could not be delivered: a
//         checkpoint-and-flush order of the node daemon vacates its step
//         instead (SIGTSTP to the starter), so that the flush still ends
//         the step.
// Caveat: a step that is no longer on this node is left alone.
#pragma once

#include "lib/model/CkptParms.h"

class StartdCkptParms : public CkptParms {
 public:
  explicit StartdCkptParms(CmdType origin = CMD_FROM_STARTD) : CkptParms(origin) {}
  ~StartdCkptParms() override = default;
  void ckptOrderFailure() override;
};
