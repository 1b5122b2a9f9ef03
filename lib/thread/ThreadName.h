// Thread names: what ps, top and /proc/<pid>/task/*/comm show of a thread.
// Input:  a name, possibly long or qualified ("StarterTable::preStartersMain").
// Action: shortThreadName keeps what follows the last "::" and at most 15
//         characters (the kernel's limit); nameThisThread gives the calling
//         thread that name.  threadName answers a thread's name by its
//         task id (empty when it is gone).
// Caveat: a name is for people and tests; nothing is decided by it.
#pragma once

#include <sys/types.h>

#include <string>

std::string shortThreadName(const char* name);
void nameThisThread(const char* name);
inline void nameThisThread(const std::string& name) { nameThisThread(name.c_str()); }
std::string threadName(pid_t tid);
