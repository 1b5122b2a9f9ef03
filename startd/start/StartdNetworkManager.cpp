// StartdNetworkManager (see StartdNetworkManager.h) and the starter table's
// marking of the resources of the steps a new step preempts.
#include "startd/start/StartdNetworkManager.h"

#include "lib/log/dprintfx.h"
#include "startd/core/StartdStep.h"
#include "startd/machine/StartdMachine.h"
#include "startd/starters/StarterTable.h"
#include "startd/start/StepSwitchTableFunctor.h"

namespace startd {

void StartdNetworkManager::clearPreemptedResources(StartdMachine* m) {
  if (!m) return;
  for (int i = 0; i < m->adapter_list.size(); ++i)
    if (VnAdapter* a = m->adapter_list[i]) a->clearPreemptedResources();
}

void StarterTable::generatePreemptedResources(const std::vector<std::string>& step_ids) {
  const char* fn = __PRETTY_FUNCTION__;
  for (const std::string& id : step_ids) {
    StartdStep* s = getEntry(id);
    if (!s) continue;
    dprintfx(D_ALWAYS, "NTBL:%s: The Step %s Switch tables are preempted.\n", fn, id.c_str());
    PreemptSWT preempt(std::string(fn) + " StartdStep");
    s->traverseSwitchTables(preempt);
    stepUnref(s, fn);
  }
}

}  // namespace startd
