// VnqGlobals: the job query command's process-wide state.
#include "commands/vnrq/VnqGlobals.h"

#include <cstdio>
#include <cstdlib>

#include "commands/common/CmdMessage.h"

// Keeps the settings, the exit status and the collected table rows that the command's parts share
// as plain globals, with helpers that end the process on fatal errors.
const char* MyName = "vnrq";
int W_option = 0;
int Cmd_Debug = 0;
int query_all_jobs = 1;
int first_trip = 1;
int query_main = 0;
int hic_fan_out = 0;
int query_incomplete = 0;
void* rm_handle = nullptr;
std::vector<VNQ_STATUS_LINE> query_status_lines;

namespace {
int _rc = 0;
}

void set_rc(int rc) { _rc = rc; }
int get_rc() { return _rc; }

// Restores the starting values but leaves MyName and rm_handle alone, so an open handle outlives
// the reset.
void resetVnqGlobals() {
  W_option = 0;
  Cmd_Debug = 0;
  query_all_jobs = 1;
  first_trip = 1;
  query_main = 0;
  query_incomplete = 0;
  hic_fan_out = 0;
  query_status_lines.clear();
  _rc = 0;
}

void OutOfMemory() {
  cmdErr(1, 10, "%1$s: 6381-010 Unable to allocate memory.\n", MyName);
  std::fflush(stdout);
  std::exit(1);
}

void InternalErrors() {
  cmdErr(7, 32, "%1$s: 6381-176 Internal errors detected. Exiting.\n", MyName);
  std::fflush(stdout);
  std::exit(1);
}

void NewLine() { cmdOut(17, 6, "%1$s\n", ""); }
