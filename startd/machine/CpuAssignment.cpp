// CpuAssignment: CPUs of the task instances of steps (see CpuAssignment.h).
#include "startd/machine/CpuAssignment.h"

#include "lib/log/dprintfx.h"

namespace startd {

// Keeps one map from CPU number to step id and derives its answers from it: a CPU is free when the
// map has no entry for it. The split into instances goes back to the caller and is not stored, so
// releasing and listing work on whole steps. Each method takes the mutex itself and calls no other
// method of the class. A count from freeCount can be out of date before reserve runs, so go by the
// number of sets reserve returns.
std::vector<std::vector<int>> CpuAssignment::reserve(const CpuSet& avail, const std::string& step_id,
                                                     int instances, int per_instance) {
  std::vector<std::vector<int>> out;
  if (instances <= 0 || per_instance <= 0) return out;
  std::lock_guard<std::mutex> g(lock_);
  std::vector<int> free_cpus;
  for (int cpu : avail.members())
    if (!owner_.count(cpu)) free_cpus.push_back(cpu);
  size_t next = 0;
  // An instance gets a full set or none. With 7 free CPUs, 3 instances and 3 CPUs each, two sets
  // are built, next stops at 6 and the seventh CPU stays free.
  for (int i = 0; i < instances && free_cpus.size() - next >= static_cast<size_t>(per_instance); ++i) {
    std::vector<int> set(free_cpus.begin() + static_cast<long>(next),
                         free_cpus.begin() + static_cast<long>(next + static_cast<size_t>(per_instance)));
    next += static_cast<size_t>(per_instance);
    for (int cpu : set) owner_[cpu] = step_id;
    out.push_back(std::move(set));
  }
  dprintfx(D_FULLDEBUG, "%s: %d CPUs reserved for step %s; %d of the machine's CPUs are in use.\n",
           "CpuAssignment::reserve", static_cast<int>(next), step_id.c_str(), static_cast<int>(owner_.size()));
  return out;
}

int CpuAssignment::release(const std::string& step_id) {
  std::lock_guard<std::mutex> g(lock_);
  int n = 0;
  for (auto it = owner_.begin(); it != owner_.end();) {
    if (it->second == step_id) {
      it = owner_.erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  if (n > 0)
    dprintfx(D_FULLDEBUG, "%s: %d CPUs of step %s released; %d of the machine's CPUs are in use.\n",
             "CpuAssignment::release", n, step_id.c_str(), static_cast<int>(owner_.size()));
  return n;
}

int CpuAssignment::adopt(const std::string& step_id, const std::vector<int>& cpus) {
  std::lock_guard<std::mutex> g(lock_);
  int n = 0;
  for (int cpu : cpus) {
    if (cpu < 0) continue;
    // emplace leaves an existing owner in place, so a CPU already recorded, even for this same
    // step, is not counted again.
    auto [it, added] = owner_.emplace(cpu, step_id);
    if (added) ++n;
  }
  return n;
}

int CpuAssignment::inUse() const {
  std::lock_guard<std::mutex> g(lock_);
  return static_cast<int>(owner_.size());
}

int CpuAssignment::freeCount(const CpuSet& avail) const {
  std::lock_guard<std::mutex> g(lock_);
  int n = 0;
  for (int cpu : avail.members())
    if (!owner_.count(cpu)) ++n;
  return n;
}

std::vector<int> CpuAssignment::heldBy(const std::string& step_id) const {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<int> out;
  for (auto& [cpu, who] : owner_)
    if (who == step_id) out.push_back(cpu);
  return out;
}

}  // namespace startd
