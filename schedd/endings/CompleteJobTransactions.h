// CompleteJobInboundTransaction, CompleteJobOutboundTransaction: completing a
// whole job on request (command 89).
// Input:  inbound: job id and submission time from an API client (or a
//         command); outbound: built by VxDaemon::completeJobCommand for one
//         machine of a step (its index in the step's machine list).
// Action: inbound: reads the request, checks that the requester is the job's
//         owner or an administrator, calls completeJobCommand and answers its
//         result (0 done, -1 refused or failed) as one integer.  Outbound:
//         asks that machine's node daemon to complete the step (step id,
//         then one acknowledgement); an answer of 0 forces the step removed
//         on that machine, as does giving up after the last retry.
// Caveat: the outbound transaction holds a step reference until it is
//         released (the step transaction's own).  A submission time of 0 (no check of the job's
//         submission time) is accepted only from the daemon itself, never
//         from a peer.
#pragma once

#include "lib/trans/InboundTransAction.h"
#include "schedd/core/OutboundStepTransAction.h"
#include "lib/util/String.h"

namespace schedd {

class ScheddStep;

class CompleteJobInboundTransaction : public InboundTransAction {
 public:
  CompleteJobInboundTransaction(VnStream* s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;

 protected:
  ~CompleteJobInboundTransaction() override = default;
};

// A step transaction: purging the step's transactions reaches it.
class CompleteJobOutboundTransaction : public OutboundStepTransAction {
 public:
  CompleteJobOutboundTransaction(ScheddStep* ss, int machine_index);
  void do_command() override;
  int reInit(int attempt) override;

  int machine_index;

 protected:
  ~CompleteJobOutboundTransaction() override;
};

}  // namespace schedd
