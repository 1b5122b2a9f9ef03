// NodeCounters: the node's energy and hardware counters (see NodeCounters.h).
#include "startd/machine/NodeCounters.h"

#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/util/SysfsFile.h"

namespace startd {

int getearusage(uint64_t& energy_uj) {
  energy_uj = 0;
  std::vector<std::string> names;
  int err = 0;
  if (!SysfsFile::list("/sys/class/powercap", names, err)) return -1;
  bool any = false;
  for (const std::string& n : names) {
    // A package zone: "intel-rapl:N" (its sub-zones, "intel-rapl:N:M", are
    // within it).
    const std::string prefix = "intel-rapl:";
    if (n.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string rest = n.substr(prefix.size());
    if (rest.empty() || rest.find(':') != std::string::npos || !SysfsFile::isint(rest)) continue;
    std::string line;
    if (SysfsFile::firstLine("/sys/class/powercap/" + n + "/energy_uj", 64, line, err) != SysfsFile::Read::Ok) continue;
    if (line.empty() || !SysfsFile::isint(line) || line[0] == '-') continue;
    errno = 0;
    const unsigned long long v = std::strtoull(line.c_str(), nullptr, 10);
    if (errno != 0) continue;
    energy_uj += v;
    any = true;
  }
  return any ? 0 : -1;
}

namespace {

int openCounter(int pid, uint64_t config) {
  perf_event_attr attr;
  std::memset(&attr, 0, sizeof attr);
  attr.size = sizeof attr;
  attr.type = PERF_TYPE_HARDWARE;
  attr.config = config;
  attr.inherit = 1;
  attr.exclude_kernel = 1;
  attr.exclude_hv = 1;
  const long fd = ::syscall(SYS_perf_event_open, &attr, pid, -1, -1, PERF_FLAG_FD_CLOEXEC);
  return fd < 0 ? -1 : static_cast<int>(fd);
}

bool readCounter(int fd, uint64_t& out) {
  uint64_t v = 0;
  if (fd < 0 || ::read(fd, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) return false;
  out = v;
  return true;
}

}  // namespace

int HwCounters::start(int pid) {
  close();
  if (pid <= 0) return -1;
  cycles_fd_ = openCounter(pid, PERF_COUNT_HW_CPU_CYCLES);
  instructions_fd_ = cycles_fd_ >= 0 ? openCounter(pid, PERF_COUNT_HW_INSTRUCTIONS) : -1;
  if (instructions_fd_ < 0) {
    close();
    return -1;
  }
  return 0;
}

int HwCounters::read(uint64_t& cycles, uint64_t& instructions) const {
  cycles = instructions = 0;
  if (!readCounter(cycles_fd_, cycles) || !readCounter(instructions_fd_, instructions)) return -1;
  return 0;
}

void HwCounters::close() {
  for (int* fd : {&cycles_fd_, &instructions_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

}  // namespace startd
