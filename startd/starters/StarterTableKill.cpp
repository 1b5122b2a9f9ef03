// StarterTableKill: the starter table's side of killing, vacating and
// reaping: find a step and kill or vacate it; the end of every starter
// process; the shutdown's signal to every starter and its bounded wait; the
// force kill of steps that stay terminating past their grace.
// Input:  step ids of job commands; ended starter processes with their wait
//         status; the shutdown.
// Action: reaper() kills what the dead starter left behind before anything
//         else (with process tracking its freezer group; in any case the
//         processes remembered while the starter lived, the tasks it
//         recorded in the step's status file and what runs below them,
//         each only while it runs as it was seen, and the process groups of
//         the starter, its tasks and their sessions), then finishes or
//         recovers its step, or drops an ended prestarted starter.
// Caveat: the table lock is held only to find or copy steps; every step is
//         worked on outside it, with a reference on its job.
#include <signal.h>
#include <time.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <thread>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "lib/log/dprintfx.h"
#include "startd/usage/ProcessTable.h"
#include "startd/core/Startd.h"
#include "startd/core/StartdEuid.h"
#include "startd/core/StartdStep.h"
#include "startd/core/StatusFile.h"
#include "startd/starters/StarterProcess.h"
#include "startd/starters/StarterTable.h"

namespace startd {

void StarterTable::terminate_job(int status, const std::string& step_id, int signal_value) {
  dprintfx(D_DAEMON, "terminate_job: termination ordered for step %s.\n", step_id.c_str());
  StartdStep* s = nullptr;
  {
    // Found here, or remembered before the step can enter: a start order
    // that crosses this removal does not start the step afterwards.
    std::lock_guard<std::mutex> r(removal_lock);
    s = getEntry(step_id);
    if (!s) {
      if (removed_unstarted.size() >= kRemovalMemoryMax) removed_unstarted.pop_front();
      removed_unstarted.emplace_back(step_id, static_cast<long long>(time(nullptr)));
    }
  }
  if (!s) {
    dprintfx(D_ALWAYS, "TERMINATE_JOB: Job %s can not be found in the Starters table or startd step list.\n",
             step_id.c_str());
    return;
  }
  s->kill_job(status, signal_value);
  stepUnref(s, "StarterTable::terminate_job");
}

void StarterTable::vacate_order(StartdStep* s, int signal_value) {
  if (s) s->vacate_order(SIGTSTP, signal_value);
}

void StarterTable::reaper(StarterProcess* p, int wait_status) {
  static const char* fn = "void StarterTable::reaper(int, int)";
  const int pid = p->pid;
  StartdStep* s = getEntryByPid(pid);
  // Nothing of the step may run on once its starter is gone: with process
  // tracking its freezer group is emptied; in any case what was seen below
  // the starter while it lived, what it recorded of its tasks and its
  // session, and its children now.  All of it before the step is finished
  // or recovered, so that a new dispatch of the step never meets the old.
  if (pid > 0) {
    if (Startd* sd = Startd::theStartd) sd->handle_terminated_list(pid);
    p->tracking_swept = true;
  }
  // Its children went to another parent when it ended: what is left over
  // is found from what the node knows of the step.
  int recorded = killLeftovers(pid, s);
  dprintfx(D_DAEMON, "Found %d child processes of the starter %d\n", recorded, pid);
  if (p->counted_for_shutdown) {
    p->counted_for_shutdown = false;
    decrShutdownActiveCount();
  }
  if (s) {
    s->reaper(wait_status);
    stepUnref(s, fn);
    postPrestarters(POST_UPDATE);
  } else if (removeStarterProcess(pid)) {
    dprintfx(D_DAEMON, "Prestarted Starter pid %d is deleted from starter table\n", pid);
  } else {
    dprintfx(D_DAEMON, "Starter pid %d not found in starter table\n", pid);
    dprintfx(D_DAEMON, "It was probably removed when starter reported terminating status to startd\n");
  }
  // A starter that was killed could not remove its command socket.
  p->deleteStarterUnixPath();
  Startd* sd = Startd::theStartd;
  if (sd && !sd->isShuttingDown()) sd->context_timer.wakeup();
}

namespace {

// Merges `seen` into `kept`: new processes are added, those that ended are
// dropped; at most `max` are kept.
void mergeSeen(std::vector<StarterTable::SeenPid>& kept, const std::vector<ProcessTable::Seen>& seen, size_t max) {
  kept.erase(std::remove_if(kept.begin(), kept.end(),
                            [](const StarterTable::SeenPid& q) { return !ProcessTable::stillRunning({q.pid, q.start}); }),
             kept.end());
  for (const ProcessTable::Seen& p : seen) {
    bool known = false;
    for (const StarterTable::SeenPid& q : kept) known = known || (q.pid == p.pid && q.start == p.start);
    if (!known && kept.size() < max) kept.push_back({p.pid, p.start});
  }
}

// The task records of a step's status file: "<pid> <start> <session>".
struct RecordedTask {
  int pid = 0;
  unsigned long long start = 0;
  int sid = 0;
};

std::vector<RecordedTask> recordedTasks(StartdStep* s) {
  std::vector<RecordedTask> out;
  if (!s) return out;
  std::vector<std::string> raw;
  {
    std::shared_lock<std::shared_mutex> kl(s->_stepLock);
    if (!s->_status_file || s->_status_file->restoreAll(StatusFile::TASK_PROCESS, raw) != StatusFile::STATUS_FILE_OK)
      return out;
  }
  for (const std::string& r : raw) {
    RecordedTask t;
    long long pid = 0, sid = 0;
    unsigned long long start = 0;
    if (std::sscanf(r.c_str(), "%lld %llu %lld", &pid, &start, &sid) != 3) continue;
    if (pid <= 1 || pid > 0x7fffffff || sid < 0 || sid > 0x7fffffff) continue;
    t.pid = int(pid);
    t.start = start;
    t.sid = int(sid);
    if (out.size() < StarterTable::kRememberedMax) out.push_back(t);
  }
  return out;
}

}  // namespace

void StarterTable::rememberProcesses(int starter_pid) {
  std::vector<ProcessTable::Seen> seen;
  {
    std::lock_guard<std::mutex> g(proctab->_lock);
    if (!proctab->walk_tree()) return;
    seen = proctab->descendants(starter_pid);
    proctab->freeNodes();
  }
  std::lock_guard<std::mutex> g(leftovers_lock);
  mergeSeen(leftovers[starter_pid], seen, kRememberedMax);
}

void StarterTable::rememberRunningSteps() {
  std::vector<int> starters;
  {
    std::shared_lock<std::shared_mutex> g(_lock);
    for (StartdStep* s : table)
      if (s->StarterPid > 0) starters.push_back(s->StarterPid);
  }
  if (starters.empty()) return;
  // Only the starters' trees are read; one snapshot of the machine where
  // the kernel lists no children.
  std::map<int, std::vector<ProcessTable::Seen>> seen;
  bool listed = true;
  for (int pid : starters) listed = listed && ProcessTable::liveDescendants(pid, seen[pid]);
  if (!listed) {
    std::lock_guard<std::mutex> g(proctab->_lock);
    if (!proctab->walk_tree()) return;
    for (int pid : starters) seen[pid] = proctab->descendants(pid);
    proctab->freeNodes();
  }
  std::lock_guard<std::mutex> g(leftovers_lock);
  for (auto& [pid, list] : seen) {
    std::vector<SeenPid>& kept = leftovers[pid];
    mergeSeen(kept, list, kRememberedMax);
    dprintfx(D_FULLDEBUG, "Processes seen below the starter %d: %d\n", pid, int(kept.size()));
  }
}

int StarterTable::killLeftovers(int starter_pid, StartdStep* s) {
  std::vector<SeenPid> seen;
  {
    std::lock_guard<std::mutex> g(leftovers_lock);
    auto it = leftovers.find(starter_pid);
    if (it != leftovers.end()) {
      seen.swap(it->second);
      leftovers.erase(it);
    }
  }
  // The process groups to end: the starter's (it leads its session and
  // group), each task's (a task leads its own) and the sessions its tasks
  // were started in (a session's leader leads a group of that id); never
  // the node daemon's own.
  std::set<int> groups;
  if (starter_pid > 1) groups.insert(starter_pid);
  for (const RecordedTask& t : recordedTasks(s)) {
    seen.push_back({t.pid, t.start});
    groups.insert(t.pid);
    if (t.sid > 1) groups.insert(t.sid);
  }
  groups.erase(int(getsid(0)));
  groups.erase(int(getpgrp()));
  std::vector<ProcessTable::Seen> roots;
  for (const SeenPid& p : seen)
    if (p.pid != starter_pid && ProcessTable::stillRunning({p.pid, p.start})) roots.push_back({p.pid, p.start});
  // What a remembered process started since is below it now: only those
  // trees are read.
  std::vector<ProcessTable::Seen> targets;
  bool listed = true;
  for (const ProcessTable::Seen& r : roots) {
    targets.push_back(r);
    listed = listed && ProcessTable::liveDescendants(r.pid, targets);
  }
  if (!listed) {
    // The kernel keeps no lists of children: one snapshot of the machine,
    // with every process of the groups' sessions.
    std::lock_guard<std::mutex> g(proctab->_lock);
    if (proctab->walk_tree()) {
      for (int sid : groups)
        for (const ProcessTable::Seen& q : proctab->inSession(sid)) roots.push_back(q);
      for (const ProcessTable::Seen& r : roots) {
        targets.push_back(r);
        for (const ProcessTable::Seen& q : proctab->descendants(r.pid)) targets.push_back(q);
      }
    }
    proctab->freeNodes();
  }
  std::sort(targets.begin(), targets.end(), [](const ProcessTable::Seen& a, const ProcessTable::Seen& b) {
    return a.pid != b.pid ? a.pid < b.pid : a.start < b.start;
  });
  targets.erase(std::unique(targets.begin(), targets.end(),
                            [](const ProcessTable::Seen& a, const ProcessTable::Seen& b) {
                              return a.pid == b.pid && a.start == b.start;
                            }),
                targets.end());
  const int self = int(getpid());
  int n = 0;
  std::vector<ProcessTable::Seen> signalled;
  for (const ProcessTable::Seen& p : targets) {
    if (p.pid == starter_pid || p.pid == self || !ProcessTable::stillRunning(p)) continue;
    dprintfx(D_DAEMON, "Sending SIGKILL to %d\n", p.pid);
    StartdEuid::setEuid(0);
    ::kill(p.pid, SIGKILL);
    StartdEuid::unsetEuid();
    signalled.push_back(p);
    ++n;
  }
  // A group is the step's only while its leader is gone (its id cannot be
  // taken by a new process while the group has members) or runs as one of
  // the step's processes: a live leader of another start is someone else's.
  std::vector<int> groups_signalled;
  for (int g : groups) {
    _ProcInfo leader{};
    if (ProcessTable::readStat(g, leader) && leader.pi_state != 'Z' &&
        !std::binary_search(targets.begin(), targets.end(), ProcessTable::Seen{g, leader.pi_start},
                            [](const ProcessTable::Seen& a, const ProcessTable::Seen& b) {
                              return a.pid != b.pid ? a.pid < b.pid : a.start < b.start;
                            }))
      continue;
    StartdEuid::setEuid(0);
    const bool had = ::kill(-g, SIGKILL) == 0;
    StartdEuid::unsetEuid();
    if (had) {
      dprintfx(D_DAEMON, "Sending SIGKILL to the process group %d\n", g);
      groups_signalled.push_back(g);
    }
  }
  // A killed process is gone once the kernel has taken it down; its parent
  // reaps it when it likes (a zombie runs no more).  A group is waited for
  // a short time only: its members' zombies stay until reaped.
  for (int i = 0; i < 1000 && (!signalled.empty() || (!groups_signalled.empty() && i < 100)); ++i) {
    signalled.erase(std::remove_if(signalled.begin(), signalled.end(),
                                   [](const ProcessTable::Seen& p) { return !ProcessTable::stillRunning(p); }),
                    signalled.end());
    groups_signalled.erase(
        std::remove_if(groups_signalled.begin(), groups_signalled.end(), [](int g) { return ::kill(-g, 0) != 0; }),
        groups_signalled.end());
    if (!signalled.empty() || (!groups_signalled.empty() && i < 99))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (const ProcessTable::Seen& p : signalled)
    dprintfx(D_ALWAYS, "Process %d of the starter %d is still there after SIGKILL.\n", p.pid, starter_pid);
  return n;
}

int StarterTable::removeStarterProcess(int pid) {
  StarterProcess* found = nullptr;
  {
    std::lock_guard<std::mutex> g(prestarted_lists_lock);
    for (auto* l : {&spawned_prestarters, &available_prestarters}) {
      auto it = std::find_if(l->begin(), l->end(), [&](StarterProcess* q) { return q->pid == pid; });
      if (it != l->end()) {
        found = *it;
        l->erase(it);
        break;
      }
    }
  }
  if (!found) return 0;
  // Spawned or ready, the pool is one short: the monitor refills it.
  postPrestarters(POST_UPDATE);
  Startd* sd = Startd::theStartd;
  if (sd) {
    StartdEuid::setEuid(sd->admin_uid);
    sd->clean_starter_log(pid);
    StartdEuid::unsetEuid();
  }
  found->deleteStarterUnixPath();
  return 1;
}

void StarterTable::kill_starters(int signal) {
  std::vector<StartdStep*> copy;
  {
    std::shared_lock<std::shared_mutex> g(_lock);
    for (StartdStep* s : table) {
      stepRef(s, "StarterTable::kill_starters");
      copy.push_back(s);
    }
  }
  for (StartdStep* s : copy) {
    {
      std::unique_lock<std::shared_mutex> sl(s->_statusLock);
      if (!s->isTerminated()) s->processStatus();
    }
    {
      std::unique_lock<std::shared_mutex> kl(s->_stepLock);
      if (s->StarterPid > 0) s->kill_starter(signal);
    }
    stepUnref(s, "StarterTable::kill_starters");
  }
}

void StarterTable::active_starters_wait(std::unique_lock<std::shared_mutex>& shutdown) {
  int n = shutdownActiveCount();
  if (n > 0) {
    dprintfx(D_ALWAYS, "Attempt to shut down with %d active starters. Will wait up to %d seconds.\n", n,
             kShutdownWaitSeconds);
    // Reapers and final statuses decrement the count while the wait lasts.
    shutdown.unlock();
    {
      std::unique_lock<std::mutex> g(shutdown_count_lock);
      shutdown_event.wait_for(g, std::chrono::seconds(kShutdownWaitSeconds),
                              [&] { return shutdown_active_count < 1; });
    }
    shutdown.lock();
  }
  n = shutdownActiveCount();
  if (n > 0)
    dprintfx(D_ALWAYS, "Shutting down with %d active starters\n", n);
  else
    dprintfx(D_ALWAYS, "Queued work completed. Exiting now.\n");
}

void StarterTable::forceTerminatingSteps(int now) {
  std::vector<StartdStep*> copy;
  {
    std::shared_lock<std::shared_mutex> g(_lock);
    for (StartdStep* s : table) {
      stepRef(s, "StarterTable::forceTerminatingSteps");
      copy.push_back(s);
    }
  }
  for (StartdStep* s : copy) {
    {
      std::unique_lock<std::shared_mutex> kl(s->_stepLock);
      if (s->State == StartdStep::TERMINATING && now - s->StateTimer > kTerminatingGraceSeconds) {
        dprintfx(D_ALWAYS, "Forcing job %s\n", s->stepId().c_str());
        if (s->StarterPid < 1)
          dprintfx(D_ALWAYS, "Called force_job, but no starter process active\n");
        else
          s->kill_starter(SIGKILL);
      }
    }
    stepUnref(s, "StarterTable::forceTerminatingSteps");
  }
}

}  // namespace startd
