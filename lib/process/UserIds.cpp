// UserIds: user look-ups, identity switches and the login-environment exec.
#include "lib/process/UserIds.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Looks users up in the password database and changes the process's identity. Both look-ups share
// one loop that enlarges the buffer until the entry fits. The two switching functions set groups
// first, then gid, then uid, and read the ids back before reporting success; vnsetpenv also builds
// the environment and ends in execve. Failures come back as -1 with errno set.
template <typename Lookup>
int lookupGrowing(Lookup fn, struct passwd* pw, char** buffer, size_t size) {
  if (!pw || !buffer) {
    errno = EINVAL;
    return -1;
  }
  if (size < 128) size = 128;
  for (;;) {
    // The result goes into a local first: if realloc fails, the old block is still valid and still
    // the caller's to free.
    char* b = static_cast<char*>(std::realloc(*buffer, size));
    if (!b) {
      errno = ENOMEM;
      return -1;
    }
    *buffer = b;
    struct passwd* res = nullptr;
    int rc = fn(pw, b, size, &res);
    // Starting at 128 bytes the size doubles up to 1 MiB; if even that is too small, ERANGE goes
    // back to the caller.
    if (rc == ERANGE && size < (1u << 20)) {
      size *= 2;
      continue;
    }
    if (rc != 0 || !res) {
      // A return code of 0 without an entry means the user does not exist, which becomes ENOENT.
      errno = rc ? rc : ENOENT;
      return -1;
    }
    return 0;
  }
}

}  // namespace

int getpwnam_vn(const char* name, struct passwd* pw, char** buffer, size_t size) {
  if (!name || !*name) {
    errno = ENOENT;
    return -1;
  }
  return lookupGrowing(
      [name](struct passwd* p, char* b, size_t n, struct passwd** r) { return getpwnam_r(name, p, b, n, r); }, pw,
      buffer, size);
}

int getpwuid_vn(uid_t uid, struct passwd* pw, char** buffer, size_t size) {
  return lookupGrowing(
      [uid](struct passwd* p, char* b, size_t n, struct passwd** r) { return getpwuid_r(uid, p, b, n, r); }, pw,
      buffer, size);
}

int vn_getUserID(const char* name, int* uid, int* gid) {
  struct passwd pw;
  char* buf = nullptr;
  int rc = getpwnam_vn(name, &pw, &buf, 128);
  int u = -1, g = -1;
  if (rc == 0) {
    u = static_cast<int>(pw.pw_uid);
    g = static_cast<int>(pw.pw_gid);
  }
  std::free(buf);
  if (uid) *uid = u;
  if (gid) *gid = g;
  return rc == 0 ? 0 : -1;
}

int vn_linux_setpcred(int uid, int gid, int* err) {
  auto fail = [err](int e) {
    if (err) *err = e;
    errno = e;
    return -1;
  };
  // To setresuid and setresgid, -1 means "leave unchanged", so letting it through would keep the
  // current identity and still look like success.
  if (uid < 0 || gid < 0) return fail(EINVAL);
  gid_t g = static_cast<gid_t>(gid);
  uid_t u = static_cast<uid_t>(uid);
  // Groups and gid come before the uid, because giving up root also gives up the right to change
  // them. A failure further down can leave the switch half done, so the caller must not carry on
  // as if nothing had changed.
  if (geteuid() == 0 && setgroups(1, &g) != 0) return fail(errno);
  if (setresgid(g, g, g) != 0) return fail(errno);
  if (setresuid(u, u, u) != 0) return fail(errno);
  if (getuid() != u || geteuid() != u || getgid() != g || getegid() != g) return fail(EPERM);
  // Getting root back has to fail; if it works, the switch was not permanent.
  if (u != 0 && setuid(0) == 0) return fail(EPERM);
  if (err) *err = 0;
  return 0;
}

const char* vn_linux_strerror_r(int err, char* buf, size_t len) {
  if (!buf || len == 0) return "";
  const char* s = strerror_r(err, buf, len);  // the GNU form may answer a static text
  if (s != buf) {
    // strncpy adds no terminator when the text is too long: with len 5, "Success" becomes "Succ"
    // plus the zero byte.
    std::strncpy(buf, s, len - 1);
    buf[len - 1] = '\0';
  }
  return buf;
}

int vnsetpenv(const char* user, int flags, char* const* envp, char* const* argv) {
  if (!argv || !argv[0]) {
    errno = EINVAL;
    return -1;
  }
  struct passwd pw;
  char* buf = nullptr;
  if (getpwnam_vn(user, &pw, &buf, 1024) != 0) {
    std::free(buf);
    errno = ENOENT;
    return -1;
  }
  // Copied because the entry's pointers lead into buf, which is freed below.
  std::string name = pw.pw_name, home = pw.pw_dir ? pw.pw_dir : "", shell = pw.pw_shell ? pw.pw_shell : "";
  uid_t uid = pw.pw_uid;
  gid_t gid = pw.pw_gid;
  std::free(buf);

  std::vector<std::string> env;
  for (int i = 0; envp && envp[i]; ++i) {
    std::string e = envp[i];
    if (e.find('=') == std::string::npos) continue;  // markers are not variables
    if (flags & VNSETPENV_LOGINENV) {
      if (e == "USER=") e += name;
      else if (e == "LOGNAME=") e += name;
      else if (e == "HOME=") e += home;
      else if (e == "SHELL=") e += shell.empty() ? "/bin/sh" : shell;
    }
    env.push_back(e);
  }
  std::vector<char*> env_ptrs;
  // Pointers are taken only once env is complete, since a growing vector moves its strings and
  // would leave them dangling.
  for (std::string& e : env) env_ptrs.push_back(e.data());
  env_ptrs.push_back(nullptr);

  if (flags & VNSETPENV_SETUSER) {
    if (geteuid() != 0 && getuid() != uid) {
      // Only root may become another user; becoming oneself is a no-op.
      errno = EPERM;
      return -1;
    }
    if (geteuid() == 0 && initgroups(name.c_str(), gid) != 0) return -1;
    if (setresgid(gid, gid, gid) != 0) return -1;
    if (setresuid(uid, uid, uid) != 0) return -1;
    if (getuid() != uid || geteuid() != uid || (uid != 0 && setuid(0) == 0)) {
      errno = EPERM;
      return -1;
    }
  }
  // execve does not search PATH, so argv[0] has to be a usable path. If it fails, an identity
  // switch made above stays in force.
  execve(argv[0], argv, env_ptrs.data());
  return -1;
}
