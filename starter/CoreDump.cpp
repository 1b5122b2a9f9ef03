// CoreDump: see CoreDump.h.
#include "starter/CoreDump.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace coredump {

namespace {

// Fixed arrays, since a signal handler must neither allocate nor rely on a std::string. An empty
// first byte means that there is no folder or no log.
char g_core_dir[4096];
char g_log_path[4096];
// The value -1 stands for "not set": the handler then leaves that id alone.
uid_t g_uid = static_cast<uid_t>(-1);
gid_t g_gid = static_cast<gid_t>(-1);

// A text that does not fit with its null is dropped whole, because a cut path would name something
// else: 4095 characters fit, 4096 leave an empty string.
void copyInto(char (&to)[4096], const std::string& from) {
  if (from.size() >= sizeof to) {
    to[0] = '\0';
    return;
  }
  std::memcpy(to, from.c_str(), from.size() + 1);
}

// Does nothing for a negative descriptor, so the handler can call it without a log. Short writes
// are continued; an error ends the output silently.
void put(int fd, const char* text) {
  if (fd < 0) return;
  size_t left = std::strlen(text);
  while (left > 0) {
    ssize_t n = ::write(fd, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void coredump_handler(int sig) {
  const int saved_errno = errno;
  // Opened before the ids change. Without O_CREAT a missing log stays missing, and the handler
  // goes on with -1.
  int fd = g_log_path[0] ? ::open(g_log_path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC) : -1;
  char number[16];
  int at = static_cast<int>(sizeof number) - 1;
  number[at] = '\0';
  unsigned v = sig > 0 ? static_cast<unsigned>(sig) : 0;
  // Digits are filled in from the end, as the printf family is not async-signal-safe. Signal 11
  // puts '1' at index 14, then at 13, and the text starts there.
  do {
    number[--at] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 && at > 0);
  put(fd, "SIGNAL ");
  put(fd, number + at);
  put(fd, " .. performing coredump to /tmp.\n");
  // The core-file limit is lifted while the process is still root.
  (void)::setreuid(0, 0);
  struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
  (void)::setrlimit(RLIMIT_CORE, &unlimited);
  // The group goes first: once the effective user is no longer root, setegid could be refused.
  if (g_gid != static_cast<gid_t>(-1)) (void)::setegid(g_gid);
  if (g_uid != static_cast<uid_t>(-1)) (void)::seteuid(g_uid);
  // A change of ids leaves the process undumpable: the core is wanted.
  (void)::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
  if (::chdir("/tmp") != 0) put(fd, "Unable to chdir to /tmp.\n");
  ::signal(sig, SIG_DFL);
  if (g_core_dir[0] && ::chdir(g_core_dir) != 0) put(fd, "Unable to chdir to coredir, defaulting to /tmp.\n");
  if (fd >= 0) ::close(fd);
  errno = saved_errno;
  ::raise(sig);
}

void install(const std::string& core_dir, const std::string& log_path, uid_t uid, gid_t gid) {
  // The texts and ids are stored before the handler is set, so that a signal arriving after the
  // first installation finds them filled.
  copyInto(g_core_dir, core_dir);
  copyInto(g_log_path, log_path);
  g_uid = uid;
  g_gid = gid;
  for (int sig : {SIGSEGV, SIGABRT, SIGILL}) {
    struct sigaction old {};
    ::sigaction(sig, nullptr, &old);
    ::sigaction(sig, &old, nullptr);
    struct sigaction act {};
    act.sa_handler = &coredump_handler;
    sigemptyset(&act.sa_mask);
    act.sa_flags = 0;
    ::sigaction(sig, &act, nullptr);
  }
}

}  // namespace coredump
