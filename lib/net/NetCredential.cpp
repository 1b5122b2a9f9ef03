// NetCredential: see NetCredential.h.
#include "lib/net/NetCredential.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/un.h>

#include "lib/net/HostNames.h"
#include "lib/net/MungeAuth.h"
#include "lib/util/HostName.h"

namespace netcred {

namespace {

// A v4-mapped IPv6 address becomes the IPv4 address it maps.
void normalize(sockaddr_storage& a) {
  if (a.ss_family != AF_INET6) return;
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&a);
  if (!IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr)) return;
  // Built apart from `a`, because s6 points into it, and copied back only after `a` is wiped, so
  // no IPv6 bytes stay behind the shorter IPv4 address.
  sockaddr_in s4{};
  s4.sin_family = AF_INET;
  s4.sin_port = s6->sin6_port;
  std::memcpy(&s4.sin_addr, s6->sin6_addr.s6_addr + 12, 4);
  std::memset(&a, 0, sizeof a);
  std::memcpy(&a, &s4, sizeof s4);
}

// False for a null, empty or oversized address, with `out` left as it was. A copy comes out
// normalized, ready for sameHost.
bool copyAddress(const sockaddr* in, socklen_t len, sockaddr_storage& out) {
  if (!in || len <= 0 || static_cast<size_t>(len) > sizeof out) return false;
  std::memset(&out, 0, sizeof out);
  std::memcpy(&out, in, len);
  normalize(out);
  return true;
}

bool inet(const sockaddr_storage& a) { return a.ss_family == AF_INET || a.ss_family == AF_INET6; }

int portOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port);
  return -1;
}

bool sameHost(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET)
    return reinterpret_cast<const sockaddr_in*>(&a)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(&b)->sin_addr.s_addr;
  if (a.ss_family == AF_INET6)
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(&b)->sin6_addr, sizeof(in6_addr)) == 0;
  return false;
}

bool anyAddress(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return reinterpret_cast<const sockaddr_in*>(&a)->sin_addr.s_addr == htonl(INADDR_ANY);
  if (a.ss_family == AF_INET6) return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr);
  return false;
}

bool loopback(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in*>(&a)->sin_addr.s_addr) >> 24) == 127;
  if (a.ss_family == AF_INET6) return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr);
  return false;
}

// A loopback address or an address of one of this machine's interfaces.
bool thisMachine(const sockaddr_storage& a) {
  if (loopback(a)) return true;
  ifaddrs* list = nullptr;
  // Without the interface list only loopback addresses pass as this machine.
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr, and others carry link-layer addresses.
    if (!i->ifa_addr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6)) continue;
    sockaddr_storage mine;
    socklen_t len = i->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (copyAddress(i->ifa_addr, len, mine) && sameHost(mine, a)) found = true;
  }
  freeifaddrs(list);
  return found;
}

std::string numeric(const sockaddr_storage& a) {
  char text[INET6_ADDRSTRLEN] = "";
  if (a.ss_family == AF_INET) inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a)->sin_addr, text, sizeof text);
  else if (a.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr, text, sizeof text);
  return text;
}

// The destination word of an address: "inet:ADDR:PORT", "inet6:[ADDR]:PORT",
// "unix:PATH" (blanks and control characters as '?'), or "local".
std::string destinationText(const sockaddr_storage& a, socklen_t len) {
  if (a.ss_family == AF_INET) return "inet:" + numeric(a) + ":" + std::to_string(portOf(a));
  // The brackets set the address's own colons apart from the one before the port.
  if (a.ss_family == AF_INET6) return "inet6:[" + numeric(a) + "]:" + std::to_string(portOf(a));
  if (a.ss_family == AF_UNIX) {
    const auto* u = reinterpret_cast<const sockaddr_un*>(&a);
    // The length covers the family field as well, so the path is what lies beyond its offset. An
    // unnamed socket has nothing there and becomes "unix:".
    size_t n = len > static_cast<socklen_t>(offsetof(sockaddr_un, sun_path))
                   ? static_cast<size_t>(len) - offsetof(sockaddr_un, sun_path)
                   : 0;
    n = std::min(n, sizeof u->sun_path);
    std::string path(u->sun_path, n);
    // Marked before the trailing zero bytes are dropped, so that a leading zero is not taken for
    // padding.
    if (!path.empty() && path[0] == '\0') path[0] = '@';  // an abstract name
    while (!path.empty() && path.back() == '\0') path.pop_back();
    // With its prefix the word has at most 205 characters, within the 255 that cleanWord accepts.
    if (path.size() > 200) path.resize(200);
    for (char& c : path)
      if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f) c = '?';
    return "unix:" + path;
  }
  return "local";
}

// Reads "inet:ADDR:PORT" or "inet6:[ADDR]:PORT".
bool parseInet(const std::string& d, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  // The last colon is the one before the port, also when an IPv6 address brings its own.
  size_t colon = d.rfind(':');
  if (colon == std::string::npos) return false;
  std::string port = d.substr(colon + 1);
  // At most five digits and nothing else, so stoi cannot throw; 99999 gets this far and fails the
  // range test.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  int p = std::stoi(port);
  if (p > 65535) return false;
  if (d.rfind("inet:", 0) == 0) {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&out);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(static_cast<uint16_t>(p));
    return inet_pton(AF_INET, d.substr(5, colon - 5).c_str(), &s4->sin_addr) == 1;
  }
  // In "inet6:[::1]:6000" the colon is at 11, so 3 characters from position 7 give "::1". The
  // bound of 8 keeps that length from wrapping below zero.
  if (d.rfind("inet6:[", 0) == 0 && colon >= 8 && d[colon - 1] == ']') {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&out);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(static_cast<uint16_t>(p));
    if (inet_pton(AF_INET6, d.substr(7, colon - 8).c_str(), &s6->sin6_addr) != 1) return false;
    // A mapped address must take the same IPv4 form as the receiver's own address, or sameHost
    // would refuse it.
    normalize(out);
    return true;
  }
  return false;
}

// Whether `destination` names the receiving socket `fd`.
bool destinationMatches(const std::string& destination, int fd, std::string& error) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    // A descriptor that is no socket, such as a pipe, has no address; it accepts only "local", the
    // word destinationOf gives when it finds no peer.
    if (errno == ENOTSOCK && destination == "local") return true;
    error = "credential for " + destination + ", not for this connection";
    return false;
  }
  // An IPv6 socket that also serves IPv4 reports mapped addresses.
  normalize(local);
  bool ok;
  if (inet(local)) {
    sockaddr_storage d;
    ok = parseInet(destination, d) && portOf(d) == portOf(local) &&
         (anyAddress(local) ? thisMachine(d) : sameHost(d, local));
  } else {
    ok = destination == destinationText(local, len);
  }
  if (!ok) error = "credential for " + destination + ", not for " + destinationText(local, len);
  return ok;
}

}  // namespace

std::string destinationOf(int fd, const sockaddr* peer, socklen_t peer_len) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  // A given peer goes before the socket's own, as an unconnected datagram socket has none to ask
  // for.
  if (copyAddress(peer, peer_len, a)) return destinationText(a, peer_len);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "local";
  normalize(a);
  return destinationText(a, len);
}

// Compares the address munged put into the credential with the one the connection comes from:
// first as local or remote, then by address, and last by confirmed host name.
bool originMatches(const std::string& origin, const sockaddr* peer, socklen_t peer_len) {
  sockaddr_storage o{};
  bool known = false;
  if (!origin.empty()) {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&o);
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&o);
    if (inet_pton(AF_INET, origin.c_str(), &s4->sin_addr) == 1) {
      s4->sin_family = AF_INET;
      known = s4->sin_addr.s_addr != htonl(INADDR_ANY);
    } else if (inet_pton(AF_INET6, origin.c_str(), &s6->sin6_addr) == 1) {
      s6->sin6_family = AF_INET6;
      normalize(o);
      known = !anyAddress(o);
    }
  }
  sockaddr_storage p{};
  // A peer that is absent, not an IP address, or one of our own addresses counts as local.
  bool local_peer = !copyAddress(peer, peer_len, p) || !inet(p) || thisMachine(p);
  // munged names the machine it runs on; a peer on this machine reached us
  // through loopback or any of our addresses.
  if (local_peer) return !known || thisMachine(o);
  // An unknown origin is accepted from a local peer but not from a remote one.
  if (!known) return false;
  if (sameHost(o, p)) return true;
  // Two addresses of one host (a machine with several interfaces).
  socklen_t olen = o.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  std::string on = hostnames::ofAddress(reinterpret_cast<const sockaddr*>(&o), olen);
  std::string pn = hostnames::ofAddress(reinterpret_cast<const sockaddr*>(&p), peer_len);
  // ofAddress answers with the number when no name is confirmed. The addresses already differ
  // here, so two names are needed to go on.
  if (on.empty() || pn.empty() || on == numeric(o) || pn == numeric(p)) return false;
  return machineNameCompare(on.c_str(), pn.c_str()) == 0;
}

// Answers 1 for success and 0 for failure, as verifyConnection does; in AuthResult 0 means
// accepted.
int makeConnection(int command, const std::string& destination, std::string& cred, std::string& error) {
  cred = makeConnectionCredential(command, destination, &error);
  return cred.empty() ? 0 : 1;
}

int verifyConnection(const std::string& cred, int command, int fd, const sockaddr* peer, socklen_t peer_len,
                     unsigned& uid, unsigned& gid, std::string& user, std::string& error) {
  AuthInfo info;
  std::string why;
  // Opening uses the credential up, because munged remembers it. If a later check fails, the
  // sender needs a new one for another try.
  int rc = verifyConnectionCredential(cred.c_str(), command, info, &why);
  if (rc != VN_AUTH_OK) {
    error = std::string("credential refused (") + authResultText(rc) + ")";
    if (!why.empty()) error += ": " + why;
    return 0;
  }
  if (!destinationMatches(info.destination, fd, why)) {
    error = "credential refused (made for another destination): " + why;
    return 0;
  }
  sockaddr_storage p{};
  socklen_t len = sizeof p;
  const sockaddr* from = peer;
  socklen_t from_len = peer_len;
  if (!from || from_len <= 0) {
    from = nullptr;
    from_len = 0;
    // A Unix-domain socket's peer (named or not) is on this machine.
    sockaddr_storage mine{};
    socklen_t mine_len = sizeof mine;
    // errno is read straight after the failed getsockname. A descriptor that is no socket, or a
    // Unix-domain one, leaves `from` null, which originMatches takes as a local peer.
    bool local = getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0
                     ? errno == ENOTSOCK
                     : mine.ss_family == AF_UNIX;
    if (!local) {
      if (getpeername(fd, reinterpret_cast<sockaddr*>(&p), &len) != 0) {
        error = "credential refused: the connection has no peer address";
        return 0;
      }
      from = reinterpret_cast<const sockaddr*>(&p);
      from_len = len;
    }
  }
  if (!originMatches(info.address, from, from_len)) {
    sockaddr_storage f{};
    std::string seen = copyAddress(from, from_len, f) ? numeric(f) : "this machine";
    error = "credential refused (made on another machine): made on " +
            (info.address.empty() ? std::string("an unknown machine") : info.address) + ", the connection is from " +
            seen;
    return 0;
  }
  // The results are written only after every check has passed, so a refusal leaves the caller's
  // uid, gid and user unchanged.
  uid = info.uid;
  gid = info.gid;
  user = info.user_name;
  return 1;
}

bool available() {
  std::string cred;
  // Seals a small payload and drops it, which shows that munged answers and can encode; each call
  // costs a round trip to the daemon.
  return makeCredential("probe", cred) == VN_AUTH_OK;
}

}  // namespace netcred
