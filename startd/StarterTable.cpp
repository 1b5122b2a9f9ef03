// StarterTable: active steps and the shutdown's calls (see StarterTable.h).
#include "startd/StarterTable.h"

#include <signal.h>

#include <mutex>

#include "lib/log/dprintfx.h"
#include "startd/ProcessTable.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"

StarterTable::StarterTable() : proctab(new ProcessTable()) {}

StarterTable::~StarterTable() {
  delete proctab;
  for (StartdStep* s : table) stepUnref(s, "StarterTable::~StarterTable");
  for (StartdStep* s : hic_table) delete s;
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

void StarterTable::drain(drain_type t) {
  std::unique_lock<std::shared_mutex> g(_lock);
  dprintfx(D_ALWAYS, "Got DRAIN command%s.\n", t == SWTBL_ERROR ? " (switch table error)" : "");
  if (global_state & 0x200) {
    dprintfx(D_ALWAYS, "Already drained. DRAIN command ignored.\n");
    return;
  }
  global_state = (global_state | 0x200) & ~0x2000u;
  drained_for_swtbl = t == SWTBL_ERROR;
  g.unlock();
  // A drained node keeps no prestarted starters.
  postPrestarters(POST_KILL);
}

void StarterTable::resumeStartdOnAdapterRecovery(bool drain_on_swtbl_error) {
  {
    std::shared_lock<std::shared_mutex> g(_lock);
    if (!drain_on_swtbl_error || !drained_for_swtbl || !(global_state & 0x200)) return;
  }
  dprintfx(D_ALWAYS, "Switch adapters recovered: resuming the node drained for a switch table error.\n");
  resume();
}

void StarterTable::vacateAll() {
  std::shared_lock<std::shared_mutex> g(_lock);
  if (!table.empty()) dprintfx(D_ALWAYS, "Vacating all jobs\n");
}

void StarterTable::displayNetworkTables() {}

void StarterTable::getGlobalStateInfo(std::string& state) {
  if (global_state & 0x400)
    state = "Suspend";
  else if (global_state & 0x100)
    state = "Flush";
  else if (global_state & 0x200)
    state = "Drain";
}

void StarterTable::resume() {
  std::unique_lock<std::shared_mutex> g(_lock);
  dprintfx(D_ALWAYS, "Got RESUME command.\n");
  global_state = 0;
  drained_for_swtbl = false;
  g.unlock();
  if (Startd* d = Startd::theStartd) {
    d->swtblErrorReported = 0;
    d->ioErrorReported = 0;
  }
  postPrestarters(POST_UPDATE);
}

void StarterTable::flush() {
  std::unique_lock<std::shared_mutex> g(_lock);
  dprintfx(D_ALWAYS, "Got FLUSH command.\n");
  global_state |= 0x100;
  g.unlock();
  postPrestarters(POST_KILL);
}

void StarterTable::suspend() {
  std::unique_lock<std::shared_mutex> g(_lock);
  dprintfx(D_ALWAYS, "Got SUSPEND command.\n");
  global_state |= 0x400;
}
