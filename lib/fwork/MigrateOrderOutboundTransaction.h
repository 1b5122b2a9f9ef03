// MigrateOrderOutboundTransaction: a migrate order (command 238) from one
// program to another: the job-queue daemon asks the central manager to place
// a migration, orders an arrival machine's node daemon to take its tasks,
// and orders the master of the migration host to move, resume or abort.
// Input:  the order's parameters, referenced while the transaction lives;
//         the sending and the receiving program (the routing word's origin
//         and destination).
// Action: one record holding the parameters as one object; no answer is
//         read.  Sent again on a new connection at most 3 times; then it is
//         given up with a line in the log, and undelivered() runs.
// Caveat: undelivered() runs on the machine queue's thread.
#pragma once

#include "lib/model/MigrateParms.h"
#include "lib/trans/OutboundTransAction.h"

class MigrateOrderOutboundTransaction : public OutboundTransAction {
 public:
  MigrateOrderOutboundTransaction(MigrateParms* parms, int from, int to);
  void do_command() override;
  int reInit(int attempt) override;

  MigrateParms* migrate_parms;

 protected:
  ~MigrateOrderOutboundTransaction() override;
  // The order was given up after its last attempt.
  virtual void undelivered() {}
};
