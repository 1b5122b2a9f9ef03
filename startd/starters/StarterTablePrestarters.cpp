// StarterTablePrestarters: the pool of prestarted starters and the end of
// every starter process.
// Input:  posts to prestarters_event (reconfiguration, a step or starter
//         gone, kill the pool); ready notices of prestarted starters
//         (AvailableStarter, 129); ended starters from their reapers.
// Action: one monitor thread keeps spawned plus available prestarters at the
//         wanted size (the configured number, cut to the starters the run
//         policy has free); a ready notice moves a starter from the spawned
//         list to the available one, where the step start takes the first.
//         starterEnded() takes an ended starter off whatever holds it.
// Caveat: prestarted_lists_lock guards both lists; the monitor holds it for
//         a whole pass, inside the shutdown lock.  The monitor refills at
//         most once a second, so a starter that ends at once cannot make it
//         spin.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "lib/model/VnRunpolicy.h"
#include "lib/thread/Thread.h"
#include "lib/log/dprintfx.h"
#include "startd/core/Startd.h"
#include "startd/core/StartdStep.h"
#include "startd/starters/StarterProcess.h"
#include "startd/starters/StarterTable.h"

namespace startd {


StarterProcess* StarterTable::getAvailableStarterProcess() {
  std::lock_guard<std::mutex> g(prestarted_lists_lock);
  if (available_prestarters.empty()) return nullptr;
  StarterProcess* p = available_prestarters.front();
  available_prestarters.pop_front();
  return p;
}

void StarterTable::postPrestarters(int code) {
  if (!prestarters_event.isPosted()) prestarters_event.do_post(code);
}

int StarterTable::wantedPrestarters() {
  Startd* sd = Startd::theStartd;
  VnRunpolicy* p = runPolicy();
  if (!sd || !p) return 0;
  int configured = sd->prestarted_starters;
  int free_starters = 0;
  sd->local_machine->withLock("StarterTable::wantedPrestarters", [&] {
    free_starters = p->max_starters + p->dstg_max_starters - p->starters_in_use - p->dstg_starters_in_use;
    dprintfx(D_DAEMON,
             "%s: The max_starters(%d), dstg_max_starters(%d), Starters in use(%d), Dstg Starters in use(%d) and "
             "configured Prestarted Starters(%d).\n",
             "StarterTable::updatePrestarters", p->max_starters, p->dstg_max_starters, p->starters_in_use,
             p->dstg_starters_in_use, configured);
  });
  return std::max(0, std::min(configured, free_starters));
}

void StarterTable::startPrestartersThread() {
  int rc = Thread::start(&StarterTable::preStartersMain, this, UNCONTROLLED_THREAD, "StarterTable::preStartersMain");
  if (rc < 0) {
    dprintfx(D_ALWAYS, "Cannot start new pre_starters thread. rc = %d\n", rc);
    if (Startd::theStartd) Startd::theStartd->exit(1);
    ::exit(1);
  }
}

void StarterTable::preStartersMain(void* table) { static_cast<StarterTable*>(table)->monitorPrestarters(); }

void StarterTable::monitorPrestarters() {
  Startd* sd = Startd::theStartd;
  int code = POST_UPDATE;
  for (;;) {
    bool leave = false;
    // The configuration (the starter program, its folders) holds still
    // while starters are spawned: a reconfiguration waits for the round.
    sd->config_lock.pr("StarterTable::monitorPrestarters");
    {
      std::shared_lock<std::shared_mutex> shut(sd->shutdown_lock);
      std::lock_guard<std::mutex> g(prestarted_lists_lock);
      if (!sd->shutting_down && (code == POST_RECONFIG || code == POST_UPDATE)) {
        dprintfx(D_DAEMON, "%s: %s event is posted.\n", "StarterTable::monitorPrestarters",
                 code == POST_RECONFIG ? "POST_RECONFIG" : "POST_UPDATE");
        updatePrestarters(code);
      }
      if (code == POST_KILL) {
        dprintfx(D_DAEMON, "POST_KILL event is posted.\n");
        for (StarterProcess* p : available_prestarters) p->kill(SIGTERM);
        for (StarterProcess* p : spawned_prestarters) p->kill(SIGTERM);
        available_prestarters.clear();
        spawned_prestarters.clear();
      }
      leave = sd->shutting_down != 0 || monitor_stop;
    }
    sd->config_lock.v("StarterTable::monitorPrestarters");
    if (leave) break;
    code = prestarters_event.wait();
    prestarters_event.reset();
    if (monitor_stop) break;
    // At most one refill a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(code == POST_KILL ? 0 : 1000));
  }
  std::lock_guard<std::mutex> g(prestarted_lists_lock);
  available_prestarters.clear();
  spawned_prestarters.clear();
  dprintfx(D_DAEMON, "The Prestarted Starters Monitor thread is exiting.\n");
}

void StarterTable::updatePrestarters(int code) {
  if (global_state & (0x200 | 0x100)) {
    dprintfx(D_DAEMON, "The Startd is Drain  or Flush state. No Prestarted Starters started.\n");
    return;
  }
  int wanted = wantedPrestarters();
  while (int(spawned_prestarters.size() + available_prestarters.size()) > wanted) {
    StarterProcess* p;
    if (!spawned_prestarters.empty()) {
      p = spawned_prestarters.back();
      spawned_prestarters.pop_back();
    } else {
      p = available_prestarters.back();
      available_prestarters.pop_back();
    }
    dprintfx(D_DAEMON, "The excess pre started starter( Pid = %d) is killed.\n", p->pid);
    p->kill(SIGTERM);
  }
  if (code == POST_RECONFIG) {
    for (StarterProcess* p : available_prestarters) p->kill(SIGHUP);
    for (StarterProcess* p : spawned_prestarters) p->kill(SIGHUP);
  }
  while (int(spawned_prestarters.size() + available_prestarters.size()) < wanted) {
    auto* p = new StarterProcess();
    int pid = p->exec_starter();
    if (pid <= 0) {
      delete p;
      dprintfx(D_DAEMON, "Starter process could not be started.\n");
      break;
    }
    spawned_prestarters.push_back(p);
    dprintfx(D_DAEMON, "Starter process is started.\n");
  }
}

void StarterTable::makeAvailable(int pid) {
  std::lock_guard<std::mutex> g(prestarted_lists_lock);
  for (auto it = spawned_prestarters.begin(); it != spawned_prestarters.end(); ++it)
    if ((*it)->pid == pid) {
      available_prestarters.push_back(*it);
      spawned_prestarters.erase(it);
      return;
    }
  dprintfx(D_DAEMON, "Starter(pid = %d) is not found in spawned_prestarters list.\n", pid);
}

void StarterTable::cleanPrestarters() {
  dprintfx(D_DAEMON, "cleanPrestarters is called to kill all idle Prestarted Starters.\n");
  {
    std::lock_guard<std::mutex> g(prestarted_lists_lock);
    for (StarterProcess* p : available_prestarters) p->kill(SIGTERM);
    for (StarterProcess* p : spawned_prestarters) p->kill(SIGTERM);
    available_prestarters.clear();
    spawned_prestarters.clear();
  }
  postPrestarters(POST_KILL);
}

int StarterTable::prestartedCount(bool available) {
  std::lock_guard<std::mutex> g(prestarted_lists_lock);
  return int(available ? available_prestarters.size() : spawned_prestarters.size());
}

void StarterTable::starterEnded(StarterProcess* p, int wait_status) { reaper(p, wait_status); }

}  // namespace startd
