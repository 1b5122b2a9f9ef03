// JobMgrControl: job control in the starter: the orders that end, suspend
// or resume the step, the signals to its children, the exit timer that ends
// with SIGKILL what SIGTERM did not end, and the set-up of a recovery
// starter.
// Input:  the node daemon's signals and orders (through the starter's
//         signal handlers and inbound transactions); the exit timer.
// Action: an order records the step's end state and its message once, then
//         signals the step's children: the children that are no tasks to
//         their process groups, then the tasks (terminateTasks); the exit
//         timer (120 s) is restarted whenever children are signalled to end
//         and cancelled when the last child is gone; when it expires the
//         remaining children get SIGKILL, again every 120 s.  When no child
//         runs the way out starts at once.  A suspend, resume or user signal
//         reaches, with process tracking, every process in the step's
//         freezer group as well.
// Caveat: everything runs under the starter's dispatch lock; the exit
//         timer's action takes it.
#include <signal.h>

#include <cstdio>
#include <mutex>

#include "lib/log/dprintfx.h"
#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/model/Task.h"
#include "lib/model/VnLimit.h"
#include "lib/process/NetProcess.h"
#include "lib/thread/IntervalTimer.h"
#include "starter/JobMgr.h"
#include "starter/Starter.h"
#include "starter/StarterProcess.h"
#include "starter/TextFormat.h"

namespace starter {

namespace {

using starter_text::fmt;

const char* sid() { return Starter::step_id.c_str(); }

bool isTask(const StarterProcess* p) {
  return p->_type == StarterProcess::MASTER_TASK || p->_type == StarterProcess::TASK ||
         p->_type == StarterProcess::SSHD;
}

}  // namespace

class ExitTimer : public IntervalTimer {
 public:
  explicit ExitTimer(JobMgr* m) : mgr(m) {}
  ~ExitTimer() override { stop(); }
  void IntervalAction() override {
    Starter* st = Starter::theStarter;
    if (!st) return;
    std::lock_guard<DispatchLock> g(st->dispatch_lock);
    mgr->killStep();
  }

 private:
  JobMgr* mgr;
};

void JobMgr::restartExitTimer() {
  if (!exit_timer) exit_timer = new ExitTimer(this);
  exit_timer->update_interval(0);
  exit_timer->update_interval(kExitTimerMs);
}

void JobMgr::cancelExitTimer() {
  if (exit_timer) exit_timer->update_interval(0);
}

void JobMgr::destroyExitTimer() {
  delete exit_timer;
  exit_timer = nullptr;
}

// ---------------------------------------------------------------- orders

namespace {

// The orders that end the step: "ignored" line, message (empty: none),
// state, signal.
struct EndOrder {
  const char* ignored;
  const char* message;
  Status::state_code state;
  int signal;
};

const EndOrder kRemove = {"%s Remove order is being ignored, step is already in a terminated state (%s).\n",
                          "%s: Received remove order, step will be terminated.\n", Status::STATE_REMOVED, SIGTERM};
const EndOrder kKill = {"%s Kill order is being ignored, step is already in a terminated state (%s).\n",
                        "%s: Received kill order, step will be terminated.\n", Status::STATE_REMOVED, SIGQUIT};
const EndOrder kFlush = {"%s Flush order is being ignored, step is already in a terminated state (%s).\n",
                         "%s: Received flush order, step will be terminated.\n", Status::STATE_VACATED, SIGTERM};
const EndOrder kComplete = {"%s Complete order is being ignored, step is already in a terminated state (%s).\n",
                            "", Status::STATE_COMPLETED, SIGTERM};

}  // namespace

// Records the order's state and message and ends the processes; false when
// the step had already ended.
static bool endStep(JobMgr& m, const EndOrder& o, const std::string& message) {
  Status* r = m.status_mgr->statusRec();
  if (r && r->isTerminated()) {
    dprintfx(D_DAEMON, o.ignored, sid(), r->stateName());
    return false;
  }
  if (message.empty())
    m.status_mgr->stepTerminated(o.state);
  else
    m.status_mgr->stepTerminated(message, o.state);
  m.terminateStep(o.signal);
  return true;
}

void JobMgr::removeOrder() { endStep(*this, kRemove, fmt(kRemove.message, comp_name.c_str())); }

void JobMgr::killOrder() { endStep(*this, kKill, fmt(kKill.message, comp_name.c_str())); }

void JobMgr::flushOrder() { endStep(*this, kFlush, fmt(kFlush.message, comp_name.c_str())); }

void JobMgr::rejectOrder(const std::string& text) {
  const EndOrder o = {"%s Reject order is being ignored, step is already in a terminated state (%s).\n", "",
                      Status::STATE_REJECTED, SIGTERM};
  endStep(*this, o, fmt("%s: Received reject order, step will be terminated. %s\n", comp_name.c_str(), text.c_str()));
}

void JobMgr::rejectjobStep(const std::string& message, Status::state_code state) {
  dprintfx(D_DAEMON, "In JobMgr::rejectjobStep\n");
  Status* r = status_mgr->statusRec();
  if (r && r->isTerminated()) {
    dprintfx(D_DAEMON,
             "JobMgr::rejectjobStep: %s Reject order is being ignored, step is already in a terminated state (%s).\n",
             sid(), r->stateName());
  } else {
    dprintfx(D_DAEMON, "JobMgr::rejectjobStep: %s Jop step is being rejected (process count = %d).\n", sid(),
             int(process_list.size()));
    status_mgr->stepTerminated(message, state);
    terminateStep(SIGTERM);
  }
  dprintfx(D_DAEMON, "Leaving JobMgr::rejectjobStep\n");
}

void JobMgr::completeOrder() {
  dprintfx(D_ALWAYS, "%s Received complete job order.\n", sid());
  endStep(*this, kComplete, "");
}

void JobMgr::suspendOrder() {
  dprintfx(D_ALWAYS, "%s Received suspend order.\n", sid());
  Status* r = status_mgr->statusRec();
  if (r && r->isTerminated()) {
    dprintfx(D_DAEMON, "%s Suspend order is being ignored, step is already in a terminated state (%s).\n", sid(),
             r->stateName());
    return;
  }
  if (!process_list.empty()) {
    dprintfx(D_DAEMON, "%s Suspending step with active process count = %d.\n", sid(), int(process_list.size()));
    signalStep(SIGSTOP);
  } else {
    dprintfx(D_DAEMON, "%s Suspending step with no active processes, state is %s.\n", sid(),
             r ? r->stateName() : "");
  }
  status_mgr->stepSuspended();
}

void JobMgr::resumeOrder() {
  dprintfx(D_ALWAYS, "%s Received resume order.\n", sid());
  Status* r = status_mgr->statusRec();
  if (r && r->isTerminated()) {
    dprintfx(D_DAEMON, "%s Resume order is being ignored, step is already in a terminated state (%s).\n", sid(),
             r->stateName());
    return;
  }
  if (!process_list.empty()) {
    dprintfx(D_DAEMON, "%s Resuming step with active process count = %d.\n", sid(), int(process_list.size()));
    signalStep(SIGCONT);
  } else {
    dprintfx(D_DAEMON, "%s Resuming step with no active processes, state is %s.\n", sid(), r ? r->stateName() : "");
  }
  status_mgr->stepResumed();
}

// ---------------------------------------------------------------- signals

void JobMgr::signalStep(int sig) {
  for (StarterProcess* p : process_list) {
    if (p->startup_failed) continue;
    if (p->_type == StarterProcess::TASK)
      dprintfx(D_ALWAYS, "%s Sending signal %d to task %d process (%d).\n", sid(), sig, 0, int(p->pid));
    else
      dprintfx(D_ALWAYS, "%s Sending signal %d to the %s process (%d).\n", sid(), sig, p->name().c_str(),
               int(p->pid));
    p->signalProcessGroup(sig);
  }
  // With process tracking every process of the step is in its group, also
  // one that left its task's process group or session: the signal reaches
  // it there.
  for (int pid : StarterProcess::trackedPids()) {
    NetProcess::setEuid(0);
    if (sig != SIGCONT) ::kill(pid, SIGCONT);
    ::kill(pid, sig);
    NetProcess::unsetEuid();
  }
}

void JobMgr::signalMaster(int sig) {
  for (StarterProcess* p : process_list) {
    if (p->startup_failed || p->_type == StarterProcess::TASK) continue;
    dprintfx(D_ALWAYS, "%s Sending signal %d to the %s process (%d).\n", sid(), sig, p->name().c_str(),
             int(p->pid));
    p->signalProcessGroup(sig);
  }
}

void JobMgr::terminateProcesses(int sig) {
  bool vexalon = the_step && the_step->step_vars && (the_step->step_vars->step_flags & 256);
  int tasks = 0;
  for (StarterProcess* p : process_list) {
    if (p->startup_failed) continue;
    if (isTask(p)) {
      ++tasks;
      continue;
    }
    if (vexalon) {
      dprintfx(D_DAEMON, "%s Avoided sending signal %d to the process because checkpoint cannot be stopped.\n",
               sid(), sig);
      continue;
    }
    dprintfx(D_ALWAYS, "%s Sending signal %d to the %s process (%d).\n", sid(), sig, p->name().c_str(), int(p->pid));
    p->signalProcessGroup(sig);
    restartExitTimer();
  }
  if (tasks > 0) {
    terminateTasks(sig);
    restartExitTimer();
  }
}

void JobMgr::killStep() {
  dprintfx(D_ALWAYS, "%s Timer waiting for all processes to terminated has expired.\n", sid());
  terminateStep(SIGKILL);
}

// ---------------------------------------------------------------- recovery

int JobMgr::jobRecovery() {
  dprintfx(D_ALWAYS, "%s Starter is running in recovery mode.\n", sid());
  status_mgr->stepInitialization();
  env.initTaskEnv();
  Status* r = status_mgr->statusRec();
  if (r && !r->isTerminated()) {
    bool pending = r->state == Status::STATE_PENDING;
    status_mgr->stepTerminated(
        fmt(pending ? "%s: The Varn_starter process terminated before the job step completed. The job step is "
                      "rejected.\n"
                    : "%s: The Varn_starter process terminated before the job step completed. The job step is "
                      "vacated.\n",
            comp_name.c_str()),
        pending ? Status::STATE_REJECTED : Status::STATE_VACATED);
  }
  recoverEpilogs();
  cleanupJob();
  return RC_OK;
}

// ---------------------------------------------------------------- limits

namespace {

// The step variable whose values a limit order reports.
const VnLimit* limitOfType(Step* step, int type) {
  StepVars* sv = step ? step->step_vars : nullptr;
  if (!sv) return nullptr;
  switch (type) {
    case 0: case 1: return &sv->task_cpu_limit();
    case 2: case 3: return &sv->wall_clock_limit;
    case 4: case 5: return &sv->ckpt_time_limit();
    default: return nullptr;
  }
}

std::string limitLabel(const VnLimit* l) {
  if (!l) return "unknown";
  return l->nameLabel().c_str();
}

}  // namespace

void JobMgr::softLimitExceeded(int type) {
  const VnLimit* l = limitOfType(the_step, type);
  std::string label = limitLabel(l);
  Status* r = status_mgr->statusRec();
  if (r && r->isTerminated()) {
    dprintfx(D_DAEMON,
             "%s soft %s limit has been exceeded but is being ignored because step is already in a terminated "
             "state (%s).\n",
             sid(), label.c_str(), r->stateName());
    return;
  }
  std::string msg = fmt("%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n", comp_name.c_str(),
                        label.c_str(), l ? static_cast<long long>(l->soft_limit) : -1LL,
                        l ? static_cast<long long>(l->hard_limit) : -1LL);
  int children = int(process_list.size());
  status_mgr->softLimitExceeded(msg, children);
  if (type == 5) return;
  if (children == 0)
    terminateStep(SIGXCPU);
  else
    signalMaster(SIGXCPU);
}

void JobMgr::hardLimitExceeded(int type) {
  const VnLimit* l = limitOfType(the_step, type);
  std::string label = limitLabel(l);
  Status* r = status_mgr->statusRec();
  if (r && r->isTerminated()) {
    dprintfx(D_DAEMON,
             "%s hard %s limit has been exceeded but is being ignored because step is already in a terminated "
             "state (%s).\n",
             sid(), label.c_str(), r->stateName());
    return;
  }
  std::string msg = fmt("%s: Hard %s limit exceeded. Soft limit %lld, Hard limit %lld\n", comp_name.c_str(),
                        label.c_str(), l ? static_cast<long long>(l->soft_limit) : -1LL,
                        l ? static_cast<long long>(l->hard_limit) : -1LL);
  status_mgr->stepTerminated(msg, Status::STATE_REMOVED);
  terminateStep(hardLimitSignal());
}

}  // namespace starter
