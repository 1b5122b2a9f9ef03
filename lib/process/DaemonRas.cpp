// DaemonRas: see DaemonRas.h.
#include "lib/process/DaemonRas.h"

#include <mutex>

#include "lib/process/RASModule.h"
#include "lib/process/RASMsg.h"

namespace daemonras {

namespace {
// Keeps one default RAS module that can be replaced or ended while other threads are writing
// records. install() and finish() swap the default under this lock, then finalize and release the
// old module outside it; record() works on a reference of its own.
std::mutex g_swap;  // guards the change of the default module

RASModule* acquire() {
  std::lock_guard<std::mutex> g(g_swap);
  RASModule* m = RASModule::getDefRASModule();
  // Taken under the lock, so a swap cannot release the module between the lookup and this
  // reference.
  if (m) m->get_ref();
  return m;
}
}  // namespace

void install(const std::string& path, RASModuleTimer& timer) {
  auto* m = new RASModule(path.c_str(), 10, 1000, "/usr/bin/vnrasmrg", "python", "w");
  // Set before the module becomes the default, so no record() finds it without its timer.
  m->_ras_timer = &timer;
  RASModule* old = nullptr;
  {
    std::lock_guard<std::mutex> g(g_swap);
    old = RASModule::getDefRASModule();
    RASModule::setDefRASModule(m);
  }
  m->setEnable(true);
  if (old) {
    old->finalize();
    old->rel_ref();
  }
}

void record(const char* event_id, const char* message, const char* subject, const char* machine,
            const char* own_machine, const char* program) {
  RASModule* m = acquire();
  if (!m) return;
  if (m->isEnvEnabled()) {
    RASMsg msg(RAS_INFO);
    msg.setMsgType(RAS_ERROR);
    msg.setEventId(event_id);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    msg.setMsg(message, machine);
#pragma GCC diagnostic pop
    // Passed through "%s", so a percent sign in the subject stays plain text, whereas message
    // itself is the format.
    msg.setSubject("%s", subject);
    msg.setNode(machine);
    msg.setReporter("%s:%s", own_machine, program);
    m->printVOSKMsg(&msg);
  }
  m->rel_ref();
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

}  // namespace daemonras
