// AdapterHeartbeatTimer: see AdapterHeartbeatTimer.h.
#include "startd/machine/AdapterHeartbeatTimer.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/log/dprintfx.h"

namespace startd {

namespace {

// Sends a small UDP datagram for each interface pair of the current map on every timer tick and
// counts those that went out. A tick takes its own reference to the map, copies the pairs and port
// under the map's lock, and sends with no lock held. One mutex of the timer guards both the map
// pointer and the count.
constexpr char kHeartbeat[] = "VN_HB\n";

// Accepts literal addresses only, so a tick never waits on a name lookup. The caller passes out as
// null and frees the list after success.
bool numericAddress(const std::string& host, int port, addrinfo*& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  std::string service = std::to_string(port);
  return ::getaddrinfo(host.c_str(), service.c_str(), &hints, &out) == 0 && out;
}

// One heartbeat from `from` to `to`:`port`; true when it was sent.
bool sendHeartbeat(const std::string& from, const std::string& to, int port) {
  addrinfo* dst = nullptr;
  if (!numericAddress(to, port, dst)) return false;
  int fd = ::socket(dst->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  bool ok = false;
  if (fd >= 0) {
    addrinfo* src = nullptr;
    // From the pair's node interface, so the region manager knows which one
    // is alive.
    if (numericAddress(from, 0, src) && src->ai_family == dst->ai_family &&
        ::bind(fd, src->ai_addr, src->ai_addrlen) == 0)
      ok = ::sendto(fd, kHeartbeat, sizeof kHeartbeat - 1, MSG_DONTWAIT, dst->ai_addr, dst->ai_addrlen) ==
           static_cast<ssize_t>(sizeof kHeartbeat - 1);
    // src stays null when the source address cannot be parsed, and freeaddrinfo is not called
    // then.
    if (src) ::freeaddrinfo(src);
    ::close(fd);
  }
  ::freeaddrinfo(dst);
  return ok;
}

}  // namespace

void AdapterHeartbeatTimer::setMap(std::shared_ptr<VnAdapterHeartbeat> map) {
  std::lock_guard<std::mutex> hold(map_lock_);
  map_ = std::move(map);
}

std::shared_ptr<VnAdapterHeartbeat> AdapterHeartbeatTimer::map() {
  std::lock_guard<std::mutex> hold(map_lock_);
  return map_;
}

int AdapterHeartbeatTimer::sent() const {
  std::lock_guard<std::mutex> hold(map_lock_);
  return sent_;
}

void AdapterHeartbeatTimer::IntervalAction() {
  // Without a map the tick does nothing.
  std::shared_ptr<VnAdapterHeartbeat> m = map();
  if (!m) return;
  std::vector<std::pair<std::string, std::string>> pairs;
  int port;
  {
    // Copying keeps the lock short, so whoever updates the map does not wait for the sends.
    std::shared_lock<std::shared_mutex> hold(m->lock);
    pairs = m->pairs;
    port = m->port;
  }
  int n = 0;
  for (const auto& [node, regmgr] : pairs) {
    if (sendHeartbeat(node, regmgr, port))
      ++n;
    else
      dprintfx(D_ADAPTER, "HB: cannot send a heartbeat from %s to %s port %d.\n", node.c_str(), regmgr.c_str(), port);
  }
  // The round's total is added once at the end, so sent() does not move during a round.
  std::lock_guard<std::mutex> hold(map_lock_);
  sent_ += n;
}

}  // namespace startd
