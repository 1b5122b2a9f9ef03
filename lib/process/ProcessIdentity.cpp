// ProcessIdentity: user identity for child processes.
#include "lib/process/ProcessIdentity.h"

#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

// Looks a user up by name or uid and later switches the calling process to that identity. Both
// getCredentials() calls reset the object, query the password database and hand the record to
// fill(), which copies it and collects the groups. A failed look-up leaves known() false, and the
// set calls then refuse.
int ProcessIdentity::fill(const struct passwd* pw) {
  user_name = pw->pw_name;
  uid = pw->pw_uid;
  gid = pw->pw_gid;
  home_dir = pw->pw_dir ? pw->pw_dir : "";
  shell = pw->pw_shell ? pw->pw_shell : "";
  int n = 32;
  groups.assign(static_cast<size_t>(n), 0);
  // getgrouplist answers -1 when the array is too small and puts the needed count in n: with 40
  // groups, 32 entries fail and the retry has 40. If n did not grow, the size doubles so that the
  // loop advances.
  while (getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &n) < 0) {
    if (n <= static_cast<int>(groups.size())) n = static_cast<int>(groups.size()) * 2;
    groups.assign(static_cast<size_t>(n), 0);
  }
  groups.resize(static_cast<size_t>(n));
  return_code = CRED_OK;
  return CRED_OK;
}

int ProcessIdentity::getCredentials(const char* name) {
  *this = ProcessIdentity();
  if (!name || !*name) return return_code = USER_NOT_FOUND;
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* res = nullptr;
  if (getpwnam_r(name, &pw, buf.data(), buf.size(), &res) != 0 || !res) return return_code = USER_NOT_FOUND;
  return fill(res);
}

int ProcessIdentity::getCredentials(uid_t id) {
  *this = ProcessIdentity();
  // The strings of pw point into buf, so fill() has to copy them before this function returns.
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* res = nullptr;
  if (getpwuid_r(id, &pw, buf.data(), buf.size(), &res) != 0 || !res) return return_code = USER_NOT_FOUND;
  return fill(res);
}

int ProcessIdentity::setGroups() const {
  if (!known()) {
    errno = EINVAL;
    return UNKNOWN_IDENTITY;
  }
  if (setgroups(groups.size(), groups.empty() ? nullptr : groups.data()) != 0) return GROUPS_NOT_SET;
  return CRED_OK;
}

int ProcessIdentity::setProcessCredentials() const {
  if (!known()) {
    errno = EINVAL;
    return UNKNOWN_IDENTITY;
  }
  bool root = geteuid() == 0;
  // Groups and gid go before uid, because a process that has given up root may no longer change
  // them freely.
  if (root) {
    int rc = setGroups();
    if (rc != CRED_OK) return rc;
  }
  if (setresgid(gid, gid, gid) != 0) return GID_NOT_SET;
  if (setresuid(uid, uid, uid) != 0) return UID_NOT_SET;
  uid_t r, e, s;
  gid_t rg, eg, sg;
  if (getresuid(&r, &e, &s) != 0 || r != uid || e != uid || s != uid) {
    // The system calls themselves may have succeeded here, so errno is set by hand for the caller
    // to report.
    errno = EPERM;
    return UID_NOT_SET;
  }
  if (getresgid(&rg, &eg, &sg) != 0 || rg != gid || eg != gid || sg != gid) {
    errno = EPERM;
    return GID_NOT_SET;
  }
  // A dropped identity must stay dropped.
  if (uid != 0 && setuid(0) == 0) {
    errno = EPERM;
    return UID_NOT_SET;
  }
  return CRED_OK;
}

// Answers string literals, so childSide() can print the text after the fork without using the
// heap.
const char* ProcessIdentity::errorMsg(int code) {
  switch (code) {
    case CRED_OK:
      return "no error";
    case USER_NOT_FOUND:
      return "user not found";
    case GROUPS_NOT_SET:
      return "cannot set the supplementary groups";
    case GID_NOT_SET:
      return "cannot set the group id";
    case UID_NOT_SET:
      return "cannot set the user id";
    case UNKNOWN_IDENTITY:
      return "the user or group id is unknown";
    default:
      return "unknown credential error";
  }
}
