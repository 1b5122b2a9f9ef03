// LocalMailer: mail through the configured program or into the mail folder.
#include "lib/process/LocalMailer.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/log/dprintfx.h"
#include "lib/process/Process.h"

namespace {

// Delivers a prepared mail either through a mail program or as a file in a folder. send() picks
// the way from the process-wide settings, which this lock guards and the getters hand out as
// copies, so a change during a delivery does not disturb it. Both ways send the text that
// message() builds, and sent is set only after one of them succeeds.
std::mutex g_settings_lock;
std::string g_program;
std::string g_folder;
std::atomic<unsigned> g_seq{0};

// Given separately to the reading of the error output and to each wait for the program, so the
// times can add up.
constexpr int kProgramWaitMs = 60000;

// Creates each missing level in turn: for "/a/b" it makes "/a", then "/a/b". Returns 0 or a
// negative errno.
int makeDirs(const std::string& dir) {
  std::string part;
  for (size_t i = 0; i <= dir.size(); ++i) {
    if (i == dir.size() || (dir[i] == '/' && i > 0)) {
      part = dir.substr(0, i);
      if (mkdir(part.c_str(), 0750) != 0 && errno != EEXIST) return -errno;
    }
  }
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return -errno;
  // mkdir also reports EEXIST for a plain file of that name, so the type is checked here.
  if (!S_ISDIR(st.st_mode)) return -ENOTDIR;
  return 0;
}

bool writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    // An interrupted write is repeated from the same offset; a short one moves off forward, and
    // the loop sends the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

void LocalMailer::setMailProgram(const char* path) {
  std::lock_guard<std::mutex> g(g_settings_lock);
  g_program = path ? path : "";
}

void LocalMailer::setMailFolder(const char* dir) {
  std::lock_guard<std::mutex> g(g_settings_lock);
  g_folder = dir ? dir : "";
}

std::string LocalMailer::mailProgram() {
  std::lock_guard<std::mutex> g(g_settings_lock);
  return g_program;
}

// Without a configured folder, the log path decides: "/var/log/x" gives "/var/log/mail", a bare
// "x" gives "./mail", and no log path gives an empty answer, which send() treats as no folder.
std::string LocalMailer::mailFolder() {
  {
    std::lock_guard<std::mutex> g(g_settings_lock);
    if (!g_folder.empty()) return g_folder;
  }
  std::string log = dprintf_log_path();
  size_t slash = log.rfind('/');
  if (log.empty()) return "";
  return (slash == std::string::npos ? std::string(".") : log.substr(0, slash)) + "/mail";
}

std::string LocalMailer::message() const {
  std::string m = "To: ";
  for (size_t i = 0; i < to_.size(); ++i) m += (i ? ", " : "") + to_[i];
  m += "\nSubject: " + subject_ + "\n";
  char date[64];
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S %z", &tm);
  // The second newline makes the blank line that ends the headers.
  m += std::string("Date: ") + date + "\n\n";
  m += body_;
  if (!body_.empty() && body_.back() != '\n') m += "\n";
  return m;
}

int LocalMailer::send() {
  file_.clear();
  if (to_.empty()) {
    dprintfx(D_ALWAYS, "%s: mail \"%s\" not sent: no valid recipient.\n", dprintf_command(), subject_.c_str());
    return -1;
  }
  std::string program = mailProgram();
  int rc;
  if (!program.empty()) {
    rc = sendProgram(program);
  } else {
    std::string folder = mailFolder();
    if (folder.empty()) {
      dprintfx(D_ALWAYS, "%s: no mail program or mail folder configured; mail follows.\n%s", dprintf_command(),
               message().c_str());
      return -1;
    }
    rc = sendFolder(folder);
  }
  if (rc == 0) sent = 1;
  return rc;
}

int LocalMailer::sendProgram(const std::string& program) {
  // -oi keeps a line with a single dot from ending the mail, and -- ends the options, so what
  // follows can only be recipients.
  std::vector<std::string> argv = {program, "-oi", "--"};
  argv.insert(argv.end(), to_.begin(), to_.end());
  std::vector<char*> ptrs;
  // The pointers lead into argv's strings, so argv must stay unchanged until the program has been
  // started.
  for (std::string& a : argv) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  Process p;
  int fds[3];
  if (p.open(nullptr, fds, program.c_str(), ptrs.data()) < 0) {
    int e = errno;
    dprintfx(D_ALWAYS, "%s: cannot start the mail program %s, errno = %d [%s].\n", dprintf_command(),
             program.c_str(), e, strerror(e));
    return -1;
  }
  // A program that stops reading must not end this program with SIGPIPE:
  // the signal is blocked for the write and a pending one taken back.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  // The input is closed right after this, which tells the program that the message is complete.
  bool wrote = writeAll(fds[0], message());
  ::close(fds[0]);
  struct timespec zero {0, 0};
  // Must run before the old mask returns, or a SIGPIPE still pending would be delivered then.
  while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(fds[1]);
  std::string err = Process::readAll(fds[2], kProgramWaitMs);
  ::close(fds[2]);
  int st = p.wait(kProgramWaitMs);
  // Still running after the wait: it is killed, and the second wait collects its status.
  if (st == -1 && !p.ended()) {
    p.kill(SIGKILL);
    st = p.wait(kProgramWaitMs);
  }
  // Delivery counts only if the whole message was written and the program exited with 0; death by
  // a signal fails WIFEXITED.
  if (!wrote || st == -1 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    dprintfx(D_ALWAYS, "%s: mail program %s failed (status %d)%s%s\n", dprintf_command(), program.c_str(), st,
             err.empty() ? "." : ": ", err.c_str());
    return -1;
  }
  return 0;
}

// Writes under a hidden temporary name and links the final name only once the data is synced, so a
// reader of the folder never finds half a mail under a "mail." name.
int LocalMailer::sendFolder(const std::string& folder) {
  int rc = makeDirs(folder);
  if (rc != 0) {
    dprintfx(D_ALWAYS, "%s: cannot use the mail folder %s, errno = %d [%s].\n", dprintf_command(), folder.c_str(),
             -rc, strerror(-rc));
    return -1;
  }
  char stamp[32];
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
  std::string text = message();
  // A name already in use costs one attempt; the next takes a new number from g_seq.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = std::string("mail.") + stamp + "." + std::to_string(getpid()) + "." +
                       std::to_string(g_seq.fetch_add(1));
    std::string final_path = folder + "/" + name;
    std::string tmp_path = folder + "/." + name + ".tmp";
    int fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      int e = errno;
      dprintfx(D_ALWAYS, "%s: cannot write mail file %s, errno = %d [%s].\n", dprintf_command(), tmp_path.c_str(),
               e, strerror(e));
      return -1;
    }
    bool ok = writeAll(fd, text) && fsync(fd) == 0;
    // close() stands first so that it runs even when the write failed.
    ok = (::close(fd) == 0) && ok;
    // link() refuses an existing name, so no mail is ever overwritten.
    if (ok && link(tmp_path.c_str(), final_path.c_str()) == 0) {
      unlink(tmp_path.c_str());
      file_ = final_path;
      return 0;
    }
    // Saved before unlink(), which may change errno.
    int e = errno;
    unlink(tmp_path.c_str());
    if (ok && e == EEXIST) continue;
    dprintfx(D_ALWAYS, "%s: cannot write mail file %s, errno = %d [%s].\n", dprintf_command(), final_path.c_str(), e,
             strerror(e));
    return -1;
  }
  return -1;
}
