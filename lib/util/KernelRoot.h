// KernelRoot: the one place where a daemon (the node daemon, and the
// job-queue daemon for its frequencies) turns a kernel path into a
// path it opens.
// Input:  absolute kernel paths ("/proc/mounts", "/sys/devices/system/cpu",
//         "/dev/cpuset/", a mount directory taken from the mount table).
// Action: prefixes them with the configured kernel root.  The root is empty
//         (the real machine) unless the environment variable VARN_KERNEL_ROOT
//         names a directory when the root is first asked for, or a test sets
//         it with setRoot().
// Caveat: the root is read without a lock; set it before the daemon starts
//         its threads.  Only tests point it elsewhere: a fixture tree that
//         holds proc/, sys/ and dev/ like the real ones.
#pragma once

#include <string>


namespace KernelRoot {

// The current root: "" for the real machine, else a directory without a
// trailing "/".
const std::string& root();

// Points every later look-up at `dir` ("" or "/" = the real machine).
void setRoot(const std::string& dir);

// `kernel_path` (absolute) under the root.
std::string path(const char* kernel_path);
std::string path(const std::string& kernel_path);

}  // namespace KernelRoot

