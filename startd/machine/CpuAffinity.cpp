// CpuAffinity: the CPU affinity table (see CpuAffinity.h).
#include "startd/machine/CpuAffinity.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "lib/log/dprintfx.h"

namespace startd {

namespace {

// Keeps a table of CPUs, or of whole processor packages, and binds each starter process to one
// row. The table is built on the first reservation by pinning the calling thread to each usable
// CPU in turn and reading its APIC id through CPUID. A step first reserves, which lowers a count,
// and later its pid claims a free row; clearing frees the row and raises the count again. A count
// of -1 means that no CPUs can be handed out. The table and the count share one reader-writer
// lock, which is not recursive, so helpers that lock must be called after it is released.
void GETCPUID(unsigned op, unsigned* eax, unsigned* ebx) {
#if defined(__x86_64__) || defined(__i386__)
  unsigned ecx = 0, edx = 0;
  __cpuid(op, *eax, *ebx, ecx, edx);
#else
  (void)op;
  *eax = *ebx = 0;
#endif
}
}  // namespace

StartdLinuxCpuAffinity::StartdLinuxCpuAffinity(std::string cpu_affinity_type) : type_(std::move(cpu_affinity_type)) {}

// Returns a copy taken under the lock, so the caller can walk it while rows change.
std::vector<StartdLinuxCpuAffinity::_cpu_map> StartdLinuxCpuAffinity::rows() const {
  std::shared_lock g(_lock);
  return _affinity_table;
}

// Takes no lock itself; reserveCpu calls it while holding the lock exclusively.
void StartdLinuxCpuAffinity::initialize() {
  static const char* fn = "void StartdLinuxCpuAffinity::initialize()";
  _cpu_count = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  // The table's row count replaces the system's figure: it covers only CPUs this process may use,
  // and with PHYSICAL it counts packages.
  _cpu_count = initAffinityTable();
  dprintfx(D_AFFINITY | D_FULLDEBUG, "%s: Total Cpu Count is %d.\n", fn, _cpu_count);
  // For a type other than PHYSICAL or LOGICAL the count is -1 although the table is filled, and
  // setAffinity then answers -2.
  _available_cpu_count = (_cpu_count > 0 && (type_ == "PHYSICAL" || type_ == "LOGICAL")) ? _cpu_count : -1;
  dprintfx(D_AFFINITY, "%s: Available Cpu Count is %d.\n", fn, _available_cpu_count);
}

// Returns the number of rows, or -1 on failure. The calling thread's own affinity is changed
// during the scan, so the saved mask is put back before returning.
int StartdLinuxCpuAffinity::initAffinityTable() {
  static const char* fn = "int StartdLinuxCpuAffinity::initAffinityTable()";
  cpu_set_t saved;
  CPU_ZERO(&saved);
  if (sched_getaffinity(0, sizeof saved, &saved) != 0) {
    dprintfx(D_ALWAYS, "%s: sched_getaffinity() failed with errno: %d\n", fn, errno);
    std::exit(1);
  }
  _affinity_table.clear();
  // The CPUs this process may use: online ones, whatever their numbering.
  for (int n = 0; n < CPU_SETSIZE; ++n) {
    if (!CPU_ISSET(n, &saved)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(n, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) {
      dprintfx(D_ALWAYS, "%s: sched_setaffinity() failed with errno: %d\n", fn, errno);
      // Restores the mask, since the thread may still be pinned to the CPU of an earlier pass.
      sched_setaffinity(0, sizeof saved, &saved);
      _affinity_table.clear();
      return -1;
    }
    _cpu_map row;
    row.logical_cpu_id = n;
    row.current_mask = one;
    // CPUID answers for the CPU it runs on, so this gives the right package only because the
    // thread was pinned to CPU n just above.
    row.physical_cpu_id = discoverPhysicalCpu();
    row.running_pid = 0;
    dprintfx(D_AFFINITY | D_FULLDEBUG, "%s: Inserting entry into Affinity Table with lcpu=%d, pcpu=%d, pid=%d, mask=%s\n", fn,
             row.logical_cpu_id, row.physical_cpu_id, row.running_pid, printCpuMask(row.current_mask).c_str());
    _affinity_table.push_back(row);
  }
  if (sched_setaffinity(0, sizeof saved, &saved) != 0) {
    dprintfx(D_ALWAYS, "%s: sched_setaffinity() failed with errno: %d\n", fn, errno);
    return -1;
  }
  if (type_ != "PHYSICAL") return static_cast<int>(_affinity_table.size());

  // Rows with the same package id are merged into one with a joint mask. If CPUs 0 and 1 are in
  // package 0 and CPUs 2 and 3 in package 1, two rows remain, with masks 0011 and 1100. The merged
  // row keeps the logical id of its first CPU.
  std::vector<_cpu_map> packages;
  for (const auto& row : _affinity_table) {
    // One CPU without a package id makes the grouping impossible, so the whole table is dropped.
    // Both counts at -1 let the next reservation try again.
    if (row.physical_cpu_id < 0) {
      _affinity_table.clear();
      _cpu_count = -1;
      _available_cpu_count = -1;
      return -1;
    }
    bool merged = false;
    for (auto& p : packages) {
      if (p.physical_cpu_id == row.physical_cpu_id) {
        CPU_SET(row.logical_cpu_id, &p.current_mask);
        merged = true;
        break;
      }
    }
    if (!merged) {
      _cpu_map p = row;
      p.running_pid = 0;
      packages.push_back(p);
    }
  }
  _affinity_table = packages;
  _cpu_count = static_cast<int>(_affinity_table.size());
  return _cpu_count;
}

// Returns the APIC id of the current CPU, or -1 for another vendor, in which case logical_cpus is
// not written.
int StartdLinuxCpuAffinity::getAPIC(int32_t* logical_cpus) {
  static const char* fn = "static int StartdLinuxCpuAffinity::getAPIC(int32_t*)";
  unsigned eax = 0, ebx = 0;
  GETCPUID(0, &eax, &ebx);
  // Leaf 0 leaves the first four letters of the vendor name in EBX.
  if (std::memcmp(&ebx, "Genu", 4) == 0) {
    std::printf("This is a GenuineIntel Processor\n");
    dprintfx(D_AFFINITY | D_FULLDEBUG, "%s: This is an GenuineIntel Processor. Registers EBX=0x%x:EAX=0x%x\n", fn, ebx, eax);
  } else if (std::memcmp(&ebx, "Auth", 4) == 0) {
    dprintfx(D_AFFINITY | D_FULLDEBUG, "%s: This is an AuthenticAMD Processor. Registers EBX=0x%x:EAX=0x%x\n", fn, ebx, eax);
  } else {
    dprintfx(D_AFFINITY | D_FULLDEBUG, "%s: This is not a currently supported processor. Registers EBX=0x%x:EAX=0x%x\n", fn,
             ebx, eax);
    return -1;
  }
  // Leaf 1 holds the logical CPU count in EBX bits 16 to 23 and the initial APIC id in bits 24 to
  // 31. An EBX of 0x0D040800 gives 4 and 13.
  GETCPUID(1, &eax, &ebx);
  *logical_cpus = static_cast<int32_t>((ebx >> 16) & 0xFF);
  int apic = static_cast<int>((ebx >> 24) & 0xFF);
  dprintfx(D_AFFINITY | D_FULLDEBUG, "%s: nlogical_cpus: 0x%x; apic_id is 0x%x\n", fn, *logical_cpus, apic);
  return apic;
}

int StartdLinuxCpuAffinity::discoverPhysicalCpu() {
  static const char* fn = "int StartdLinuxCpuAffinity::discoverPhysicalCpu()";
  int32_t logical = 0;
  int apic = getAPIC(&logical);
  if (apic < 0) return -1;
  unsigned shift = 0, mask = 0xFF;
  dprintfx(D_AFFINITY | D_FULLDEBUG, "%s: No. of logical Cpus is 0x%x; APIC is: 0x%x; PHY_ID_MASK is: 0x%x; PHY_ID_SHIFT is 0x%x\n",
           fn, logical, apic, mask, shift);
  // Finds how many low bits number the CPUs inside a package, rounding the count up to a power of
  // two. With 4 logical CPUs the shift becomes 2 and the mask 0xFC, so APIC id 13 is package 3,
  // index 1. With 6 the shift is 3. A count of 0 or 1 leaves the shift at 0.
  while ((1 << shift) < logical && shift < 8) {
    mask = (mask << 1) & 0xFF;
    ++shift;
  }
  dprintfx(D_AFFINITY | D_FULLDEBUG, "%s: No. of logical Cpus is 0x%x; APIC is: 0x%x; PHY_ID_MASK is: 0x%x; PHY_ID_SHIFT is 0x%x\n",
           fn, logical, apic, mask, shift);
  int physical = apic >> shift;
  // The index within the package is only logged; callers get the package number.
  int index = apic & static_cast<int>(~mask & 0xFF);
  dprintfx(D_AFFINITY | D_FULLDEBUG, "%s: Logical Cpu ID is: 0x%x; Physical Cpu ID is: 0x%x\n", fn, index, physical);
  return physical;
}

// Lowers the count without choosing a row, because the starter's pid comes only with setAffinity.
// Returns the count left, so 0 is a success that took the last CPU, and -1 means none was free.
int StartdLinuxCpuAffinity::reserveCpu(const char* step_id) {
  static const char* fn = "int StartdLinuxCpuAffinity::reserveCpu(const char*)";
  bool fresh = false;
  {
    std::unique_lock g(_lock);
    if (_available_cpu_count < 0 && _cpu_count < 0) {
      initialize();
      fresh = true;
    }
  }
  // showAffinityTable takes the lock itself, so it has to run between the two locked sections.
  if (fresh) showAffinityTable(fn);
  std::unique_lock g(_lock);
  if (_available_cpu_count < 1) return -1;
  --_available_cpu_count;
  dprintfx(D_AFFINITY, "%s: CPU reserved for step %s. Available cpu count after reservation is %d\n", fn, step_id,
           _available_cpu_count);
  return _available_cpu_count;
}

int StartdLinuxCpuAffinity::releaseCpu(const char* step_id) {
  static const char* fn = "int StartdLinuxCpuAffinity::releaseCpu(const char*)";
  std::unique_lock g(_lock);
  // A count of -1 stays as it is, and the upper bound keeps an extra release from raising the
  // count above the number of rows. Rows are not touched here; clearAffinity frees those.
  if (_available_cpu_count >= 0 && _available_cpu_count < _cpu_count) ++_available_cpu_count;
  dprintfx(D_AFFINITY, "%s: CPU reserved for step %s has been released. Available CPU count is %d after release.\n", fn,
           step_id, _available_cpu_count);
  return _available_cpu_count;
}

// Picks the first row with pid 0 and marks it at once, so the caller must hold the lock
// exclusively, or two starters could get the same row. An empty mask means that no row was free.
cpu_set_t StartdLinuxCpuAffinity::findNextAvailableCpu(pid_t pid) {
  cpu_set_t empty;
  CPU_ZERO(&empty);
  for (auto& row : _affinity_table) {
    if (row.running_pid == 0) {
      row.running_pid = pid;
      return row.current_mask;
    }
  }
  return empty;
}

// Returns 0 when the process is bound, -2 when there is no CPU to give, and -1 for an unsupported
// type or when the kernel refuses. The count is not lowered here, as reserveCpu has already done
// that.
int StartdLinuxCpuAffinity::setAffinity(const char* step_id, pid_t pid) {
  static const char* fn = "int StartdLinuxCpuAffinity::setAffinity(const char*, pid_t)";
  {
    std::shared_lock g(_lock);
    if (_available_cpu_count < 0) {
      dprintfx(D_AFFINITY, "%s: No available cpu to set affinity for %s, pid %d. Current available Cpu count is %d\n", fn,
               step_id, pid, _available_cpu_count);
      return -2;
    }
  }
  if (type_ != "PHYSICAL" && type_ != "LOGICAL") return -1;
  cpu_set_t mask;
  {
    std::unique_lock g(_lock);
    mask = findNextAvailableCpu(pid);
  }
  if (CPU_COUNT(&mask) == 0) {
    dprintfx(D_AFFINITY, "%s: No available cpu to set affinity for %s, pid %d. Current available Cpu count is %d\n", fn,
             step_id, pid, _available_cpu_count);
    return -2;
  }
  dprintfx(D_AFFINITY | D_FULLDEBUG, "%s: Setting affinity using the mask %s\n", fn, printCpuMask(mask).c_str());
  if (sched_setaffinity(pid, sizeof mask, &mask) != 0) {
    dprintfx(D_ALWAYS, "%s: errno: %d for %s, pid %d\n", fn, errno, step_id, pid);
    std::unique_lock g(_lock);
    // The claimed row is found again by pid and mask together, so another row held by the same pid
    // is left alone.
    for (auto& row : _affinity_table)
      if (row.running_pid == pid && CPU_EQUAL(&row.current_mask, &mask)) row.running_pid = 0;
    if (_available_cpu_count < _cpu_count) ++_available_cpu_count;  // undo the reservation
    return -1;
  }
  // The mask is read back from the kernel for the log, so it shows what really took effect.
  cpu_set_t now = getAffinity(step_id, pid);
  dprintfx(D_AFFINITY, "%s: CPU affinity set for %s, pid %d; Current mask is %s\n", fn, step_id, pid,
           printCpuMask(now).c_str());
  showAffinityTable(fn);
  return 0;
}

// Frees the first row held by pid and gives its reservation back in the same locked step. Returns
// the new count, or -1 when no row has that pid. The process's kernel mask is not changed.
int StartdLinuxCpuAffinity::clearAffinity(const char* step_id, pid_t pid) {
  static const char* fn = "int StartdLinuxCpuAffinity::clearAffinity(const char*, pid_t)";
  int count = -1;
  {
    std::unique_lock g(_lock);
    for (auto& row : _affinity_table) {
      if (row.running_pid != pid) continue;
      row.running_pid = 0;
      if (_available_cpu_count < _cpu_count) ++_available_cpu_count;
      count = _available_cpu_count;
      dprintfx(D_AFFINITY, "%s: CPU affinity cleared for %s, pid %d\n", fn, step_id, pid);
      break;
    }
  }
  if (count < 0) return -1;
  showAffinityTable(fn);
  return count;
}

// Marks the row of a starter that is already bound, recognising it by its kernel mask. The mask
// must equal a row's exactly; an unbound process whose mask spans several rows matches none of
// them and the table stays as it was.
int StartdLinuxCpuAffinity::recoverCpu(const char* step_id, pid_t starter_pid) {
  static const char* fn = "int StartdLinuxCpuAffinity::recoverCpu(const char*, pid_t)";
  cpu_set_t mask = getAffinity(step_id, starter_pid);
  int count;
  {
    std::unique_lock g(_lock);
    for (auto& row : _affinity_table) {
      if (std::memcmp(&row.current_mask, &mask, sizeof mask) == 0) {
        row.running_pid = starter_pid;
        break;
      }
    }
    count = _available_cpu_count;
  }
  showAffinityTable(fn);
  return count;
}

cpu_set_t StartdLinuxCpuAffinity::getAffinity(const char* step_id, pid_t pid) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(pid, sizeof mask, &mask) != 0) {
    dprintfx(D_ALWAYS, "%s: sched_getaffinity() failed with errno: %d for %s, pid %d\n",
             "cpu_set_t StartdLinuxCpuAffinity::getAffinity(const char*, pid_t)", errno, step_id, pid);
    // An empty mask stands for failure. Table rows have at least one CPU set, so recoverCpu cannot
    // match it by accident.
    CPU_ZERO(&mask);
  }
  return mask;
}

// Writes the highest CPU on the left, padded to the highest CPU in the table or the mask so that
// rows line up. With CPUs 0 to 3 in the table, a mask of CPU 1 alone prints as 0010. It takes no
// lock, because showAffinityTable calls it with the lock held.
std::string StartdLinuxCpuAffinity::printCpuMask(const cpu_set_t& mask) const {
  int top = 0;
  for (const auto& row : _affinity_table)
    for (int n = 0; n < CPU_SETSIZE; ++n)
      if (CPU_ISSET(n, &row.current_mask) && n + 1 > top) top = n + 1;
  for (int n = 0; n < CPU_SETSIZE; ++n)
    if (CPU_ISSET(n, &mask) && n + 1 > top) top = n + 1;
  std::string s;
  for (int n = top - 1; n >= 0; --n) s += CPU_ISSET(n, &mask) ? '1' : '0';
  return s;
}

// Takes the lock shared, so a caller that still holds it exclusively would block itself.
void StartdLinuxCpuAffinity::showAffinityTable(const char* caller) {
  dprintfx(D_AFFINITY, "%s: Current Linux Cpu Affinity Table:\n", caller);
  dprintfx(D_AFFINITY | D_ERROR, " LCPU      PCPU      PID       MASK\n");
  dprintfx(D_AFFINITY | D_ERROR, "======    ======    ======    ======\n");
  std::shared_lock g(_lock);
  for (const auto& row : _affinity_table)
    dprintfx(D_AFFINITY | D_ERROR, "%6d    %6d    %6d    %s\n", row.logical_cpu_id, row.physical_cpu_id, row.running_pid,
             printCpuMask(row.current_mask).c_str());
}

}  // namespace startd
