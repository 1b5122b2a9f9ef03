// ScaleAcrossSender: see ScaleAcrossSender.h.
#include "startd/jobcontrol/ScaleAcrossSender.h"

#include <mutex>
#include <shared_mutex>

#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/process/SenderRules.h"
#include "lib/thread/ControlLock.h"
#include "startd/core/StartdStep.h"

namespace startd {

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

}  // namespace startd
