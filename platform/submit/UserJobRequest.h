// UserJobRequest: what vnrcancel and vnrhold share: they ask the cluster's
// central manager (the first of CENTRAL_MANAGER_LIST, at its
// NEGOTIATOR_STREAM_PORT), authenticated as the user who runs them, to act
// on job or step ids, and print its answer for each id.
// Input:  the command's name, its arguments (ids, options), the cluster
//         configuration (VARN_CONFIG_FILE as for every command).
// Action: run() reads the configuration, connects, lets the caller write
//         the request record, reads the answer: a count and one result per
//         id (0 ordered, 1 not known, 2 not allowed), and prints a line
//         per id.
// Caveat: exit codes: 0 every id ordered; 1 some id not known or not
//         allowed; 2 wrong use; 3 configuration or central manager not
//         reachable.  The central manager, not this command, decides who
//         may act: the request carries no user of its own that counts.
#pragma once

#include <functional>
#include <string>
#include <vector>

class VnStream;

namespace userjobrequest {

constexpr int kOk = 0;
constexpr int kRefused = 1;
constexpr int kUsage = 2;
constexpr int kUnreachable = 3;

// `write` writes the request record (without its end); `verb` names what
// was ordered in the lines printed ("cancel", "hold", "release").
int run(const char* program, int command, const std::vector<std::string>& ids, const char* verb,
        const std::function<bool(VnStream&)>& write);

}  // namespace userjobrequest
