// VnqGlobals: the job query command's process-wide state, which its
// option handling sets and its listings read, and its small helpers.
// Input:  set by vnrq's main from the command line.
// Action: the program name, the -W and -D settings, whether every job was
//         asked for, the first-step mark of a listing, the exit status of
//         a normal end, the collected standard-table lines.
// Caveat: one command run per process; the listing tests reset them with
//         resetVnqGlobals().
#pragma once

#include <ctime>
#include <string>
#include <vector>

extern const char* MyName;
extern int W_option;
extern int Cmd_Debug;
extern int query_all_jobs;
extern int first_trip;
extern int query_main;
extern int hic_fan_out;
// The resource manager said that its answer may lack jobs: an empty
// answer is then no news of an empty queue.
extern int query_incomplete;
// The query-interface handle of the run.
extern void* rm_handle;

// One collected line of the standard table.
struct VNQ_STATUS_LINE {
  int sort_key1 = 0;     // the state rank
  time_t sort_key2 = 0;  // the job's queue date
  std::string status_line;
};
extern std::vector<VNQ_STATUS_LINE> query_status_lines;

void set_rc(int rc);
int get_rc();
void resetVnqGlobals();

// 6381-010 and exit 1.
[[noreturn]] void OutOfMemory();
// 6381-176 and exit 1.
[[noreturn]] void InternalErrors();
// An empty line.
void NewLine();
