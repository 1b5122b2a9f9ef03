// ClusterFailure: another cluster of the multicluster goes down and comes
// back, as this cluster's central manager reports it.
// Input:  ClusterFailure (187): the failed cluster's name and the ids of
//         the steps to vacate here; RefetchJobs (116): a conditional flag
//         and, when it is 1, the names of the clusters that are back.
// Action: 187 answers 1, marks the named cluster down and vacates the
//         listed steps on a thread of their own (whether the cluster is
//         configured or not).  116 marks each listed cluster up (contact
//         with its central manager is asked for when it was down), or
//         without a list takes every cluster whose jobs are fetched again
//         (VnMCluster::FLAG_REFETCH); each one taken that is up and takes
//         resets (VnMCluster::FLAG_LIBRARY) gets a reset (180) queued to
//         its central manager.  It then answers 1.
// Caveat: both come from the current central manager only (the command
//         table).  A record that cannot be read gets no answer and changes
//         nothing; the name, the lists and their entries are bounded
//         (kMaxListed, kMaxName).
#pragma once

#include "lib/process/InboundCmTransAction.h"

namespace schedd {

class ClusterFailureInboundTransaction : public InboundCmTransAction {
 public:
  using InboundCmTransAction::InboundCmTransAction;
  void do_command() override;
};

class RefetchJobsInboundTx : public InboundCmTransAction {
 public:
  using InboundCmTransAction::InboundCmTransAction;
  void do_command() override;
};

namespace clusterfailure {
constexpr int kMaxListed = 65536;  // step ids of one report, clusters of one refetch
constexpr int kMaxName = 1024;     // bytes of a cluster name or a step id
}  // namespace clusterfailure

}  // namespace schedd
