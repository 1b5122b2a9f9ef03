// VxStep: the job-queue daemon's own step class; every step the daemon
// decodes (from a submitter, the central manager or its spool) is one.
// Input:  made by createVxStep, the Step factory the daemon registers.
// Action: adds to Step the daemon's bookkeeping (barrier count, spool-move
//         counter, the actions deferred while a checkpoint or migration runs,
//         the write-lock holder) and the operations the restart code and the
//         node tree use: establishMachineState and getStartdNodes.
// Caveat: the per-cluster data of scale-across steps (the cluster set, its
//         timers) is not kept yet: such steps route like any other step.
#pragma once

#include <vector>

#include "lib/util/String.h"
#include "lib/job/Step.h"

class VxStep : public Step {
 public:
  VxStep();
  ~VxStep() override;

  static Step* createVxStep();

  // The machine state (Status::state_code) a machine of the step starts
  // from after a restart, by the step's state; STATE_IDLE where the step's
  // state gives none.
  int establishMachineState() const;
  // One group with the names of all the step's machines.
  void getStartdNodes(std::vector<std::vector<string>>& groups) const;
  long writeLockHolder() const { return write_lock_holder; }
  void incrementMoveSpoolMachineCount();
  void decrementMoveSpoolMachineCount();

  int barrier_count = -1;
  int movespool_machine_count = 0;
  bool flush_pending = false;
  bool remove_pending = false;
  bool reject_pending = false;
  bool complete_pending = false;
  int complete_state = 8;  // STATE_COMPLETED
  bool vacate_pending = false;
  bool hold_and_vacate = false;
  long write_lock_holder = -1;
};
