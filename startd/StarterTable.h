// StarterTable: the node daemon's active steps, as far as the daemon core
// uses them: steps rebuilt at start-up, the look-up by starter pid, the
// table of steps kept for hierarchical commands, and the shutdown's calls.
// Input:  steps rebuilt from status files; starter pids.
// Action: owns the steps it holds; the steps of hic_table are owned by it too.
// Caveat: _lock guards table, hic_table_lock guards hic_table; hic_lock is
//         the node tree lock that the re-sending of ended steps reads.
#pragma once

#include <shared_mutex>
#include <string>
#include <vector>

class StartdStep;

class StarterTable {
 public:
  enum drain_type { OTHERS = 0, SWTBL_ERROR = 1 };

  StarterTable() = default;
  ~StarterTable();
  StarterTable(const StarterTable&) = delete;
  StarterTable& operator=(const StarterTable&) = delete;

  // Rebuilds the active step of status file `file_name` (in the execute
  // directory) and takes it into the table; a step that cannot be rebuilt is
  // finished as a failed recovery.
  void reconstruct_step(char* file_name);
  void addEntry(StartdStep* s);
  void addHicEntry(StartdStep* s);
  bool hasStarterPid(int pid);
  int activeSteps();
  int hicSteps();

  void drain(drain_type t);
  // Resumes a node that was drained for a switch-table error, when the
  // cluster drains on such errors (`drain_on_swtbl_error`).
  void resumeStartdOnAdapterRecovery(bool drain_on_swtbl_error);
  // Clears the drain, flush and suspend marks, and the daemon's reported
  // switch-table and status-file errors.
  void resume();
  void flush();
  void suspend();
  void kill_starters(int signal);
  void active_starters_wait();
  void cleanPrestarters();
  void vacateAll();
  void displayNetworkTables();
  void send_acct_totals() {}
  void job_limit_check() {}
  void verifySteps() {}
  void evaluate_situation() {}
  void getGlobalStateInfo(std::string& state);

  unsigned int global_state = 0;  // 0x100 flush, 0x200 drain, 0x400 suspend
  bool drained_for_swtbl = false;  // the drain came from a switch-table error

  std::shared_mutex _lock;
  std::vector<StartdStep*> table;
  std::shared_mutex hic_lock;  // "Lock for HIC"
  std::shared_mutex hic_table_lock;
  std::vector<StartdStep*> hic_table;
  std::string execute_dir;
};
