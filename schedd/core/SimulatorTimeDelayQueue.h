// SimulatorTimeDelayQueue: the steps a simulated cluster "runs", each until
// its simulated end.
// Input:  steps the central manager started while the daemon is in simulator
//         mode (jobStartCommand), their start time set to the time of the
//         start.
// Action: a step falls due at its start time plus its soft wall-clock
//         limit (a limit of 0: at once); due steps are taken in order of end
//         time, then step id; a due step is removed as if its owner had
//         removed it (its dispatch data dropped, then the daemon's removal).
//         A step that reaches a final state otherwise leaves the queue
//         (take()), so it is never removed twice.
// Caveat: the queue holds one step reference per queued step (put() takes
//         it; take() and the removal drop it).  A step without a soft limit
//         (-1) is never due: put() refuses it and the caller logs it.
//         process runs on the queue's timer thread and takes the step's
//         lock itself; the callers of put() and take() hold it.
#pragma once

#include "lib/thread/TimeDelayQueue.h"

namespace schedd {

class ScheddStep;
class VxDaemon;

class SimulatorTimeDelayQueue : public TimeDelayQueue {
 public:
  explicit SimulatorTimeDelayQueue(VxDaemon* d);
  ~SimulatorTimeDelayQueue() override;

  // The simulated end of a step: its start time plus its soft wall-clock
  // limit; -1 when it has no soft limit.
  static long long endTime(ScheddStep* ss);
  // Earlier end first; equal ends by step id.
  static int stepEndTimeCompare(Context* a, Context* b);

  // Queues a started step (a step queued already is queued again at its
  // new end); 0 for a step without a soft limit, which is not queued.
  int put(ScheddStep* ss);
  // Takes a step out; 1 when it was queued.
  int take(ScheddStep* ss);

  void set_timestamp(Context*) {}
  long long get_timestamp(Context* c) override;
  void process(Context* c) override;

 private:
  VxDaemon* daemon_;
};

}  // namespace schedd
