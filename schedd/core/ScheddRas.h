// ScheddRas: the job-queue daemon's reliability log ("SCHEDD.RAS").
// Input:  the log path and the configured trace flags (RAS_TRACE_FLAGS), at
//         every configuration reading.
// Action: install() makes a new RASModule for the path (batch 10, 1000
//         records per file, loading program "/usr/bin/vnrasmrg" run by
//         "python", mode "w"), makes it the default module, gives it the
//         trace flags and the daemon's timer, then finalises the module it
//         replaced (its queued records are written) and drops its
//         reference; acquire() answers the current module with a reference.
// Caveat: writers of records use acquire()/RASModule::rel_ref() so that a
//         reconfiguration never frees a module they are using.
#pragma once

#include <string>

class RASModule;
class RASModuleTimer;

namespace schedd {

namespace scheddras {

void install(const std::string& path, const std::string& trace_flags, RASModuleTimer& timer);
// The current module with a reference for the caller (release it with
// rel_ref()), or null when there is none.
RASModule* acquire();
// Finalises and drops the current module (shutdown).
void finish();

}  // namespace scheddras

}  // namespace schedd
