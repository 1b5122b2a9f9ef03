// StartdCkptParms: the node daemon's checkpoint order parameters, and
// StartdCkptOrderOutboundTransaction, the order (command 94) on its way to
// the job-queue daemon of the step's job.
// Input:  an order the node daemon sends itself (origin CMD_FROM_STARTD);
//         the transaction holds a reference on its parameters.
// Action: the transaction sends the parameters as one object in one record
//         (no answer is read), retried at most three times on a new
//         connection; when that is spent it calls ckptOrderFailure: a
//         checkpoint-and-flush order vacates its step instead (SIGTSTP to
//         the starter), so that the flush still ends the step.
// Caveat: a step that is no longer on this node is left alone.
#pragma once

#include "lib/model/CkptParms.h"
#include "lib/trans/OutboundTransAction.h"

class StartdCkptParms : public CkptParms {
 public:
  explicit StartdCkptParms(CmdType origin = CMD_FROM_STARTD) : CkptParms(origin) {}
  ~StartdCkptParms() override = default;
  // The order could not be delivered.
  void ckptOrderFailure();
};

class StartdCkptOrderOutboundTransaction : public OutboundTransAction {
 public:
  explicit StartdCkptOrderOutboundTransaction(StartdCkptParms* parms);
  void do_command() override;
  int reInit(int attempt) override;
  StartdCkptParms* parms;

 protected:
  ~StartdCkptOrderOutboundTransaction() override;
};
