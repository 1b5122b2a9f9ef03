// CpuSet: a set of logical CPU numbers, used for the processor inventories
// (available CPUs, an MCM's CPUs, a physical core's CPUs).
// Input:  CPU numbers (non-negative); the size only bounds iteration.
// Action: set, clear, test, count, intersect, compare by members, and print
//         as ranges ("0-3,8").
// Caveat: equality compares members only, so two sets of different sizes
//         that hold the same CPUs are equal.
#pragma once

#include <string>
#include <vector>

namespace startd {

class CpuSet {
 public:
  CpuSet() = default;
  explicit CpuSet(int size) : bits_(size > 0 ? size : 0, false) {}

  int size() const { return static_cast<int>(bits_.size()); }
  void resize(int size) { bits_.resize(size > 0 ? size : 0, false); }

  // Adds cpu, growing the set when needed; negative numbers are ignored.
  void set(int cpu);
  void clear(int cpu);
  bool test(int cpu) const;
  int count() const;
  bool empty() const { return count() == 0; }

  // Members in ascending order.
  std::vector<int> members() const;

  // Keeps only the CPUs also in `other`.
  CpuSet& intersect(const CpuSet& other);

  bool operator==(const CpuSet& other) const;
  bool operator!=(const CpuSet& other) const { return !(*this == other); }

  // "0-3,8"; "" for the empty set.
  std::string text() const;

 private:
  std::vector<bool> bits_;
};

}  // namespace startd
