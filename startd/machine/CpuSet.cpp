// CpuSet: set of logical CPU numbers (see CpuSet.h).
#include "startd/machine/CpuSet.h"

#include <algorithm>

namespace startd {

// Holds one flag per CPU number in a vector that set lengthens on demand, keeping the flags
// already there. Numbers past the end test as absent, which lets intersect and the comparison take
// sets of different sizes.
void CpuSet::set(int cpu) {
  if (cpu < 0) return;
  if (cpu >= size()) bits_.resize(cpu + 1, false);
  bits_[cpu] = true;
}

void CpuSet::clear(int cpu) {
  if (cpu >= 0 && cpu < size()) bits_[cpu] = false;
}

bool CpuSet::test(int cpu) const { return cpu >= 0 && cpu < size() && bits_[cpu]; }

int CpuSet::count() const { return static_cast<int>(std::count(bits_.begin(), bits_.end(), true)); }

std::vector<int> CpuSet::members() const {
  std::vector<int> out;
  for (int i = 0; i < size(); ++i)
    if (bits_[i]) out.push_back(i);
  return out;
}

CpuSet& CpuSet::intersect(const CpuSet& other) {
  for (int i = 0; i < size(); ++i)
    if (bits_[i] && !other.test(i)) bits_[i] = false;
  return *this;
}

bool CpuSet::operator==(const CpuSet& other) const {
  int n = std::max(size(), other.size());
  for (int i = 0; i < n; ++i)
    if (test(i) != other.test(i)) return false;
  return true;
}

std::string CpuSet::text() const {
  std::string out;
  int i = 0;
  while (i < size()) {
    if (!bits_[i]) {
      ++i;
      continue;
    }
    // j runs to the last CPU of an unbroken run. For CPUs 0, 1, 2 and 8 the first run gives "0-2",
    // then 8 stands alone and the text is "0-2,8".
    int j = i;
    while (j + 1 < size() && bits_[j + 1]) ++j;
    if (!out.empty()) out += ",";
    out += std::to_string(i);
    if (j > i) out += "-" + std::to_string(j);
    i = j + 1;
  }
  return out;
}

}  // namespace startd
