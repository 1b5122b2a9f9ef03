// CkptOrderOutboundTransaction: a checkpoint order (command 94) from one
// daemon to another: the job-queue daemon orders a step's first node daemon,
// a node daemon orders its step's job-queue daemon.
// Input:  the order's parameters, referenced while the transaction lives;
//         the sending and the receiving daemon (the routing word's origin
//         and destination).
// Action: one record holding the parameters as one object; no answer is
//         read. Sent again on a new connection at most 3 times; then it is
//         given up with a line in the log, and undelivered() runs.
// Caveat: undelivered() runs on the machine queue's thread.
#pragma once

#include "lib/model/CkptParms.h"
#include "lib/trans/OutboundTransAction.h"

class CkptOrderOutboundTransaction : public OutboundTransAction {
 public:
  CkptOrderOutboundTransaction(CkptParms* parms, int from, int to);
  void do_command() override;
  int reInit(int attempt) override;

  CkptParms* ckpt_parms;

 protected:
  ~CkptOrderOutboundTransaction() override;
  // The order was given up after its last attempt.
  virtual void undelivered() {}

 private:
  const char* receiverName() const;
};
