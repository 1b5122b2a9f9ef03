// CpuTopology: Linux processor inventories and SMT control (see CpuTopology.h).
#include "startd/machine/CpuTopology.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "lib/log/dprintfx.h"
#include "lib/util/KernelRoot.h"
#include "lib/util/SysfsFile.h"

namespace startd {

namespace {

// Builds the inventories of available CPUs, memory nodes and physical cores from sysfs, and
// switches SMT threads through the same tree. The CPU manager's pass sets the available CPUs, and
// the node and core passes cut their own sets down to it, so it has to run first. A node without
// memory removes its CPUs from that shared set, which the core pass sees only if it runs after the
// node pass. Each pass rereads the files and returns whether its own stored CPUs or entries
// changed.
const char* const kCpuDir = "/sys/devices/system/cpu/";
const char* const kNodeDir = "/sys/devices/system/node/";

// The result ends in a slash because callers append "meminfo" or "cpuN/..." directly to it.
std::string nodePath(int node) { return std::string(kNodeDir) + "node" + std::to_string(node) + "/"; }

// Reads "<dir>cpuN/topology/core_id".  Returns 1 with the id, 0 when the
// file cannot be opened, -1 when it cannot be read; logs in the caller's
// wording (`fn`).
int readCoreId(const std::string& dir, int cpu, int& core, const char* fn, bool spaced_errno) {
  std::string p = dir + "cpu" + std::to_string(cpu) + "/topology/core_id";
  std::string line;
  int err;
  switch (SysfsFile::firstLine(p, 16, line, err)) {
    case SysfsFile::Read::OpenFailed:
      dprintfx(D_FULLDEBUG,
               spaced_errno ? "%s:Cannot open file %s. errno = %d.\n" : "%s:Cannot open file %s. errno=%d.\n",
               fn, p.c_str(), err);
      return 0;
    case SysfsFile::Read::ReadFailed:
      if (spaced_errno)
        dprintfx(D_ALWAYS, "%s:Cannot read file %s. errno = %d.\n", fn, p.c_str(), err);
      else
        dprintfx(D_ALWAYS, "%s:Cannot read file %s.\n", fn, p.c_str());
      return -1;
    case SysfsFile::Read::Ok:
      break;
  }
  // A negative core id in the file still returns 1, so callers have to check the sign of core as
  // well as the return value.
  core = std::atoi(line.c_str());
  return 1;
}

// "<dir>cpuN/online": 1 online (or no such file), 0 off line, -1 unreadable.
int readOnline(const std::string& dir, int cpu) {
  std::string p = dir + "cpu" + std::to_string(cpu) + "/online";
  std::string line;
  int err;
  switch (SysfsFile::firstLine(p, 16, line, err)) {
    case SysfsFile::Read::OpenFailed:
      // CPUs that cannot be taken off line, often CPU 0, have no "online" file, so a failed open
      // must not count as off line.
      return 1;
    case SysfsFile::Read::ReadFailed:
      return -1;
    case SysfsFile::Read::Ok:
      break;
  }
  return (!line.empty() && line[0] == '1') ? 1 : 0;
}

// CPUs of one node directory with a non-negative core id, as (cpu, core).
std::vector<std::pair<int, int>> nodeCpus(int node, const char* fn, bool spaced_errno) {
  std::vector<std::pair<int, int>> out;
  std::vector<int> cpus;
  int err;
  std::string dir = nodePath(node);
  if (!SysfsFile::cpuNumbers(dir, cpus, err)) {
    dprintfx(D_ALWAYS, "%s:Cannot open file %s. errno = %d.\n", fn, KernelRoot::path(dir).c_str(), err);
    return out;
  }
  for (int cpu : cpus) {
    int core = -1;
    // A CPU that is off line usually has no core id to read and drops out here. Core counts built
    // on this list therefore miss a core whose threads are all off line.
    if (readCoreId(dir, cpu, core, fn, spaced_errno) == 1 && core >= 0) out.emplace_back(cpu, core);
  }
  return out;
}

bool nodeNumbersLogged(std::vector<int>& nodes, const char* fn) {
  int err;
  if (!SysfsFile::nodeNumbers(kNodeDir, nodes, err)) {
    dprintfx(D_ALWAYS, "%s:Cannot open file %s. errno = %d.\n", fn, KernelRoot::path(kNodeDir).c_str(), err);
    return false;
  }
  return true;
}

}  // namespace

const char* smtStateName(SmtStateType s) {
  switch (s) {
    case SMT_DISABLED: return "SMT_DISABLED";
    case SMT_ENABLED: return "SMT_ENABLED";
    case SMT_NOT_SUPPORT: return "SMT_NOT_SUPPORT";
    case SMT_SMT2: return "SMT_SMT2";
  }
  return "SMT_UNKNOWN";
}

// Joins the two numbers as decimal digits: core 3 on node 1 gives 31. The result alone is not
// unique, since core 1 on node 12 and core 11 on node 2 both give 112. That is why addPCore
// compares the node as well.
long long pcoreId(int kernel_core_id, int node) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%d%d", kernel_core_id, node);
  return std::atoll(buf);
}

// ---------------------------------------------------------------- CPUs

bool StartdLinuxCpuManager::evaluate() {
  static const char* fn = __PRETTY_FUNCTION__;
  CpuSet online;
  std::vector<int> cpus;
  int err;
  if (!SysfsFile::cpuNumbers(kCpuDir, cpus, err))
    dprintfx(D_ALWAYS, "%s:Cannot open file %s. errno = %d.\n", fn, KernelRoot::path(kCpuDir).c_str(), err);
  for (int n : cpus) {
    int core = -1;
    if (readCoreId(kCpuDir, n, core, fn, false) != 1 || core < 0) continue;
    dprintfx(D_FULLDEBUG, "The CPU Id is %d\n", n);
    int on = readOnline(kCpuDir, n);
    if (on < 0) {
      std::string p = KernelRoot::path(std::string(kCpuDir) + "cpu" + std::to_string(n) + "/online");
      dprintfx(D_ALWAYS, "%s:Cannot read file %s. errno=%d.\n", fn, p.c_str(), errno);
      continue;
    }
    if (on) online.set(n);
  }
  dprintfx(D_DAEMON, "AFNT : available cpus %s\n", online.text().c_str());

  // Counts of 0 and -1 mean no limit, and the online CPUs are used as they are.
  if (usable_cpu_count != 0 && usable_cpu_count != -1) {
    CpuSet mask;
    // The configured set counts only when its size agrees with the configured count. Otherwise the
    // lowest online CPUs are taken up to the count: with CPUs 0-7 online, a count of 4 and an
    // empty set, the mask becomes 0-3.
    if (usable_cpu_set.count() == usable_cpu_count) {
      mask = usable_cpu_set;
    } else {
      for (int cpu : online.members()) {
        if (mask.count() >= usable_cpu_count) break;
        mask.set(cpu);
      }
    }
    int sz = std::max(mask.size(), online.size());
    mask.resize(sz);
    online.resize(sz);
    online.intersect(mask);
  }

  // The comparison looks at members, so the resize above cannot by itself report a change.
  if (online != avail_) {
    avail_ = online;
    return true;
  }
  return false;
}

// ---------------------------------------------------------------- MCMs

bool StartdLinuxMcm::evaluate() {
  static const char* fn = __PRETTY_FUNCTION__;
  std::string dir = nodePath(physical_id_);
  dprintfx(D_ALWAYS, "The MCM dir name %s.\n", KernelRoot::path(dir).c_str());

  // Memory of the node, in kilobytes, from the first "MemTotal" line.
  long long mem = 0;
  std::vector<int> cpus;
  int err;
  bool opened = SysfsFile::cpuNumbers(dir, cpus, err);
  if (!opened) {
    dprintfx(D_ALWAYS, "%s:Cannot open file %s. errno = %d.\n", fn, KernelRoot::path(dir).c_str(), err);
  } else {
    std::string p = KernelRoot::path(dir + "meminfo");
    if (FILE* f = std::fopen(p.c_str(), "re")) {
      char line[256];
      while (std::fgets(line, sizeof line, f)) {
        const char* at = std::strstr(line, "MemTotal");
        if (!at) continue;
        // Skips the nine characters of "MemTotal:", but never past the end of the line. Starting
        // at the match matters because the line begins with the node number: in "Node 1 MemTotal:
        // 2048 kB" a search from the start would yield 1.
        const char* s = at + 9 <= line + std::strlen(line) ? at + 9 : line + std::strlen(line);
        while (*s && !std::isdigit(static_cast<unsigned char>(*s))) ++s;
        mem = std::atoll(s);
        break;
      }
      std::fclose(f);
    } else {
      dprintfx(D_ALWAYS, "%s:Cannot open file %s. errno=%d.\n", fn, p.c_str(), errno);
    }
  }
  // Stored on every pass, but a change of memory alone does not make the method return true.
  memory_kb_ = mem;

  CpuSet fresh_set;
  // A working copy of the shared available set. It is handed back to the manager only when the
  // node turns out to have no memory.
  CpuSet reduced = cpus_mgr_->availCpusBArray();
  for (int n : cpus) {
    int core = -1;
    if (readCoreId(dir, n, core, fn, false) != 1 || core < 0) continue;
    if (readOnline(dir, n) != 1) continue;
    if (mem > 0)
      fresh_set.set(n);
    else
      reduced.clear(n);
  }
  dprintfx(D_DAEMON, "AFNT : mcm %d cpus %s\n", mcm_id_, fresh_set.text().c_str());

  if (mem > 0) {
    // The node's files know nothing of the configured CPU limit. The intersection applies it and
    // also drops CPUs that an earlier node pass took out.
    fresh_set.intersect(cpus_mgr_->availCpusBArray());
    if (fresh_set != cpus_) {
      cpus_ = fresh_set;
      return true;
    }
    return false;
  }
  // CPUs of a node without memory are not usable.
  cpus_mgr_->availCpusBArray(reduced);
  return false;
}

// Finds or creates the entry by logical id, and the insert position keeps the list ascending by
// that id. An existing entry can be given another physical node: with nodes 0, 2 and 5, node 5 has
// logical id 2, but once node 2 disappears it takes over the entry with logical id 1.
bool StartdLinuxMcmManager::addMCM(int physical_id, int logical_id) {
  bool created = false;
  auto it = std::find_if(mcms_.begin(), mcms_.end(), [&](const auto& m) { return m->mcmId() == logical_id; });
  StartdLinuxMcm* mcm;
  if (it == mcms_.end()) {
    auto pos = std::find_if(mcms_.begin(), mcms_.end(), [&](const auto& m) { return m->mcmId() > logical_id; });
    mcm = mcms_.insert(pos, std::make_unique<StartdLinuxMcm>(logical_id, cpus_mgr_))->get();
    created = true;
  } else {
    mcm = it->get();
  }
  mcm->setPhysicalId(physical_id);
  mcm->fresh(1);
  return created;
}

bool StartdLinuxMcmManager::evaluate() {
  static const char* fn = __PRETTY_FUNCTION__;
  bool changed = false;
  // Marks every entry as stale; addMCM marks the ones found again, and the last loop erases the
  // rest. If the node directory cannot be listed, nothing is marked and all entries go.
  for (auto& m : mcms_) m->fresh(0);

  std::vector<std::string> names;
  int err;
  if (!SysfsFile::list(kNodeDir, names, err)) {
    dprintfx(D_ALWAYS, "%s:Cannot open file %s. errno = %d.\n", fn, KernelRoot::path(kNodeDir).c_str(), err);
  } else {
    // Physical node numbers in ascending order get logical ids 0, 1, 2...
    std::vector<int> physical;
    for (const auto& n : names) {
      if (n.find("node") == std::string::npos || n.size() <= 4) continue;
      int num = std::atoi(n.c_str() + 4);
      // atoi returns 0 for text without digits, so without the digit test a name such as
      // "nodeinfo" would be taken for node 0.
      if (num >= 0 && std::isdigit(static_cast<unsigned char>(n[4]))) physical.push_back(num);
    }
    // A directory listing has no fixed order. Without the sort the same node could get a different
    // logical id on the next pass.
    std::sort(physical.begin(), physical.end());
    int logical = 0;
    for (int p : physical)
      if (addMCM(p, logical++)) changed = true;
  }

  for (auto it = mcms_.begin(); it != mcms_.end();) {
    if (!(*it)->fresh()) {
      it = mcms_.erase(it);
      changed = true;
    } else {
      // Called for each remaining node even when a change is already known, because the call also
      // refreshes the node's memory and CPUs.
      if ((*it)->evaluate()) changed = true;
      ++it;
    }
  }
  return changed;
}

int StartdLinuxMcmManager::getDeviceMcmId(const char* interface) const {
  static const char* fn = __PRETTY_FUNCTION__;
  // The name becomes one component of a sysfs path, so an empty name or one with a slash would
  // point at some other file.
  if (!interface || !*interface || std::strchr(interface, '/')) return -1;
  std::string p = KernelRoot::path(std::string("/sys/class/net/") + interface + "/device/devspec");
  std::string devspec;
  {
    FILE* f = std::fopen(p.c_str(), "re");
    if (!f) {
      dprintfx(D_ALWAYS, "%s: Cannot open file %s. errno = %d .\n", fn, p.c_str(), errno);
      return -1;
    }
    char line[4096];
    if (!std::fgets(line, sizeof line, f)) {
      dprintfx(D_ALWAYS, "%s: Cannot read file %s. errno = %d .\n", fn, p.c_str(), errno);
      std::fclose(f);
      return -1;
    }
    std::fclose(f);
    // Drops all white space, above all the newline that fgets keeps, since the text becomes part
    // of the next path.
    for (const char* c = line; *c; ++c)
      if (!std::isspace(static_cast<unsigned char>(*c))) devspec += *c;
  }
  if (devspec.find("..") != std::string::npos) return -1;
  std::string a = KernelRoot::path("/proc/device-tree/" + devspec + "/halvik,associativity");
  int fd = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    dprintfx(D_ALWAYS, "%s: Cannot open file %s. errno = %d .\n", fn, a.c_str(), errno);
    return -1;
  }
  uint32_t words[16] = {};
  ssize_t n = ::read(fd, words, sizeof words);
  // Saved before close, which may overwrite errno. An empty file gives n == 0 without setting
  // errno, so the message below prints 0 in that case.
  int read_errno = errno;
  ::close(fd);
  if (n <= 0) {
    dprintfx(D_ALWAYS, "%s: Cannot read file %s. errno = %d .\n", fn, a.c_str(), n < 0 ? read_errno : 0);
    return -1;
  }
  // Whole words actually read, including the leading count word. The count comes from the file and
  // may exceed the 16 words of the buffer, so both limits are checked before a word is used.
  int have = static_cast<int>(n / 4);
  int count = static_cast<int>(words[0]);
  for (int i = 1; i <= count && i < have; ++i)
    dprintfx(D_DAEMON, "The associativity_vector[%d] is %d.\n", i, static_cast<int>(words[i]));
  // The id is the third entry after the count word. It takes a count of at least 3 and at least 16
  // bytes read; a count of 2 ends in -1.
  if (count > 2 && have > 3) return static_cast<int>(words[3]);
  dprintfx(D_DAEMON, "The MCM id is not found in associativity_vector (%s).\n", a.c_str());
  return -1;
}

// ---------------------------------------------------------------- cores

bool StartdLinuxPCore::evaluate() {
  static const char* fn = __PRETTY_FUNCTION__;
  // Starts from the CPUs already held and only adds to them in the loop. A CPU leaves the core
  // through the intersection with the available set further down.
  CpuSet fresh_set = cpus_;
  fresh_set.resize(cpus_mgr_->availCpusBArray().size());
  std::string dir = nodePath(mcm_id_);
  std::vector<int> cpus;
  int err;
  SysfsFile::cpuNumbers(dir, cpus, err);
  int last_core = -1;
  for (int n : cpus) {
    int core = -1;
    if (readCoreId(dir, n, core, fn, false) != 1) continue;
    last_core = core;
    if (core < 0 || pcoreId(core, mcm_id_) != id_) continue;
    if (readOnline(dir, n) == 1) fresh_set.set(n);
  }
  dprintfx(D_DAEMON, "AFNT : mcm %d pcore %d cpus %s\n", mcm_id_, last_core, fresh_set.text().c_str());
  fresh_set.intersect(cpus_mgr_->availCpusBArray());
  if (fresh_set != cpus_) {
    cpus_ = fresh_set;
    return true;
  }
  return false;
}

int StartdLinuxPCoreManager::findCPUType() const {
  // A type of 0 or more that is already set wins over detection. The detected value is returned
  // without being stored.
  if (cpu_type_ >= 0) return cpu_type_;
#if defined(__x86_64__) || defined(__i386__)
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(0, &eax, &ebx, &ecx, &edx)) return 0;
  char vendor[13];
  // CPUID leaf 0 spreads the vendor text over EBX, EDX and ECX in that order and adds no
  // terminator, hence the thirteenth byte.
  std::memcpy(vendor, &ebx, 4);
  std::memcpy(vendor + 4, &edx, 4);
  std::memcpy(vendor + 8, &ecx, 4);
  vendor[12] = '\0';
  if (std::strcmp(vendor, "GenuineIntel") == 0) return 1;
  if (std::strcmp(vendor, "AuthenticAMD") == 0) return 3;
  return 2;
#else
  return 0;
#endif
}

int StartdLinuxPCoreManager::findNumCpus() const {
  std::vector<int> cpus;
  int err;
  if (!SysfsFile::cpuNumbers(kCpuDir, cpus, err)) {
    dprintfx(D_ALWAYS, "%s:Cannot open file %s. errno = %d.\n", __PRETTY_FUNCTION__,
             KernelRoot::path(kCpuDir).c_str(), err);
    return 0;
  }
  // Counts CPU directories, which remain for CPUs that are off line, so the number does not drop
  // when threads are switched off.
  return static_cast<int>(cpus.size());
}

int StartdLinuxPCoreManager::findNumMcms() const {
  std::vector<int> nodes;
  if (!nodeNumbersLogged(nodes, __PRETTY_FUNCTION__)) return 0;
  return static_cast<int>(std::count_if(nodes.begin(), nodes.end(), [](int n) { return n >= 0; }));
}

int StartdLinuxPCoreManager::findMaxCoreId() const {
  std::vector<int> nodes;
  if (!nodeNumbersLogged(nodes, __PRETTY_FUNCTION__)) return -1;
  int best = -1;
  for (int node : nodes)
    for (auto& [cpu, core] : nodeCpus(node, __PRETTY_FUNCTION__, true)) best = std::max(best, core);
  return best;
}

int StartdLinuxPCoreManager::findNumCores() const {
  std::vector<int> nodes;
  if (!nodeNumbersLogged(nodes, __PRETTY_FUNCTION__)) return 0;
  int total = 0;
  for (int node : nodes) {
    // Core ids may repeat from node to node, so each node gets its own set. Two nodes with cores
    // 0-3 each count as 8 cores, where a single set would give 4.
    std::set<int> ids;
    for (auto& [cpu, core] : nodeCpus(node, __PRETTY_FUNCTION__, true)) {
      dprintfx(D_FULLDEBUG, "The Core Id is %d.\n", core);
      ids.insert(core);
    }
    total += static_cast<int>(ids.size());
  }
  return total;
}

SmtStateType StartdLinuxPCoreManager::findSmtState() const {
  static const char* fn = __PRETTY_FUNCTION__;
  if (findCPUType() == 0) return SMT_NOT_SUPPORT;
  int mcms = findNumMcms();
  int cores = findNumCores();
  int cpus = findNumCpus();
  // Threads per core with the off line ones included: 32 CPU directories and 4 cores give 8, even
  // if only 4 threads of each core are running.
  int per_core = (cpus > 0 && cores > 0) ? cpus / cores : -1;
  int max_core = findMaxCoreId();

  std::map<std::pair<int, int>, std::vector<int>> lists;  // (node, core) -> CPUs
  for (int i = 0; i < mcms; ++i)
    for (auto& [cpu, core] : nodeCpus(i, fn, true)) lists[{i, core}].push_back(cpu);

  // One CPU per core means there are no secondary threads to switch.
  if (cpus <= 0 || cores <= 0 || cpus == cores) return SMT_NOT_SUPPORT;

  SmtStateType state = SMT_ENABLED;
  bool any_offline = false;
  for (int i = 0; i < mcms; ++i) {
    for (int c = 0; c <= max_core; ++c) {
      auto it = lists.find({i, c});
      if (it == lists.end() || it->second.empty()) continue;
      int on = 0;
      for (int cpu : it->second) {
        int o = readOnline(kCpuDir, cpu);
        if (o == 1) {
          dprintfx(D_FULLDEBUG, "%s:The cpu %d is ON line.\n", fn, cpu);
          ++on;
        } else if (o == 0) {
          dprintfx(D_FULLDEBUG, "%s:The cpu %d is off line.\n", fn, cpu);
          any_offline = true;
        } else {
          std::string p = KernelRoot::path(std::string(kCpuDir) + "cpu" + std::to_string(cpu) + "/online");
          dprintfx(D_ALWAYS, "%s:Cannot read file %s, errno=%d.\n", fn, p.c_str(), errno);
        }
      }
      // Threads that are off line are mostly absent from the lists, so the number online is held
      // against per_core. With 8 threads per core, 1 online means SMT_DISABLED, 2 to 7 mean
      // SMT_SMT2, and a full core leaves the state as it was.
      if (on == 1)
        state = SMT_DISABLED;
      else if (on > 1 && on < per_core)
        state = SMT_SMT2;
    }
  }
  // A CPU that still shows a core id but reads as off line overrides what the loop concluded.
  if (any_offline) return SMT_DISABLED;
  return state;
}

bool StartdLinuxPCoreManager::setSmtState(char mode, SmtStateType state) {
  static const char* fn = __PRETTY_FUNCTION__;
  int cores = findNumCores();
  int cpus = findNumCpus();
  if (cores < 1 || cpus < 1 || cores == cpus) return true;
  int per_core = cpus / cores;
  // Number of threads per core that may stay on, the first one included. With 8 threads and
  // SMT_SMT2 the limit is 4: list positions 1 to 3 are written with mode and 4 to 7 with '0'. With
  // mode '0' all secondary threads go off whatever the limit.
  int limit = state == SMT_SMT2 ? per_core / 2 : per_core;
  bool ok = true;

  auto write = [&](int cpu, char c) {
    std::string p = KernelRoot::path(std::string(kCpuDir) + "cpu" + std::to_string(cpu) + "/online");
    int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      dprintfx(D_ALWAYS, "%s:Cannot open file %s. errno=%d.\n", fn, p.c_str(), errno);
      ok = false;
      return;
    }
    if (::write(fd, &c, 1) != 1)
      dprintfx(D_ALWAYS, "%s:Cannot write file %s. errno=%d.\n", fn, p.c_str(), errno);
    else
      dprintfx(D_FULLDEBUG, "%s:The cpu %d state is changes to %s.\n", fn, cpu, c == '1' ? "ON" : "OFF");
    ::close(fd);
  };

  // The kernel drops the topology of a CPU that is off line, so its core is
  // unknown.  When switching threads on, bring such CPUs back first; the
  // per-core pass below then trims each core to its limit.
  if (mode == '1') {
    std::vector<int> all;
    int err;
    SysfsFile::cpuNumbers(kCpuDir, all, err);
    for (int cpu : all) {
      int core = -1;
      std::string line;
      std::string p = std::string(kCpuDir) + "cpu" + std::to_string(cpu) + "/topology/core_id";
      if (SysfsFile::firstLine(p, 16, line, err) == SysfsFile::Read::Ok) core = std::atoi(line.c_str());
      // Both conditions are needed: a missing core id alone could also be a file that failed to
      // read, and only a CPU that reports 0 is written.
      if (core < 0 && readOnline(kCpuDir, cpu) == 0) write(cpu, '1');
    }
  }

  // Secondary threads are found by their core id, never by numbering: the
  // lowest CPU of every core is left alone.
  std::vector<int> nodes;
  nodeNumbersLogged(nodes, fn);
  for (int node : nodes) {
    std::map<int, std::vector<int>> by_core;
    // Read after the first pass, so the CPUs just brought back have a core id again and are found
    // under their core.
    for (auto& [cpu, core] : nodeCpus(node, fn, false)) by_core[core].push_back(cpu);
    for (auto& [core, list] : by_core) {
      std::sort(list.begin(), list.end());
      // Starts at 1 because position 0 is the core's lowest CPU, which keeps the core running.
      for (size_t i = 1; i < list.size(); ++i) write(list[i], static_cast<int>(i) < limit ? mode : '0');
    }
  }
  return ok;
}

// Called once per CPU, so further threads of a core find the entry made by the first one. Returns
// true only when a new core was added.
bool StartdLinuxPCoreManager::addPCore(int core_id, int mcm_id) {
  long long id = pcoreId(core_id, mcm_id);
  for (auto& c : cores_) {
    if (c->id() == id && c->mcmId() == mcm_id) {
      c->present(true);
      return false;
    }
  }
  cores_.push_back(std::make_unique<StartdLinuxPCore>(id, mcm_id, cpus_mgr_));
  cores_.back()->present(true);
  return true;
}

bool StartdLinuxPCoreManager::evaluate() {
  static const char* fn = __PRETTY_FUNCTION__;
  bool changed = false;
  for (auto& c : cores_) c->present(false);
  // When either count is 0 no core is marked present, and the loop below removes them all.
  if (findNumCores() > 0 && findNumCpus() > 0) {
    std::vector<int> nodes;
    nodeNumbersLogged(nodes, fn);
    for (int node : nodes)
      for (auto& [cpu, core] : nodeCpus(node, fn, false))
        if (addPCore(core, node)) changed = true;
  }
  for (auto it = cores_.begin(); it != cores_.end();) {
    if (!(*it)->present()) {
      it = cores_.erase(it);
      changed = true;
    } else {
      // A core added in this pass still has no CPUs; this call fills them in.
      if ((*it)->evaluate()) changed = true;
      ++it;
    }
  }
  return changed;
}

}  // namespace startd
