// UserDb: the user and group database, remembered for a short time.
// Input:  a user name or number, a group number.
// Action: answers from the system's databases (getpwnam_r, getpwuid_r,
//         getgrgid_r, getgrouplist) and keeps each found answer for
//         kKeepMs, so that a burst of requests of one user reads
//         /etc/passwd and /etc/group once instead of several times a
//         request.  A name or number not found is asked again every time
//         (a user just added is seen at once).
// Caveat: a changed or removed user is seen after at most kKeepMs; at most
//         kMaxEntries answers of each kind are kept (all are dropped when
//         full).  Thread safe; the lookups run without the cache's lock.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace userdb {

constexpr int kKeepMs = 5000;
constexpr size_t kMaxEntries = 1024;

struct User {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string dir;
  std::string shell;
};

bool byName(const std::string& name, User& out);
bool byUid(uid_t uid, User& out);
// The name of group `gid`.
bool groupName(gid_t gid, std::string& out);
// The groups of `user` with its primary group `gid` (getgrouplist's answer).
bool groupList(const std::string& user, gid_t gid, std::vector<gid_t>& out);
// Forgets every answer (tests; a reconfiguration).
void forget();

}  // namespace userdb
