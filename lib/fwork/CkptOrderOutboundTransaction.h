// CkptOrderOutboundTransaction: a checkpoint order (command 94) on its way
// to the daemon that carries it out.
// Input:  the order's parameters (a reference is held while the
//         transaction lives); the retry budget (counters: retries so far,
//         the most retries, a third of the class's own).
// Action: sends the parameters as one object in one record; when the
//         budget is spent without delivery it tells the parameters
//         (CkptParms::ckptOrderFailure) and leaves the queue.
// Caveat: the receiver answers nothing on this connection; the outcome
//         comes back as a checkpoint update.  The origin and destination
//         of the routing word are the sender's to set.
#pragma once

#include "lib/trans/OutboundTransAction.h"

class CkptParms;

class CkptOrderOutboundTransaction : public OutboundTransAction {
 public:
  CkptOrderOutboundTransaction(CkptParms* parms, int count, int max, int other);
  void do_command() override;
  int reInit(int attempt) override;
  CkptParms* parms;

 protected:
  ~CkptOrderOutboundTransaction() override;
};
