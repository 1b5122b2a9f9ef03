// RemoteQueries: the central manager's answer to a query that this
// cluster's inbound job-queue daemon relays for a user of another cluster.
// Input:  31 (QueryJobsCmd), 32 (QueryMachinesCmd), 230
//         (QueryMachineGroupCmd), 18 (QueryClustersCmd), 231
//         (QueryJobQueueSummaryCmd) or 119 (QueryClassesCmd): one record of
//         the query parameters, with relay fields and stamped with this
//         cluster's command key, from a daemon of this cluster.
// Action: answers from what this central manager knows, selected by the
//         parameters as the resource manager selects (QueryAnswers): 31 the
//         jobs of the selected steps announced to it; 32 the selected
//         machine groups, their member machines and the selected machines
//         (for the whole cluster, the machines of no group too); 230 the
//         selected machine groups; 18 the cluster object (or its energy
//         coefficients); 231 the job summaries of the steps announced to it,
//         in total or per user, class or group; each routed, then the
//         ending integer (an integer element of value 9), one record.  119:
//         four lists in one record: the class names (those of the class
//         list, when the query names classes), each class's slots over the
//         machines that are up, its free slots and its max_jobs over the
//         cluster (-1 none).  A request that is not a relayed one (see
//         userjobs::relayedRequester) is answered with the ending integer
//         alone (119: four empty lists).
// Caveat: a selected job goes whole, with every step of it known here.
#pragma once

#include "platform/negotiator/NegotiatorInbound.h"

class QueryParms;

class RemoteQueryInbound : public NegotiatorInbound {
 public:
  RemoteQueryInbound(VnStream* s, Machine* m) : NegotiatorInbound(s, m) {}
  void do_command() override;

 private:
  bool answer(int command, const QueryParms& p, int& sent);
};
