// CpuAssignment: the machine's CPUs handed to the task instances of the
// steps that ask for CPUs of their own, and given back when a step leaves.
// Input:  the machine's available CPUs (walked as a set: ids may be sparse),
//         the step id, the number of instances and the CPUs each needs.
// Action: reserve() gives each instance the lowest free CPUs, instance by
//         instance, until the instances or the free CPUs run out, and
//         records them as the step's; release() frees every CPU of a step;
//         adopt() records CPUs a step already holds (a restarted daemon).
// Caveat: every count changes under the one lock, only in reserve, adopt
//         and release; a CPU belongs to one step at most.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "startd/machine/CpuSet.h"

namespace startd {

class CpuAssignment {
 public:
  // Up to `instances` sets of `per_instance` CPUs each, from the CPUs of
  // `avail` no step holds; fewer (none included) when the free CPUs run out.
  std::vector<std::vector<int>> reserve(const CpuSet& avail, const std::string& step_id, int instances,
                                        int per_instance);
  // Frees the CPUs of the step; answers how many were freed.
  int release(const std::string& step_id);
  // Records `cpus` as the step's where no other step holds them; answers
  // how many were recorded.
  int adopt(const std::string& step_id, const std::vector<int>& cpus);

  int inUse() const;
  // The CPUs of `avail` that no step holds.
  int freeCount(const CpuSet& avail) const;
  std::vector<int> heldBy(const std::string& step_id) const;

 private:
  mutable std::mutex lock_;
  std::map<int, std::string> owner_;  // CPU -> step id
};

}  // namespace startd
