// ScheddRas: the daemon's reliability log (see ScheddRas.h).
#include "schedd/core/ScheddRas.h"

#include <mutex>

#include "lib/process/RASModule.h"

namespace schedd {

namespace scheddras {

namespace {
// Swaps the default log module under one lock and retires the old one outside it, so callers of
// acquire do not wait for its finalising. Because acquire reads the pointer and adds its reference
// under the same lock, a swap cannot drop the module in between.
std::mutex g_swap;  // guards the change of the default module
}

void install(const std::string& path, const std::string& trace_flags, RASModuleTimer& timer) {
  auto* m = new RASModule(path.c_str(), 10, 1000, "/usr/bin/vnrasmrg", "python", "w");
  // Timer and flags are set before the module is published, so acquire never hands out one half
  // set up.
  m->_ras_timer = &timer;
  m->processTraceFlags(trace_flags.c_str());
  RASModule* old = nullptr;
  {
    std::lock_guard<std::mutex> g(g_swap);
    old = RASModule::getDefRASModule();
    RASModule::setDefRASModule(m);
  }
  if (old) {
    old->finalize();
    old->rel_ref();
  }
}

RASModule* acquire() {
  std::lock_guard<std::mutex> g(g_swap);
  RASModule* m = RASModule::getDefRASModule();
  if (m) m->get_ref();
  return m;
}

void finish() {
  RASModule* old = nullptr;
  {
    std::lock_guard<std::mutex> g(g_swap);
    old = RASModule::getDefRASModule();
    RASModule::setDefRASModule(nullptr);
  }
  if (old) {
    old->finalize();
    old->rel_ref();
  }
}

}  // namespace scheddras

}  // namespace schedd
