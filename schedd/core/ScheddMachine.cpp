// ScheddMachine: a machine with its queue of steps.
#include "schedd/core/ScheddMachine.h"

#include "lib/net/VnStream.h"
#include "lib/net/datum.h"
#include "schedd/core/ScheddStep.h"

namespace schedd {

// Keeps a machine's queue of steps and routes its fields to and from streams, with a separate lock
// for each. Each link in the queue owns one step reference, taken on enqueue and dropped on
// dequeue. The counts are atomics outside both locks; setCounts stores them and route sends them
// with the machine.
ScheddMachine::ScheddMachine() = default;

ScheddMachine::~ScheddMachine() { queuedSteps.clear(); }

void ScheddMachine::enqueueStep(ScheddStep* ss) {
  // The reference is taken before the step becomes visible in the list, so a dequeue on another
  // thread cannot drop it first. A step queued twice has two links and two references.
  ss->get_stepRef("virtual void ScheddMachine::enqueueStep(ScheddStep*)");
  std::lock_guard<std::mutex> g(step_queue_lock);
  queuedSteps.push_back(ss);
}

void ScheddMachine::dequeueStep(ScheddStep* ss) {
  bool found = false;
  {
    std::lock_guard<std::mutex> g(step_queue_lock);
    for (auto it = queuedSteps.begin(); it != queuedSteps.end(); ++it) {
      if (*it == ss) {
        queuedSteps.erase(it);
        found = true;
        break;
      }
    }
  }
  // Released only after the lock is gone, so whatever the release sets off may use this queue
  // again. A step that was not listed loses no reference.
  if (found) ss->rel_stepRef("virtual void ScheddMachine::dequeueStep(ScheddStep*)");
}

void ScheddMachine::scanQueuedSteps(void (*fn)(ScheddStep*)) {
  std::lock_guard<std::mutex> g(step_queue_lock);
  // The function must not queue, dequeue or count steps on this machine: the mutex is not
  // recursive and is held here.
  for (ScheddStep* ss : queuedSteps) fn(ss);
}

int ScheddMachine::queuedStepCount() {
  std::lock_guard<std::mutex> g(step_queue_lock);
  return static_cast<int>(queuedSteps.size());
}

void ScheddMachine::setCounts(int running, int starting, int pending, int idle, int unexpanded,
                              int held, int removed, int remove_pending, int completed,
                              int not_run, int state, int steps) {
  jobs_running = running;
  jobs_starting = starting;
  jobs_pending = pending;
  jobs_idle = idle;
  jobs_unexpanded = unexpanded;
  jobs_held = held;
  jobs_removed = removed;
  jobs_remove_pending = remove_pending;
  jobs_completed = completed;
  jobs_not_run = not_run;
  schedd_state = state;
  total_steps = steps;
}

bool ScheddMachine::routeField(int spec, VnStream& s) {
  // The counts go with every report, changed or not.
  if (spec >= VN_VarMachineJobsRunning && spec <= VN_VarMachineTotalSteps) return true;
  return VnMachine::routeField(spec, s);
}

int ScheddMachine::route(VnStream& s) {
  if (s.op() == XDR_DECODE) {
    std::unique_lock<std::shared_mutex> g(fields_lock);
    return VnMachine::route(s);
  }
  if (s.op() != XDR_ENCODE) return VnMachine::route(s);
  // Memory, or output kept until the caller's locks are gone: no write
  // waits for the peer, so the machine is encoded in place.
  if (s.inMemory() || s.keepsOutput()) {
    std::shared_lock<std::shared_mutex> g(fields_lock);
    return VnMachine::route(s);
  }
  datum buf;
  {
    VnStream mem(buf, XDR_ENCODE);
    // Settings are carried over before encoding, so the bytes built in memory suit the stream they
    // are copied into.
    mem.takeSettings(s);
    std::shared_lock<std::shared_mutex> g(fields_lock);
    if (!VnMachine::route(mem) || !mem.xdrbuf_flush()) return 0;
  }
  // An empty encoding is a success with nothing to send; a failed one has already returned 0 with
  // nothing written to the stream.
  if (buf.dsize <= 0) return 1;
  return s.putEncoded(buf.dptr, static_cast<size_t>(buf.dsize));
}

}  // namespace schedd
