// ManagerSpread: who hears of a new manager, as pure functions over a
// cluster layout, so that every recipient set can be checked on a table of
// layouts without a running master.
// Input:  a SpreadLayout (the cluster's machine list with each machine's
//         region, the central and resource manager lists, the regions with
//         their region managers, this machine), names already made the
//         machine table's own (one spelling per machine).
// Action: the recipients of each step of the spread of a central manager
//         name or a resource manager name: the resource manager machines,
//         the later candidates, the region managers to ask in a region, the
//         machines told directly; whether a peer version forwards; the
//         retry of a notice; the rotation of the public submission hosts.
// Caveat: every set is sorted and unique unless it is a walk of the
//         machine list, which keeps the list's order.
#pragma once

#include <string>
#include <vector>

namespace master {

// The lowest protocol version that passes a manager name on.
constexpr int kForwardingVersion = 220;
// This system's own protocol version.
constexpr int kOwnProtocolVersion = 231;

struct SpreadLayout {
  struct Node {
    std::string name;
    std::string region;  // empty: the cluster has no regions
  };
  struct Region {
    std::string name;
    std::vector<std::string> managers;  // configuration order
  };
  std::vector<Node> machines;  // the cluster's machine list, in order
  std::vector<std::string> cm_list, resd_list;
  std::vector<Region> regions;  // the cluster's region list, in order
  std::string local;            // this machine
  int my_cm_index = 0;          // this machine's entry of cm_list
  int my_resd_index = 0;        // this machine's entry of resd_list

  const Region* region(const std::string& name) const;
  const std::string& regionOf(const std::string& machine) const;
};

using NameSet = std::vector<std::string>;

// Sorts and removes doubles.
NameSet uniqueSet(NameSet v);
// `a` and `b` together, sorted and unique.
NameSet unite(const NameSet& a, const NameSet& b);
bool contains(const NameSet& sorted, const std::string& name);

// The central manager's first step on its own machine.
struct CMSpreadPlan {
  NameSet resd_machines;  // the resource manager machines but this one
  NameSet later_cms;      // candidates after this machine's entry, no resource manager machine
  NameSet exclude;        // the other candidates (this machine's entry among them)
};
CMSpreadPlan planCMSpread(const SpreadLayout& l);

// The resource manager's first step on its own machine.
struct RESDSpreadPlan {
  NameSet later_resds;  // candidates after this machine's entry
  NameSet exclude;      // the others, this machine's entry among them
};
RESDSpreadPlan planRESDSpread(const SpreadLayout& l);

// The resource manager machines, the central manager machines.
NameSet resdMachines(const SpreadLayout& l);
NameSet cmMachines(const SpreadLayout& l);

// The machines of the machine list told directly, in list order: those of
// `region` (every machine when `region` is empty) that are not in
// `exclude`.
NameSet directRecipients(const SpreadLayout& l, const NameSet& exclude, const std::string& region);

// One region's share of a spread: the region managers to ask (neither in
// `exclude`), and the set told directly when an old region manager cannot
// pass the name on.
struct RegionPlan {
  NameSet managers;  // every region manager of the region
  NameSet ask;       // the managers outside `exclude`
};
RegionPlan planRegion(const SpreadLayout& l, const std::string& region, const NameSet& exclude);

// Whether the oldest version of a set of peers lets them pass a name on
// (-1: unknown, treated as able).
inline bool forwards(int oldest_version) { return oldest_version < 0 || oldest_version >= kForwardingVersion; }

// A version learned from one peer lowers the oldest one known (-1 unknown).
inline int lowerVersion(int oldest, int learned) {
  if (learned < 0) return oldest;
  return oldest < 0 || oldest > learned ? learned : oldest;
}

// The retry of a notice that could not be delivered: true to try again
// (and one try less left); never while the master shuts down.
bool retryNotice(int& retries_left, bool shutting_down);

// The public submission hosts, rotated: `is_public` per host of the list
// in order; `cursor` moves one host on per call (-1 when the call finds no
// public host).  Answers the positions to name, in order.
std::vector<int> rotatePublic(const std::vector<bool>& is_public, int& cursor);

// The first period of the job-queue host timer (ms), and the period after
// an action.
constexpr int kScheddHostFirstMs = 5000;
inline int nextScheddHostPeriod(int ms) {
  if (ms > 599999) return ms;
  return ms * 2 > 600000 ? 600000 : ms * 2;
}

}  // namespace master
