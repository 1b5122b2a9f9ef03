// ProcessTable: the node daemon's snapshot of every process of the machine as
// a flat table with parent links, for walking the processes below a starter:
// their usage, the starter's direct children, and every process of a step
// that its starter can no longer reach.
// Input:  a fresh snapshot of "/proc" (ProcessSnapshot) per walk_tree().
// Action: walk_tree() fills one entry per process (name, owner, parent);
//         collect_job_usage() and scan_tree() sum the usage below a starter;
//         get_child_pids() lists a starter's direct children; descendants()
//         lists every process below a pid, each with its start time, so that
//         a later signal reaches only the process that was seen (never a new
//         one that reuses the pid: stillRunning()); inSession() lists the
//         processes of one session.
// Caveat: the table, its entries and the user-name cache are used only under
//         _lock; a snapshot is valid until the next walk_tree().
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "startd/usage/ProcessSnapshot.h"

namespace startd {

struct rusage64;

class ProcessTableEntry {
 public:
  ProcessTableEntry() = default;
  ~ProcessTableEntry() { free_node(); }
  ProcessTableEntry(const ProcessTableEntry&) = delete;
  ProcessTableEntry& operator=(const ProcessTableEntry&) = delete;

  void clear();
  void free_node();
  // Copies the record's pid and parent; always 1.
  int GetStatus(_ProcInfo* record);
  // The entry's owner and label ("*zombie*", "*kernel*" or the command name).
  void GetProcName(_ProcInfo* record);
  // The user name of `uid` ("" when it has none), from a cache of ten.
  static std::string idtouser(unsigned uid);
  // Computes ru and cru from the record (allocated on demand).
  void get_usage();

  int pid = 0;
  int ppid = 0;
  char label[64] = {};
  char uname[64] = {};
  int null = 0;
  int uid = 0;
  _ProcInfo* proc = nullptr;
  rusage64* ru = nullptr;
  rusage64* cru = nullptr;
};

class ProcessTable {
 public:
  // A process as seen by one snapshot.
  struct Seen {
    int pid;
    unsigned long long start;
  };

  ProcessTable();
  ~ProcessTable();
  ProcessTable(const ProcessTable&) = delete;
  ProcessTable& operator=(const ProcessTable&) = delete;

  // A fresh snapshot into the entries; 1 on success, 0 on failure.
  int walk_tree();
  void collect_job_usage(ProcessTableEntry* starter, rusage64* starter_usage, rusage64* job_usage);
  void scan_tree(int starter_pid, rusage64* job_usage);
  // The direct children of `starter_pid` (at most `array_size`; 0 when
  // there are more, or no snapshot).
  int get_child_pids(int starter_pid, int array_size, int* pids);
  // Every process below `pid` (all generations), breadth first.
  std::vector<Seen> descendants(int pid) const;
  // Every process of session `sid` (none for a session of 1 or less).
  std::vector<Seen> inSession(int sid) const;
  // The entry of `pid` in the snapshot, or null.
  ProcessTableEntry* entry(int pid);
  void freeNodes();
  int usedEntries() const { return bottom - top; }

  // The entries a snapshot of `num_procs` processes needs when `size` are
  // allocated: the table grows past the process count and shrinks when
  // fewer than half of it would be used.
  static int resizedSize(int num_procs, int size);
  // Whether `p` still runs as the process that was seen (same start time).
  static bool stillRunning(const Seen& p);
  // The kernel's record of `pid` now; false when there is no such process.
  static bool readStat(int pid, _ProcInfo& out);
  // Every process below `pid` now (all generations), breadth first, read
  // from the kernel's lists of each thread's children: only the processes
  // of that tree are read.  False when the kernel keeps no such lists.
  static bool liveDescendants(int pid, std::vector<Seen>& out);

  std::mutex _lock;  // "Lock for process table"
  int size = 1024;
  std::unique_ptr<ProcessTableEntry[]> Node;
  int top = 0, bottom = 0, EndNode = 0;
  ProcessSnapshot snapshot;
  int initialized = 0;
};

}  // namespace startd
