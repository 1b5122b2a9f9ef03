// ScheddMachine: the job-queue daemon's machine class: a VnMachine that also
// lists the steps queued on it.
// Input:  step wrappers queued and dequeued by ScheddStep's status changes.
// Action: enqueueStep takes a step reference and appends the wrapper;
//         dequeueStep unlinks the first link holding it and drops that
//         reference; scanQueuedSteps calls a function for each queued step.
// Caveat: the list is guarded by the machine's step_queue_lock; the scan
//         function runs under it.  The destructor frees the links without
//         dropping references (the steps outlive no machine).
#pragma once

#include <list>
#include <mutex>

#include "lib/model/VnMachine.h"
#include "lib/model/FieldTable.h"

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

  std::list<ScheddStep*> queuedSteps;
  std::mutex step_queue_lock;
  int jobs_running = 0, jobs_starting = 0, jobs_pending = 0, jobs_idle = 0, jobs_unexpanded = 0,
      jobs_held = 0, jobs_removed = 0, jobs_remove_pending = 0, jobs_completed = 0,
      jobs_not_run = 0, schedd_state = 0, total_steps = 0;

  // Specification numbers of the reported counts (machine range).
  static constexpr int kCountsFirst = 25180, kCountsLast = 25191;
#define VX_SPEC(n) static_cast<VN_Specification>(n)
  using Fields = FieldTable<
      Field<VX_SPEC(25180), &ScheddMachine::jobs_running>,
      Field<VX_SPEC(25181), &ScheddMachine::jobs_starting>,
      Field<VX_SPEC(25182), &ScheddMachine::jobs_pending>,
      Field<VX_SPEC(25183), &ScheddMachine::jobs_idle>,
      Field<VX_SPEC(25184), &ScheddMachine::jobs_unexpanded>,
      Field<VX_SPEC(25185), &ScheddMachine::jobs_held>,
      Field<VX_SPEC(25186), &ScheddMachine::jobs_removed>,
      Field<VX_SPEC(25187), &ScheddMachine::jobs_remove_pending>,
      Field<VX_SPEC(25188), &ScheddMachine::jobs_completed>,
      Field<VX_SPEC(25189), &ScheddMachine::jobs_not_run>,
      Field<VX_SPEC(25190), &ScheddMachine::schedd_state>,
      Field<VX_SPEC(25191), &ScheddMachine::total_steps>>;
#undef VX_SPEC
  VN_ROUTABLE(ScheddMachine, VnMachine, VN_MachineType)
};
