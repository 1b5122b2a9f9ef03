// ResultListener: what the commands that wait for a job-queue daemon's
// result share: a port of their own to name in the order, the wait for the
// daemon's connection on it, and the daemon's text made printable.
// Input:  the command number the result comes as; the host of the step's
//         job-queue daemon; a deadline.
// Action: listen() opens a socket on any port of every address;
//         accept() returns the next connection that starts with that
//         command from the daemon user of that host (others are dropped),
//         positioned after the connection's start.
// Caveat: a connection from anybody else is closed unread.
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <vector>

class VnStream;

namespace resultlistener {

// A non-negative whole number in `text`.
bool number(const char* text, long& out);
// A listening socket and its port; -1 on failure.
int listen(int& port);
// The next result connection until `deadline`; null when none came in time.
std::unique_ptr<VnStream> accept(int lfd, int command, const std::string& schedd_host, time_t deadline);
// The same from the daemon user of any of `schedd_hosts`.
std::unique_ptr<VnStream> accept(int lfd, int command, const std::vector<std::string>& schedd_hosts, time_t deadline);
// Each line of `text` escaped, at most 16 KiB.
std::string printable(const std::string& text);

}  // namespace resultlistener
