// ScaleAcrossDispatch: the main cluster's side of a step that runs on
// machines of several clusters at once.
// Input:  the main central manager's dispatch (110, through the start-order
//         handler: the clusters it chose and the step), and each taking-part
//         cluster's machines (109 LocalResourcesTx, from that cluster's
//         central manager: step id, cluster name, dispatch time, the step
//         with the cluster's machines).
// Action: a dispatch drops the clusters the central manager did not choose
//         (each told the step is removed) and waits, under a time-out of
//         the cluster's client_timeout, until every cluster left has sent
//         its machines; then the step starts on their union, its master
//         machine first, when every cluster gave the dispatch time of the
//         step, and is vacated when one did not or when the time ran out.
//         A 109 answers 1 (taken), -1 (refused) or the start's result.
// Caveat: a 109 is taken only from the central manager of the cluster it
//         names, for a configured cluster; a refused one from a cluster
//         that is not configured, or from a peer that is not its central
//         manager, sends nothing anywhere.  A step that cannot be read
//         clears the dispatch data only of a step still waiting (idle)
//         and only when its cluster's central manager sent it.  The step's
//         record is read into memory (bounded) before the step's lock is
//         taken.
#pragma once

#include <vector>

#include "lib/trans/InboundTransAction.h"

class VnMachine;

namespace schedd {

class LocalResourcesInboundTransaction : public InboundTransAction {
 public:
  LocalResourcesInboundTransaction(VnStream* s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  // The machines of the step read from the central manager, in order
  // (references held).
  std::vector<VnMachine*> machine_list;

 protected:
  ~LocalResourcesInboundTransaction() override;
};

// The most clusters one dispatch may name, and the most machines one
// cluster's resources may bring.
constexpr int kMaxDispatchClusters = 256;
constexpr int kMaxLocalResourcesMachines = 16384;
// The longest 109 record read after its header.
constexpr size_t kMaxLocalResourcesBytes = 16u << 20;

}  // namespace schedd
