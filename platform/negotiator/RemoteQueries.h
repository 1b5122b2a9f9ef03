// RemoteQueries: the central manager's answer to a query that this
// cluster's inbound job-queue daemon relays for a user of another cluster.
// Input:  31 (QueryJobsCmd), 32 (QueryMachinesCmd) or 119
//         (QueryClassesCmd): one record of the
//         query parameters, with relay fields and stamped with this
//         cluster's command key, from a daemon of this cluster.
// Action: answers from what this central manager knows: 31 every job of
//         the steps announced to it, 32 every configured machine; each
//         routed, then the ending integer (an integer element of value 9),
//         one record; 119 four lists in one record: the class names, each
//         class's slots over the machines that are up, its free slots and
//         its max_jobs over the cluster (-1 none).  A request that is not a
//         relayed one (see userjobs::relayedRequester) is answered with the
//         ending integer alone (119: four empty lists).
// Caveat: the selection of the parameters is not applied: the answer is
//         all that is known here, as a whole-cluster query's would be.
#pragma once

#include "platform/negotiator/NegotiatorInbound.h"

class RemoteQueryInbound : public NegotiatorInbound {
 public:
  RemoteQueryInbound(VnStream* s, Machine* m) : NegotiatorInbound(s, m) {}
  void do_command() override;
};
