// DaemonRas: a manager daemon's reliability log (the resource manager's
// "RM.RAS", a region manager's "RegionMgr.RAS").
// Input:  the log path (from the parameter set-up); down changes of daemons.
// Action: install() makes a new default module for the path (replacing,
//         finishing and releasing the one before); record() writes one
//         RAS_ERROR record (event id, message about a machine, subject) when
//         the module's environment is ready; finish() ends the log.
// Caveat: a replaced module is kept alive by its last users' references.
#pragma once

#include <string>

class RASModuleTimer;

namespace daemonras {

void install(const std::string& path, RASModuleTimer& timer);
// `message` is printf-style with the machine's name as its one argument;
// the reporter is "<own machine>:<program>".
void record(const char* event_id, const char* message, const char* subject, const char* machine,
            const char* own_machine, const char* program);
void finish();

}  // namespace daemonras
