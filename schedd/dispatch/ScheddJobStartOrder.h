// ScheddJobStartOrder: the job-queue daemon's start order of one step, sent
// down the tree of the step's node daemons (command 103).
// Input:  the step (a reference is held) and whether the first receiver is
//         the step's master; for a scale-across step the cluster's name.
// Action: carries the step id and the oldest protocol version of its nodes,
//         and the job: as an object for nodes below version 220, else as a
//         job buffer encoded at construction that holds the job with only
//         this step.  When the whole tree has taken it, the resource manager
//         is told (reportSuccess); a failure anywhere vacates the step on a
//         thread of its own (reportFailure).
// Caveat: reportSuccess and reportFailure run on the delivery thread (or on
//         the thread of a failure report, 102) and find the step again by its
//         id; a step that has gone only gives a log line.
#pragma once

#include "lib/fwork/JobStartOrder.h"

namespace schedd {

class VxStep;

class ScheddJobStartOrder : public JobStartOrder {
 public:
  ScheddJobStartOrder(VxStep* step, int target_is_master);
  explicit ScheddJobStartOrder(int target_is_master);
  ~ScheddJobStartOrder() override;

  static JobStartOrder* allocScheddJobStartOrder(int target_is_master);
  // Makes decoded orders of this daemon ScheddJobStartOrders (and the job
  // commands and master ports the daemon's own classes).
  static void installFactories();

  int encode(VnStream& s) override;
  void reportFailure() override;
  void reportSuccess() override;

  VxStep* step = nullptr;
  string cluster_name;

 private:
  // Read from the step at construction, under the step's lock: encode runs
  // on the forwarding thread, which holds no lock of the step.
  bool scale_across_ = false;
};

}  // namespace schedd
