// AdapterStatus: see AdapterStatus.h.
#include "regmgr/AdapterStatus.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/VnMachine.h"

namespace varn::regmgr {

namespace {

constexpr char kHeartbeat[] = "VN_HB\n";
// Counts the five characters and the newline but not the terminating zero of the array.
constexpr size_t kHeartbeatLength = 6;
// Sources remembered by the unknown-datagram log at most.
constexpr size_t kMaxSources = 4096;

// Asked before the detailed log calls, so their arguments are not built when that output is off.
bool detail() { return dprintf_flag_is_set(D_FULLDEBUG) != 0; }

}  // namespace

const char* heartbeatStatusText(int status) {
  switch (status) {
    case HB_UP:
      return "HB_UP";
    case HB_DOWN:
      return "HB_DOWN";
    case HB_REGION_DOWN:
      return "HB_REGION_DOWN";
    // Any value outside the cases above also reads as unknown, so the result is never null.
    default:
      return "HB_UNKNOWN";
  }
}

// An empty text and the IPv4 wildcard both count as not configured.
bool setText(const std::string& text) { return !text.empty() && text != "0.0.0.0"; }

bool countedSubnet(const std::string& subnet) { return setText(subnet); }

// Computes the network address as text. `subnet` is written only on success, and any family other
// than AF_INET6 is handled as IPv4.
bool subnetOf(const std::string& address, const std::string& netmask, int family, std::string& subnet) {
  unsigned char a[16] = {}, m[16] = {};
  const int af = family == AF_INET6 ? AF_INET6 : AF_INET;
  if (inet_pton(af, address.c_str(), a) != 1 || inet_pton(af, netmask.c_str(), m) != 1) return false;
  const size_t n = af == AF_INET6 ? 16 : 4;
  for (size_t i = 0; i < n; ++i) a[i] &= m[i];
  char text[128] = {};
  // Writing the bytes back as text gives one spelling per subnet, so the result can serve as a map
  // key and be compared as a string.
  if (!inet_ntop(af, a, text, sizeof text)) return false;
  subnet = text;
  return true;
}

// ---- the subnet map

void SubnetMap::count(SubnetCounts& c, int status, int by) {
  // `by` is 1 when an adapter enters a status and -1 when it leaves. A status without a counter,
  // such as HB_REGION_DOWN, changes nothing here, so the three counters need not add up to the
  // total.
  switch (status) {
    case HB_UP:
      c.up += by;
      break;
    case HB_DOWN:
      c.down += by;
      break;
    case HB_UNKNOWN:
      c.unknown += by;
      break;
    default:
      break;
  }
}

// The first adapter of a subnet creates its entry. No event is raised here; subnets change state
// only in change().
void SubnetMap::add(const std::string& subnet, int status) {
  std::unique_lock<std::shared_mutex> hold(lock_);
  auto it = map_.find(subnet);
  if (it == map_.end()) {
    it = map_.emplace(subnet, SubnetCounts{}).first;
    it->second.subnet = subnet;
  }
  count(it->second, status, 1);
  ++it->second.total;
}

// `status` must be the one the adapter is currently counted under, or the wrong counter drops. The
// entry stays in the map even when its total reaches 0.
void SubnetMap::remove(const std::string& subnet, int status) {
  std::unique_lock<std::shared_mutex> hold(lock_);
  auto it = map_.find(subnet);
  if (it == map_.end()) {
    dprintfx(D_ALWAYS, "HB: Subnet %s was not found in subnet map\n", subnet.c_str());
    return;
  }
  count(it->second, status, -1);
  --it->second.total;
}

// Moves one already counted adapter between counters; the total stays the same. An event is
// appended only when the subnet as a whole changes state, with false for up and true for down.
void SubnetMap::change(const std::string& subnet, int from, int to, std::vector<SubnetEvent>& events) {
  if (!countedSubnet(subnet)) return;
  if (detail())
    dprintfx(D_DAEMON, "%s Adapter Status Change subnet(%s); old=%s; new=%s\n", "interfaceStatusChangeOnSubnet",
             subnet.c_str(), heartbeatStatusText(from), heartbeatStatusText(to));
  std::unique_lock<std::shared_mutex> hold(lock_);
  auto it = map_.find(subnet);
  if (it == map_.end()) {
    dprintfx(D_ALWAYS, "HB: interfaceStatusChangeOnSubnet(): Subnet %s was not found in subnet map\n",
             subnet.c_str());
    return;
  }
  SubnetCounts& c = it->second;
  count(c, from, -1);
  count(c, to, 1);
  // One adapter coming up is enough to bring the subnet up; further adapters coming up find
  // subnet_up set and raise no event.
  if (to == HB_UP && !c.subnet_up) {
    c.subnet_up = true;
    events.push_back({subnet, false});
  } else if (to == HB_DOWN && c.down == c.total && c.subnet_up) {
    // The subnet goes down only when each of its adapters is down. With a total of 3, two down
    // raise nothing and the third raises the event; an adapter still unknown also holds it off.
    c.subnet_up = false;
    events.push_back({subnet, true});
  }
}

std::vector<std::string> SubnetMap::downSubnets() const {
  std::shared_lock<std::shared_mutex> hold(lock_);
  std::vector<std::string> out;
  for (const auto& [id, c] : map_)
    if (!c.subnet_up) out.push_back(id);
  return out;
}

// Returns copies, so callers such as dump() can work through them without holding the lock.
std::vector<SubnetCounts> SubnetMap::snapshot() const {
  std::shared_lock<std::shared_mutex> hold(lock_);
  std::vector<SubnetCounts> out;
  for (const auto& [id, c] : map_) out.push_back(c);
  return out;
}

// `out` is left untouched when the subnet is not in the map.
bool SubnetMap::find(const std::string& subnet, SubnetCounts& out) const {
  std::shared_lock<std::shared_mutex> hold(lock_);
  auto it = map_.find(subnet);
  if (it == map_.end()) return false;
  out = it->second;
  return true;
}

void SubnetMap::dump() const {
  const char* rule = "HB:dump: ==========================================================\n";
  dprintfx(D_DAEMON, rule);
  dprintfx(D_DAEMON, "HB:dump:     SUBNET       | UNKNOWN |    UP   |  DOWN   |    TOTAL \n");
  dprintfx(D_DAEMON, rule);
  std::vector<std::string> down;
  // The table and the list of down subnets come from one snapshot, so they agree even if adapters
  // change state meanwhile.
  for (const SubnetCounts& c : snapshot()) {
    dprintfx(D_DAEMON, "HB:dump: %15s    %6d    %6d    %6d    %6d\n", c.subnet.c_str(), c.unknown, c.up, c.down,
             c.total);
    if (!c.subnet_up) down.push_back(c.subnet);
  }
  dprintfx(D_DAEMON, "HB:dump: ===========================================================\n");
  if (down.empty()) {
    dprintfx(D_DAEMON, "HB:dump: All subnets of this region are UP\n");
    return;
  }
  dprintfx(D_DAEMON, "HB:dump: Following subnets of this region are DOWN:\n");
  for (const std::string& s : down) dprintfx(D_DAEMON, "HB:dump: %s\n", s.c_str());
}

// ---- the adapter status path

bool AdapterStatusPath::add(const std::string& adapter_name, const std::string& interface_name,
                            const std::string& address, const std::string& netmask, int family, const void* machine,
                            const std::string& host, time_t now, int config_state) {
  // The adapter is filled in before the path's lock is taken, which keeps the exclusive section
  // short.
  auto a = std::make_shared<RegMgrAdapter>();
  a->adapter_name = adapter_name;
  a->interface_name = interface_name;
  a->address = address;
  a->netmask = netmask;
  a->machine = machine;
  a->host = host;
  a->config_state = config_state;
  a->last_heartbeat = now;
  a->status = HB_UNKNOWN;
  std::string subnet;
  // The subnet stays empty when it cannot be computed or is 0.0.0.0. Such an adapter is still
  // watched, and the other methods skip the subnet counts for it.
  if (subnetOf(address, netmask, family, subnet) && countedSubnet(subnet)) a->subnet = subnet;
  std::unique_lock<std::shared_mutex> hold(lock_);
  // The address is the key. A duplicate is refused before the counts are touched, so the existing
  // adapter stays counted once.
  if (!index_.emplace(address, a).second) return false;
  // Done under the exclusive lock, so no heartbeat can find the adapter before its subnet has
  // counted it.
  if (!a->subnet.empty()) subnets_.add(a->subnet, HB_UNKNOWN);
  if (detail())
    dprintfx(D_DAEMON,
             "HB: %s: %s added to subnet; Config state is %d; Heartbeat status is %s; Enqueuing to adapter status "
             "path\n",
             "addAdapterToStatusPath", address.c_str(), config_state, heartbeatStatusText(HB_UNKNOWN));
  return true;
}

int AdapterStatusPath::removeMachine(const void* machine) {
  // The exclusive lock keeps out heartbeat(), checkSilence() and reset(), so a status read below
  // is still the counted one when the subnet is updated.
  std::unique_lock<std::shared_mutex> hold(lock_);
  int removed = 0;
  for (auto it = index_.begin(); it != index_.end();) {
    // Machines are matched by pointer identity; the pointer is not followed.
    if (it->second->machine != machine) {
      ++it;
      continue;
    }
    RegMgrAdapter& a = *it->second;
    int status;
    {
      std::lock_guard<std::mutex> g(a.lock);
      status = a.status;
    }
    if (!a.subnet.empty()) subnets_.remove(a.subnet, status);
    if (detail())
      dprintfx(D_DAEMON,
               "HB: %s: %s removed from subnet; Config state is %d; Heartbeat status is %s; Dequeuing from adapter "
               "status path\n",
               "removeAdapterFromStatusPath", a.address.c_str(), a.config_state, heartbeatStatusText(status));
    // `a` refers into this entry, so it must not be used after the erase, which also yields the
    // next position.
    it = index_.erase(it);
    ++removed;
  }
  return removed;
}

// The shared pointer keeps the adapter alive even if it is removed from the path afterwards. Its
// changing fields still need its own lock.
std::shared_ptr<RegMgrAdapter> AdapterStatusPath::find(const std::string& address) const {
  std::shared_lock<std::shared_mutex> hold(lock_);
  auto it = index_.find(address);
  return it == index_.end() ? nullptr : it->second;
}

size_t AdapterStatusPath::size() const {
  std::shared_lock<std::shared_mutex> hold(lock_);
  return index_.size();
}

// Returns true only when this heartbeat brings the adapter up. `host` is filled for any known
// address, whatever the result.
bool AdapterStatusPath::heartbeat(const std::string& address, time_t t, std::string& host,
                                  std::vector<SubnetEvent>& events) {
  // Shared is enough because the index does not change; the adapter's own lock orders updates to
  // it. Locks nest as path, adapter, then subnet map.
  std::shared_lock<std::shared_mutex> hold(lock_);
  auto it = index_.find(address);
  if (it == index_.end()) {
    dprintfx(D_DAEMON, "HB: %s: unknown interface %s at %d\n", "setAdapterHeartbeatReceived",
             escapeForLog(address).c_str(), static_cast<int>(t));
    return false;
  }
  RegMgrAdapter& a = *it->second;
  std::lock_guard<std::mutex> g(a.lock);
  host = a.host;
  a.last_heartbeat = t;
  // Starting again from zero gives the adapter its full number of retries after each heartbeat.
  a.missed = 0;
  bool came_up = false;
  if (a.status != HB_UP) {
    // The counts are moved while a.status still holds the old value, which names the counter to
    // lower.
    if (!a.subnet.empty()) subnets_.change(a.subnet, a.status, HB_UP, events);
    a.status = HB_UP;
    came_up = true;
  }
  if (detail())
    dprintfx(D_DAEMON, "HB: Updated %s: hb time is %d, missed count is %d\n", address.c_str(), static_cast<int>(t),
             a.missed);
  return came_up;
}

// Meant to be called repeatedly: each call adds at most one miss per adapter. The result names
// just the adapters that went down in this call.
std::vector<StatusChange> AdapterStatusPath::checkSilence(time_t now, int interval, int retries,
                                                          std::vector<SubnetEvent>& events) {
  std::vector<StatusChange> down;
  std::shared_lock<std::shared_mutex> hold(lock_);
  for (auto& [address, ap] : index_) {
    RegMgrAdapter& a = *ap;
    std::lock_guard<std::mutex> g(a.lock);
    // An adapter already down is not reported again until a heartbeat or reset() changes its
    // status.
    if (a.status == HB_DOWN) continue;
    // The deadline moves with the misses. With last heartbeat 100 and interval 10, it is 110 at no
    // misses, 120 at one and 130 at two.
    const time_t next = a.last_heartbeat + static_cast<time_t>(a.missed + 1) * interval;
    if (detail())
      dprintfx(D_DAEMON, "HB: Checking status of %s. last %ld; next  %ld; current %ld\n", address.c_str(),
               static_cast<long>(a.last_heartbeat), static_cast<long>(next), static_cast<long>(now));
    // Exactly on the deadline is still in time.
    if (now <= next) continue;
    if (retries >= a.missed) ++a.missed;
    if (detail())
      dprintfx(D_DAEMON, "HB: %s missed heartbeat; missed %d; max %d\n", address.c_str(), a.missed, retries);
    // With retries 3 and the times above, checks at 111, 121 and 131 raise the count to 1, 2 and
    // 3, and the last one marks the adapter down. A single late check at 200 would count just one
    // miss.
    if (a.missed >= retries) {
      if (!a.subnet.empty()) subnets_.change(a.subnet, a.status, HB_DOWN, events);
      a.status = HB_DOWN;
      down.emplace_back(a.host, address);
    }
  }
  return down;
}

// Puts each adapter back to unknown but keeps its last heartbeat time and missed count.
void AdapterStatusPath::reset() {
  std::shared_lock<std::shared_mutex> hold(lock_);
  // Moving to unknown triggers neither branch in change(), so subnet_up keeps its value and this
  // list stays empty.
  std::vector<SubnetEvent> none;
  for (auto& [address, a] : index_) {
    std::lock_guard<std::mutex> g(a->lock);
    // The counts follow, or the next heartbeat would count it up twice.
    if (!a->subnet.empty() && a->status != HB_UNKNOWN) subnets_.change(a->subnet, a->status, HB_UNKNOWN, none);
    a->status = HB_UNKNOWN;
  }
}

void AdapterStatusPath::dump(int (*machine_status)(const std::string& host)) const {
  const char* rule = "HB:dump: =================================\n";
  // The adapters are copied under the path's lock and written out after
  // it: a machine's status takes the machine table's and the machine's
  // locks, which come before this one.
  struct Seen {
    std::string adapter_name, interface_name, address, netmask, host;
    int config_state, missed, status;
    time_t last;
  };
  std::vector<Seen> seen;
  {
    std::shared_lock<std::shared_mutex> hold(lock_);
    seen.reserve(index_.size());
    for (const auto& [address, ap] : index_) {
      const RegMgrAdapter& a = *ap;
      // The three zeros are placeholders, filled in below under the adapter's lock, because
      // heartbeats and checks change those fields.
      Seen one{a.adapter_name, a.interface_name, a.address, a.netmask, a.host, a.config_state, 0, 0, 0};
      std::lock_guard<std::mutex> g(ap->lock);
      one.last = a.last_heartbeat;
      one.missed = a.missed;
      one.status = a.status;
      seen.push_back(std::move(one));
    }
  }
  dprintfx(D_DAEMON, "HB:dump :=================================\n");
  dprintfx(D_DAEMON, "HB:dump: ADAPTER STATUS TREE DUMP\n");
  dprintfx(D_DAEMON, rule);
  if (seen.empty()) {
    dprintfx(D_DAEMON, "HB:dump: No adapters were found in the status path at this time\n");
    dprintfx(D_DAEMON, rule);
    return;
  }
  for (const Seen& a : seen) {
    // Without a callback the machine status prints as unknown.
    const int ms = machine_status ? machine_status(a.host) : HB_UNKNOWN;
    char when[64] = {};
    struct tm tmv;
    localtime_r(&a.last, &tmv);
    strftime(when, sizeof when, "%a %b %e %H:%M:%S %Y", &tmv);
    // The family is told from the text: only IPv6 addresses contain a colon. The fields of the
    // other family print empty.
    const bool v6 = a.address.find(':') != std::string::npos;
    dprintfx(D_DAEMON, "HB:dump: >>>>>>>>>>>>>>>>>>>>>>>>>>\n");
    dprintfx(D_DAEMON, "HB:dump: \tAdapter name      : %s\n", a.adapter_name.c_str());
    dprintfx(D_DAEMON, "HB:dump: \tInterface name    : %s\n", a.interface_name.c_str());
    dprintfx(D_DAEMON, "HB:dump: \tIP Address        : %s\n", v6 ? "" : a.address.c_str());
    dprintfx(D_DAEMON, "HB:dump: \tNetmask           : %s\n", v6 ? "" : a.netmask.c_str());
    dprintfx(D_DAEMON, "HB:dump: \tIPv6 Address      : %s\n", v6 ? a.address.c_str() : "");
    dprintfx(D_DAEMON, "HB:dump: \tNetmask v6        : %s\n", v6 ? a.netmask.c_str() : "");
    dprintfx(D_DAEMON, "HB:dump: \tConfig State      : %s\n", a.config_state == 0 ? "READY" : "NOT READY");
    dprintfx(D_DAEMON, "HB:dump: \tConnection State  : %s\n", a.config_state == 0 ? "READY" : "NOT READY");
    dprintfx(D_DAEMON, "HB:dump: \tHeartbeat Status  : %s\n", heartbeatStatusText(a.status));
    dprintfx(D_DAEMON, "HB:dump: \tLast Heartbeat at : %s\n", when);
    dprintfx(D_DAEMON, "HB:dump: \tMissed count      : %d\n", a.missed);
    dprintfx(D_DAEMON, "HB:dump: \tMachine           : %s\n", a.host.c_str());
    dprintfx(D_DAEMON, "HB:dump: \tMachine Status    : %s\n", ms == HB_UP ? "UP" : ms == HB_DOWN ? "DOWN" : "UNKNOWN");
    dprintfx(D_DAEMON, "HB:dump: <<<<<<<<<<<<<<<<<<<<<<<<<<\n");
  }
  dprintfx(D_DAEMON, rule);
}

// ---- pairing

int pairInterfaces(const std::vector<Interface>& node, const std::vector<Interface>& local, int family,
                   std::vector<std::pair<std::string, std::string>>& pairs, bool* node_named) {
  int rc = 0;
  for (const Interface& n : node) {
    // An unconfigured interface is skipped and is not an error.
    if (!setText(n.address) || !setText(n.netmask)) continue;
    std::string ns;
    if (!subnetOf(n.address, n.netmask, family, ns)) {
      if (detail())
        dprintfx(D_ADAPTER, "HB: getSubnet() failed. Unable to determine subnet id for %s.\n",
                 escapeForLog(n.address).c_str());
      // An unreadable node interface sets the result to -1, but the remaining ones are still
      // paired.
      rc = -1;
      continue;
    }
    bool examined = true;
    for (const Interface& l : local) {
      if (!setText(l.address) || !setText(l.netmask)) continue;
      std::string ls;
      if (!subnetOf(l.address, l.netmask, family, ls)) {
        dprintfx(D_ALWAYS, "HB: %s: getSubnet() failed. Unable to evaluate subnet for %s; netmask %s\n",
                 "insertMatchedHeartbeatPairs", l.address.c_str(), l.netmask.c_str());
        // An unreadable local interface ends the search for this node interface; pairs found
        // before it stay in `pairs`.
        examined = false;
        rc = -1;
        break;
      }
      // Comparing text is enough because subnetOf writes both in the same form.
      if (ns != ls) continue;
      if (detail())
        dprintfx(D_ADAPTER, "HB: %s: matchSubnet(%s, %s) success. inserting %s and %s.\n", "insertMatchedHeartbeatPairs",
                 ns.c_str(), ls.c_str(), n.address.c_str(), l.address.c_str());
      pairs.emplace_back(n.address, l.address);
    }
    // Set when the local list was gone through to its end, even if nothing matched. It is never
    // set to false here, so the caller must initialise it.
    if (examined && node_named) *node_named = true;
  }
  return rc;
}

// ---- datagrams

bool isHeartbeatDatagram(const char* bytes, size_t n) {
  // Only the beginning is compared, so bytes after the marker are accepted. The length test comes
  // first, so memcmp does not read past a short datagram.
  return n >= kHeartbeatLength && std::memcmp(bytes, kHeartbeat, kHeartbeatLength) == 0;
}

// Writes at most one line per source a minute and returns whether it wrote one. Datagrams in
// between are only counted.
bool UnknownDatagramLog::note(const std::string& source, const char* bytes, size_t n, time_t now) {
  std::lock_guard<std::mutex> g(lock_);
  // Only a new source can trigger the clean-up; a remembered one does not make the table grow.
  if (seen_.size() >= kMaxSources && !seen_.count(source)) {
    for (auto it = seen_.begin(); it != seen_.end();)
      it = now - it->second.last_line >= 60 ? seen_.erase(it) : std::next(it);
    // If all sources logged within the last minute, the whole table is dropped. That keeps memory
    // bounded, at the price of lines appearing again sooner.
    if (seen_.size() >= kMaxSources) seen_.clear();
  }
  Seen& s = seen_[source];
  ++s.since;
  // Zero marks a source with no line yet, so its first datagram is logged at once. After a line at
  // 1000, datagrams at 1010 and 1059 are held back and one at 1060 is written with a count of 3.
  if (s.last_line != 0 && now - s.last_line < 60) return false;
  // The bytes come from the network, so they are escaped and limited before they go into the log.
  const std::string shown = escapeForLog(std::string(bytes, n), 512);
  if (s.since > 1)
    dprintfx(D_ALWAYS, "HB: %s:: Unknown string \"%s\" from %s (%ld datagrams of this source not heartbeats in the "
                       "last minute)\n",
             "adapterHeartbeatListen", shown.c_str(), escapeForLog(source).c_str(), s.since);
  else
    dprintfx(D_ALWAYS, "HB: %s:: Unknown string \"%s\" from %s\n", "adapterHeartbeatListen", shown.c_str(),
             escapeForLog(source).c_str());
  s.last_line = now;
  // The count restarts after each line, so the next one covers only datagrams that came later,
  // including the one that triggers it.
  s.since = 0;
  return true;
}

}  // namespace varn::regmgr
