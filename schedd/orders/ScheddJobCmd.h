// ScheddJobCmd: the job-queue daemon's job command to a step's node daemons
// (kill, vacate, verify, complete, barrier, file removal, preempt, resume,
// signal, checkpoint and migration steps), sent down the node tree (103).
// Input:  filled by VxDaemon::sendHierJobCmd.
// Action: reportFailure acts, machine by machine, on the machines the
//         command could not reach or that refused it, by the command's
//         number (see the table in ScheddJobCmd.cpp).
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
};

}  // namespace schedd
