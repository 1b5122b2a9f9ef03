// StarterTableStart: the starter table's entry and removal of steps with the
// run policy's counts, its look-ups and displays, the start request with
// its checks, and the count of starters a shutdown waits for.
// Input:  accepted steps of the start orders; the local machine's run
//         policy and START expression; the node's global state bits.
// Action: addEntry() counts a step's task instances in the run policy (and
//         its class, created defunct when the policy lacks it) unless the
//         step is PREEMPTED, and marks the step as counted; removeEntry()
//         subtracts what the step added, and only that, and sends what the
//         node tree gathered for the step and did not send yet straight to
//         the job-queue daemon; start_job_request()
//         refuses a suspended, flushed or drained node, an unknown or
//         drained class and a step beyond the machine's starters (reason
//         6), runs the start checks and starts the starter, and
//         rejects the step with the reason code of the check that failed.
// Caveat: the table lock is never held while a step lock is taken; the
//         step lock is taken inside the shutdown lock; the run policy is
//         changed under the machine lock.
#include <sys/stat.h>
#include <time.h>

#include <mutex>
#include <shared_mutex>
#include <vector>

#include "lib/model/VnCluster.h"
#include "lib/model/VnRunpolicy.h"
#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/model/StepVars.h"
#include "lib/log/dprintfx.h"
#include "startd/core/Startd.h"
#include "startd/core/StartdStep.h"
#include "startd/starters/StarterTable.h"

namespace startd {


// ---------------------------------------------------------------- references

void StarterTable::stepRef(StartdStep* s, const char* label) {
  if (!s) return;
  if (Job* j = s->job())
    j->get_ref(label);
  else
    s->get_ref(label);
}

void StarterTable::stepUnref(StartdStep* s, const char* label) {
  if (!s) return;
  if (Job* j = s->job())
    j->rel_ref(label);
  else
    s->rel_ref(label);
}

// ---------------------------------------------------------------- entries

int StarterTable::duplicateJobKey(int job_key) {
  if (job_key == -1) return 0;
  for (StartdStep* s : table)
    if (s->job_key == job_key) return 1;
  return 0;
}

namespace {
long long nowSeconds() { return static_cast<long long>(time(nullptr)); }
}  // namespace

bool StarterTable::removedBeforeStart(const std::string& step_id) {
  std::lock_guard<std::mutex> r(removal_lock);
  const long long now = nowSeconds();
  while (!removed_unstarted.empty() && removed_unstarted.front().second + kRemovalMemorySeconds < now)
    removed_unstarted.pop_front();
  for (const auto& e : removed_unstarted)
    if (e.first == step_id) return true;
  return false;
}

std::string StarterTable::leftScaleAcrossQueueHost(const std::string& step_id) {
  std::lock_guard<std::mutex> r(removal_lock);
  const long long now = nowSeconds();
  while (!left_scale_across.empty() && left_scale_across.front().at + kRemovalMemorySeconds < now)
    left_scale_across.pop_front();
  for (auto it = left_scale_across.rbegin(); it != left_scale_across.rend(); ++it)
    if (it->step_id == step_id) return it->schedd_host;
  return "";
}

int StarterTable::addEntry(StartdStep* s) {
  static const char* fn = "int StarterTable::addEntry(StartdStep*)";
  {
    std::unique_lock<std::mutex> r(removal_lock);
    bool removed = false;
    for (const auto& e : removed_unstarted)
      if (e.first == s->stepId()) removed = true;
    if (removed) {
      r.unlock();
      dprintfx(D_ALWAYS, "JOB_START: Step %s was removed before it could start here; it is not started.\n",
               s->stepId().c_str());
      s->delete_files();
      return -3;
    }
    std::unique_lock<std::shared_mutex> g(_lock);
    if (duplicateJobKey(s->job_key)) {
      g.unlock();
      s->rejectJob(14, "");
      return -2;
    }
    stepRef(s, fn);
    table.push_back(s);
  }
  Startd* sd = Startd::theStartd;
  if (sd && sd->local_machine) {
    sd->local_machine->withLock(fn, [&] {
      VnRunpolicy* p = sd->local_machine->ensureRunpolicy();
      if (s->status_state == Status::STATE_PREEMPTED) return;
      s->counted_tasks = s->_taskcount;
      s->counted_dstg = s->dataStaging();
      if (s->counted_dstg) {
        p->set_dstg_starters_in_use(p->dstg_starters_in_use + s->_taskcount);
        dprintfx(D_DAEMON, "%s: The dstg_max_starters are (%d) and the dstg_starters in use are (%d).\n", fn,
                 p->dstg_max_starters, p->dstg_starters_in_use);
      } else {
        p->set_starters_in_use(p->starters_in_use + s->_taskcount);
        dprintfx(D_DAEMON, "%s: The max_starters  are (%d) and the starters in use are (%d).\n", fn,
                 p->max_starters, p->starters_in_use);
      }
      sd->local_machine->setChangebit(VN_VarMachineRunpolicy);
      if (s->class_name.empty()) return;
      string cname(s->class_name.c_str());
      VnRunclass* rc = p->get_runclass(cname);
      if (!rc) {
        rc = new VnRunclass();
        rc->class_name = cname;
        rc->set_max_jobs_per_class(0);
        rc->add_flag(VnRunclass::RunclassDefunct);
        p->append_runclass_list(rc);
      }
      rc->append_step(string(s->stepId().c_str()));
      rc->set_used_starters(rc->used_starters + s->_taskcount);
      s->counted_in_class = true;
    });
  }
  if (sd) sd->incrJobCount(s->status_state);
  // A parallel step's wall clock starts when it reports READY (its report
  // sets the timers); one taken back after that point has them set here.
  if (s->startd_enforce_wall_clock && (s->parallel_type == Step::SERIAL || s->reachedReady())) {
    dprintfx(D_DAEMON, "startdEnforceWallClock() returns true, will setup wall clock.\n");
    s->setupWallClock();
  }
  return 1;
}

void StarterTable::removeEntry(StartdStep* s) {
  static const char* fn = "void StarterTable::removeEntry(StartdStep*)";
  bool was_in = false;
  {
    std::unique_lock<std::shared_mutex> g(_lock);
    for (auto it = table.begin(); it != table.end(); ++it)
      if (*it == s) {
        table.erase(it);
        was_in = true;
        break;
      }
  }
  // What the node tree gathered for the step and did not send yet goes
  // before the step's files move.
  if (was_in) s->flushNodeTreeReports();
  // Its network tables leave the adapters, and their windows are free.
  if (was_in && s->switchTableCount() > 0) s->dismantleNetworkTables();
  // Table transactions held for a node that never became ready are dropped.
  if (was_in) s->clearPendingTargets();
  bool scale_across = false;
  std::string schedd_host;
  {
    std::unique_lock<std::shared_mutex> kl(s->_stepLock);
    scale_across = s->step_vars && (s->step_vars->step_flags & StepVars::STEPVARS_FLAG_SCALE_ACROSS);
    schedd_host = s->schedd_host;
    s->move_files();
    // The machine gets back what the step had of it.
    if (was_in) {
      s->restoreSMT();
      s->releaseCpus();
    }
  }
  // The final status has gone on: the step's working directory goes.
  if (was_in && s->isTerminated()) s->cleanup_dir(execute_dir);
  if (!was_in) return;
  if (scale_across && !schedd_host.empty()) {
    std::lock_guard<std::mutex> r(removal_lock);
    if (left_scale_across.size() >= kRemovalMemoryMax) left_scale_across.pop_front();
    left_scale_across.push_back({s->stepId(), schedd_host, nowSeconds()});
  }
  Startd* sd = Startd::theStartd;
  if (sd && sd->local_machine) {
    sd->local_machine->withLock(fn, [&] {
      VnRunpolicy* p = sd->local_machine->ensureRunpolicy();
      int n = s->counted_tasks;
      // What the entry added, never more, and never below zero.  A step
      // that holds no count (preempted) still leaves its class's list.
      if (n < 0) {
        n = 0;
      } else if (s->counted_dstg) {
        p->set_dstg_starters_in_use(std::max(0, p->dstg_starters_in_use - n));
        dprintfx(D_DAEMON, "%s: The dstg_max_starters are (%d) and the dstg_starters in use are (%d).\n", fn,
                 p->dstg_max_starters, p->dstg_starters_in_use);
      } else {
        p->set_starters_in_use(std::max(0, p->starters_in_use - n));
        dprintfx(D_DAEMON, "%s: The max_starters  are (%d) and the starters in use are (%d).\n", fn,
                 p->max_starters, p->starters_in_use);
      }
      sd->local_machine->setChangebit(VN_VarMachineRunpolicy);
      s->counted_tasks = -1;
      if (s->class_name.empty()) return;
      if (!s->counted_in_class) n = 0;
      s->counted_in_class = false;
      string cname(s->class_name.c_str());
      VnRunclass* rc = p->get_runclass(cname);
      if (!rc) return;
      Vector<string> kept(0, 5);
      for (int i = 0; i < rc->step_list.count; ++i)
        if (strcmpx(rc->step_list.rep[i].c_str(), s->stepId().c_str()) != 0) kept.insert(rc->step_list.rep[i]);
      rc->step_list = kept;
      rc->setChangeBit(VN_VarRunclassStepListNew);
      rc->set_used_starters(std::max(0, rc->used_starters - n));
      if ((rc->flags & VnRunclass::RunclassDefunct) && rc->used_starters == 0) {
        p->remove_runclass(cname);
      } else if ((rc->flags & VnRunclass::RunclassDrainPartially) && rc->max_jobs_per_class >= rc->used_starters) {
        rc->set_flags(rc->flags & ~VnRunclass::RunclassDrainPartially);
      }
    });
  }
  stepUnref(s, fn);
  if (sd) {
    sd->Polls = 0;
    if (!sd->isShuttingDown()) sd->context_timer.wakeup();
  }
  postPrestarters(POST_UPDATE);
}

StartdStep* StarterTable::getEntry(const std::string& step_id) {
  std::unique_lock<std::shared_mutex> g(_lock);
  for (StartdStep* s : table)
    if (s->stepId() == step_id) {
      stepRef(s, "StarterTable::getEntry");
      return s;
    }
  return nullptr;
}

StartdStep* StarterTable::getEntryByPid(int pid) {
  std::unique_lock<std::shared_mutex> g(_lock);
  for (StartdStep* s : table)
    if (pid > 0 && s->StarterPid == pid) {
      stepRef(s, "StarterTable::getEntryByPid");
      return s;
    }
  return nullptr;
}

VnRunpolicy* StarterTable::runPolicy() {
  Startd* sd = Startd::theStartd;
  return sd && sd->local_machine ? sd->local_machine->ensureRunpolicy() : nullptr;
}

int StarterTable::startdStateOk() {
  if (global_state & 0x400) {
    dprintfx(D_ALWAYS, "JOB_START: Machine is Suspended. Job refused.\n");
    return 0;
  }
  if (global_state & 0x100) {
    dprintfx(D_ALWAYS, "JOB_START: Machine is Flushed. Job refused.\n");
    return 0;
  }
  if (global_state & 0x200) {
    dprintfx(D_ALWAYS, "JOB_START: Machine is Drained. Job refused.\n");
    return 0;
  }
  return 1;
}

void StarterTable::display_table() {
  std::vector<StartdStep*> copy;
  {
    std::shared_lock<std::shared_mutex> g(_lock);
    for (StartdStep* s : table) {
      stepRef(s, "StarterTable::display_table");
      copy.push_back(s);
    }
  }
  dprintfx(D_ALWAYS, "Starter Table: \n");
  for (StartdStep* s : copy) {
    {
      std::shared_lock<std::shared_mutex> kl(s->_stepLock);
      Job* j = s->job();
      std::string host = j && !j->schedd_host.empty() ? j->schedd_host.c_str() : "None";
      std::string user = j && j->credential() ? j->credential()->user_name.c_str() : "";
      std::string id = s->stepId().empty() ? "None" : s->stepId();
      dprintfx(D_ALWAYS | D_ERROR,
               "StarterPid = %d, ClientMachine = %s, user = %s, State = %d, Flags = %d, sid = %s, StateTimer = %d\n",
               s->StarterPid.load(), host.c_str(), user.c_str(), s->State, s->Flags.load(), id.c_str(), s->StateTimer);
    }
    stepUnref(s, "StarterTable::display_table");
  }
}

// ---------------------------------------------------------------- start

int StarterTable::acceptStartOrder(StartdStep* s) {
  std::unique_lock<std::shared_mutex> g(_lock);
  return s->accept_start_job_request();
}

int StarterTable::start_job_request(StartdStep* s) {
  Startd* sd = Startd::theStartd;
  VnRunclass* rc = nullptr;
  bool class_ok = true;
  if (!s->class_name.empty()) {
    VnRunpolicy* p = runPolicy();
    if (p && sd && sd->local_machine) {
      sd->local_machine->withLock("StarterTable::start_job_request", [&] {
        rc = p->get_runclass(string(s->class_name.c_str()));
        class_ok = rc && !(rc->flags & VnRunclass::RunclassDrain);
      });
    } else {
      class_ok = false;
    }
  }
  // A step beyond the machine's starters is refused (its own tasks are
  // already counted in them when it entered the table).
  bool starters_ok = true;
  if (sd && sd->local_machine && s->counted_tasks > 0 && !s->counted_dstg) {
    sd->local_machine->withLock("StarterTable::start_job_request", [&] {
      VnRunpolicy* p = sd->local_machine->runpolicy;
      if (p && p->starters_in_use > p->max_starters) {
        starters_ok = false;
        dprintfx(D_ALWAYS, "JOB_START: Step %s needs %d starters; %d of the machine's %d are in use with it.\n",
                 s->stepId().c_str(), s->counted_tasks, p->starters_in_use, p->max_starters);
      }
    });
  }
  int state_ok;
  {
    std::shared_lock<std::shared_mutex> g(_lock);
    state_ok = startdStateOk();
  }
  if (!state_ok) {
    s->rejectJob(2, "");
    return 2;
  }
  if (!class_ok) {
    s->rejectJob(4, "");
    return 4;
  }
  if (!starters_ok) {
    s->rejectJob(6, "");
    return 6;
  }
  int rc_code = jobStarts(s);
  if (sd) {
    sd->Polls = 0;
    if (!sd->isShuttingDown()) sd->context_timer.wakeup();
  }
  if (rc_code != 0) s->rejectJob(rc_code, "");
  return rc_code;
}

int StarterTable::jobStarts(StartdStep* s) {
  Startd* sd = Startd::theStartd;
  std::shared_lock<std::shared_mutex> shut(sd->shutdown_lock);
  if (sd->shutting_down) return 3;
  std::unique_lock<std::shared_mutex> kl(s->_stepLock);
  StartdMachine* m = sd->local_machine;
  auto refresh = [&] {
    if (m) m->memoryRealVirtual();
  };
  const std::string id = s->stepId();
  if (s->isTerminated()) {
    dprintfx(D_ALWAYS, "The job step %s was already terminated, exiting from jobStarts()\n", id.c_str());
    refresh();
    return 3;
  }
  if (s->parallel_type == Step::PVM) {
    dprintfx(D_ALWAYS, "The job step %s is a PVM job. Version %s of Varnock does not support PVM.\n", id.c_str(),
             Startd::kVersion);
    refresh();
    return 16;
  }
  if (s->checkpointable() && !ckpt_product_enabled) {
    struct stat st;
    if (stat(checkpointLibrary().c_str(), &st) != 0) {
      dprintfx(D_ALWAYS,
               "%1$s: The job step will be rejected because the vexa component must be installed in order to run a "
               "checkpointable job step.\n",
               "Startd");
      refresh();
      return 30;
    }
    ckpt_product_enabled = true;
  }
  if (s->parallel_type == Step::NQS) {
    dprintfx(D_ALWAYS, "The job step %s is an NQS job. Version %s of Varnock does not support NQS.\n", id.c_str(),
             Startd::kVersion);
    refresh();
    return 17;
  }
  refresh();
  if (!m || !m->jobMatch(nullptr, id.c_str())) return 5;
  s->applySMTRequest();
  int rc = s->assignCpus();
  if (rc == 0) {
    if (s->step_vars && (s->step_vars->step_flags & StepVars::STEPVARS_FLAG_RESTART_FROM_CKPT) &&
        s->rset_req.needsAffinity())
      s->createCpuTranslationFile();
    int pid = s->start_job();
    if (pid > 0) s->had_starter = 1;
    rc = pid > 0 ? 0 : 3;
  }
  if (rc == 21 || rc == 3) {
    s->putBackSMT("int StarterTable::jobStarts(StartdStep*)");
    s->releaseCpus();
  }
  return rc;
}

std::string StarterTable::checkpointLibrary() {
  const char* over = getenv("VARN_CKPT_LIBRARY");
  return over && *over ? over : "/usr/lib64/libvexa5.so";
}

// ---------------------------------------------------------------- shutdown count

void StarterTable::incrShutdownActiveCount() {
  std::lock_guard<std::mutex> g(shutdown_count_lock);
  ++shutdown_active_count;
  dprintfx(D_DAEMON, "shutdown_active_count increased from %d to %d\n", shutdown_active_count - 1,
           shutdown_active_count);
}

void StarterTable::decrShutdownActiveCount() {
  // Without the shutdown lock: callers may hold a step's status lock, which
  // the shutdown takes while it holds the shutdown lock.  The shutdown's
  // wait reads the count under the count's own lock, so a wake-up once the
  // count is down to 0 cannot be lost.
  Startd* sd = Startd::theStartd;
  bool cancel = false;
  {
    std::lock_guard<std::mutex> g(shutdown_count_lock);
    if (shutdown_active_count > 0) {
      --shutdown_active_count;
      dprintfx(D_DAEMON, "shutdown_active_count decreased from %d to %d\n", shutdown_active_count + 1,
               shutdown_active_count);
    }
    cancel = sd && sd->isShuttingDown() && shutdown_active_count < 1;
  }
  if (cancel) {
    dprintfx(D_DAEMON, "decrShutdownActiveCount cancelling wait now.\n");
    std::lock_guard<std::mutex> g(shutdown_count_lock);
    shutdown_event.notify_all();
  }
}

int StarterTable::shutdownActiveCount() {
  std::lock_guard<std::mutex> g(shutdown_count_lock);
  return shutdown_active_count;
}

}  // namespace startd
