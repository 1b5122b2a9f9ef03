// VnEnergyUtil: processor frequencies from cpufreq (see VnEnergyUtil.h).
#include "lib/util/VnEnergyUtil.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sstream>
#include <string>

#include "lib/util/KernelRoot.h"
#include "lib/util/SysfsFile.h"


namespace {

// Turns cpufreq files into numbers and writes a chosen speed back to them. Reads go through
// SysfsFile and then frequency, which makes -1 of a word that is no positive int. get_nominal_freq
// builds on get_available_freqs, while cpuNumbers gives get_node_threads its count and
// set_all_cpu_freqs its loop.
std::string cpufreqFile(int cpu, const char* leaf) {
  return "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cpufreq/" + leaf;
}

// A whole positive number that fits an int, else -1.
int frequency(const std::string& word) {
  if (word.empty()) return -1;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(word.c_str(), &end, 10);
  // "1200x" stops at the x, and a number too large for long sets errno, which is why it is cleared
  // first.
  if (errno || *end != '\0' || v <= 0 || v > INT_MAX) return -1;
  return static_cast<int>(v);
}

}  // namespace

namespace VnEnergyUtil {

int get_current_frequency(int cpu) {
  if (cpu < 0) return -1;
  // The second file is tried only when the first cannot be read; a first file with an unusable
  // word ends in -1.
  for (const char* leaf : {"scaling_cur_freq", "cpuinfo_cur_freq"}) {
    std::string line;
    int err = 0;
    if (SysfsFile::firstLine(cpufreqFile(cpu, leaf), 64, line, err) != SysfsFile::Read::Ok) continue;
    std::istringstream in(line);
    std::string word;
    in >> word;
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
    // One bad word empties the list, so the caller never gets part of one.
    if (f < 0) {
      freqs.clear();
      return -1;
    }
    freqs.push_back(f);
  }
  return 0;
}

int get_nominal_freq(int cpu) {
  std::vector<int> freqs;
  // A list that was read but is empty also falls through to cpuinfo_max_freq.
  if (get_available_freqs(cpu, freqs) == 0 && !freqs.empty()) return *std::max_element(freqs.begin(), freqs.end());
  std::string line;
  int err = 0;
  if (cpu < 0 || SysfsFile::firstLine(cpufreqFile(cpu, "cpuinfo_max_freq"), 64, line, err) != SysfsFile::Read::Ok)
    return -1;
  std::istringstream in(line);
  std::string word;
  in >> word;
  return frequency(word);
}

namespace {

// The numbers of the "cpuN" entries of the node.
std::vector<int> cpuNumbers() {
  std::vector<std::string> names;
  std::vector<int> cpus;
  int err = 0;
  if (!SysfsFile::list("/sys/devices/system/cpu", names, err)) return cpus;
  for (const auto& n : names) {
    if (n.size() < 4 || n.compare(0, 3, "cpu") != 0) continue;
    // frequency refuses 0, so cpu0 is matched by name. "cpu12" gives 12; "cpufreq" gives -1 and is
    // left out.
    const int c = n == "cpu0" ? 0 : frequency(n.substr(3));
    if (c >= 0) cpus.push_back(c);
  }
  std::sort(cpus.begin(), cpus.end());
  return cpus;
}

}  // namespace

int get_node_threads(int) {
  const size_t n = cpuNumbers().size();
  return n > 0 ? static_cast<int>(n) : 1;
}

int set_all_cpu_freqs(int freq) {
  if (freq < 1) return -1;
  const std::string text = std::to_string(freq) + "\n";
  int set = 0;
  for (int cpu : cpuNumbers()) {
    const std::string p = KernelRoot::path(cpufreqFile(cpu, "scaling_setspeed"));
    // Without O_CREAT, a CPU that has no such file is skipped.
    const int fd = ::open(p.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    ssize_t w;
    do {
      w = ::write(fd, text.data(), text.size());
    } while (w < 0 && errno == EINTR);
    ::close(fd);
    // A short write is not continued and its CPU is not counted.
    if (w == static_cast<ssize_t>(text.size())) ++set;
  }
  // Partial success is success: 3 of 4 CPUs set gives 3.
  return set > 0 ? set : -1;
}

}  // namespace VnEnergyUtil

