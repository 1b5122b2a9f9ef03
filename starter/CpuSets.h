// CpuSets: the named CPU sets of a step's task instances, kept as control
// groups of the machine's cpuset hierarchy (the version 1 "cpuset"
// hierarchy, or the unified one when it offers the cpuset controller),
// below a "varn" group of their own.
// Input:  a set's name (letters, digits, '.', '_' and '-', at most 200
//         characters: setName makes one) and the CPUs it holds.
// Action: makeCpuSet makes the group with those CPUs (and the memory nodes
//         of its parent); joinFile names the file a process writes its pid
//         to in order to join it; freeCpuSet moves any process still in the
//         set back to the hierarchy's root and removes the group.
// Caveat: needs root.  Without a cpuset hierarchy makeCpuSet fails (the
//         caller logs it; the tasks are then bound by their CPU affinity
//         alone).  A name is never a path: anything else is refused.
#pragma once

#include <string>
#include <vector>

namespace starter {

class VnCpuSet {
 public:
  // The hierarchy's root folder, "" when the machine has none.
  static std::string root();
  // The name of the set of one task instance of a step, unique on this
  // machine while the starter `pid` lives.
  static std::string setName(const std::string& step_id, int task_id, int index, int pid);
  static bool validName(const std::string& name);
  // 0 when the set exists with exactly `cpus`; -1 with `why` otherwise.
  static int makeCpuSet(const std::string& name, const std::vector<int>& cpus, std::string& why);
  // The file a process joins the set through ("" for a name not valid or
  // without a hierarchy).
  static std::string joinFile(const std::string& name);
  // 0 when the set is gone (or was never there); -1 with `why` otherwise.
  static int freeCpuSet(const std::string& name, std::string& why);
  // The CPU list text the kernel takes ("0-2,5") of ascending numbers.
  static std::string cpuList(const std::vector<int>& cpus);
};

}  // namespace starter
