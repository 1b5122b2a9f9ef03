// CoreDump: the starter's handlers of SIGSEGV, SIGABRT and SIGILL.
// Input:  the core-dump folder (-C; empty for none), the starter's log file,
//         the administrator's user and group ids.
// Action: install() keeps what the handler needs in static storage and
//         installs it for the three signals.  The handler writes
//         "SIGNAL <n> .. performing coredump to /tmp." to the log, takes the
//         administrator's ids as its effective ones, lifts the core-file
//         limit, changes to /tmp and then to the core-dump folder (a line
//         in the log when either fails), restores the signal's default
//         action and raises the signal again, so that the core is written
//         in that folder.
// Caveat: the handler uses async-signal-safe calls only; a second install
//         replaces what the first kept.
#pragma once

#include <sys/types.h>

#include <string>

namespace coredump {

void install(const std::string& core_dir, const std::string& log_path, uid_t uid, gid_t gid);

// The handler itself (for the signals above).
void coredump_handler(int sig);

}  // namespace coredump
