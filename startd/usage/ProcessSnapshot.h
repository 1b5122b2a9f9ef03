// ProcessSnapshot: a snapshot of every process of the machine, read from the
// "stat" files under "/proc", for the process table's walk of each starter's
// descendants and their resource usage.
// Input:  "/proc/<pid>/stat" (through KernelRoot); clock ticks per second.
// Action: GetProcInfo() fills one _ProcInfo record per process, growing the
//         array by 99 records as needed; get_usage() turns a record into
//         usage records for the process and its waited-for children.
// Caveat: fields are counted after the last ")" of the command name, so a
//         name with spaces or parentheses does not shift them; a process
//         that ends during the scan is skipped.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>

namespace startd {

struct _ProcInfo {
  pid_t pi_pid;
  pid_t pi_ppid;
  pid_t pi_pgrp;
  pid_t pi_sid;
  uid_t pi_uid;
  char pi_state;
  unsigned long pi_flags;
  long utime, stime, cutime, cstime;  // clock ticks
  unsigned long minflt, cminflt, majflt, cmajflt;
  unsigned long nswap, cnswap;
  unsigned long long pi_start;  // start time after boot, clock ticks
  char pi_comm[17];  // at most 16 characters
};

// The system's resource-usage record with 64-bit fields (Startd.h).
struct rusage64;

class ProcessSnapshot {
 public:
  ProcessSnapshot() = default;
  ~ProcessSnapshot();
  ProcessSnapshot(const ProcessSnapshot&) = delete;
  ProcessSnapshot& operator=(const ProcessSnapshot&) = delete;

  // 1 when the first array of 1024 zeroed records is allocated.
  int Initialize();
  // 1 when every process was read, 0 when a step failed.
  int GetProcInfo();
  // Fills a record from one stat line; false when it has too few fields.
  static bool setFieldsFromStat(_ProcInfo& record, const char* line, int* items = nullptr);

  // Usage of the process (ru) and of its waited-for children (cru).
  static void get_usage(const _ProcInfo& p, long ticks_per_second, rusage64& ru, rusage64& cru);

  int NumProcs = 0;
  int MaxProcs = 0;
  _ProcInfo* Proc = nullptr;
};

// The system's clock ticks per second, read once.
long VN_CLK_TCK();

}  // namespace startd
