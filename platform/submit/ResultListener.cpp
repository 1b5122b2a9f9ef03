// ResultListener: see ResultListener.h.
#include "platform/submit/ResultListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "lib/log/LogText.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/VnSocket.h"
#include "lib/net/VnStream.h"
#include "lib/process/SenderRules.h"

namespace resultlistener {

bool number(const char* text, long& out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno || !end || *end || end == text || v < 0) return false;
  out = v;
  return true;
}

int listen(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

std::unique_ptr<VnStream> accept(int lfd, int command, const std::string& schedd_host, time_t deadline) {
  // Only the job-queue daemon of the step speaks for it.
  return accept(lfd, command, std::vector<std::string>{schedd_host}, deadline);
}

std::unique_ptr<VnStream> accept(int lfd, int command, const std::vector<std::string>& schedd_hosts, time_t deadline) {
  for (;;) {
    long left = static_cast<long>(deadline - std::time(nullptr));
    if (left <= 0) return nullptr;
    pollfd p{lfd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left > 60 ? 60000 : left * 1000));
    if (r < 0 && errno != EINTR) return nullptr;
    if (r <= 0) continue;
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string peer_host = VnSocket::peerHost(fd);
    std::unique_ptr<VnStream> s(VnStream::connected(fd));
    int got = 0;
    PeerIdentity id;
    std::string why;
    s->decode();
    if (!connstart::receive(*s, peer_host, got, id, why) || got != command) continue;
    bool known = false;
    for (const std::string& h : schedd_hosts) known = known || sender::isDaemonUserOnHost(id, nullptr, h);
    if (!known) continue;
    s->decode();
    return s;
  }
}

std::string printable(const std::string& text) {
  std::string out;
  size_t from = 0;
  while (from < text.size() && out.size() < 16384) {
    size_t nl = text.find('\n', from);
    std::string line = text.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
    out += escapeForLog(line, 4096, true) + "\n";
    if (nl == std::string::npos) break;
    from = nl + 1;
  }
  return out;
}

}  // namespace resultlistener
