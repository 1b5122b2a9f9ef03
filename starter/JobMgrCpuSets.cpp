// The job manager's CPU sets: each task instance of this machine that the
// node daemon gave CPUs gets a named CPU set of its own at set-up, which
// its task joins in the child before it runs; the names go to the status
// file, so the sets are freed when the tasks have ended.
#include <unistd.h>

#include <sstream>

#include "lib/log/dprintfx.h"
#include "lib/model/Step.h"
#include "lib/model/Task.h"
#include "lib/model/VnMachine.h"
#include "starter/CpuSets.h"
#include "starter/JobMgr.h"
#include "starter/StatusMgr.h"

namespace starter {

void JobMgr::setupTaskProcessAttrs() {
  dprintfx(D_FULLDEBUG, "inside setup task process attrs.\n");
  if (!the_step || !status_mgr) return;
  std::string names;
  const std::string step_id = the_step->id().c_str();
  for (TaskInstance* ti : status_mgr->taskInstances()) {
    if (ti->cpu_usage.size() == 0) continue;
    // Only the instances that run here.
    const string where = ti->machine_name;
    if (!where.empty() && Machine::nameCompare(where, string(host.c_str())) != 0 &&
        !(local_machine && Machine::nameCompare(where, local_machine->name) == 0))
      continue;
    const std::string name = VnCpuSet::setName(step_id, ti->task_id, ti->index, static_cast<int>(::getpid()));
    std::string why;
    if (VnCpuSet::makeCpuSet(name, ti->getProcIds(), why) != 0) {
      // The task is still bound to its CPUs by its affinity.
      dprintfx(D_ALWAYS, "%s: The CPU set %s cannot be made: %s\n", comp_name.c_str(), name.c_str(), why.c_str());
      continue;
    }
    cpu_sets[ti] = name;
    names += (names.empty() ? "" : " ") + name;
  }
  // Sets the user defined himself are his to free.
  if (!names.empty() && !(local_machine && local_machine->rset_support == RSetReq::RSET_USER_DEFINED))
    status_mgr->rsetAllocated(names);
}

void JobMgr::cleanupTaskProcessAttrs() {
  if (!status_mgr || !status_mgr->free_rsets) return;
  std::istringstream names(status_mgr->rsetList());
  for (std::string name; names >> name;) {
    std::string why;
    if (VnCpuSet::freeCpuSet(name, why) != 0)
      dprintfx(D_ALWAYS, "%s: The CPU set %s cannot be freed: %s\n", comp_name.c_str(), name.c_str(), why.c_str());
  }
  status_mgr->rsetFreed();
}

std::string JobMgr::cpuSetOf(const TaskInstance* ti) const {
  auto it = cpu_sets.find(ti);
  return it == cpu_sets.end() ? "" : it->second;
}

}  // namespace starter
