// RegMgrRas: the region manager's reliability log "RegionMgr.RAS".
// Input:  the log path (from the parameter set-up); node daemons found down.
// Action: install() makes a new default module for the path (replacing,
//         finishing and releasing the one before); record() writes one
//         RAS_ERROR record (event id, message about a machine, subject) when
//         the module's environment is ready; finish() ends the log.
// Caveat: a replaced module is kept alive by its last users' references.
#pragma once

#include <string>

class RASModuleTimer;

namespace varn::regmgr {

namespace regmgrras {

void install(const std::string& path, RASModuleTimer& timer);
// `message` is printf-style with the machine's name as its one argument;
// the reporter is "<own machine>:Varn_region_mgr".
void record(const char* event_id, const char* message, const char* subject, const char* machine,
            const char* own_machine);
void finish();

}  // namespace regmgrras

}  // namespace varn::regmgr
