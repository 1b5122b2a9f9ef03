// StartdIOError: a status file that cannot be written.
// Input:  the pid of the starter whose log goes with the mail (-1: the
//         daemon's own log).
// Action: the first error until the node is resumed mails the
//         administrators the last lines of that log ("Varnock Problem");
//         every error drains the node (thread "Startd::drainStartd").
// Caveat: the lines are copied by the tail program run directly (never a
//         shell) into a private folder, then read line by line.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lib/model/VnCluster.h"
#include "lib/thread/Thread.h"
#include "lib/log/dprintfx.h"
#include "lib/process/LocalMailer.h"
#include "lib/process/Process.h"
#include "startd/core/Startd.h"

namespace startd {

void Startd::handleIOerror(int pid) {
  if (!ioErrorReported) {
    ioErrorReported = 1;
    ioErrorMail(pid);
  }
  int rc = Thread::start(&Startd::drainStartdThread, this, UNCONTROLLED_THREAD, "Startd::drainStartd");
  if (rc < 0) {
    dprintfx(D_ALWAYS, "Can't start new thread to drain startd. rc = %d\n", rc);
    ::exit(1);
  }
}

namespace {

// The tail program, run directly.
const char* tailProgram() {
  for (const char* p : {"/usr/bin/tail", "/bin/tail"})
    if (access(p, X_OK) == 0) return p;
  return "/usr/bin/tail";
}

}  // namespace

void Startd::ioErrorMail(int pid) {
  std::string log = pid < 0 ? dprintf_log_path() : starter_log + "." + std::to_string(pid);
  std::string shortname = log.substr(log.rfind('/') + 1);
  int n = my_cluster && my_cluster->obituary_lines > 0 ? my_cluster->obituary_lines : 20;
  dprintfx(D_DAEMON, "Reporting file I/O error to administrators.\n");

  // The last lines go through "<log>.temp" in a folder of this mail's own
  // (never a name next to the log that another user could have made).
  char folder[] = "/tmp/varn_ioerror_XXXXXX";
  std::string dir = mkdtemp(folder) ? folder : "";
  std::string temp = (dir.empty() ? log : dir + "/" + shortname) + ".temp";
  bool copied = false;
  if (!dir.empty()) {
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      const std::vector<std::string> argv = {"tail", "-n", std::to_string(n), log};
      const char* program = tailProgram();
      dprintfx(D_FULLDEBUG, "%s: running %s %s %s %s\n", __PRETTY_FUNCTION__, program, argv[1].c_str(),
               argv[2].c_str(), argv[3].c_str());
      Process tail;
      const int fds[3] = {-1, fd, -1};
      if (tail.spawn(nullptr, 3, fds, program, argv) > 0) {
        int status = tail.wait(30000);
        if (status == -1) {
          tail.kill(SIGKILL);
          status = tail.wait();
        }
        // A log tail could not read leaves nothing to append.
        copied = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      }
      close(fd);
    }
  }

  LocalMailer m;
  m.initialize(administrators().c_str(), "", "Varnock Problem\n");
  m.append_line("%s Error attempting to write a status file on \"%s\"\n", shortname.c_str(), hostname.c_str());
  m.append_line("The %s daemon on \"%s\" is being drained.\n\n", program_name.c_str(), hostname.c_str());
  FILE* in = copied ? std::fopen(temp.c_str(), "r") : nullptr;
  if (in) {
    m.append_line("*** The last %d lines of the \"%s\" logfile follow: ***\n\n", n, shortname.c_str());
    char line[8192];
    while (std::fgets(line, sizeof line, in)) m.append_line("%s", line);
    std::fclose(in);
  } else {
    dprintfx(D_ALWAYS, "Can't open %s, unable to append lines from %s\n", temp.c_str(), log.c_str());
    m.append_line("Can't open %s, unable to append lines from %s\n", temp.c_str(), log.c_str());
  }
  if (!dir.empty()) {
    if (unlink(temp.c_str()) == 0) dprintfx(D_DAEMON, "%s: removed %s\n", __PRETTY_FUNCTION__, temp.c_str());
    rmdir(dir.c_str());
  }
  m.append_line("\n *** End of the last %d lines of the \"%s\" logfile ***\n\n", n, shortname.c_str());
  m.send();
}

}  // namespace startd
