// StartdLimits: the CPU limits and the wall-clock timers of the steps on
// this node.
// Input:  the step CPU limits (the per-task limit times the step's tasks
//         here); the current dispatch's step usage; the wall-clock limits of
//         the step's variables.
// Action: every limit tick measures all active steps and raises, once per
//         step, the hard and the soft CPU limit that the step's CPU time has
//         reached (a job-limit order to its starter, which ends the step or
//         warns it); on the step's primary node a thread per wall-clock limit
//         waits for its timer and reports the expiry to the central manager;
//         the timers stand still while the step is stopped.
// Caveat: the limit arithmetic saturates at the largest 64-bit value and
//         never overflows.  redline_cpu() runs with the step lock held and
//         gives it up while a step without starter is finished.
#include <signal.h>
#include <time.h>

#include <climits>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "lib/log/dprintfx.h"
#include "lib/model/Element.h"
#include "lib/model/Status.h"
#include "lib/model/StepVars.h"
#include "lib/model/VnMachine.h"
#include "lib/net/RouteDaemon.h"
#include "lib/net/VnStream.h"
#include "lib/thread/Event.h"
#include "lib/thread/Timer.h"
#include "lib/trans/AllCommands.h"
#include "startd/core/Startd.h"
#include "startd/usage/StartdLimits.h"
#include "startd/core/StartdStep.h"
#include "startd/starters/StarterTable.h"

namespace startd {

std::function<void(StartdStep&, int)> StartdStep::limitOrderSender;

// ---------------------------------------------------------------- arithmetic

int64_t StartdStep::limitsFactor(int64_t limit, int tasks) {
  if (limit == INT64_MAX || limit < 0 || tasks == 1) return limit;
  if (tasks <= 0) return limit;
  if (limit > INT64_MAX / tasks) return INT64_MAX;
  return limit * tasks;
}

bool StartdStep::limitSet(int64_t v) { return v >= 1 && v <= INT64_MAX - 1; }

int64_t StartdStep::cpuSeconds(const Rusage& r) {
  auto clampAdd = [](int64_t a, int64_t b) {
    if (b > 0 && a > INT64_MAX - b) return INT64_MAX;
    return a + b;
  };
  int64_t s = clampAdd(std::max<int64_t>(0, r.ru_utime_sec), std::max<int64_t>(0, r.ru_stime_sec));
  if (int64_t(r.ru_utime_usec) + int64_t(r.ru_stime_usec) > 999999) s = clampAdd(s, 1);
  return s;
}

int StartdStep::jobLimits() const {
  return limitSet(hard_cpu_step_limit) || limitSet(soft_cpu_step_limit) ? 1 : 0;
}

int StarterTable::jobLimits() {
  std::shared_lock<std::shared_mutex> g(_lock);
  for (StartdStep* s : table)
    if (s->jobLimits()) return 1;
  return 0;
}

// ---------------------------------------------------------------- CPU check

void StarterTable::job_limit_check() {
  static const char* fn = "void StarterTable::job_limit_check()";
  if (activeSteps() == 0) return;
  if (calc_job_usage(0, "") != 0) {
    dprintfx(D_ALWAYS, "STARTD: can't obtain res. usage for starters children.\n");
    return;
  }
  if (!jobLimits()) return;
  std::vector<StartdStep*> copy;
  {
    std::shared_lock<std::shared_mutex> g(_lock);
    for (StartdStep* s : table)
      if (s->StarterPid >= 1) {
        stepRef(s, fn);
        copy.push_back(s);
      }
  }
  for (StartdStep* s : copy) {
    {
      std::unique_lock<std::shared_mutex> kl(s->_stepLock);
      s->job_limit_check();
    }
    // A step whose starter had gone was finished here: it leaves the table.
    if (s->finalStatusSent() && s->StarterPid < 1) removeEntry(s);
    stepUnref(s, fn);
  }
}

int StartdStep::job_limit_check() {
  int64_t used = cpuSeconds(_dispatch_usage->step_rusage);
  const VnLimit none(VnLimit::LIMIT_TASK_CPU);
  const VnLimit& l = step_vars ? step_vars->task_cpu_limit() : none;
  if (!(Flags & 0x40) && limitSet(hard_cpu_step_limit) && used >= hard_cpu_step_limit) {
    Flags |= 0x40;
    redline_cpu(0, "task cpu hard", hard_cpu_step_limit, l);
  }
  if (!(Flags & 0x20) && limitSet(soft_cpu_step_limit) && used >= soft_cpu_step_limit) {
    Flags |= 0x20;
    redline_cpu(1, "task cpu soft", soft_cpu_step_limit, l);
  }
  return 0;
}

void StartdStep::redline_cpu(int type, const char* text, int64_t value, const VnLimit& limit) {
  dprintfx(D_ALWAYS, "startd: Children of starter %d exceeded the %s limit of %lld\n", StarterPid.load(), text,
           static_cast<long long>(value));
  Startd* sd = Startd::theStartd;
  if (StarterPid < 1) {
    dprintfx(D_ALWAYS, "redline_cpu: no starter process active for step %s.\n", step_id.c_str());
    if (!isTerminated()) setStatusState(Status::STATE_REMOVED);
    // The status is processed under the status lock, which comes before the
    // step lock.
    _stepLock.unlock();
    {
      std::unique_lock<std::shared_mutex> sl(_statusLock);
      processStatus();
      if (isTerminated()) final_sent = true;
    }
    if (sd && !sd->isShuttingDown()) sd->context_timer.wakeup();
    _stepLock.lock();
    return;
  }
  // A warning for a step that a hard limit already ends would only race
  // that end at the starter (the soft limit's signal can end the task
  // before the removal is taken up): it is logged, not sent.
  if ((type == 1 || type == 3) && (Flags & 0x100)) {
    dprintfx(D_ALWAYS, "redline_cpu: step %s is already ending; the %s limit is not sent to its starter.\n",
             step_id.c_str(), text);
    return;
  }
  save_usage();
  if (type == 0 || type == 2) Flags |= 0x100;
  if (type == 5) {
    // The soft checkpoint time limit aborts the checkpoint on the
    // checkpoint host; nothing goes to the starter.
    abortCkptAtMaster(1);
    return;
  }
  // A step that a CPU limit ends is taken out of its checkpoint first.
  if ((type == 0 || type == 1) && checkpointing == 1 && step_vars &&
      (step_vars->step_flags & StepVars::STEPVARS_FLAG_VEXALON_JOB))
    abortCkptAtMaster(0);
  if (limitOrderSender) {
    limitOrderSender(*this, type);
    return;
  }
  enQueue(new JobLimitOutboundTransaction(this, type, limit));
}

// ---------------------------------------------------------------- JobLimit (78)

JobLimitOutboundTransaction::JobLimitOutboundTransaction(StartdStep* s, int type, const VnLimit& exceeded)
    : StartdOutboundTransaction(JobLimitCmd, s), limit_type(type), limit(exceeded.kind) {
  limit.hard_limit = exceeded.hard_limit;
  limit.soft_limit = exceeded.soft_limit;
  retry_count = 0;
  retry_max = 3;
}

void JobLimitOutboundTransaction::do_command() {
  if (!stream) {
    status = 0;
    return;
  }
  stream->routeFlag(routeFlag());
  stream->encode();
  int t = limit_type;
  Element* l = &limit;
  status = stream->route(t) && Element::route_encode(*stream, l) && stream->endofrecord(1);
  if (!status)
    dprintfx(D_ALWAYS, "JobLimit: Cannot send the limit to the starter of step %s.\n",
             step ? step->stepId().c_str() : "");
}

int JobLimitOutboundTransaction::reInit(int) {
  Startd* sd = Startd::theStartd;
  if (!sd || sd->isShuttingDown()) return DEQUEUE;
  ++retry_count;
  dprintfx(D_ALWAYS, "JobLimit outbound transaction failed, retry_count=%d.\n", retry_count);
  return retry_count <= retry_max ? RETRY : DEQUEUE;
}

// ---------------------------------------------------------------- StepLimit (90)

StepLimitOutboundTransaction::StepLimitOutboundTransaction(int type, const std::string& id)
    : OutboundTransAction(StepLimitCmd, SockStream), limit_type(type), step_id(id) {
  origin = VN_XactStartd;
  destination = VN_XactCM;
}

void StepLimitOutboundTransaction::do_command() {
  const std::string peer = getQueueMachineName();
  dprintfx(D_TRANSACTION, "Sent STEP_LIMIT (%d) for %s limit for step %s to %s\n", StepLimitCmd,
           limit_type == 2 ? "Hard Wall Clock" : "Soft Wall Clock", step_id.c_str(), peer.c_str());
  if (!stream) {
    status = 0;
    return;
  }
  stream->routeFlag(routeFlag());
  stream->encode();
  string id(step_id.c_str());
  int t = limit_type;
  status = stream->route(id) && stream->route(t) && stream->endofrecord(1);
  if (!status) {
    dprintfx(D_ALWAYS, "Cannot send STEP_LIMIT data to %s\n", peer.c_str());
    return;
  }
  ack = -1;
  status = receive_ack(ack);
  if (!status) dprintfx(D_ALWAYS, "Error receiving STEP_LIMIT ack from %s\n", peer.c_str());
}

int StepLimitOutboundTransaction::reInit(int) { return DEQUEUE; }

// ---------------------------------------------------------------- wall clock


namespace {

struct WallClockArgs {
  StartdStep* step;
  int type;
  Timer* timer;
  Event* event;
};

const char* wallClockName(int type) {
  return type == 3 ? "WALL_CLOCK_LIMIT_SOFT" : type == 2 ? "WALL_CLOCK_LIMIT_HARD" : "Unknown";
}

}  // namespace

void StartdStep::setupWallClock() {
  if (!isPrimaryNode() || !step_vars) return;
  struct Which {
    long limit;
    Timer** timer;
    Event** event;
    int type;
    const char* ref_text;
  } all[] = {
      {step_vars->wall_clock_limit.soft_limit, &_soft_wall_clock_timer, &_soft_wall_clock_event, 3,
       "getting  ref count on step for waitForWallClock \n"},
      {step_vars->wall_clock_limit.hard_limit, &_hard_wall_clock_timer, &_hard_wall_clock_event, 2,
       "getting  ref count on step for wait for wallclock limit\n"},
  };
  for (Which& w : all) {
    if (w.limit == -1 || *w.timer) continue;
    *w.timer = new Timer();
    *w.event = new Event();
    long long ms = w.limit > LLONG_MAX / 1000 ? LLONG_MAX : static_cast<long long>(w.limit) * 1000;
    (*w.timer)->enable(ms < 0 ? 0 : ms, *w.event);
    dprintfx(D_FULLDEBUG, w.ref_text);
    StarterTable::stepRef(this, "StartdStep::waitForWallClock");
    auto* args = new WallClockArgs{this, w.type, *w.timer, *w.event};
    // A thread of its own for the step's life (not the bounded pool): it
    // ends when the limit passes or the step goes, joined at the end.
    if (Thread::start(&StartdStep::waitForWallClock, args, UNCONTROLLED_THREAD, "wall clock") < 0) {
      StarterTable::stepUnref(this, "StartdStep::waitForWallClock");
      delete args;
    }
  }
}

void StartdStep::waitForWallClock(void* p) {
  auto* args = static_cast<WallClockArgs*>(p);
  std::string id = args->step->stepId();
  const int type = args->type;
  Timer* timer = args->timer;
  Event* event = args->event;
  dprintfx(D_FULLDEBUG, "releasing  ref count on step for waitForWallClock \n");
  StarterTable::stepUnref(args->step, "StartdStep::waitForWallClock");
  delete args;
  // From here on only the timer and the event are used: the step may end
  // while the thread waits.
  dprintfx(D_FULLDEBUG, "%s: Waiting on %s limit\n", __PRETTY_FUNCTION__, type == 2 ? "hard" : "soft");
  for (;;) {
    int code = event->wait();
    if (code > 0) break;
    event->reset();
    if (code == 0) {
      if (Startd* sd = Startd::theStartd) {
        auto* t = new StepLimitOutboundTransaction(type, id);
        t->get_ref(__PRETTY_FUNCTION__);
        sd->queueNegotiator(t);
        t->rel_ref(__PRETTY_FUNCTION__);
      }
      dprintfx(D_TRANSACTION, "%s: %s exceeded for step %s\n", __PRETTY_FUNCTION__, wallClockName(type), id.c_str());
    }
  }
  dprintfx(D_FULLDEBUG, "%s: %s timer for step %s is being deleted\n", __PRETTY_FUNCTION__, wallClockName(type),
           id.c_str());
  timer->cancel();
  delete timer;
  delete event;
}

void StartdStep::adjustWallClock(int64_t seconds, int hard, int soft) {
  dprintfx(D_FULLDEBUG, "Calling StartdStep::adjustWallClock: inc_sec=%lld, inc_hard=%d, inc_soft=%d.\n",
           static_cast<long long>(seconds), hard, soft);
  if (!isPrimaryNode() || !step_vars) return;
  // The new limit saturates at the largest int: a long extension never
  // turns into a negative limit.
  auto widen = [](long old, int64_t add) -> long {
    long long v = static_cast<long long>(old);
    if (add > 0 && v > LLONG_MAX - add) v = LLONG_MAX;
    else if (add < 0 && v < LLONG_MIN - add) v = LLONG_MIN;
    else v += add;
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    return long(v);
  };
  struct Which {
    int on;
    long* value;
    Timer* timer;
    const char *cur, *expired, *prolonged;
  } all[] = {
      {hard, &step_vars->wall_clock_limit.hard_limit, _hard_wall_clock_timer,
       "Current Hard Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", "_hard_wall_clock_timer is already expired.\n",
       "_hard_wall_clock_timer prolonged by %lld sec.\n"},
      {soft, &step_vars->wall_clock_limit.soft_limit, _soft_wall_clock_timer,
       "Current Soft Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", "_soft_wall_clock_timer is already expired.\n",
       "_soft_wall_clock_timer prolonged by %lld sec.\n"},
  };
  for (Which& w : all) {
    if (!w.on) continue;
    long old = *w.value;
    *w.value = widen(old, seconds);
    dprintfx(D_ALWAYS, w.cur, static_cast<long long>(old), static_cast<long long>(*w.value));
    if (!w.timer) continue;
    if (w.timer->get_remaining_time() < 1) {
      dprintfx(D_ALWAYS, w.expired);
    } else {
      w.timer->adjust(seconds);
      dprintfx(D_ALWAYS, w.prolonged, static_cast<long long>(seconds));
    }
  }
}

namespace {

// The seconds of a limit already used: the limit minus the time its timer
// has left, never below 0 nor above the limit.
int usedSeconds(long limit, Timer* t) {
  long long lim = limit > INT_MAX ? INT_MAX : limit < 0 ? 0 : limit;
  long long left = t->get_remaining_time();
  long long used = lim - left;
  return int(used < 0 ? 0 : used);
}

}  // namespace

int StartdStep::ignoreWallClock() {
  if (!isPrimaryNode() || !step_vars) return 0;
  int soft = _soft_wall_clock_timer ? _soft_wall_clock_timer->suspend() : Timer::EXPIRED;
  int hard = _hard_wall_clock_timer ? _hard_wall_clock_timer->suspend() : Timer::EXPIRED;
  if (hard == Timer::SUSPENDED) return usedSeconds(step_vars->wall_clock_limit.hard_limit, _hard_wall_clock_timer);
  if (soft == Timer::SUSPENDED) return usedSeconds(step_vars->wall_clock_limit.soft_limit, _soft_wall_clock_timer);
  return 0;
}

int StartdStep::monitorWallClock() {
  if (!isPrimaryNode() || !step_vars) return 0;
  int soft = _soft_wall_clock_timer ? _soft_wall_clock_timer->resume() : Timer::EXPIRED;
  int hard = _hard_wall_clock_timer ? _hard_wall_clock_timer->resume() : Timer::EXPIRED;
  if (hard == Timer::TIMER_ACTIVE) return usedSeconds(step_vars->wall_clock_limit.hard_limit, _hard_wall_clock_timer);
  if (soft == Timer::TIMER_ACTIVE) return usedSeconds(step_vars->wall_clock_limit.soft_limit, _soft_wall_clock_timer);
  return 0;
}

}  // namespace startd
