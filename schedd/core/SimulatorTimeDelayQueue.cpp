// SimulatorTimeDelayQueue (see schedd/core/SimulatorTimeDelayQueue.h).
#include "schedd/core/SimulatorTimeDelayQueue.h"

#include "lib/log/DebugFlags.h"
#include "lib/log/dprintfx.h"
#include "lib/model/StepVars.h"
#include "lib/util/String.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxStep.h"

namespace schedd {

namespace {
const char* kRef = "SimulatorTimeDelayQueue";
}

SimulatorTimeDelayQueue::SimulatorTimeDelayQueue(VxDaemon* d) : TimeDelayQueue(&stepEndTimeCompare), daemon_(d) {}

SimulatorTimeDelayQueue::~SimulatorTimeDelayQueue() { stop(); }

long long SimulatorTimeDelayQueue::endTime(ScheddStep* ss) {
  VxStep* step = ss ? ss->step : nullptr;
  if (!step || !step->step_vars) return -1;
  long soft = step->step_vars->wall_clock_limit.soft_limit;
  if (soft < 0) return -1;
  return static_cast<long long>(step->start_time) + static_cast<long long>(soft);
}

int SimulatorTimeDelayQueue::stepEndTimeCompare(Context* a, Context* b) {
  auto* sa = static_cast<ScheddStep*>(a);
  auto* sb = static_cast<ScheddStep*>(b);
  long long ea = endTime(sa), eb = endTime(sb);
  if (ea != eb) return ea < eb ? -1 : 1;
  return strcmpx(sa->ssid.c_str(), sb->ssid.c_str());
}

long long SimulatorTimeDelayQueue::get_timestamp(Context* c) { return endTime(static_cast<ScheddStep*>(c)); }

int SimulatorTimeDelayQueue::put(ScheddStep* ss) {
  if (!ss || endTime(ss) < 0) return 0;
  take(ss);
  ss->get_stepRef(kRef);
  enqueue(ss);
  return 1;
}

int SimulatorTimeDelayQueue::take(ScheddStep* ss) {
  if (!ss || !dequeue(ss)) return 0;
  ss->rel_stepRef(kRef);
  return 1;
}

void SimulatorTimeDelayQueue::process(Context* c) {
  auto* ss = static_cast<ScheddStep*>(c);
  // The wrapper is looked up before the step's lock is taken (the tree's
  // lock comes first).
  ScheddStep* found = daemon_->findStep(ss->ssid, kRef);
  ss->Lock("SimulatorTimeDelayQueue::process");
  VxStep* step = ss->step;
  const Step::state_code s = step ? step->state : Step::STATE_REMOVED;
  // A step that ended otherwise meanwhile is not removed again.
  const bool ended = s == Step::STATE_COMPLETED || s == Step::STATE_REMOVED || s == Step::STATE_NOTRUN ||
                     s == Step::STATE_REMOVE_PENDING;
  if (!ended) {
    if (found == ss) {
      dprintfx(D_ALWAYS, "Running in simulator mode; removing step %s.\n", ss->ssid.c_str());
      step->removeDispatchData();
      daemon_->removeStep(ss, nullptr);
    } else {
      dprintfx(D_ALWAYS, "Running in simulator mode; step %s is not in the step tree.\n", ss->ssid.c_str());
    }
  }
  ss->UnLock("SimulatorTimeDelayQueue::process");
  if (found) found->rel_stepRef(kRef);
  ss->rel_stepRef(kRef);
}

}  // namespace schedd
