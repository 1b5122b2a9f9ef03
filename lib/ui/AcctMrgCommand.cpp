/*
 * Appends the history file of one host at a time to a global file on this machine. A caller first
 * checks its rights with verifyConfig, then fixes the target name with buildFileName, and then
 * calls sendTransaction per host, which leaves its outcome in transactionReturnCode and bytesXfer.
 * The exchange is a request, a readiness code, the file itself and a closing word, 1 or 0, that
 * tells the daemon whether its data was kept.
 */
#include "lib/ui/AcctMrgCommand.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>

#include "lib/net/ConnectionStart.h"
#include "lib/net/NetFile.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"
#include "lib/ui/VnrApi.h"

namespace {

constexpr int kConnectMs = 10000;

}  // namespace

AcctMrgCommand::AcctMrgCommand(const char* name, bool want_reservations)
    : myName(name ? name : ""), reservation(want_reservations) {
  if (VnCluster* c = cluster()) directory = c->global_history.c_str();
}

int AcctMrgCommand::verifyConfig() {
  VnCluster* c = cluster();
  if (!c) return -1;
  // Tested before the caller's name, because an empty list would otherwise come out as -3, as if
  // the caller were merely not on it.
  if (c->admin_list.count == 0) return -2;
  if (!callerIsAdministrator(c)) return -3;
  return 0;
}

// The stamp stops at the minute, so calling this again between hosts can split the merge over
// several files. An empty directory gives a bare name, relative to the working directory.
void AcctMrgCommand::buildFileName() {
  std::time_t now = std::time(nullptr);
  struct tm t {};
  localtime_r(&now, &t);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M", &t);
  std::string base = std::string(reservation ? "reservation_globalhist." : "globalhist.") + stamp;
  historyFile = directory.empty() || directory.back() == '/' ? directory + base : directory + "/" + base;
}

void AcctMrgCommand::sendTransaction(VN_Daemon daemon, const std::string& host) {
  bytesXfer = 0;
  transactionReturnCode = 0;
  VnCluster* c = cluster();
  if (!c || daemon != SCHEDD) return;
  // A configured 60 becomes 60000 ms, while 0, negatives and 3600 or more fall back to 30000; the
  // upper bound also keeps the multiplication within int.
  int read_ms = c->client_timeout > 0 && c->client_timeout < 3600 ? c->client_timeout * 1000 : 30000;
  std::string error;
  std::unique_ptr<VnStream> s(connstart::open(host, c->schedd_stream_port, GetHistoryCmd, kConnectMs, read_ms, error));
  if (!s) return;
  int want = reservation ? 1 : 0;
  s->encode();
  if (!s->route(want) || !s->endofrecord(1)) {
    transactionReturnCode = -1;
    return;
  }
  s->decode();
  int ready = 0;
  if (!s->route(ready)) {
    transactionReturnCode = -1;
    return;
  }
  switch (ready) {
    case 1: break;
    case -1: transactionReturnCode = -3; return;
    case -2: transactionReturnCode = -4; return;
    case -3: {
      const char* mech = c->sec_mechanism_name.c_str();
      transactionReturnCode = mech && strcasecmp(mech, "ZORVEC") == 0 ? -6 : -5;
      return;
    }
    default: transactionReturnCode = -5; return;
  }
  // The host's file goes to the end of the global file; a transfer that
  // fails is cut off again, so the global file holds whole files only.
  int fd = ::open(historyFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  // The size before the transfer is the point to return to on failure: with 5000 bytes present and
  // 1200 received, the file is cut back to 5000.
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    transactionReturnCode = errno == ENOSPC ? -2 : -5;
    return;
  }
  NetFile f(historyFile, fd, *s);
  // Cleared so that the value saved after receive cannot be left over from an earlier call; the
  // later fsync, ftruncate and close may change errno.
  errno = 0;
  int got = f.receive();
  int saved = errno;
  bool whole = got > 0 && s->skiprecord();
  // The data must be on disk before the closing 1 is sent, since the daemon may then discard its
  // only copy.
  if (whole && ::fsync(fd) != 0) whole = false;
  if (!whole) {
    if (::ftruncate(fd, st.st_size) == 0) (void)::fsync(fd);
    ::close(fd);
    // A file that was empty before this host is removed, so a failed first transfer leaves no
    // empty global file behind.
    if (st.st_size == 0) ::unlink(historyFile.c_str());
    transactionReturnCode = saved == ENOSPC || saved == EDQUOT ? -2 : -5;
    int keep = 0;
    s->encode();
    if (s->route(keep)) s->endofrecord(1);
    return;
  }
  ::close(fd);
  // Kept here: the daemon may empty its file.
  int kept = 1;
  s->encode();
  if (!s->route(kept) || !s->endofrecord(1)) {
    transactionReturnCode = -5;
    return;
  }
  bytesXfer = f.bytesMoved();
  transactionReturnCode = 1;
}
