// StartdIOError: a status file that cannot be written.
// Input:  the pid of the starter whose log goes with the mail (-1: the
//         daemon's own log).
// Action: the first error until the node is resumed mails the
//         administrators the last lines of that log ("Varnock Problem");
//         every error drains the node (thread "Startd::drainStartd").
// Caveat: the log is read here, line by line, never through a shell.
#include <deque>
#include <fstream>
#include <string>

#include "lib/model/VnCluster.h"
#include "lib/thread/Thread.h"
#include "lib/log/dprintfx.h"
#include "lib/process/LocalMailer.h"
#include "startd/Startd.h"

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

void Startd::ioErrorMail(int pid) {
  std::string log = pid < 0 ? dprintf_log_path() : starter_log + "." + std::to_string(pid);
  std::string shortname = log.substr(log.rfind('/') + 1);
  int n = my_cluster && my_cluster->obituary_lines > 0 ? my_cluster->obituary_lines : 20;
  dprintfx(D_DAEMON, "Reporting file I/O error to administrators.\n");
  LocalMailer m;
  m.initialize(administrators().c_str(), "", "Varnock Problem\n");
  m.append_line("%s Error attempting to write a status file on \"%s\"\n", shortname.c_str(), hostname.c_str());
  m.append_line("The %s daemon on \"%s\" is being drained.\n\n", myName(), hostname.c_str());
  std::ifstream in(log);
  if (!in) {
    dprintfx(D_ALWAYS, "Can't open %s, unable to append lines from %s\n", (log + ".temp").c_str(), log.c_str());
    m.append_line("Can't open %s, unable to append lines from %s\n", (log + ".temp").c_str(), log.c_str());
  } else {
    std::deque<std::string> last;
    for (std::string line; std::getline(in, line);) {
      last.push_back(line.substr(0, 8191));
      if (int(last.size()) > n) last.pop_front();
    }
    m.append_line("*** The last %d lines of the \"%s\" logfile follow: ***\n\n", n, shortname.c_str());
    for (const std::string& l : last) m.append_line("%s\n", l.c_str());
  }
  m.append_line("\n *** End of the last %d lines of the \"%s\" logfile ***\n\n", n, shortname.c_str());
  m.send();
}
