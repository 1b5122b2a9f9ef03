/*
 * Decides from the VN_COMMAND_DEBUG environment variable, which counts as set even when empty,
 * where a command's debug output goes. Both entry points build a path from the program name and
 * process id and have openOwn open and check the file. openCommandLog then points dprintfx at that
 * path, or at /dev/null when there is no usable file, while openCommandLogFile returns a stream or
 * null.
 */
#include "commands/common/CommandLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "lib/log/dprintfx.h"

namespace {

std::string logPath(const char* program) {
  return std::string("/tmp/") + (program ? program : "command") + "." + std::to_string(::getpid());
}

// The descriptor of the caller's own log file, or -1.
int openOwn(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  struct stat st {};
  // The checks use the open descriptor, so they describe the very file that was opened and not
  // whatever the path names later.
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

}  // namespace

void openCommandLog(const char* program) {
  if (std::getenv("VN_COMMAND_DEBUG")) {
    const std::string path = logPath(program);
    int fd = openOwn(path);
    if (fd >= 0) {
      ::close(fd);
      dprintf_open_log(path.c_str(), 0, 0);
      dprintf_set_debug_flags(D_ALWAYS | D_FULLDEBUG);
      return;
    }
  }
  dprintf_open_log("/dev/null", 0, 0);
}

FILE* openCommandLogFile(const char* program) {
  if (!std::getenv("VN_COMMAND_DEBUG")) return nullptr;
  int fd = openOwn(logPath(program));
  if (fd < 0) return nullptr;
  // On success the stream owns the descriptor, and fclose closes both; after a failure it must be
  // closed here.
  FILE* f = ::fdopen(fd, "a");
  if (!f) ::close(fd);
  return f;
}
