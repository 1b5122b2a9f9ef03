// CpuAffinity (StartdLinuxCpuAffinity): the table of the machine's CPUs from
// which a process can be given a CPU of its own: one row per logical CPU,
// or one per physical package when the cluster counts CPUs physically.
// Input:  the cluster's CPU affinity setting ("PHYSICAL", "LOGICAL", other);
//         the CPUs the daemon may run on; CPUID for the package ids.
// Action: fills the table on the first reservation by pinning the daemon to
//         each CPU in turn; reserves, pins, frees and recovers rows.
// Caveat: building the table moves the calling process between CPUs and
//         restores its mask: run it while no thread depends on placement.
//         Only reserveCpu and releaseCpu (and the undo of a failed pin or a
//         cleared pin) change the available count.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace startd {

class StartdLinuxCpuAffinity {
 public:
  struct _cpu_map {
    int32_t logical_cpu_id;
    int32_t physical_cpu_id;
    pid_t running_pid;
    cpu_set_t current_mask;
  };

  explicit StartdLinuxCpuAffinity(std::string cpu_affinity_type);
  virtual ~StartdLinuxCpuAffinity() = default;

  void initialize();
  int initAffinityTable();
  // Package id of the CPU the caller runs on (CPUID); -1 when unknown.
  virtual int discoverPhysicalCpu();
  static int getAPIC(int32_t* logical_cpus);

  int reserveCpu(const char* step_id);
  int releaseCpu(const char* step_id);
  int setAffinity(const char* step_id, pid_t pid);
  int clearAffinity(const char* step_id, pid_t pid);
  int recoverCpu(const char* step_id, pid_t starter_pid);
  cpu_set_t getAffinity(const char* step_id, pid_t pid);
  std::string printCpuMask(const cpu_set_t& mask) const;
  void showAffinityTable(const char* caller);

  int cpuCount() const { return _cpu_count; }
  int availableCpuCount() const { return _available_cpu_count; }
  std::vector<_cpu_map> rows() const;

 private:
  cpu_set_t findNextAvailableCpu(pid_t pid);  // caller holds _lock

  mutable std::shared_mutex _lock;  // "Lock for cpu affinity table"
  std::string type_;
  int _cpu_count = -1;
  int _available_cpu_count = -1;
  std::vector<_cpu_map> _affinity_table;
};

}  // namespace startd
