// StartdRunPolicy: the run policy of the node daemon's steps on each context
// tick, and the node-wide drain, flush, suspend and resume.
// Input:  the active steps of the starter table; the local machine's run
//         policy expressions SUSPEND, CONTINUE, VACATE and KILL; the drain,
//         flush, suspend and resume commands and their like.
// Action: a pending step that waited too long is verified with its
//         job-queue daemon (or rejected when its network tables are not
//         loaded); a running step whose SUSPEND is true is suspended, a
//         suspended one continued (CONTINUE) or checkpointed and vacated
//         (VACATE), a vacating one killed (KILL); a terminating step past
//         its grace gets SIGKILL to its starter.  The node's global state
//         bits (StarterTable::global_state) say whether it is drained,
//         flushed or suspended; the machine report reads them.
// Caveat: the starter-table lock is never held while a step lock is taken:
//         the steps are copied out with references.  An expression that
//         cannot be evaluated counts as false for that tick; it is logged
//         and mailed to the administrators once per step and expression
//         (the daemon keeps running).
#include <signal.h>
#include <time.h>

#include <mutex>
#include <shared_mutex>
#include <vector>

#include "lib/log/dprintfx.h"
#include "lib/model/CkptParms.h"
#include "lib/model/Ref.h"
#include "lib/model/VnMachine.h"
#include "lib/process/LocalMailer.h"
#include "lib/trans/MachineQueue.h"
#include "startd/core/Startd.h"
#include "startd/jobcontrol/StartdCkptOrder.h"
#include "startd/machine/StartdMachine.h"
#include "startd/core/StartdStep.h"
#include "startd/starters/StarterTable.h"

namespace startd {

namespace {

constexpr int kPendingVerifySeconds = 300;

// Poll counter to 0 and the context timer woken (unless shutting down), so
// that the next tick reports the machine.  Before the timers are armed
// (the start option -d, a daemon object without its threads) there is no
// tick to wake: the first one reports the machine.
void reportSoon() {
  Startd* sd = Startd::theStartd;
  if (!sd) return;
  sd->Polls = 0;
  if (sd->local_machine && sd->context_timer.interval() > 0 && !sd->isShuttingDown()) sd->context_timer.wakeup();
}

std::vector<StartdStep*> copySteps(StarterTable& t, const char* who) {
  std::vector<StartdStep*> out;
  for (StartdStep* s : t.table) {
    StarterTable::stepRef(s, who);
    out.push_back(s);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- machine

void StartdMachine::setPolicyExpressions(const std::string& suspend, const std::string& cont,
                                         const std::string& vacate, const std::string& kill) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  VnRunpolicy* p = ensureRunpolicy();
  p->suspend_expr = suspend.c_str();
  p->continue_expr = cont.c_str();
  p->vacate_expr = vacate.c_str();
  p->kill_expr = kill.c_str();
}

const char* StartdMachine::policyName(PolicyExpr which) {
  switch (which) {
    case SUSPEND_EXPR: return "SUSPEND";
    case CONTINUE_EXPR: return "CONTINUE";
    case VACATE_EXPR: return "VACATE";
    case KILL_EXPR: return "KILL";
  }
  return "";
}

int StartdMachine::evaluatePolicy(PolicyExpr which, int& value, const ExprContext* step) const {
  std::lock_guard<std::recursive_mutex> g(_lock);
  std::string text;
  if (runpolicy) {
    switch (which) {
      case SUSPEND_EXPR: text = runpolicy->suspend_expr.c_str(); break;
      case CONTINUE_EXPR: text = runpolicy->continue_expr.c_str(); break;
      case VACATE_EXPR: text = runpolicy->vacate_expr.c_str(); break;
      case KILL_EXPR: text = runpolicy->kill_expr.c_str(); break;
    }
  }
  if (text.find_first_not_of(" \t") == std::string::npos) {
    value = 0;
    return 0;
  }
  const int i = int(which);
  if (!policy_parsed_[i] || text != parsed_policy_[i]) {
    parsed_policy_[i] = text;
    policy_expr_[i] = Expression::parse(text);
    policy_parsed_[i] = true;
  }
  if (!policy_expr_[i]) return -1;
  return evaluate_bool(policy_expr_[i].get(), value, step, this, 0);
}

// ---------------------------------------------------------------- step

StartdStep::PolicyAction StartdStep::policyAction(int state, int seconds_in_state,
                                                  const std::function<int(int)>& expr) {
  auto is = [&](StartdMachine::PolicyExpr e) { return expr(int(e)) > 0; };
  if (state == VACATING && is(StartdMachine::KILL_EXPR)) return POLICY_KILL;
  if (state == SUSPENDED && is(StartdMachine::VACATE_EXPR)) return POLICY_VACATE;
  if (state == RUNNING && is(StartdMachine::SUSPEND_EXPR)) return POLICY_SUSPEND;
  if (state == SUSPENDED && is(StartdMachine::CONTINUE_EXPR)) return POLICY_CONTINUE;
  if (state == TERMINATING && seconds_in_state > StarterTable::kTerminatingGraceSeconds) return POLICY_FORCE;
  return POLICY_NONE;
}

int StartdStep::evaluate_situation(StartdMachine& m) {
  auto expr = [&](int which) -> int {
    auto e = static_cast<StartdMachine::PolicyExpr>(which);
    int value = 0;
    if (m.evaluatePolicy(e, value, nullptr) >= 0) return value != 0;
    const char* name = StartdMachine::policyName(e);
    if (!(policy_errors_logged & (1 << which))) {
      policy_errors_logged |= 1 << which;
      dprintfx(D_ALWAYS, "Can't evaluate machine boolean \"%s\"\n", name);
      Startd* sd = Startd::theStartd;
      std::string host = sd ? sd->hostname : std::string();
      LocalMailer mail;
      mail.initialize(sd ? sd->administrators().c_str() : "", "", "Varnock Problem\n");
      mail.append_line("Can't evaluate machine boolean \"%s\"\n", name);
      mail.append_line("The run policy expression %s on machine %s cannot be evaluated for step %s; it is taken "
                       "as false.\n",
                       name, host.c_str(), stepId().c_str());
      mail.send();
    }
    return -1;
  };
  const int now = int(time(nullptr));
  switch (policyAction(State, now - StateTimer, expr)) {
    case POLICY_KILL:
      Flags |= 0x800;
      return 1;
    case POLICY_VACATE:
      Flags |= 0x1000;
      return 1;
    case POLICY_SUSPEND:
      suspend_order();
      return 0;
    case POLICY_CONTINUE:
      resume_order();
      return 0;
    case POLICY_FORCE:
      dprintfx(D_ALWAYS, "Forcing job %s\n", stepId().c_str());
      if (StarterPid < 1)
        dprintfx(D_ALWAYS, "Called force_job, but no starter process active\n");
      else
        kill_starter(SIGKILL);
      return 0;
    case POLICY_NONE:
      break;
  }
  return 0;
}

void StartdStep::suspend_order() {
  dprintfx(D_ALWAYS, "Called suspend_order()\n");
  if (StarterPid <= 0) {
    dprintfx(D_ALWAYS, "Called suspend_order, but no starter process active\n");
    return;
  }
  kill_starter(SIGUSR1);
  change_state(SUSPENDED);
  suspendCkptInterval();
}

void StartdStep::resume_order() {
  dprintfx(D_ALWAYS, "Called resume_order()\n");
  if (StarterPid < 1) {
    dprintfx(D_ALWAYS, "Called resume_order, but no starter process active\n");
    return;
  }
  kill_starter(SIGCONT);
  change_state(RUNNING);
  resumeCkptInterval();
}

void StartdStep::ckpt_and_vacate_order() {
  bool order = false;
  std::string host;
  {
    std::shared_lock<std::shared_mutex> kl(_stepLock);
    order = step_vars && step_vars->checkpoint != StepVars::CHECKPOINT_NO && parallel_type == Step::PARALLEL;
    host = schedd_host;
  }
  if (!order) {
    dprintfx(D_ALWAYS, "Called ckpt_and_vacate_order() for step %s.\n", stepId().c_str());
    vacate_order(SIGUSR2);
    return;
  }
  // A checkpointable parallel step: its job-queue daemon checkpoints it on
  // every node and then vacates it; an order with nowhere to go vacates it
  // here.
  sendCkptOrderToSchedd(CkptParms::CKPT_AND_FLUSH);
}

// ---------------------------------------------------------------- table

void StarterTable::evaluate_situation() {
  std::vector<StartdStep*> steps;
  {
    std::shared_lock<std::shared_mutex> g(_lock);
    // A suspended node evaluates nothing.
    if (!(global_state & 0x400)) steps = copySteps(*this, "StarterTable::evaluate_situation");
  }
  Startd* sd = Startd::theStartd;
  StartdMachine* m = sd ? sd->local_machine : nullptr;
  std::vector<StartdStep*> verify, act, stuck;
  const int now = int(time(nullptr));
  for (StartdStep* s : steps) {
    std::unique_lock<std::shared_mutex> kl(s->_stepLock);
    if (s->StarterPid <= 0) continue;
    dprintfx(D_FULLDEBUG, "Evaluate_situation: doing pid %d\n", s->StarterPid.load());
    if (s->State == StartdStep::PENDING) {
      if (s->PendingStateTimer < s->StateTimer) {
        dprintfx(D_ALWAYS, "Setting PendingStateTimer to %d for step %s.\n", s->StateTimer, s->stepId().c_str());
        s->PendingStateTimer = s->StateTimer;
      }
      if (now - s->PendingStateTimer > kPendingVerifySeconds) {
        dprintfx(D_ALWAYS, "Current time is %d, PendingStateTimer for job step %s is %d.\n", now,
                 s->stepId().c_str(), s->PendingStateTimer);
        dprintfx(D_ALWAYS,
                 "Job step %s has been in pending state for more than 5 minutes. Verifying state with schedd.\n",
                 s->stepId().c_str());
        s->PendingStateTimer = now;
        if (!(s->Flags & 0x2000)) {
          // Its starter never took the step (it hangs before it reached
          // this daemon): it is ended, and its end vacates the step.
          dprintfx(D_ALWAYS, "Step %s: the starter %d has not taken the step in 5 minutes and is ended.\n",
                   s->stepId().c_str(), s->StarterPid.load());
          stepRef(s, "StarterTable::evaluate_situation stuck");
          stuck.push_back(s);
        } else {
          stepRef(s, "StarterTable::evaluate_situation verify");
          verify.push_back(s);
        }
      }
    } else if (m && s->evaluate_situation(*m) == 1) {
      stepRef(s, "StarterTable::evaluate_situation action");
      act.push_back(s);
    }
  }
  for (StartdStep* s : verify) {
    // This node loads no network tables of its own: they count as loaded.
    dprintfx(D_ALWAYS, "Step %s found in pending state, verifying status with schedd.\n", s->stepId().c_str());
    {
      std::unique_lock<std::shared_mutex> sl(s->_statusLock);
      s->processStatus();
    }
    stepUnref(s, "StarterTable::evaluate_situation verify");
  }
  for (StartdStep* s : stuck) {
    s->kill_starter(SIGKILL);
    stepUnref(s, "StarterTable::evaluate_situation stuck");
  }
  for (StartdStep* s : act) {
    int flag = 0;
    {
      std::unique_lock<std::shared_mutex> kl(s->_stepLock);
      if (s->Flags & 0x800) {
        s->Flags &= ~0x800;
        flag = 0x800;
      } else if (s->Flags & 0x1000) {
        s->Flags &= ~0x1000;
        flag = 0x1000;
      }
    }
    if (flag == 0x800)
      s->kill_job(0);
    else if (flag == 0x1000)
      s->ckpt_and_vacate_order();
    stepUnref(s, "StarterTable::evaluate_situation action");
  }
  for (StartdStep* s : steps) stepUnref(s, "StarterTable::evaluate_situation");
}

void StarterTable::drain(drain_type t) {
  dprintfx(D_ALWAYS, "Got DRAIN command%s.\n", t == SWTBL_ERROR ? " due to switch table unload error" : "");
  bool was_drained = false;
  {
    // The bad adapters are counted before the table lock is taken.
    int bad = 0;
    bool drain_on_error = false;
    if (t == SWTBL_ERROR)
      if (Startd* sd = Startd::theStartd) {
        bad = sd->badAdapterCount();
        drain_on_error = sd->settings.drain_on_switch_table_error;
      }
    std::unique_lock<std::shared_mutex> g(_lock);
    was_drained = (global_state & 0x200) != 0;
    if (t == OTHERS) {
      global_state = (global_state | 0x200) & ~0x2000u;
    } else if (!was_drained && (bad != 0 || !drain_on_error)) {
      global_state |= 0x2200;
      dprintfx(D_FULLDEBUG, "STARTD_DRAINED_ON_SWITCH_TABLE_ERROR.\n");
    }
    drained_for_swtbl = (global_state & 0x2000) != 0;
  }
  if (was_drained) {
    dprintfx(D_FULLDEBUG, "Already drained. DRAIN command ignored.\n");
    return;
  }
  reportSoon();
  // A drained node keeps no idle prestarted starters.
  postPrestarters(POST_KILL);
}

void StarterTable::flush() {
  dprintfx(D_ALWAYS, "Got FLUSH command.\n");
  // The usage up to now, before the steps are told to go.
  calc_job_usage(0, "");
  std::vector<StartdStep*> steps;
  {
    std::unique_lock<std::shared_mutex> g(_lock);
    global_state |= 0x100;
    steps = copySteps(*this, "StarterTable::flush");
  }
  // Outside the table lock: the shutdown holds its lock while it takes the
  // table's.
  reportSoon();
  for (StartdStep* s : steps) {
    s->ckpt_and_vacate_order();
    stepUnref(s, "StarterTable::flush");
  }
  postPrestarters(POST_KILL);
}

void StarterTable::suspend() {
  dprintfx(D_ALWAYS, "Got SUSPEND command.\n");
  std::vector<StartdStep*> steps;
  {
    std::unique_lock<std::shared_mutex> g(_lock);
    global_state |= 0x400;
    steps = copySteps(*this, "StarterTable::suspend");
  }
  // Outside the table lock: the shutdown holds its lock while it takes the
  // table's.
  reportSoon();
  for (StartdStep* s : steps) {
    {
      std::unique_lock<std::shared_mutex> kl(s->_stepLock);
      if (s->StarterPid > 0) s->suspend_order();
    }
    stepUnref(s, "StarterTable::suspend");
  }
}

void StarterTable::resume() {
  dprintfx(D_ALWAYS, "Got RESUME command.\n");
  const unsigned int seen = global_state;
  if (seen & 0x400) {
    std::vector<StartdStep*> steps;
    {
      std::unique_lock<std::shared_mutex> g(_lock);
      global_state = 0;
      drained_for_swtbl = false;
      steps = copySteps(*this, "StarterTable::resume");
    }
    for (StartdStep* s : steps) {
      {
        std::unique_lock<std::shared_mutex> kl(s->_stepLock);
        if (s->StarterPid > 0) s->resume_order();
      }
      stepUnref(s, "StarterTable::resume");
    }
    evaluate_situation();
  } else {
    std::unique_lock<std::shared_mutex> g(_lock);
    global_state = 0;
    drained_for_swtbl = false;
  }
  if (seen & (0x100 | 0x200)) postPrestarters(POST_UPDATE);
  if (Startd* sd = Startd::theStartd) {
    sd->ioErrorReported = 0;
    sd->swtblErrorReported = 0;
  }
  reportSoon();
}

void StarterTable::resumeStartdOnAdapterRecovery(bool drain_on_swtbl_error) {
  dprintfx(D_FULLDEBUG, "Called StarterTable::resumeStartdOnAdapterRecovery. Global_Status=%d\n",
           int(global_state.load()));
  if (!drain_on_swtbl_error || global_state != 0x2200) return;
  dprintfx(D_ALWAYS, "Resume Startd on Adapter Recovery.\n");
  resume();
}

void StarterTable::resumeStartdOnDrain() {
  if (!(global_state & (0x200 | 0x2000))) return;
  std::unique_lock<std::shared_mutex> g(_lock);
  global_state &= ~(0x200u | 0x2000u);
  drained_for_swtbl = false;
}

void StarterTable::vacateAll() {
  if (activeSteps() == 0) return;
  dprintfx(D_DAEMON, "Vacating all jobs\n");
  calc_job_usage(0, "");
  std::vector<StartdStep*> steps;
  {
    std::shared_lock<std::shared_mutex> g(_lock);
    steps = copySteps(*this, "StarterTable::vacateAll");
  }
  for (StartdStep* s : steps) {
    s->vacate_order(SIGTSTP);
    stepUnref(s, "StarterTable::vacateAll");
  }
}

}  // namespace startd
