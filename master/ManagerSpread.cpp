// ManagerSpread: see ManagerSpread.h.
#include "master/ManagerSpread.h"

#include <algorithm>

namespace master {

// The pointer refers into `regions` and holds only while that vector is unchanged; an unknown name
// gives null.
const SpreadLayout::Region* SpreadLayout::region(const std::string& name) const {
  for (const Region& r : regions)
    if (r.name == name) return &r;
  return nullptr;
}

const std::string& SpreadLayout::regionOf(const std::string& machine) const {
  // Static, so that the reference returned for an unlisted machine outlives the call.
  static const std::string none;
  for (const Node& n : machines)
    if (n.name == machine) return n.region;
  return none;
}

NameSet uniqueSet(NameSet v) {
  std::sort(v.begin(), v.end());
  // unique drops only adjacent duplicates, hence the sort first.
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

NameSet unite(const NameSet& a, const NameSet& b) {
  NameSet all = a;
  all.insert(all.end(), b.begin(), b.end());
  return uniqueSet(std::move(all));
}

// `sorted` must be in ascending order, as uniqueSet leaves it; the binary search can miss names
// otherwise.
bool contains(const NameSet& sorted, const std::string& name) {
  return std::binary_search(sorted.begin(), sorted.end(), name);
}

NameSet resdMachines(const SpreadLayout& l) { return uniqueSet(l.resd_list); }
NameSet cmMachines(const SpreadLayout& l) { return uniqueSet(l.cm_list); }

CMSpreadPlan planCMSpread(const SpreadLayout& l) {
  CMSpreadPlan p;
  for (const std::string& n : l.resd_list)
    if (n != l.local) p.resd_machines.push_back(n);
  // Sorted before the loop below, which searches it with contains.
  p.resd_machines = uniqueSet(std::move(p.resd_machines));
  for (int i = 0; i < static_cast<int>(l.cm_list.size()); ++i) {
    const std::string& n = l.cm_list[size_t(i)];
    // A name already in resd_machines goes into neither set: with cm_list A, B, C, my_cm_index 1
    // and resd_machines C, exclude is A, B and later_cms stays empty.
    if (contains(p.resd_machines, n)) continue;
    (i > l.my_cm_index ? p.later_cms : p.exclude).push_back(n);
  }
  p.later_cms = uniqueSet(std::move(p.later_cms));
  p.exclude = uniqueSet(std::move(p.exclude));
  return p;
}

RESDSpreadPlan planRESDSpread(const SpreadLayout& l) {
  RESDSpreadPlan p;
  for (int i = 0; i < static_cast<int>(l.resd_list.size()); ++i)
    (i > l.my_resd_index ? p.later_resds : p.exclude).push_back(l.resd_list[size_t(i)]);
  p.later_resds = uniqueSet(std::move(p.later_resds));
  p.exclude = uniqueSet(std::move(p.exclude));
  return p;
}

// An empty `region` selects machines of every region; the result keeps the layout's order.
NameSet directRecipients(const SpreadLayout& l, const NameSet& exclude, const std::string& region) {
  NameSet to;
  for (const SpreadLayout::Node& n : l.machines) {
    if (!region.empty() && n.region != region) continue;
    if (contains(exclude, n.name)) continue;
    to.push_back(n.name);
  }
  return to;
}

RegionPlan planRegion(const SpreadLayout& l, const std::string& region, const NameSet& exclude) {
  RegionPlan p;
  // An unknown region leaves both managers and ask empty.
  if (const SpreadLayout::Region* r = l.region(region)) p.managers = uniqueSet(r->managers);
  for (const std::string& n : p.managers)
    if (!contains(exclude, n)) p.ask.push_back(n);
  return p;
}

// Uses up one retry only when it answers true; a shutdown leaves the count untouched.
bool retryNotice(int& retries_left, bool shutting_down) {
  if (shutting_down || retries_left <= 0) return false;
  --retries_left;
  return true;
}

// Lists the public indices, starting at the first one after `cursor`, which moves there. With
// public, private, public and cursor 0 it returns 2, 0 and sets cursor to 2; the next call returns
// 0, 2.
std::vector<int> rotatePublic(const std::vector<bool>& is_public, int& cursor) {
  std::vector<int> at;
  const int n = static_cast<int>(is_public.size());
  int start = cursor + 1;
  // Also covers a cursor left from a longer list.
  if (start >= n) start = 0;
  if (n == 0) {
    cursor = -1;
    return at;
  }
  int found = -1;
  for (int k = 0; k < n && found < 0; ++k) {
    const int i = (start + k) % n;
    if (is_public[size_t(i)]) found = i;
  }
  if (found < 0) {
    cursor = -1;
    return at;
  }
  cursor = found;
  for (int k = 0; k < n; ++k) {
    const int i = (found + k) % n;
    if (is_public[size_t(i)]) at.push_back(i);
  }
  return at;
}

}  // namespace master
