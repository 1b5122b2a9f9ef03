// VnAdapterHeartbeat: see VnAdapterHeartbeat.h.
#include "lib/model/VnAdapterHeartbeat.h"

#include <mutex>

#include "lib/net/NetStream.h"

namespace {
// An interface address as a map holds it: a numeric IPv4 or IPv6 address
// (a scope after "%" allowed), nothing else.
bool addressText(const string& a) {
  // Empty text is refused. The check looks at characters and not at structure, so "fe80::1%eth0"
  // passes, while a text with a space or a slash does not.
  if (a.empty()) return false;
  for (const char* p = a.c_str(); *p; ++p) {
    char c = *p;
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == ':' ||
              c == '%' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}
}  // namespace

int VnAdapterHeartbeat::routeFastPath(NetStream& s) {
  const bool decoding = s.op() == XDR_DECODE;
  // When encoding, this is the number sent; when decoding, the stream's value replaces it.
  int count = static_cast<int>(pairs.size());
  if (!s.route(interval) || !s.route(port) || !s.route(count)) return 0;
  // The count is checked before the loop, so a refused one appends no pair. The interval and the
  // port are already stored by then, so after a 0 the object may be partly changed.
  if (decoding && (interval < 1 || interval > kMaxInterval || port < 1 || port > 65535 || count < 0 ||
                   count > kMaxPairs))
    return 0;
  if (!decoding) {
    for (auto& p : pairs) {
      string a(p.first.c_str()), b(p.second.c_str());
      if (!s.route(a, kMaxAddress) || !s.route(b, kMaxAddress)) return 0;
    }
    return 1;
  }
  for (int i = 0; i < count; ++i) {
    string a, b;
    if (!s.route(a, kMaxAddress) || !s.route(b, kMaxAddress) || !addressText(a) || !addressText(b)) return 0;
    pairs.emplace_back(a.c_str(), b.c_str());
  }
  return 1;
}

// Takes the write lock itself, so the caller must not hold it: a shared_mutex is not recursive.
// routeFastPath, by contrast, leaves the locking to its caller.
void VnAdapterHeartbeat::insertHeartbeatPair(const std::string& node, const std::string& regmgr) {
  std::unique_lock<std::shared_mutex> hold(lock);
  pairs.emplace_back(node, regmgr);
}

std::string VnAdapterHeartbeat::dump() const {
  std::string out = "HB: heartbeat map: interval " + std::to_string(interval) + ", port " + std::to_string(port) +
                    ", " + std::to_string(pairs.size()) + " pair(s)\n";
  for (const auto& p : pairs) out += "HB:   " + p.first + " -> " + p.second + "\n";
  return out;
}
