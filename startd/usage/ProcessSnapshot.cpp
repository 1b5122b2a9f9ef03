// ProcessSnapshot: process records from /proc (see ProcessSnapshot.h).
#include "startd/usage/ProcessSnapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/log/dprintfx.h"
#include "lib/util/KernelRoot.h"
#include "startd/core/Startd.h"

namespace startd {

namespace {
// Reads the stat file of each process into a growing array of records and converts a record's
// clock ticks into seconds and microseconds. GetProcInfo() allocates the array on first use,
// restarts the count at 0 and lets setFieldsFromStat() parse each line straight into the next free
// slot. Growing replaces the array, so pointers into Proc last only until the next scan. A failed
// scan returns 0 but keeps the records stored before the failure.
constexpr int kStatItems = 44;
}  // namespace

long VN_CLK_TCK() {
  static const long ticks = [] {
    // Falls back to 100 when sysconf() gives no positive value, so callers can divide by the
    // result.
    long t = sysconf(_SC_CLK_TCK);
    return t > 0 ? t : 100L;
  }();
  return ticks;
}

ProcessSnapshot::~ProcessSnapshot() { std::free(Proc); }

int ProcessSnapshot::Initialize() {
  std::free(Proc);
  MaxProcs = 1024;
  NumProcs = 0;
  Proc = static_cast<_ProcInfo*>(std::calloc(MaxProcs, sizeof(_ProcInfo)));
  if (!Proc) {
    dprintfx(D_ALWAYS, "WALK_TREE: Unable to allocate %d entries for ProcInfo array\n", MaxProcs);
    // With the array gone the capacity must read 0 too; the null Proc makes GetProcInfo() try the
    // allocation again.
    MaxProcs = 0;
    return 0;
  }
  return 1;
}

// Splits the line around the command name, then walks the rest space by space. Without a proper
// pair of parentheses the record is left untouched; with too few items it is filled as far as the
// line goes, but the result is still false.
bool ProcessSnapshot::setFieldsFromStat(_ProcInfo& r, const char* line, int* items) {
  // "pid (comm) state ppid ...": the name runs to the last ")".
  const char* open = std::strchr(line, '(');
  // Searching from the end keeps a name such as "a) b" whole: in "7 (a) b) S 1" the fields start
  // after the second ")".
  const char* close = std::strrchr(line, ')');
  if (!open || !close || close < open) {
    if (items) *items = 0;
    return false;
  }
  std::memset(&r, 0, sizeof r);
  r.pi_pid = static_cast<pid_t>(std::strtol(line, nullptr, 10));
  size_t n = static_cast<size_t>(close - open - 1);
  if (n > 16) n = 16;
  std::memcpy(r.pi_comm, open + 1, n);
  r.pi_comm[n] = '\0';

  // Fields after the name, numbered from 2 as in proc(5) counted from 0.
  const char* p = close + 1;
  // The pid and the name are already taken, so field is the index of the name (1) and count is the
  // number of items so far (2). The first space after the name moves to field 2, the state.
  int field = 1;
  int count = 2;
  const char* end = std::strchr(p, '\n');
  if (!end) end = p + std::strlen(p);
  while (p < end) {
    if (*p != ' ') {
      ++p;
      continue;
    }
    ++p;
    ++field;
    // A space followed by another space or the line's end advances field but is not counted as an
    // item.
    if (p < end && *p != ' ' && *p != '\n') ++count;
    char* next = nullptr;
    switch (field) {
      case 2: r.pi_state = *p; break;
      case 3: r.pi_ppid = static_cast<pid_t>(std::strtol(p, &next, 10)); break;
      case 4: r.pi_pgrp = static_cast<pid_t>(std::strtol(p, &next, 10)); break;
      case 5: r.pi_sid = static_cast<pid_t>(std::strtol(p, &next, 10)); break;
      case 8: r.pi_flags = std::strtoul(p, &next, 10); break;
      case 9: r.minflt = std::strtoul(p, &next, 10); break;
      case 10: r.cminflt = std::strtoul(p, &next, 10); break;
      case 11: r.majflt = std::strtoul(p, &next, 10); break;
      case 12: r.cmajflt = std::strtoul(p, &next, 10); break;
      case 13: r.utime = std::strtol(p, &next, 10); break;
      case 14: r.stime = std::strtol(p, &next, 10); break;
      case 15: r.cutime = std::strtol(p, &next, 10); break;
      case 16: r.cstime = std::strtol(p, &next, 10); break;
      case 21: r.pi_start = std::strtoull(p, &next, 10); break;
      case 35: r.nswap = std::strtoul(p, &next, 10); break;
      case 36: r.cnswap = std::strtoul(p, &next, 10); break;
      default: break;
    }
  }
  if (items) *items = count;
  return count >= kStatItems;
}

int ProcessSnapshot::GetProcInfo() {
  static const char* fn = "int ProcessTable::GetProcInfo()";
  NumProcs = 0;
  dprintfx(D_FULLDEBUG, "OS_JITTER: Enter %s\n", fn);
  // Logs the exit on every return path, the early ones included.
  struct Leave {
    ~Leave() { dprintfx(D_FULLDEBUG, "OS_JITTER: Leave %s\n", fn); }
  } leave;
  if (!Proc && !Initialize()) return 0;

  std::string proc = KernelRoot::path("/proc");
  DIR* d = ::opendir(proc.c_str());
  if (!d) {
    dprintfx(D_PROCUSAGE | D_USAGE, "Cannot open /proc directory.\n");
    return 0;
  }
  int result = 1;
  while (struct dirent* e = ::readdir(d)) {
    const char* name = e->d_name;
    bool digit = std::isdigit(static_cast<unsigned char>(name[0])) ||
                 (name[0] == '.' && std::isdigit(static_cast<unsigned char>(name[1])));
    if (!digit) continue;
    char path[512];
    std::snprintf(path, sizeof path, "%s/%s/stat", proc.c_str(), name);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // Only a process that has gone is skipped; any other open error fails the whole scan, since
      // a missing process would break the parent links below it.
      if (errno == ENOENT || errno == ESRCH) continue;  // ended during the scan
      dprintfx(D_PROCUSAGE | D_USAGE, "Cannot open %s file.\n", path);
      result = 0;
      break;
    }
    char buf[1024];
    ssize_t n = ::read(fd, buf, 1023);
    // Saved at once because close() may overwrite errno. ESRCH here means that the process ended
    // between open and read.
    int read_errno = errno;
    ::close(fd);
    if (n < 0 && read_errno == ESRCH) continue;
    if (n <= 0) {
      dprintfx(D_PROCUSAGE | D_USAGE, "Unable to read the %s file.\n", path);
      result = 0;
      break;
    }
    buf[n] = '\0';
    int items = 0;
    if (!setFieldsFromStat(Proc[NumProcs], buf, &items)) {
      dprintfx(D_PROCUSAGE | D_USAGE, "Error: file %s has only %d item(s) instead of %d.\n", path, items, kStatItems);
      result = 0;
      break;
    }
    // Grows as soon as the last slot is filled, so the next parse has a slot to write to. With
    // 1024 slots, storing record 1023 triggers growth to 1123 before the count becomes 1024.
    if (NumProcs + 1 == MaxProcs) {
      int grown = MaxProcs + 99;
      dprintfx(D_ALWAYS, "Allocating ProcInfo Table for %d processes.\n", grown);
      auto* bigger = static_cast<_ProcInfo*>(std::calloc(grown, sizeof(_ProcInfo)));
      if (!bigger) {
        dprintfx(D_ALWAYS, "GetProcInfo: Unable to allocate %d entries for ProcInfo array\n", grown);
        result = 0;
        break;
      }
      std::memcpy(bigger, Proc, sizeof(_ProcInfo) * MaxProcs);
      std::free(Proc);
      Proc = bigger;
      MaxProcs = grown;
    }
    ++NumProcs;
  }
  ::closedir(d);
  return result;
}

void ProcessSnapshot::get_usage(const _ProcInfo& p, long tps, rusage64& ru, rusage64& cru) {
  if (tps <= 0) tps = 100;
  std::memset(&ru, 0, sizeof ru);
  std::memset(&cru, 0, sizeof cru);
  auto fill = [tps](rusage64& r, long ut, long st, unsigned long minf, unsigned long majf, unsigned long nsw) {
    r.ru_utime.tv_sec = ut / tps;
    // The remainder is always below one second: 250 ticks at 100 per second give 2 seconds and 50
    // * 10000 = 500000 microseconds.
    r.ru_utime.tv_usec = (1000000 / tps) * (ut % tps);
    r.ru_stime.tv_sec = st / tps;
    r.ru_stime.tv_usec = (1000000 / tps) * (st % tps);
    r.ru_minflt = static_cast<int64_t>(minf);
    r.ru_majflt = static_cast<int64_t>(majf);
    r.ru_nswap = static_cast<int64_t>(nsw);
  };
  fill(ru, p.utime, p.stime, p.minflt, p.majflt, p.nswap);
  fill(cru, p.cutime, p.cstime, p.cminflt, p.cmajflt, p.cnswap);
}

}  // namespace startd
