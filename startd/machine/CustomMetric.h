// CustomMetric: runs the administrator's custom metric command and takes its
// exit code as the machine's custom metric.
// Input:  the configured command text (program and arguments, split at
//         blanks; double quotes group words); a time limit in seconds.
// Action: spawns the program directly (no shell), waits for it and returns
//         its exit code.
// Caveat: 1 when the command cannot be split or started, dies by a signal,
//         or runs past the time limit (it is then killed), so a hanging
//         command cannot stop the machine's reports.  Call it without the
//         machine lock held.
#pragma once

#include <string>
#include <vector>

namespace startd {

namespace CustomMetric {

// Splits a command into words; false for an empty command or an
// unterminated quote.
bool makeArgs(const std::string& command, std::vector<std::string>& args);

int forkCustomMetric(const char* command, int timeout_seconds = 60);

}  // namespace CustomMetric

}  // namespace startd
