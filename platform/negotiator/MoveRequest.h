// MoveRequest: a user's request to move an idle job to another cluster of
// the multicluster (vnmovejob), served by the central manager, and the move
// order it sends for it to the job's job-queue daemon.
// Input:  143 (MoveJobCmd) from vnmovejob: the move parameters (MoveJobParms
//         with origin CMD_FROM_USER: the job id and the target cluster).
// Action: the job must be one this central manager knows, and the requester
//         (the connection's authenticated user) its owner or an
//         administrator.  Its steps are held here for the move (matched no
//         more), and the job's daemon gets 143 with the parameters and the
//         relay fields: this cluster, the target, the requester's host.
//         That daemon answers -1 at once and sends the job; when the move
//         fails it releases the hold (40), when it succeeds it removes the
//         job.  Answer: one record of the count 1 and the result: 0 ordered,
//         1 not known here, 2 not the owner nor an administrator.
// Caveat: the order is tried three times; when it cannot be delivered the
//         hold here is taken off again.  The answer says the move was
//         ordered, not made: its outcome reaches the owner by mail.
#pragma once

#include "platform/negotiator/NegotiatorInbound.h"

class MoveRequestInbound : public NegotiatorInbound {
 public:
  MoveRequestInbound(VnStream* s, Machine* m) : NegotiatorInbound(s, m) {}
  void do_command() override;
};
