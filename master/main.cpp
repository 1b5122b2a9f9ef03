// Varn_master: the process start.  Unless its first argument begins with
// "-f" the master forks into the background; the command that started it
// waits until the master has passed its start-up checks and detached (exit
// code 0) or has ended before (its exit code).
#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "master/Master.h"
#include "lib/log/dprintfx.h"

using namespace master;

namespace {

// The waiting parent: one byte on the pipe means "detached".
[[noreturn]] void wait_for_child(pid_t child, int read_fd) {
  char byte = 0;
  ssize_t n;
  do {
    n = ::read(read_fd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n == 1) ::_exit(0);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(child, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r == child && WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  ::_exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  quietmode = 0;
  if (argc > 1 && std::strncmp(argv[1], "-f", 2) == 0) {
    Master::background = 0;
  } else if (Master::background == 1) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fds[0] = fds[1] = -1;
    pid_t child = ::fork();
    if (child < 0) {
      const char* slash = argc > 0 && argv[0] ? std::strrchr(argv[0], '/') : nullptr;
      dprintfx(D_ALWAYS | D_CATALOG, 30, 107, "%1$s: 6317-477 Cannot fork child process. errno = %2$d\n",
               slash ? slash + 1 : (argc > 0 && argv[0] ? argv[0] : "Varn_master"), errno);
      return 1;
    }
    if (child > 0) {
      if (fds[1] >= 0) ::close(fds[1]);
      if (fds[0] < 0) {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        return 0;
      }
      wait_for_child(child, fds[0]);
    }
    if (fds[0] >= 0) ::close(fds[0]);
    Master::detach_fd = fds[1];
  }
  auto* master = new Master();
  int rc = master->main(argc, argv);
  // Threads of the master may still be ending: the process ends here
  // without running destructors under them.
  std::fflush(nullptr);
  ::_exit(rc);
}
