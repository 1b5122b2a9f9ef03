// VnSocket: see VnSocket.h.
#include "lib/net/VnSocket.h"

#include "lib/net/HostNames.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace {

std::string errtext(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool fill_unix(sockaddr_un& a, const std::string& path) {
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Forward lookups of peer names, kept for a short time: a daemon that
// connects to the same managers for every job reads the host files once.
struct Resolved {
  sockaddr_storage address;
  socklen_t length;
  std::chrono::steady_clock::time_point until;
};
std::mutex resolved_lock;
std::map<std::pair<std::string, int>, Resolved>& resolvedNames() {
  static auto* m = new std::map<std::pair<std::string, int>, Resolved>();
  return *m;
}
constexpr int kResolvedKeepMs = 5000;
constexpr size_t kResolvedMax = 1024;

int resolve(const std::string& host, int port, int socktype, sockaddr_storage& out,
            socklen_t& len, std::string& error) {
  const auto key = std::make_pair(host, socktype);
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> hold(resolved_lock);
    auto it = resolvedNames().find(key);
    if (it != resolvedNames().end() && it->second.until > now) {
      out = it->second.address;
      len = it->second.length;
      if (out.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&out)->sin_port = htons(static_cast<uint16_t>(port));
      return 0;
    }
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = socktype;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0 || !res) {
    error = "cannot resolve " + host + ": " + gai_strerror(rc);
    return -1;
  }
  std::memcpy(&out, res->ai_addr, res->ai_addrlen);
  len = res->ai_addrlen;
  freeaddrinfo(res);
  std::lock_guard<std::mutex> hold(resolved_lock);
  if (resolvedNames().size() >= kResolvedMax) resolvedNames().clear();
  resolvedNames()[key] = {out, len, now + std::chrono::milliseconds(kResolvedKeepMs)};
  return 0;
}

}  // namespace

VnSocket::~VnSocket() { close(); }

int VnSocket::release() {
  int f = fd_;
  fd_ = -1;
  return f;
}

void VnSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!unix_path_.empty()) ::unlink(unix_path_.c_str());
  unix_path_.clear();
}

int VnSocket::localPort() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  if (a.sin_family != AF_INET) return 0;
  return ntohs(a.sin_port);
}

VnSocket* VnSocket::listenTcp(const std::string& address, int port, std::string& error) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = errtext("socket");
    return nullptr;
  }
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!address.empty() && inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
    error = "bad listen address " + address;
    ::close(fd);
    return nullptr;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
    error = errtext("bind");
    int e = errno;
    ::close(fd);
    errno = e;
    return nullptr;
  }
  return new VnSocket(fd, AfInet, SockStream);
}

VnSocket* VnSocket::bindUdp(const std::string& address, int port, std::string& error) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = errtext("socket");
    return nullptr;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!address.empty() && inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
    error = "bad listen address " + address;
    ::close(fd);
    return nullptr;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    error = errtext("bind");
    int e = errno;
    ::close(fd);
    errno = e;
    return nullptr;
  }
  return new VnSocket(fd, AfInet, SockDgram);
}

VnSocket* VnSocket::listenUnix(const std::string& path, SocketType type, std::string& error) {
  return listenUnix(path, type, error, 0, static_cast<uid_t>(-1), static_cast<gid_t>(-1));
}

bool VnSocket::peerCred(int fd, PeerCred& out) {
  struct ucred c;
  socklen_t len = sizeof c;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c, &len) != 0 || len != sizeof c || c.pid <= 0) return false;
  out.pid = c.pid;
  out.uid = c.uid;
  out.gid = c.gid;
  return true;
}

VnSocket* VnSocket::listenUnix(const std::string& path, SocketType type, std::string& error, mode_t mode,
                               uid_t uid, gid_t gid) {
  sockaddr_un a;
  if (!fill_unix(a, path)) {
    error = "socket path too long: " + path;
    return nullptr;
  }
  int fd = ::socket(AF_UNIX, (type == SockDgram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = errtext("socket");
    return nullptr;
  }
  ::unlink(path.c_str());  // a leftover socket file of an earlier run
  // A stream socket takes no connection before listen(): its owner and mode
  // are set in between.
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  bool ok = bound;
  if (!ok) error = errtext("bind");
  if (ok && (uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) && ::chown(path.c_str(), uid, gid) != 0) {
    error = errtext(("chown " + path).c_str());
    ok = false;
  }
  if (ok && mode != 0 && ::chmod(path.c_str(), mode) != 0) {
    error = errtext(("chmod " + path).c_str());
    ok = false;
  }
  if (ok && type == SockStream && ::listen(fd, 128) != 0) {
    error = errtext("listen");
    ok = false;
  }
  if (!ok) {
    int e = errno;
    if (bound) ::unlink(path.c_str());
    ::close(fd);
    errno = e;
    return nullptr;
  }
  VnSocket* s = new VnSocket(fd, AfUnix, type);
  s->unix_path_ = path;
  return s;
}

int VnSocket::connectTcp(const std::string& host, int port, int timeout_ms, std::string& error) {
  return connectTcp(host, port, timeout_ms, error, std::string());
}

int VnSocket::connectTcp(const std::string& host, int port, int timeout_ms, std::string& error,
                         const std::string& source) {
  sockaddr_storage addr;
  socklen_t len;
  if (resolve(host, port, SOCK_STREAM, addr, len, error) != 0) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = errtext("socket");
    return -1;
  }
  if (!source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      error = errtext(("bind to " + source).c_str());
      ::close(fd);
      return -1;
    }
  }
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p = {fd, POLLOUT, 0};
    int pr;
    do {
      pr = ::poll(&p, 1, timeout_ms);
    } while (pr < 0 && errno == EINTR);
    if (pr <= 0) {
      error = "connect to " + host + ":" + std::to_string(port) + ": timed out";
      ::close(fd);
      return -1;
    }
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (soerr != 0) {
      errno = soerr;
      rc = -1;
    } else {
      rc = 0;
    }
  }
  if (rc != 0) {
    error = errtext(("connect to " + host + ":" + std::to_string(port)).c_str());
    ::close(fd);
    return -1;
  }
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

int VnSocket::connectUdp(const std::string& host, int port, std::string& error) {
  sockaddr_storage addr;
  socklen_t len;
  if (resolve(host, port, SOCK_DGRAM, addr, len, error) != 0) return -1;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    error = errtext("connect");
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

int VnSocket::connectUnix(const std::string& path, SocketType type, std::string& error) {
  sockaddr_un a;
  if (!fill_unix(a, path)) {
    error = "socket path too long: " + path;
    return -1;
  }
  int fd = ::socket(AF_UNIX, (type == SockDgram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    error = errtext(("connect to " + path).c_str());
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

int VnSocket::accept() {
  for (;;) {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0 && errno == EINTR) continue;
    // Small answers go at once, as on connected sockets: they do not wait
    // for the acknowledgement of the one before.
    if (c >= 0 && family_ == AfInet && type_ == SockStream) {
      int on = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return c;
  }
}

std::string VnSocket::localHostName() { return hostnames::local(); }

std::string VnSocket::peerHost(int fd) { return hostnames::ofPeer(fd); }

int VnSocket::passDescriptor(int unix_fd, int command, int passed_fd) {
  if (::write(unix_fd, &command, sizeof command) != static_cast<ssize_t>(sizeof command))
    return -1;
  char data[2] = {0, 0};
  iovec iov = {data, sizeof data};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  std::memset(control, 0, sizeof control);
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &passed_fd, sizeof(int));
  return ::sendmsg(unix_fd, &msg, MSG_NOSIGNAL) == 2 ? 0 : -1;
}

int VnSocket::receiveDescriptor(int unix_fd, int& command, int& passed_fd) {
  passed_fd = -1;
  ssize_t n;
  do {
    n = ::read(unix_fd, &command, sizeof command);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof command)) return 0;
  char data[2];
  iovec iov = {data, sizeof data};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  do {
    n = ::recvmsg(unix_fd, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      std::memcpy(&passed_fd, CMSG_DATA(c), sizeof(int));
      return 1;
    }
  }
  return 0;
}
