// TrustedProgram: whether a program may be run with the rights of root or
// of the cluster's administrator.
// Input:  the program's path as configured; the uids that may own it (root
//         always, and the ones given, e.g. the daemon user's).
// Action: the program, every folder above it up to /, and every symbolic
//         link on the way and where it leads must be owned by root or one of
//         the given uids and writable neither by group nor by others (the
//         program a regular file); a folder further up may be a sticky one
//         of root's (/tmp), in which nobody replaces what is root's.
//         Otherwise false, with `why` naming the
//         file that fails and how.
// Caveat: the check reads the file system as the caller's effective user;
//         a file it cannot read is refused.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace trusted {

bool programIsTrusted(const std::string& path, const std::vector<uid_t>& owners, std::string& why);

// The file a program named without a folder runs from: the first
// executable regular file of that name in the folders of PATH (as
// posix_spawnp searches them); a name with a '/' is itself.  Empty when
// there is none.
std::string onPath(const std::string& name);

// The uid of the user `name` on this machine, or -1.
uid_t uidOf(const std::string& name);

}  // namespace trusted
