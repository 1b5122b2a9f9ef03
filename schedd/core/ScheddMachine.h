// ScheddMachine: the job-queue daemon's machine class: a VnMachine that also
// lists the steps queued on it.
// Input:  step wrappers queued and dequeued by ScheddStep's status changes.
// Action: enqueueStep takes a step reference and appends the wrapper;
//         dequeueStep unlinks the first link holding it and drops that
//         reference; scanQueuedSteps calls a function for each queued step.
//         The machine's routed fields are guarded by fields_lock: every step
//         whose machine set names the machine shares this one object, so a
//         start order decoding the central manager's copy of the machine into
//         it (for one step, under that step's lock) would otherwise overwrite
//         what another thread encodes for another step.
// Caveat: the list is guarded by the machine's step_queue_lock; the scan
//         function runs under it.  The destructor frees the links without
//         dropping references (the steps outlive no machine).  fields_lock
//         is a leaf: nothing else is locked under it, and no wait for a peer
//         runs under it when the machine is encoded (the machine is encoded
//         into memory first).
#pragma once

#include <atomic>

#include <list>
#include <mutex>
#include <shared_mutex>

#include "lib/model/VnMachine.h"
#include "lib/model/FieldTable.h"

namespace schedd {

class ScheddStep;

class ScheddMachine : public VnMachine {
 public:
  ScheddMachine();
  ~ScheddMachine() override;

  virtual void scanQueuedSteps(void (*fn)(ScheddStep*));
  virtual void enqueueStep(ScheddStep* ss);
  virtual void dequeueStep(ScheddStep* ss);

  // Number of queued steps (for tests and traces).
  int queuedStepCount();

  // The daemon's step counts and state, reported with the machine.
  void setCounts(int running, int starting, int pending, int idle, int unexpanded, int held,
                 int removed, int remove_pending, int completed, int not_run, int state,
                 int steps);
  bool routeField(int spec, VnStream& s);

  // Encodes under fields_lock shared (into memory, copied into a stream
  // that waits for a peer once the lock is gone); decodes under it alone.
  int route(VnStream& s) override;

  std::list<ScheddStep*> queuedSteps;
  std::mutex step_queue_lock;
  std::shared_mutex fields_lock;
  // Set by the context timer while a queue thread may be encoding the
  // machine into a report: each count is loaded and stored whole.
  std::atomic<int> jobs_running{0}, jobs_starting{0}, jobs_pending{0}, jobs_idle{0},
      jobs_unexpanded{0}, jobs_held{0}, jobs_removed{0}, jobs_remove_pending{0},
      jobs_completed{0}, jobs_not_run{0}, schedd_state{0}, total_steps{0};

  using Fields = FieldTable<
      Field<VN_VarMachineJobsRunning, &ScheddMachine::jobs_running>,
      Field<VN_VarMachineJobsStarting, &ScheddMachine::jobs_starting>,
      Field<VN_VarMachineJobsPending, &ScheddMachine::jobs_pending>,
      Field<VN_VarMachineJobsIdle, &ScheddMachine::jobs_idle>,
      Field<VN_VarMachineJobsUnexpanded, &ScheddMachine::jobs_unexpanded>,
      Field<VN_VarMachineJobsHeld, &ScheddMachine::jobs_held>,
      Field<VN_VarMachineJobsRemoved, &ScheddMachine::jobs_removed>,
      Field<VN_VarMachineJobsRemovePending, &ScheddMachine::jobs_remove_pending>,
      Field<VN_VarMachineJobsCompleted, &ScheddMachine::jobs_completed>,
      Field<VN_VarMachineJobsNotRun, &ScheddMachine::jobs_not_run>,
      Field<VN_VarMachineScheddState, &ScheddMachine::schedd_state>,
      Field<VN_VarMachineTotalSteps, &ScheddMachine::total_steps>>;
  VN_ROUTABLE(ScheddMachine, VnMachine, VN_MachineType)
};

}  // namespace schedd
