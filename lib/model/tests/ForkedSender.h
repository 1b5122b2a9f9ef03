// A sender process for the tests that route objects between two processes:
// forks `send(port)` against a fresh loopback listener and hands back the
// accepted connection, with a 10 s receive time-out, or -1 when the sender
// did not connect within 10 s. The caller waits for `child` and closes both
// descriptors.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace fixture {

inline int acceptForkedSender(void (*send)(int port), pid_t& child, int& listener) {
  child = -1;
  listener = socket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return -1;
  int port = ntohs(addr.sin_port);
  child = fork();
  if (child < 0) return -1;
  if (child == 0) send(port);  // does not return
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, 10000) != 1) return -1;
  int fd = accept(listener, nullptr, nullptr);
  if (fd < 0) return -1;
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

}  // namespace fixture
