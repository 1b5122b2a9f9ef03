// Joining threads at the end of a program, bounded by time.
// Input:  a thread to join and a bound in milliseconds.
// Action: joinWithin joins `t` when it ends within `ms` (true) or detaches
//         it and answers false, so that the caller can name it in its log.
//         otherThreads lists the threads of this process but the calling
//         one and the main thread, as "name (task id)"; waitForOtherThreads
//         waits up to `ms` until there are none and answers those still
//         there.
// Caveat: a thread joined from itself is not joined (false, left as it is).
#pragma once

#include <string>
#include <thread>
#include <vector>

bool joinWithin(std::thread& t, int ms);
std::vector<std::string> otherThreads();
std::vector<std::string> waitForOtherThreads(int ms);
