// Spawn: see Spawn.h.
#include "commands/vnspawn/Spawn.h"

#include <arpa/inet.h>
#include <errno.h>
#include <sys/select.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "lib/net/ConnectionStart.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"

namespace vnspawn {

Mode modeOf(const std::string& argv0) {
  std::string name = argv0;
  if (size_t slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  if (name == "vnspawn") return RUN;
  if (name == "vnspawn.stdio") return STDIO;
  if (name == "vnspawn.sshd") return SSHD;
  return BAD_NAME;
}

Line findHost(const std::vector<std::string>& args) {
  Line l;
  size_t i = 0;
  const size_t limit = args.size() < 4 ? args.size() : 4;
  while (i < limit) {
    const std::string& a = args[i];
    if (a.rfind("-q", 0) == 0 || a.rfind("-n", 0) == 0 || a.rfind("-x", 0) == 0) {
      ++i;
    } else if (a.rfind("-l", 0) == 0) {
      i += 2;
    } else {
      break;
    }
  }
  if (i >= args.size() || i >= 4) {
    l.no_host = true;
    return l;
  }
  l.host = args[i];
  for (size_t k = 0; k < args.size(); ++k)
    if (k != i) l.rest.push_back(args[k]);
  return l;
}

Parsed parseRest(const std::vector<std::string>& rest) {
  Parsed p;
  size_t i = 0;
  // Options up to the first word that is none ("+l:nqx").
  while (i < rest.size()) {
    const std::string& a = rest[i];
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") {
      ++i;
      break;
    }
    bool consumed_next = false;
    for (size_t k = 1; k < a.size(); ++k) {
      char c = a[k];
      if (c == 'n' || c == 'q' || c == 'x') continue;
      if (c == 'l') {
        if (k + 1 == a.size()) {
          if (i + 1 >= rest.size()) {
            p.wrong = true;
            return p;
          }
          consumed_next = true;
        }
        break;
      }
      p.wrong = true;
      return p;
    }
    i += consumed_next ? 2 : 1;
  }
  for (; i < rest.size(); ++i) p.command += rest[i] + " ";
  return p;
}

bool isKill(const std::string& command) {
  size_t end = command.find(' ');
  return command.substr(0, end) == "kill";
}

namespace {

bool readAll(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

// One record holding one int, read off the socket a fragment at a time.
bool readIntRecord(int fd, int& v) {
  std::string payload;
  for (;;) {
    uint32_t head;
    if (!readAll(fd, reinterpret_cast<char*>(&head), 4)) return false;
    head = ntohl(head);
    uint32_t len = head & 0x7fffffffu;
    if (len > 4096 || payload.size() + len > 4096) return false;
    std::string part(len, '\0');
    if (len && !readAll(fd, part.data(), len)) return false;
    payload += part;
    if (head & 0x80000000u) break;
  }
  if (payload.size() < 4) return false;
  uint32_t x;
  std::memcpy(&x, payload.data(), 4);
  v = int(ntohl(x));
  return true;
}

}  // namespace

int spawnTask(const std::string& host, int port, const std::string& step_id, const std::string& command,
              int stdio_flag, int manager_pid) {
  std::string why;
  std::unique_ptr<VnStream> s(connstart::open(host, port, SpawnMpichParallelTaskCmd, 10000, 60000, why));
  if (!s) return -2;
  s->encode();
  std::string id = step_id;
  if (!s->routeText(id) || !s->endofrecord(1)) return -2;
  const int fd = s->get_fd();
  struct timeval tv {60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int master = -1;
  if (!readIntRecord(fd, master)) return -2;
  if (master < 0) return master;  // the node daemon's or the starter's refusal
  s->encode();
  int pid = manager_pid, flag = stdio_flag;
  std::string cmd = command;
  if ((master == 1 && !s->routeInt(pid)) || !s->routeText(cmd) || !s->routeInt(flag) || !s->endofrecord(1)) return -2;
  int result = -2;
  if (!readIntRecord(fd, result)) return -2;
  if (result != 0) return result;
  struct timeval none {0, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  return ::dup(fd);
}

int spawnSshd(const std::string& host, int port, const std::string& step_id) {
  std::string why;
  std::unique_ptr<VnStream> s(connstart::open(host, port, SpawnSSHDCmd, 10000, 60000, why));
  if (!s) return -2;
  s->encode();
  std::string id = step_id;
  if (!s->routeText(id) || !s->endofrecord(1)) return -2;
  int answer = -2;
  if (!readIntRecord(s->get_fd(), answer)) return -2;
  return answer;
}

long transferToStdout(int fd) {
  long total = 0;
  char buf[8192];
  for (;;) {
    fd_set r;
    FD_ZERO(&r);
    FD_SET(fd, &r);
    int n = ::select(fd + 1, &r, nullptr, nullptr, nullptr);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return total;
    for (ssize_t at = 0; at < got;) {
      ssize_t w = ::write(1, buf + at, size_t(got - at));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return total;
      at += w;
    }
    total += got;
  }
}

std::string spawnMessage(const std::string& program, int code, const std::string& host) {
  const char* f = nullptr;
  switch (code) {
    case -2: f = "%1$s: 6381-942 A communication error occurred while trying to connect to Varn_startd on %2$s.\n"; break;
    case -7: f = "%1$s: 6381-943 All tasks have already started on %2$s.\n"; break;
    case -8: f = "%1$s: 6381-944 The step to start was not found on %2$s.\n"; break;
    case -9: f = "%1$s: 6381-945 The step running on %2$s has already terminated.\n"; break;
    default: return "";
  }
  char buf[1024];
  std::snprintf(buf, sizeof buf, f, program.c_str(), host.c_str());
  return buf;
}

}  // namespace vnspawn
