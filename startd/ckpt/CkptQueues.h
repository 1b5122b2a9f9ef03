// CkptQueues: the node's checkpoint time queues and the arithmetic of
// checkpoint intervals.
// Input:  the job of a step (its first step is the step), queued with a
//         reference on the job (StartdStep::queueCkpt).
// Action: CkptIntervalQueue asks the step's job-queue daemon for a
//         checkpoint when the step's next interval is due; the soft and
//         hard limit queues raise the checkpoint time limit of a step
//         whose checkpoint runs past it.  Equal times go in step-id order.
// Caveat: each queue calls process on its own timer thread, which owns the
//         element's reference from then on; process takes the step lock.
#pragma once

#include "lib/model/VnLimit.h"
#include "lib/thread/TimeDelayQueue.h"

class CkptParms;

class Context;

namespace startd {

class StartdStep;

// The interval after `current` between `min` and `max`: the minimum
// first, then twice the last, the maximum past it (or below the minimum).
int nextCkptInterval(int current, int min, int max);
// now + seconds, the largest int when that does not fit.
int ckptTimeAfter(long long now, long long seconds);

// The checkpoint time limit in force: the step's own, changed by the
// order's.  An administrator's order sets any value it names; anybody
// else's only shortens a limit the step has (or sets one it lacks).
VnLimit ckptLimitInForce(const VnLimit& own, const CkptParms& p);

// The step of a queue element (the first step of the job), or null.
StartdStep* ckptQueueStep(Context* c);

class CkptIntervalQueue : public TimeDelayQueue {
 public:
  CkptIntervalQueue();
  ~CkptIntervalQueue() override { stop(); }
  long long get_timestamp(Context* c) override;
  void process(Context* c) override;
};

class CkptSoftLimitQueue : public TimeDelayQueue {
 public:
  CkptSoftLimitQueue();
  ~CkptSoftLimitQueue() override { stop(); }
  long long get_timestamp(Context* c) override;
  void process(Context* c) override;
};

class CkptHardLimitQueue : public TimeDelayQueue {
 public:
  CkptHardLimitQueue();
  ~CkptHardLimitQueue() override { stop(); }
  long long get_timestamp(Context* c) override;
  void process(Context* c) override;
};

}  // namespace startd
