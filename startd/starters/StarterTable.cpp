// StarterTable: active steps and the shutdown's calls (see StarterTable.h).
#include "startd/starters/StarterTable.h"

#include <signal.h>

#include <algorithm>
#include <mutex>

#include "lib/log/dprintfx.h"
#include "startd/usage/ProcessTable.h"
#include "startd/core/Startd.h"
#include "startd/core/StartdStep.h"

namespace startd {

// Steps sit in three lists, and each entry stands for one reference that stepUnref gives back. A
// node-tree step moves from hic_table to hic_retired, and a later releaseRetired drops its
// reference once its locks are free. _lock guards table; hic_table_lock guards both node-tree
// lists.
StarterTable::StarterTable() : proctab(new ProcessTable()) {}

StarterTable::~StarterTable() {
  delete proctab;
  for (StartdStep* s : table) stepUnref(s, "StarterTable::~StarterTable");
  for (StartdStep* s : hic_table) stepUnref(s, "StarterTable::~StarterTable");
  for (StartdStep* s : hic_retired) stepUnref(s, "StarterTable::~StarterTable");
}

void StarterTable::addHicEntry(StartdStep* s) {
  std::unique_lock<std::shared_mutex> g(hic_table_lock);
  // No reference is taken here, so the caller must hand one over with the step.
  hic_table.push_back(s);
}

void StarterTable::retireHicEntry(StartdStep* s) {
  std::unique_lock<std::shared_mutex> g(hic_table_lock);
  auto at = std::find(hic_table.begin(), hic_table.end(), s);
  // A step already retired is not queued again, which would give its reference back twice.
  if (at == hic_table.end()) return;
  hic_table.erase(at);
  hic_retired.push_back(s);
}

void StarterTable::releaseRetired() {
  std::vector<StartdStep*> retired;
  {
    std::unique_lock<std::shared_mutex> g(hic_table_lock);
    if (hic_retired.empty()) return;
    // Swapping under the lock gives each retired step to one caller only, and lets stepUnref run
    // without hic_table_lock.
    retired.swap(hic_retired);
  }
  // Tried with no other lock held: a step another thread still holds is
  // kept for the next call.
  std::vector<StartdStep*> free, held;
  for (StartdStep* s : retired) {
    bool unlocked = false;
    // try_lock never waits, and both locks are dropped again before stepUnref, which may end the
    // step.
    if (s->_statusLock.try_lock()) {
      if (s->_childrenStatusLock.try_lock()) {
        s->_childrenStatusLock.unlock();
        unlocked = true;
      }
      s->_statusLock.unlock();
    }
    (unlocked ? free : held).push_back(s);
  }
  if (!held.empty()) {
    std::unique_lock<std::shared_mutex> g(hic_table_lock);
    hic_retired.insert(hic_retired.end(), held.begin(), held.end());
  }
  for (StartdStep* s : free) stepUnref(s, "StarterTable::releaseRetired");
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
  // The first mark found wins: 0x600 reads Suspend, 0x300 Flush. With none set, the caller's
  // string stays unchanged.
  if (global_state & 0x400)
    state = "Suspend";
  else if (global_state & 0x100)
    state = "Flush";
  else if (global_state & 0x200)
    state = "Drain";
}

}  // namespace startd
