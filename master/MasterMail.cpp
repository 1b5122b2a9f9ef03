// MasterMail: the master's mail to the administrators: the obituary of a
// daemon that died, the restart-budget mail, and general mail with an
// optional tail of the master's own log.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <string>

#include "lib/model/VnCluster.h"
#include "lib/config/VnConfig.h"
#include "master/LogTailCopy.h"
#include "master/Master.h"
#include "lib/log/dprintfx.h"
#include "lib/process/LocalMailer.h"
#include "lib/process/Mailer.h"
#include "lib/util/WriteAll.h"

namespace master {


namespace {

// The administrators, each followed by one blank; empty when there is no
// administrator (an empty list or an empty first name).
std::string recipients() {
  const VnCluster* c = VnConfig::this_cluster;
  if (!c) return "";
  const Vector<string>& admins = c->get_administrator_list();
  if (admins.count == 0 || admins.rep[0].empty()) return "";
  std::string to;
  for (int i = 0; i < admins.count; ++i) {
    to += admins.rep[i].c_str();
    to += " ";
  }
  return to;
}

// Reads the last `lines` lines of `log`: a regular file only, opened
// without waiting (a planted pipe never holds the master).
std::deque<std::string> last_lines(const std::string& log, int lines) {
  std::deque<std::string> last;
  int fd = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return last;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return last;
  }
  FILE* in = ::fdopen(fd, "r");
  if (!in) {
    ::close(fd);
    return last;
  }
  std::string line;
  char buf[8192];
  while (std::fgets(buf, sizeof buf, in)) {
    line += buf;
    if (line.empty() || line.back() != '\n') continue;
    last.push_back(line);
    line.clear();
    if (static_cast<int>(last.size()) > lines) last.pop_front();
  }
  if (!line.empty()) {
    last.push_back(line);
    if (static_cast<int>(last.size()) > lines) last.pop_front();
  }
  std::fclose(in);
  return last;
}

}  // namespace

LogTailCopy::LogTailCopy(const std::string& log, int lines, const char* suffix) {
  // The copy lives in a fresh folder of the master's own (mode 0700) under
  // the sticky /tmp, created there with O_EXCL: no other user can plant a
  // link or a file in its place, nor read what it holds.
  char tmpl[] = "/tmp/vnmaster-mail.XXXXXX";
  if (!::mkdtemp(tmpl)) {
    dprintfx(D_ALWAYS, "Cannot make a folder for the copy of %s, errno = %d.\n", log.c_str(), errno);
    return;
  }
  folder_ = tmpl;
  const size_t slash = log.find_last_of('/');
  std::string base = slash == std::string::npos ? log : log.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") base = "log";
  path_ = folder_ + "/" + base + suffix;
  dprintfx(D_FULLDEBUG, "tail_cmd = %s\n", ("tail -" + std::to_string(lines) + " " + log + " > " + path_).c_str());
  std::deque<std::string> last = last_lines(log, lines);
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  for (const std::string& l : last)
    if (!util::writeAll(fd, l.data(), l.size())) break;
  ::close(fd);
}

LogTailCopy::~LogTailCopy() {
  if (folder_.empty()) return;
  dprintfx(D_FULLDEBUG, "rm_cmd = %s\n", ("rm -f " + path_).c_str());
  ::unlink(path_.c_str());
  ::rmdir(folder_.c_str());
}

namespace {

// Appends the lines of the copy (or "Can't open %s\n") to the mail.
void append_copy(Mailer& mail, const std::string& copy) {
  FILE* f = std::fopen(copy.c_str(), "r");
  if (!f) {
    dprintfx(D_ALWAYS, "Can't open %s\n", copy.c_str());
    mail.append_line("Can't open %s\n", copy.c_str());
    return;
  }
  char buf[8192];
  while (std::fgets(buf, sizeof buf, f)) mail.append_line("%s", buf);
  std::fclose(f);
}


}  // namespace

void Master::obituary(int status, const string& name, const string& program, const string& log) {
  dprintfx(D_FULLDEBUG, "Entering Master::obituary\n");
  if (log.empty() || PublishObituaries == 0) return;
  LogTailCopy copy(log.c_str(), Lines, ".temp");
  std::string to = recipients();
  if (to.empty()) return;
  dprintfx(D_FULLDEBUG, "Sending obituary to %s\n", to.c_str());
  LocalMailer mail;
  mail.initialize(to.c_str(), "", MAIL_SUBJECT_PROBLEM);
  char text[4096];
  if (WIFSIGNALED(status))
    std::snprintf(text, sizeof text, "\"%s\" on \"%s\" died due to signal %d\n\n", name.c_str(), my_hostname.c_str(),
                  WTERMSIG(status));
  else
    std::snprintf(text, sizeof text, "\"%s (configured as %s)\" on \"%s\" exited with status %d.\n\n", name.c_str(),
                  program.c_str(), my_hostname.c_str(), WEXITSTATUS(status));
  mail.append_line("%s", text);
  std::snprintf(text, sizeof text, "***** The last %d lines of the \"%s\" logfile follow: *****\n\n", Lines,
                name.c_str());
  mail.append_line("%s", text);
  append_copy(mail, copy.path());
  std::snprintf(text, sizeof text, "\n ***** End of the last %d lines of the \"%s\" logfile *****\n\n", Lines,
                name.c_str());
  mail.append_line("%s", text);
  mail.send();
  dprintfx(D_FULLDEBUG, "Leaving Master::obituary\n");
}

void Master::mail_exceeded_restarts_per_hour(const char* name) {
  dprintfx(D_FULLDEBUG, "Entering Master::mail_exceeded_restarts_per_hour\n");
  std::string to = recipients();
  if (to.empty()) return;
  dprintfx(D_FULLDEBUG, "Sending mail to %s\n", to.c_str());
  LocalMailer mail;
  mail.initialize(to.c_str(), "", MAIL_SUBJECT_PROBLEM);
  char text[2048];
  mail.append_line("%s", "HELP!\n\n");
  std::snprintf(text, sizeof text, "The Varn_master Daemon on [%s] has exceeded %d restarts/hour for [%s]\n",
                my_hostname.c_str(), RestartsPerHour, name);
  mail.append_line("%s", text);
  mail.append_line("%s", "Varnock will be terminated.\n");
  mail.send();
  dprintfx(D_ALWAYS, "%s daemon exceeded Restarts_Per_Hour\n", name);
  dprintfx(D_ALWAYS, "Varnock will be terminated.\n");
  dprintfx(D_FULLDEBUG, "Leaving Master::mail_exceeded_restarts_per_hour\n");
}

void Master::mail_to_admin(const char* subject, const char* message, int lines) {
  dprintfx(D_FULLDEBUG, "Entering Master::mail_to_admin\n");
  std::string to = recipients();
  if (to.empty()) return;
  dprintfx(D_FULLDEBUG, "Sending mail to %s\n", to.c_str());
  LocalMailer mail;
  mail.initialize(to.c_str(), "", subject ? subject : MAIL_SUBJECT_PROBLEM);
  mail.append_line("%s\n\n", message ? message : "");
  if (lines > 0) {
    LogTailCopy copy(MasterLog.c_str(), lines, ".temp1");
    char text[4096];
    std::snprintf(text, sizeof text, "***** The last %d lines of the \"%s\" logfile follow: *****\n\n", lines,
                  MasterLog.c_str());
    mail.append_line("%s", text);
    append_copy(mail, copy.path());
    std::snprintf(text, sizeof text, "\n ***** End of the last %d lines of the \"%s\"  *****\n\n", lines,
                  MasterLog.c_str());
    mail.append_line("%s", text);
  }
  mail.send();
  dprintfx(D_FULLDEBUG, "Leaving Master::mail_to_admin\n");
}

}  // namespace master
