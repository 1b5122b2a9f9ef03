// CkptUpdateOutboundTransaction: a checkpoint update (command 93) on its
// way: from the master to the node daemon or the job-queue daemon, from the
// node daemon to the job-queue daemon, from the job-queue daemon to the
// central manager or to the process that asked for the checkpoint.
// Input:  the update, referenced while the transaction lives; the sending
//         and the receiving program (the routing word's origin and
//         destination); the retry budget (-1: as long as the queue lives).
// Action: one record holding the update as one object.  A request
//         (CKPT_REQUEST) reads the receiver's answer, one integer, into the
//         update's response.
// Caveat: an update given up after its last attempt is only logged.
#pragma once

#include "lib/model/CkptUpdateData.h"
#include "lib/fwork/UpdateOutboundTransaction.h"

class CkptUpdateOutboundTransaction : public UpdateOutboundTransaction<CkptUpdateData> {
 public:
  CkptUpdateOutboundTransaction(CkptUpdateData* update, int from, int to, int retries = 3);
  void do_command() override;
  int reInit(int attempt) override;


 protected:
  ~CkptUpdateOutboundTransaction() override = default;
};
