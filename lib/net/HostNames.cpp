// HostNames: see HostNames.h.
#include "lib/net/HostNames.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace hostnames {

namespace {

using Clock = std::chrono::steady_clock;

std::mutex names_lock;
std::unordered_map<std::string, std::pair<std::string, Clock::time_point>>& names() {
  // The map is never freed, so a thread that still names a host during exit does not meet a
  // destroyed table.
  static auto* m = new std::unordered_map<std::string, std::pair<std::string, Clock::time_point>>();
  return *m;
}

// Ports play no part, and two addresses of a family other than IPv4 or IPv6 do not match.
bool sameAddress(const sockaddr* a, const sockaddr* b) {
  if (a->sa_family != b->sa_family) return false;
  if (a->sa_family == AF_INET)
    return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr;
  if (a->sa_family == AF_INET6)
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr, sizeof(in6_addr)) == 0;
  return false;
}

// The reverse name of the address, when its forward lookup confirms it.
std::string confirmedName(const sockaddr* address, socklen_t length, const std::string& number) {
  char host[NI_MAXHOST];
  // NI_NAMEREQD makes a missing name an error; without it the number would come back as if it were
  // a name.
  if (getnameinfo(address, length, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0) return number;
  addrinfo hints{};
  hints.ai_family = address->sa_family;
  addrinfo* res = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return number;
  bool confirmed = false;
  // A name can have several addresses; one equal to the asked address is enough.
  for (addrinfo* p = res; p && !confirmed; p = p->ai_next) confirmed = sameAddress(p->ai_addr, address);
  freeaddrinfo(res);
  return confirmed ? std::string(host) : number;
}

}  // namespace

std::string local() {
  char buf[256];
  if (gethostname(buf, sizeof buf) != 0) return "localhost";
  // gethostname need not end a truncated name with a zero byte.
  buf[sizeof buf - 1] = 0;
  return buf;
}

std::string ofAddress(const sockaddr* address, socklen_t length) {
  if (!address || address->sa_family == AF_UNIX) return local();
  if (address->sa_family == AF_INET &&
      ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr) == INADDR_LOOPBACK)
    return local();
  char number[NI_MAXHOST];
  if (getnameinfo(address, length, number, sizeof number, nullptr, 0, NI_NUMERICHOST) != 0) return "unknown";
  const auto now = Clock::now();
  {
    std::lock_guard<std::mutex> hold(names_lock);
    auto it = names().find(number);
    if (it != names().end() && it->second.second > now) return it->second.first;
  }
  // Looked up without the lock: one slow answer holds up no other address.
  std::string name = confirmedName(address, length, number);
  std::lock_guard<std::mutex> hold(names_lock);
  // A full table is dropped whole, fresh entries included, which bounds its size without tracking
  // age.
  if (names().size() >= 4096) names().clear();
  // The minute runs from before the lookup: an answer that took 5 seconds is kept for 55 more.
  names()[number] = {name, now + std::chrono::seconds(60)};
  return name;
}

std::string ofPeer(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return local();
  return ofAddress(reinterpret_cast<const sockaddr*>(&a), len);
}

}  // namespace hostnames
