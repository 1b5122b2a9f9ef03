// VnEnergyUtil: processor frequencies from cpufreq (see VnEnergyUtil.h).
#include "startd/machine/VnEnergyUtil.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sstream>
#include <string>

#include "startd/machine/SysfsFile.h"

namespace startd {

namespace {

// Reads processor frequencies from the cpufreq files in sysfs, taking a file's first line and
// passing its words through one strict parser. Failure is reported as -1, and nothing is cached
// between calls.
std::string cpufreqFile(int cpu, const char* leaf) {
  return "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cpufreq/" + leaf;
}

// A whole positive number that fits an int, else -1.
int frequency(const std::string& word) {
  if (word.empty()) return -1;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(word.c_str(), &end, 10);
  // errno catches overflow of long and *end catches trailing characters: "2400000" is accepted,
  // while "24x" and "0" give -1.
  if (errno || *end != '\0' || v <= 0 || v > INT_MAX) return -1;
  return static_cast<int>(v);
}

}  // namespace

namespace VnEnergyUtil {

int get_current_frequency(int cpu) {
  if (cpu < 0) return -1;
  for (const char* leaf : {"scaling_cur_freq", "cpuinfo_cur_freq"}) {
    std::string line;
    int err = 0;
    if (SysfsFile::firstLine(cpufreqFile(cpu, leaf), 64, line, err) != SysfsFile::Read::Ok) continue;
    std::istringstream in(line);
    std::string word;
    in >> word;
    // The first readable file decides; a malformed word there returns -1 without trying the
    // second.
    return frequency(word);
  }
  return -1;
}

int get_available_freqs(int cpu, std::vector<int>& freqs) {
  freqs.clear();
  if (cpu < 0) return -1;
  std::string line;
  int err = 0;
  if (SysfsFile::firstLine(cpufreqFile(cpu, "scaling_available_frequencies"), 4096, line, err) !=
      SysfsFile::Read::Ok)
    return -1;
  std::istringstream in(line);
  for (std::string word; in >> word;) {
    int f = frequency(word);
    if (f < 0) {
      // One bad word discards the whole list, so "2400000 abc" gives -1 and an empty vector, never
      // a partial one.
      freqs.clear();
      return -1;
    }
    freqs.push_back(f);
  }
  return 0;
}

}  // namespace VnEnergyUtil

}  // namespace startd
