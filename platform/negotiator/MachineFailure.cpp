// MachineFailure: see MachineFailure.h.
#include "platform/negotiator/MachineFailure.h"

#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "lib/log/dprintfx.h"
#include "lib/model/Elements.h"
#include "lib/model/VnMachine.h"
#include "lib/net/VnStream.h"
#include "lib/thread/ControlLock.h"
#include "lib/trans/AllCommands.h"
#include "platform/negotiator/Negotiator.h"

// Keeps the set of machines reported down and turns it into one queued notice per affected step
// and machine. liveness() updates the set and, when a machine newly goes down, runs notice();
// noticeStepsOnDownMachines() runs the same pass with the set as it stands. notice() copies the
// set, asks the matcher for the steps on each machine and queues a transaction to each step's
// job-queue daemon. The transaction sends the pair and reads the int reply.
MachineFailureOutboundTransaction::MachineFailureOutboundTransaction(const std::string& step_id,
                                                                     const std::string& machine)
    : OutboundTransAction(MachFailureCmd, SockStream), step_id_(step_id), machine_(machine) {
  origin = VN_XactCM;
  destination = VN_XactSchedd;
  retry_max = 3;
}

// Sent and answered without the control lock, as the start orders are.
void MachineFailureOutboundTransaction::set_thread_control() { fwork::loseControl(); }

void MachineFailureOutboundTransaction::do_command() {
  stream->encode();
  Element* id = Element::allocate_string(step_id_.c_str());
  StringArrayElement machines;
  machines.value.insert(string(machine_.c_str()));
  Element* list = &machines;
  bool sent = id && Element::route_encode(*stream, id) && Element::route_encode(*stream, list) &&
              stream->endofrecord(1);
  // Discarded before the result is looked at, so the failing path releases it too; the machine
  // list lives on the stack and needs no discard.
  Element::discard(id);
  if (!sent) {
    dprintfx(D_ALWAYS, "NEGOTIATOR: Cannot send the failure of machine %s for step %s to %s.\n", machine_.c_str(),
             step_id_.c_str(), getQueueMachineName().c_str());
    status = 0;
    return;
  }
  int reply = 0;
  if (!receive_ack(reply)) {
    dprintfx(D_ALWAYS, "NEGOTIATOR: No reply to the failure of machine %s for step %s from %s.\n",
             machine_.c_str(), step_id_.c_str(), getQueueMachineName().c_str());
    status = 0;
    return;
  }
  // Whatever number the daemon answers counts as delivered; the value goes to the log alone.
  status = 1;
  dprintfx(D_ALWAYS, "NEGOTIATOR: Failure of machine %s for step %s answered %d by %s.\n", machine_.c_str(),
           step_id_.c_str(), reply, getQueueMachineName().c_str());
}

// With retry_max at 3, calls one to three return RETRY; the fourth logs 4 attempts and takes the
// notice off the queue.
int MachineFailureOutboundTransaction::reInit(int) {
  if (++retry_count <= retry_max) return RETRY;
  dprintfx(D_ALWAYS, "NEGOTIATOR: The failure of machine %s for step %s given up after %d attempts.\n",
           machine_.c_str(), step_id_.c_str(), retry_count);
  return DEQUEUE;
}

namespace machinefailure {

namespace {

// One lock guards both sets. A pair is in told only while its machine is in down.
struct Liveness {
  std::mutex lock;
  std::set<std::string> down;                          // machines whose node daemon is down
  std::set<std::pair<std::string, std::string>> told;  // (step, machine) notices queued
};

// Created on first use and never destroyed, so threads still running at process exit do not find
// it gone.
Liveness& state() {
  static Liveness* l = new Liveness();
  return *l;
}

// Queues the notices for the steps under way on the down machines that
// have not had theirs.
void notice() {
  Negotiator* n = Negotiator::the();
  if (!n) return;
  std::vector<std::string> down;
  {
    // Copied so that this lock is free again before stepsOn() takes the matcher's.
    std::lock_guard<std::mutex> g(state().lock);
    down.assign(state().down.begin(), state().down.end());
  }
  for (const std::string& machine : down) {
    for (const Matcher::Placed& p : n->matcher.stepsOn(machine)) {
      {
        std::lock_guard<std::mutex> g(state().lock);
        // The machine may have come back since the copy was made. Inserting the pair before
        // queueing keeps two passes running at once from both sending it.
        if (!state().down.count(machine) || !state().told.insert({p.step_id, machine}).second) continue;
      }
      dprintfx(D_ALWAYS, "NEGOTIATOR: Machine %s of step %s is down; telling %s.\n", machine.c_str(),
               p.step_id.c_str(), p.schedd_host.c_str());
      auto* t = new MachineFailureOutboundTransaction(p.step_id, machine);
      if (!n->queueToSchedd(p.schedd_host, t)) {
        dprintfx(D_ALWAYS, "NEGOTIATOR: Cannot queue the failure of machine %s for step %s to %s.\n",
                 machine.c_str(), p.step_id.c_str(), p.schedd_host.c_str());
        t->get_ref("machinefailure::notice");
        t->rel_ref("machinefailure::notice");
        std::lock_guard<std::mutex> g(state().lock);
        // Forgetting the pair lets a later pass try this notice again.
        state().told.erase({p.step_id, machine});
      }
    }
  }
}

}  // namespace

void liveness(const std::string& machine, bool down) {
  if (machine.empty()) return;
  bool fresh = false;
  {
    std::lock_guard<std::mutex> g(state().lock);
    if (down) {
      // A repeated "down" inserts nothing, so it starts no second pass.
      fresh = state().down.insert(machine).second;
    } else if (state().down.erase(machine)) {
      for (auto it = state().told.begin(); it != state().told.end();)
        it = it->second == machine ? state().told.erase(it) : std::next(it);
      dprintfx(D_ALWAYS, "NEGOTIATOR: The node daemon of machine %s runs again.\n", machine.c_str());
    }
  }
  if (!fresh) return;
  dprintfx(D_ALWAYS, "NEGOTIATOR: The resource manager reports the node daemon of machine %s down.\n",
           machine.c_str());
  // Called after the block above has released the lock: notice() takes the same non-recursive
  // mutex.
  notice();
}

void noticeStepsOnDownMachines() { notice(); }

}  // namespace machinefailure

// Returns copies, so the caller works on them without the matcher's lock. A step is listed once.
std::vector<Matcher::Placed> Matcher::stepsOn(const std::string& machine) {
  std::vector<Placed> out;
  std::lock_guard<std::mutex> g(lock_);
  for (const Entry& e : steps_) {
    if (e.state != StepState::Running && e.state != StepState::Starting) continue;
    for (const auto& [name, share] : e.taken)
      if (Machine::nameCompare(name.c_str(), machine.c_str()) == 0) {
        out.push_back(Placed{e.step_id, e.schedd_host});
        break;
      }
  }
  return out;
}
