// RootProgram: an administrator's program the node daemon runs as root (the
// custom metric, the energy frequency program).
// Input:  the program's file (as trusted::onPath found it), its argv and
//         environment, and where its standard output goes.
// Action: trusted() lets it run only when nobody but root and the cluster's
//         daemon user could change it (`why` says what fails otherwise);
//         spawn() starts it with standard input from /dev/null, in a
//         process group of its own (a time-out then also ends what it
//         started) and with no signal blocked.
// Caveat: spawn() answers as posix_spawn does: 0, or the error number.
#pragma once

#include <sys/types.h>

#include <string>

namespace startd {

namespace RootProgram {

bool trusted(const std::string& path, std::string& why);

// `out_fd` becomes its standard output; -1 leaves the daemon's.
int spawn(const std::string& path, char* const argv[], char* const envp[], int out_fd, pid_t& pid);

}  // namespace RootProgram

}  // namespace startd
