// ScaleAcrossSender: see ScaleAcrossSender.h.
#include "startd/jobcontrol/ScaleAcrossSender.h"

#include <mutex>
#include <shared_mutex>

#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/process/SenderRules.h"
#include "lib/thread/ControlLock.h"
#include "startd/core/Startd.h"
#include "startd/core/StartdStep.h"
#include "startd/starters/StarterTable.h"

namespace startd {

// Decides whether a peer from another cluster may act for a scale-across step. Each question has a
// plain form that judges given values, and a form for a step that copies the flag and host names
// under the step's lock and hands them to the plain form once that lock is released. The
// table-wide form puts the second question to the steps it has taken references on.
bool isScaleAcrossQueueDaemon(const PeerIdentity& id, Machine* m, bool scale_across, const std::string& schedd_host) {
  return scale_across && sender::isDaemonUserOnHost(id, m, schedd_host);
}

bool isScaleAcrossQueueDaemon(const PeerIdentity& id, Machine* m, StartdStep* step) {
  if (!step) return false;
  bool scale_across = false;
  std::string host;
  {
    std::shared_lock<std::shared_mutex> kl(step->_stepLock);
    scale_across = step->step_vars && (step->step_vars->step_flags & StepVars::STEPVARS_FLAG_SCALE_ACROSS);
    host = step->schedd_host;
  }
  return isScaleAcrossQueueDaemon(id, m, scale_across, host);
}

bool isScaleAcrossStepMachine(const PeerIdentity& id, Machine* m, bool scale_across,
                              const std::vector<std::string>& hosts) {
  return scale_across && sender::isStepMachine(id, m, hosts);
}

bool isScaleAcrossStepMachine(const PeerIdentity& id, Machine* m, StartdStep* step) {
  if (!step) return false;
  bool scale_across = false;
  std::vector<std::string> hosts;
  {
    std::shared_lock<std::shared_mutex> kl(step->_stepLock);
    scale_across = step->step_vars && (step->step_vars->step_flags & StepVars::STEPVARS_FLAG_SCALE_ACROSS);
    // The host names are gathered only for a scale-across step; otherwise the list stays empty and
    // the false flag alone refuses.
    if (scale_across) {
      UiLink<VnMachine>* c = nullptr;
      for (VnMachine* h = step->machine_status.next(c); h; h = step->machine_status.next(c))
        hosts.emplace_back(h->name.c_str());
    }
  }
  return isScaleAcrossStepMachine(id, m, scale_across, hosts);
}

bool isMachineOfHeldScaleAcrossStep(const PeerIdentity& id, Machine* m) {
  Startd* sd = Startd::theStartd;
  // A user other than the daemon user is turned away before the table's lock is taken.
  if (!sd || !sender::isDaemonUser(id)) return false;
  // References taken under the table's lock; each step is asked without it.
  std::vector<StartdStep*> held;
  {
    std::unique_lock<std::shared_mutex> g(sd->Starters._lock);
    for (StartdStep* s : sd->Starters.table) {
      StarterTable::stepRef(s, "isMachineOfHeldScaleAcrossStep");
      held.push_back(s);
    }
  }
  bool taken = false;
  for (StartdStep* s : held) {
    // After the first match no further step is tested, but the loop runs on so that every
    // reference taken above is given back.
    if (!taken) taken = isScaleAcrossStepMachine(id, m, s);
    StarterTable::stepUnref(s, "isMachineOfHeldScaleAcrossStep");
  }
  return taken;
}

}  // namespace startd
