// CkptOrderOutboundTransaction: a checkpoint order (94) to the node daemon
// of a step's first machine, which hands it on to the checkpoint tools.
// ScheddCkptParms: the job-queue daemon's parameters of such an order (the
// machine it went to is kept for the messages).
// Input:  the parameters, referenced while the order lives.
// Action: one request record holding the parameters; no answer is read.
//         Sent again on a new connection at most 3 times, then dropped with
//         a line in the log.
// Caveat: the daemon's only order today is the abort of a running checkpoint
//         before a removal (VxDaemon::abortCheckpoint); the step's removal
//         follows when the node daemon reports the checkpoint's end.
#pragma once

#include "lib/model/CkptParms.h"
#include "lib/trans/OutboundTransAction.h"

class ScheddCkptParms : public CkptParms {
 public:
  explicit ScheddCkptParms(CmdType origin) : CkptParms(origin) {}
  ~ScheddCkptParms() override = default;

  string primary_machine;
};

class CkptOrderOutboundTransaction : public OutboundTransAction {
 public:
  explicit CkptOrderOutboundTransaction(ScheddCkptParms* parms);
  void do_command() override;
  int reInit(int attempt) override;

  ScheddCkptParms* ckpt_parms;

 protected:
  ~CkptOrderOutboundTransaction() override;
};
