// SwitchServices: the machine's switch network services as the switch
// adapters see them: the windows each adapter hands out, the state of each
// network table on it (loaded, enabled, preemption state) and a call log.
// Input:  the adapters' stanza values (network id, logical id, adapter
//         type, windows, device name), remembered by adapter name so that
//         an adapter object decoded from a peer finds them again.
// Action: every call is appended to the log file given to setLog(), one
//         line each: "<call> adapter=<name> step=<step id> table=(c,t)
//         windows=<ids> rc=<result>".
// Caveat: process-wide, under one lock; the state lives as long as the
//         process (a restarted node daemon learns its tables' windows again
//         through consumeSwitchTable).
#pragma once

#include <cstdint>
#include <string>

class VnAdapter;

namespace SwitchServices {
// Remembers the stanza values of switch adapter `a` (the harvest).
void remember(const VnAdapter& a);
// The log file of every call ("" stops logging).
void setLog(const std::string& path);
// The windows of adapter `name` now in use.
int windowsInUse(const std::string& name);
// Forgets every adapter's state (tests).
void reset();
}  // namespace SwitchServices
