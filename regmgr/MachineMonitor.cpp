#include "regmgr/MachineMonitor.h"

namespace varn::regmgr {

int monitorIntervalSeconds(int configured) { return configured < 1 ? 300 : configured; }

bool startdOverdue(time_t now, time_t stamp, int update_interval) {
  return now - stamp > static_cast<time_t>(update_interval);
}

}  // namespace varn::regmgr
