// MemoryInfo: the machine's real and virtual memory, large pages, paging
// rates and load average, from "/proc/meminfo", "/proc/vmstat" (or the
// "swap" line of older kernels' "/proc/stat") and "/proc/loadavg".
// Input:  the kernel files, through KernelRoot.
// Action: read_proc_fs() takes a snapshot into the older of two records, so
//         the pair always holds the last two snapshots; the calc functions
//         read the newest one and compute the paging rates over the two.
// Caveat: the records are process-wide and unlocked: callers hold the local
//         machine's lock around read_proc_fs() and the calc functions.
//         Snapshots closer than half a second reuse the last one.
#pragma once

#include <cstdint>

namespace startd {

struct memstruct {
  int64_t total_real_mem = 0;    // "MemTotal:", kB
  int64_t free_real_mem = 0;     // "MemFree:", kB
  int64_t total_virt_mem = 0;    // "SwapTotal", kB
  int64_t free_virt_mem = 0;     // "SwapFree:", kB
  int64_t large_page_size = 0;   // "Hugepagesize:", kB
  int64_t large_page_count = 0;  // "HugePages_Total:"
  int64_t large_page_free = 0;   // "HugePages_Free:"
  uint64_t pages_paged_in = 0;   // pages swapped in since boot
  uint64_t pages_paged_out = 0;  // pages swapped out since boot
  int time_sec = 0;
  int time_usec = 0;
  int read_flag = 0;  // -1 while being read or after a failed read
};

class MemoryInfo {
 public:
  MemoryInfo();

  // The node daemon's records.
  static MemoryInfo& local();

  // Snapshot at the monotonic clock's time; 0 read or skipped, -1 failure.
  int read_proc_fs();
  // Snapshot stamped with the given time (tests drive the clock).
  int read_proc_fs(long sec, long usec);

  int64_t calc_total_regular_real_mem() const;
  int64_t calc_total_nonpinned_real_mem() const { return calc_total_regular_real_mem(); }
  int64_t calc_total_config_real_mem() const;  // MB, rounded to nearest
  int64_t calc_free_real_mem() const;
  int64_t calc_total_virt_mem() const;
  int64_t calc_free_virt_mem() const;
  uint64_t calc_pages_freed() const { return 0; }
  uint64_t calc_pages_scanned() const { return 0; }
  uint64_t calc_pages_paged_in();
  uint64_t calc_pages_paged_out();
  int64_t calc_large_page_free() const;
  int64_t calc_large_page_count() const;
  int64_t calc_large_page_size() const;            // bytes
  int64_t calc_total_large_page_real_mem() const;  // MB

  const memstruct& newest() const { return *cur_mem; }
  const memstruct& older() const { return *old_mem; }

 private:
  uint64_t rate(uint64_t memstruct::*counter, bool& first, const char* what);
  int64_t value(int64_t v) const;

  memstruct records_[2];
  memstruct* cur_mem;
  memstruct* old_mem;
  bool first_in_ = true;
  bool first_out_ = true;
};

// The one-minute load average, -1.0 when "/proc/loadavg" cannot be read.
float get_linux_load_avg();
float calc_load_avg();

}  // namespace startd
