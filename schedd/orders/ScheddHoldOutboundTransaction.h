// ScheddHoldOutboundTransaction: asks the central manager to hold (or
// release) jobs or steps (command 40).
// Input:  the hold parameters (a reference is held until the transaction is
//         released).
// Action: routes the parameters, ends the record and reads the
//         acknowledgement.  Retried on a new connection at most 5 times,
//         then dropped with a line in the log.
// Caveat: the id in the messages is the first step id of the parameters
//         (else the first job id).
#pragma once

#include "lib/trans/OutboundTransAction.h"

class VnHoldParms;

namespace schedd {

class ScheddHoldOutboundTransaction : public OutboundTransAction {
 public:
  explicit ScheddHoldOutboundTransaction(VnHoldParms* parms);
  void do_command() override;
  int reInit(int attempt) override;

  VnHoldParms* hldparms;

 protected:
  ~ScheddHoldOutboundTransaction() override;
};

}  // namespace schedd
