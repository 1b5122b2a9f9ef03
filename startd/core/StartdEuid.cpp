// StartdEuid: the node daemon's effective-user switch (see StartdEuid.h).
// The switch is the calling thread's own: the raw setresuid system call
// changes only the thread that makes it, where the C library's seteuid
// changes every thread of the process.  A switch that failed is not undone
// by its unsetEuid.
#include "startd/core/StartdEuid.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace startd {

namespace {

struct Saved {
  bool switched;
  uid_t before;
};
thread_local std::vector<Saved> saved;

int threadEuid(uid_t uid) { return int(::syscall(SYS_setresuid, -1, uid, -1)); }

}  // namespace

namespace StartdEuid {

int setEuid(uid_t uid) {
  uid_t before = ::geteuid();
  int rc = 0;
  if (before != uid) {
    // Only root may become another user: go through root first.
    if (before != 0 && threadEuid(0) != 0 && uid != ::getuid()) {
      rc = -1;
    } else if (threadEuid(uid) != 0) {
      int e = errno;
      if (::geteuid() != before) (void)threadEuid(before);
      errno = e;
      rc = -1;
    }
  }
  saved.push_back({rc == 0, before});
  return rc;
}

int unsetEuid() {
  if (saved.empty()) return -1;
  Saved s = saved.back();
  saved.pop_back();
  if (!s.switched || ::geteuid() == s.before) return 0;
  if (::geteuid() != 0) (void)threadEuid(0);
  return threadEuid(s.before) == 0 ? 0 : -1;
}

}  // namespace StartdEuid

}  // namespace startd
