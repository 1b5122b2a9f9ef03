// The rule by which the monitoring counts a node daemon as down: it has been
// available and has sent nothing for longer than the machine update interval
// (exactly the interval is not enough).
#pragma once

#include <ctime>

namespace varn::regmgr {

// The monitoring interval in seconds from the configured machine update
// interval: 300 when the setting is below 1.
int monitorIntervalSeconds(int configured);

// True when a node daemon last heard of at `stamp` is overdue at `now`.
bool startdOverdue(time_t now, time_t stamp, int update_interval);

}  // namespace varn::regmgr
