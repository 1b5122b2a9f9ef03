// StarterTable: active steps and the shutdown's calls (see StarterTable.h).
#include "startd/StarterTable.h"

#include <signal.h>

#include <mutex>

#include "lib/log/dprintfx.h"
#include "startd/ProcessTable.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"

// Keeps the node's steps in two lists, and each query or insertion here takes the lock of the list
// it touches. The destructor takes no lock, so no other thread may still use the table by then. It
// gives back one reference for each entry of both lists.
StarterTable::StarterTable() : proctab(new ProcessTable()) {}

StarterTable::~StarterTable() {
  delete proctab;
  for (StartdStep* s : table) stepUnref(s, "StarterTable::~StarterTable");
  for (StartdStep* s : hic_table) stepUnref(s, "StarterTable::~StarterTable");
}

void StarterTable::addHicEntry(StartdStep* s) {
  std::unique_lock<std::shared_mutex> g(hic_table_lock);
  hic_table.push_back(s);
}

bool StarterTable::hasStarterPid(int pid) {
  std::shared_lock<std::shared_mutex> g(_lock);
  for (StartdStep* s : table)
    if (s->StarterPid == pid) return true;
  return false;
}

int StarterTable::activeSteps() {
  std::shared_lock<std::shared_mutex> g(_lock);
  return int(table.size());
}

int StarterTable::hicSteps() {
  std::shared_lock<std::shared_mutex> g(hic_table_lock);
  return int(hic_table.size());
}

void StarterTable::displayNetworkTables() {}

void StarterTable::getGlobalStateInfo(std::string& state) {
  // Suspend wins over flush and flush over drain: 0x600 gives "Suspend". With none set, the
  // caller's string stays unchanged.
  if (global_state & 0x400)
    state = "Suspend";
  else if (global_state & 0x100)
    state = "Flush";
  else if (global_state & 0x200)
    state = "Drain";
}
