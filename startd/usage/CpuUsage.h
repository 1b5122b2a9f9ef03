// CpuUsage: the CPUs (and the MCMs they sit on) one task instance uses,
// shared by the step's machine usage and its instances.
// Input:  the CPU set and the MCM ids, filled by the processor assignment.
// Action: reference counted: get_ref/rel_ref under ref_lock; the last
//         rel_ref deletes the record.
// Caveat: a count below 0 is a broken invariant and aborts the program.
//         A record nobody referenced may be deleted directly.
#pragma once

#include <vector>

#include "lib/thread/Semaphore.h"
#include "startd/machine/CpuSet.h"

namespace startd {

class CpuUsage {
 public:
  CpuUsage() = default;
  CpuUsage(const CpuUsage&) = delete;
  CpuUsage& operator=(const CpuUsage&) = delete;
  virtual ~CpuUsage() = default;

  // The new count; the label is for the caller's own traces.
  virtual int get_ref(const char* label);
  // The new count; at 0 the record is gone.
  virtual int rel_ref(const char* label);
  virtual int display_ref();

  CpuSet& cpus() { return _cpus; }
  int cpuCount() const { return _cpu_cnt; }
  void cpuCount(int n) { _cpu_cnt = n; }
  std::vector<int>& mcmIds() { return _mcm_ids; }

 private:
  CpuSet _cpus;
  int _cpu_cnt = 0;
  std::vector<int> _mcm_ids;
  int ref_count = 0;
  Semaphore ref_lock{1, 0};
};

}  // namespace startd
