// TrustedProgram: see TrustedProgram.h.
#include "lib/process/TrustedProgram.h"

#include <errno.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace trusted {

namespace {

// Accepts a program path only if ownership and mode bits keep other users from replacing it.
// programIsTrusted walks the path as written and, if realpath gives a different one, walks that
// too; chainIsTrusted climbs from the program to /, and fileIsTrusted judges single entries by
// lstat. The first failure ends the check and leaves its reason in the caller's string. uidOf and
// onPath are separate look-ups that do none of this checking.
bool ownedWell(const struct stat& st, const std::vector<uid_t>& owners) {
  return st.st_uid == 0 || std::find(owners.begin(), owners.end(), st.st_uid) != owners.end();
}

// The mask removes the file type bits, so a regular file's 0100755 shows as "0755".
std::string modeText(mode_t m) {
  char b[8];
  std::snprintf(b, sizeof b, "%04o", static_cast<unsigned>(m & 07777));
  return b;
}

// One file on the way: a link's own mode means nothing, its owner does.
bool fileIsTrusted(const std::string& p, bool program, const std::vector<uid_t>& owners, std::string& why,
                   bool above_only = false) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) {
    why = p + " cannot be examined: " + std::strerror(errno);
    return false;
  }
  if (!ownedWell(st, owners)) {
    why = p + " is owned by uid " + std::to_string(st.st_uid) + ", not by root or the administrator";
    return false;
  }
  // Returns before the mode test, since links usually show mode 0777 and would fail it.
  if (S_ISLNK(st.st_mode)) return true;
  if (program && !S_ISREG(st.st_mode)) {
    why = p + " is not a regular file";
    return false;
  }
  if (!program && !S_ISDIR(st.st_mode)) {
    why = p + " is not a folder";
    return false;
  }
  // A folder everybody may write but only owners may rename or remove in
  // (sticky, root's: /tmp) cannot have a folder of root's replaced.
  const bool sticky_root = !program && (st.st_mode & S_ISVTX) && st.st_uid == 0 && above_only;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !sticky_root) {
    why = p + " (mode " + modeText(st.st_mode) + ") is writable by " +
          ((st.st_mode & S_IWOTH) ? "others" : "its group");
    return false;
  }
  return true;
}

// The path and each folder above it, as written.
bool chainIsTrusted(const std::string& path, const std::vector<uid_t>& owners, std::string& why) {
  if (!fileIsTrusted(path, true, owners, why)) {
    // A link as the program is judged by its target below.
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || !ownedWell(st, owners)) return false;
    why.clear();
  }
  std::string dir = path;
  // The exception for sticky folders does not cover this one: with /tmp at mode 1777, /tmp/tool is
  // refused, while for /tmp/d/tool the folder /tmp passes and d must pass on its own.
  bool first = true;  // the program's own folder
  while (true) {
    size_t slash = dir.find_last_of('/');
    if (slash == std::string::npos) return true;
    // "/usr/bin/tool" gives "/usr/bin", "/usr" and then "/"; without the special case the last
    // step would be an empty string.
    dir = slash == 0 ? "/" : dir.substr(0, slash);
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) {
      why = dir + " cannot be examined: " + std::strerror(errno);
      return false;
    }
    if (S_ISLNK(st.st_mode)) {
      // A link with an accepted owner is passed over here because the walk over the resolved path
      // covers its target. For another owner, fileIsTrusted is called to fill in the reason and
      // answers false.
      if (!ownedWell(st, owners)) return fileIsTrusted(dir, false, owners, why);
    } else if (!fileIsTrusted(dir, false, owners, why, !first)) {
      return false;
    }
    first = false;
    if (dir == "/") return true;
  }
}

}  // namespace

bool programIsTrusted(const std::string& path, const std::vector<uid_t>& owners, std::string& why) {
  why.clear();
  if (path.empty() || path[0] != '/') {
    why = (path.empty() ? std::string("the program") : path) + " is not an absolute path";
    return false;
  }
  if (!chainIsTrusted(path, owners, why)) return false;
  // Where the links lead, every part of it.
  char real[PATH_MAX];
  if (!::realpath(path.c_str(), real)) {
    why = path + " cannot be resolved: " + std::strerror(errno);
    return false;
  }
  // Equal strings mean no link was followed, so a second walk would repeat the first.
  return std::string(real) == path || chainIsTrusted(real, owners, why);
}

uid_t uidOf(const std::string& name) {
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  // An unknown name makes getpwnam_r return 0 with a null result, hence both tests. The -1 becomes
  // the largest uid_t value, so compare against that cast.
  if (name.empty() || ::getpwnam_r(name.c_str(), &pw, buf, sizeof buf, &found) != 0 || !found)
    return static_cast<uid_t>(-1);
  return found->pw_uid;
}

std::string onPath(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  const std::string path = env && *env ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t from = 0;
  for (;;) {
    const size_t colon = path.find(':', from);
    std::string dir = path.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
    // An empty element of PATH means the current folder: "/bin::/usr/bin" searches /bin, then ".",
    // then /usr/bin. A hit there is a relative path, which programIsTrusted refuses.
    if (dir.empty()) dir = ".";
    const std::string full = dir + "/" + name;
    struct stat st;
    // Folders can pass X_OK as well, so the file type is tested too. access judges by the real
    // uid, not the effective one.
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0) return full;
    if (colon == std::string::npos) return "";
    from = colon + 1;
  }
}

}  // namespace trusted
