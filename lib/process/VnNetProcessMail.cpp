// VnNetProcessMail: the end of the daemon's log in a mail to the
// administrators (see VnNetProcess::tailLogIntoMail).
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <string>

#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/process/Mailer.h"
#include "lib/process/VnNetProcess.h"

namespace {

// Log lines in a mail keep their tabs.
constexpr bool kKeepTabs = true;

// The last `lines` whole lines of the last `bytes` bytes of the file open
// on `fd`; false when it cannot be read.
bool lastLines(int fd, long bytes, int lines, std::deque<std::string>& out) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  off_t from = st.st_size > bytes ? st.st_size - bytes : 0;
  std::string text;
  text.resize(static_cast<size_t>(st.st_size - from));
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = pread(fd, text.data() + got, text.size() - got, from + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  size_t at = 0;
  // Begun inside a line: that line's start is not there.
  if (from > 0) {
    size_t nl = text.find('\n');
    at = nl == std::string::npos ? text.size() : nl + 1;
  }
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    size_t end = nl == std::string::npos ? text.size() : nl;
    out.push_back(text.substr(at, end - at));
    if (static_cast<int>(out.size()) > lines) out.pop_front();
    at = end + 1;
  }
  return true;
}

}  // namespace

void VnNetProcess::tailLogIntoMail(Mailer* m) {
  if (!m) return;
  const std::string log = dprintf_log_path();
  if (log.empty()) return;
  std::deque<std::string> last;
  int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  bool ok = fd >= 0 && lastLines(fd, kMailLogBytes, kMailLogLines, last);
  int e = errno;
  if (fd >= 0) ::close(fd);
  const std::string name = escapeForLog(log, kMailLogLineBytes, kKeepTabs);
  if (!ok) {
    m->append_line("\nThe log file \"%s\" could not be read, errno=%d [%s].\n", name.c_str(), e, std::strerror(e));
    return;
  }
  m->append_line("\n***** The last %d lines of the \"%s\" logfile follow: *****\n\n", static_cast<int>(last.size()),
                 name.c_str());
  for (const std::string& l : last) m->append_line("%s\n", escapeForLog(l, kMailLogLineBytes, kKeepTabs).c_str());
  m->append_line("\n***** End of the last %d lines of the \"%s\" logfile *****\n", static_cast<int>(last.size()),
                 name.c_str());
}
