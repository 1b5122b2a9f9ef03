// StartdUserConnections: see StartdUserConnections.h.
#include "startd/jobcontrol/StartdUserConnections.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/net/VnStream.h"
#include "lib/process/VnNetProcess.h"
#include "lib/trans/AllCommands.h"
#include "startd/core/Startd.h"
#include "startd/core/StartdStep.h"
#include "startd/starters/StarterTable.h"

namespace startd {

// Hands a user's connection over to the starter of a running step. The command handler reads a
// step id, looks the step up, copies its starter pid and owner, checks who is asking, and only
// then calls the passing function, which sends the command word and the open descriptor through
// the starter's Unix socket. A refusal is answered on the connection with a negative code. After a
// successful pass nothing more is written there, because the starter now speaks on it.
int passOpenSocket(const std::string& path, int command, int fd) {
  struct sockaddr_un a {};
  // The terminating zero must fit too, so a path as long as sun_path itself is already refused.
  if (path.size() >= sizeof a.sun_path) return ENAMETOOLONG;
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return errno;
  struct timeval tv {5, 0};
  // On Linux the send timeout also bounds a connect that waits on a full backlog, so a stuck
  // starter cannot hold this thread.
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // close may change errno, so the cause is saved first.
    int e = errno;
    ::close(s);
    return e;
  }
  int word = command;
  ssize_t w;
  do w = ::write(s, &word, sizeof word);
  while (w < 0 && errno == EINTR);
  // A short write leaves errno unset, hence EIO.
  if (w != static_cast<ssize_t>(sizeof word)) {
    int e = w < 0 ? errno : EIO;
    ::close(s);
    return e;
  }
  // A stream socket needs at least one byte of ordinary data to carry a descriptor.
  char data[2] = {0, 0};
  struct iovec iov {data, sizeof data};
  // CMSG_SPACE includes the trailing padding and sizes the buffer; cmsg_len below takes CMSG_LEN,
  // which leaves it out. The alignment lets the buffer be accessed as a cmsghdr.
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr m {};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  struct cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  do w = ::sendmsg(s, &m, MSG_NOSIGNAL);
  while (w < 0 && errno == EINTR);
  int e = w == static_cast<ssize_t>(sizeof data) ? 0 : (w < 0 ? errno : EIO);
  ::close(s);
  return e;
}

void UserConnectionCommand::do_command() {
  const int command = stream->routeCommand() & 0xFFFFFF;
  const bool open_socket = command == PassOpenSocketCmd;
  stream->decode();
  string sid;
  if (!stream->route(sid, 1024)) {
    dprintfx(D_ALWAYS, "PASS_SOCKET: Can't read step id. errno = %d\n", errno);
    status = 0;
    return;
  }
  stream->skiprecord();
  const std::string id = sid.c_str();
  const std::string shown = escapeForLog(id);
  if (open_socket) {
    dprintfx(D_TRACE, "@@@ PassOpenSocketStartd stepid %s\n", shown.c_str());
    dprintfx(D_ALWAYS, "PASS_SOCKET: received PASS_OPEN_SOCKET for job step %s.\n", shown.c_str());
    // The acknowledgement goes out before the step is looked up, so this caller can read 1 and
    // then still get a negative code.
    if (!send_ack(1)) {
      status = 0;
      return;
    }
  } else if (command != SpawnParallelTaskManagerCmd) {
    dprintfx(D_ALWAYS, "PASS_SOCKET: received %s for job step %s, from %s.\n", transaction_name(command),
             shown.c_str(), escapeForLog(identity().host).c_str());
  } else {
    dprintfx(D_TRACE, "@@@ SpawnParallelTaskManager stepid %s\n", shown.c_str());
    dprintfx(D_ALWAYS, "PASS_SOCKET: received SPAWN_PARALLEL_TASKMANAGER for job step %s.\n", shown.c_str());
  }
  // Status tells whether the answer was sent, not whether the request was granted: a delivered
  // refusal gives 1.
  auto answer = [&](int v) {
    stream->encode();
    status = stream->route(v) && stream->endofrecord(1) ? 1 : 0;
  };
  Startd* sd = Startd::theStartd;
  StartdStep* s = sd && validStepId(id) ? sd->Starters.getEntry(id) : nullptr;
  int pid = 0, owner = -1;
  std::string owner_name;
  if (s) {
    // The fields are copied under the step's lock, so the reference can be dropped before the
    // slower socket work.
    std::shared_lock<std::shared_mutex> kl(s->_stepLock);
    pid = s->StarterPid.load();
    owner = s->uid;
    owner_name = s->_uname;
  }
  if (s) StarterTable::stepUnref(s, "UserConnectionCommand::do_command");
  if (!s || pid <= 0) {
    dprintfx(D_ALWAYS, "PASS_OPEN_SOCKET: Job %s cannot find starter process.\n", shown.c_str());
    answer(kUnknownStep);
    return;
  }
  const PeerIdentity& who = identity();
  // An owner still at -1 matches nobody. The user name is compared as well, unless the step has
  // none recorded.
  const bool owner_asks = who.authenticated && owner >= 0 && who.uid == static_cast<unsigned>(owner) &&
                          (owner_name.empty() || who.user == owner_name);
  if (!owner_asks && !VnNetProcess::isClusterDaemonUser(who)) {
    dprintfx(D_ALWAYS, "PASS_OPEN_SOCKET: The request of %s (uid %d) for step %s is refused: not authorised.\n",
             escapeForLog(who.host).c_str(), int(who.uid), shown.c_str());
    answer(kNotAuthorised);
    return;
  }
  // For starter pid 4321 this gives the name .4321_pos_sun in the comm directory.
  const std::string path = std::string(sd->commDirectory().c_str()) + "/." + std::to_string(pid) + "_pos_sun";
  int e = passOpenSocket(path, command, stream->get_fd());
  if (e != 0) {
    dprintfx(D_ALWAYS, "PASS_OPEN_SOCKET: The connection for step %s cannot be passed to its starter on %s. "
             "errno=%d [%s]\n", shown.c_str(), path.c_str(), e, std::strerror(e));
    answer(kNotReady);
    return;
  }
  dprintfx(D_FULLDEBUG, "PASS_OPEN_SOCKET: The connection for step %s is passed to starter %d.\n", shown.c_str(),
           pid);
}

}  // namespace startd
