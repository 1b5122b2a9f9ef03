// AdapterStatus: the region manager's watch of its region's network
// interfaces: the adapter status path (every watched interface, one per
// address text, in byte-wise order of the texts) and the subnet map (per
// subnet the watched interfaces by heartbeat status and whether the subnet
// counts as up).
// Input:  the interfaces of a node's full adapter list (add, removeMachine);
//         heartbeats by source address (heartbeat); the clock at each tick
//         of the status management (checkSilence).
// Action: an interface enters as HB_UNKNOWN with its creation time as its
//         last heartbeat; a heartbeat refreshes it, clears its missed count
//         and brings it HB_UP; a tick counts each interval it stayed silent
//         and takes it HB_DOWN once the count reaches the retries.  A subnet
//         goes down when a change to HB_DOWN makes its down count equal its
//         total, and up again with any change to HB_UP; the moves are handed
//         back as SubnetEvents, so that the caller mails them once its locks
//         are released.
// Caveat: an interface is counted in its subnet only once it entered the
//         index: a second interface with an address already watched is
//         refused and counted nowhere.  An interface whose subnet is "" or
//         "0.0.0.0" is watched but in no subnet.  Lock order: the index
//         lock, an adapter's lock, the subnet map's lock.
#pragma once

#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace varn::regmgr {

// The heartbeat status texts: 1 "HB_UP", 2 "HB_DOWN", 3 "HB_REGION_DOWN",
// anything else "HB_UNKNOWN".
const char* heartbeatStatusText(int status);

// The subnet (the address with the netmask applied) of an interface, as the
// family's text (AF_INET or AF_INET6); false when either text does not
// parse in the family.
bool subnetOf(const std::string& address, const std::string& netmask, int family, std::string& subnet);
// Whether a subnet text names a subnet an interface is counted in.
bool countedSubnet(const std::string& subnet);
// Whether an address or netmask text is set (neither empty nor "0.0.0.0").
bool setText(const std::string& text);

struct SubnetCounts {
  std::string subnet;
  int total = 0, unknown = 0, up = 0, down = 0;
  bool subnet_up = true;
};

struct SubnetEvent {
  std::string subnet;
  bool down;  // went down; else came up again
};

class SubnetMap {
 public:
  void add(const std::string& subnet, int status);
  void remove(const std::string& subnet, int status);
  // Moves one interface between status counts; a subnet move is appended
  // to `events`.
  void change(const std::string& subnet, int from, int to, std::vector<SubnetEvent>& events);
  // The subnets that count as down, in map order.
  std::vector<std::string> downSubnets() const;
  std::vector<SubnetCounts> snapshot() const;
  bool find(const std::string& subnet, SubnetCounts& out) const;
  // The dump lines of the map and the down list.
  void dump() const;

 private:
  static void count(SubnetCounts& c, int status, int by);
  mutable std::shared_mutex lock_;
  std::map<std::string, SubnetCounts> map_;
};

// One watched interface.  `machine` is the identity of its machine object,
// `host` its host name.
struct RegMgrAdapter {
  std::string adapter_name, interface_name, address, netmask;
  std::string subnet;  // "" when it is in no subnet
  const void* machine = nullptr;
  std::string host;
  int config_state = 0;

  std::mutex lock;  // guards the three below
  time_t last_heartbeat = 0;
  int missed = 0;
  int status = 0;  // HeartbeatStatus_t
};

// An interface whose heartbeat status changed: (host name, address).
using StatusChange = std::pair<std::string, std::string>;

class AdapterStatusPath {
 public:
  explicit AdapterStatusPath(SubnetMap& subnets) : subnets_(subnets) {}

  // An interface of `machine` (`host`) with its creation time `now`;
  // true when it entered the index, false when its address is watched
  // already (nothing counted then).
  bool add(const std::string& adapter_name, const std::string& interface_name, const std::string& address,
           const std::string& netmask, int family, const void* machine, const std::string& host, time_t now,
           int config_state = 0);
  // Removes every interface of `machine` (by identity); how many.
  int removeMachine(const void* machine);
  std::shared_ptr<RegMgrAdapter> find(const std::string& address) const;
  size_t size() const;

  // A heartbeat from `address` at `t`.  `host` receives the host name of
  // the interface's machine when the address is watched; true when the
  // interface has just come HB_UP.
  bool heartbeat(const std::string& address, time_t t, std::string& host, std::vector<SubnetEvent>& events);
  // One tick at `now` with interval `interval` and retries `retries`: the
  // interfaces that went HB_DOWN, in index order.
  std::vector<StatusChange> checkSilence(time_t now, int interval, int retries, std::vector<SubnetEvent>& events);
  // Every interface back to HB_UNKNOWN, in the subnet counts too (missed
  // counts, times and whether a subnet is up stay).
  void reset();
  // The dump lines of the path; `machine_status` gives the heartbeat
  // status of an interface's machine by host name.
  void dump(int (*machine_status)(const std::string& host)) const;

 private:
  mutable std::shared_mutex lock_;
  std::map<std::string, std::shared_ptr<RegMgrAdapter>> index_;
  SubnetMap& subnets_;
};

// The heartbeat pairs of a node: each usable interface of the node (in
// order) with each usable interface of the region manager's own machine on
// the same subnet (in order).  An interface is usable when its address and
// netmask are both set.  0, or -1 when the subnet of a usable interface of
// either side could not be determined (the pairs found stay).
struct Interface {
  std::string address, netmask;
};
int pairInterfaces(const std::vector<Interface>& node, const std::vector<Interface>& local, int family,
                   std::vector<std::pair<std::string, std::string>>& pairs, bool* node_named = nullptr);

// A datagram of `n` bytes is a heartbeat when it begins with "VN_HB\n".
bool isHeartbeatDatagram(const char* bytes, size_t n);

// The log of datagrams that are no heartbeat: at most one line a minute per
// source, with the number of datagrams since the last line.
class UnknownDatagramLog {
 public:
  // True when a line was written for this datagram.
  bool note(const std::string& source, const char* bytes, size_t n, time_t now);

 private:
  struct Seen {
    time_t last_line = 0;
    long since = 0;
  };
  std::mutex lock_;
  std::map<std::string, Seen> seen_;
};

}  // namespace varn::regmgr
