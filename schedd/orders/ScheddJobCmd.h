// ScheddJobCmd: the job-queue daemon's job command to a step's node daemons
// (kill, vacate, verify, complete, barrier, file removal, preempt, resume,
// signal, checkpoint and migration steps), sent down the node tree (103).
// Input:  filled by VxDaemon::sendHierJobCmd.
// Action: reportFailure acts, machine by machine, on the machines the
//         command could not reach or that refused it, by the command's
//         number (see the table in ScheddJobCmd.cpp).
//         A kill, vacate or complete whose delivery timed out goes again
//         to those machines, kTimedOutRetries times; then they count as
//         unreachable.
// Caveat: reportFailure finds the step again by its id and takes its lock
//         once per failed machine.
#pragma once

#include "lib/fwork/HierJobCmd.h"

namespace schedd {

class ScheddJobCmd : public HierJobCmd {
 public:
  ScheddJobCmd() = default;
  ~ScheddJobCmd() override = default;
  static HierJobCmd* allocScheddJobCmd() { return new ScheddJobCmd(); }

  void reportFailure() override;

  // Deliveries of a kill, vacate or complete order to a machine that
  // accepted it and did not answer in time, after the first one; past the
  // budget the machine is taken as lost.  The order's own, not on the wire.
  static constexpr int kTimedOutRetries = 1;
  int attempt = 0;
};

}  // namespace schedd
