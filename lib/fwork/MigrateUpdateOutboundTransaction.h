// MigrateUpdateOutboundTransaction: a migration update (command 239) on its
// way: from the job-queue daemon to the central manager, to the process
// that asked for the migration, to a node daemon or the master of the
// migration host (a question where the migration stands); from a node
// daemon or a master to the job-queue daemon.
// Input:  the update, referenced while the transaction lives; the sending
//         and the receiving program; the retry budget.
// Action: one record holding the update as one object, then the receiver's
//         acknowledgement (one integer) is read.
// Caveat: an update given up after its last attempt is only logged.
#pragma once

#include "lib/model/MigrateUpdateData.h"
#include "lib/fwork/UpdateOutboundTransaction.h"

class MigrateUpdateOutboundTransaction : public UpdateOutboundTransaction<MigrateUpdateData> {
 public:
  MigrateUpdateOutboundTransaction(MigrateUpdateData* update, int from, int to, int retries = 3);
  void do_command() override;
  int reInit(int attempt) override;


 protected:
  ~MigrateUpdateOutboundTransaction() override = default;
};
