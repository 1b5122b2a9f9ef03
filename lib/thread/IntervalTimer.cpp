// IntervalTimer: the periodic timer's thread and controls (see
// lib/thread/IntervalTimer.h).
#include "lib/thread/IntervalTimer.h"

#include "lib/thread/LockTrace.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace {
const char kSynchName[] = "interval timer synch";

// Every interval timer of the program, for the end of the program.
std::mutex g_all_lock;
std::vector<IntervalTimer*>& all_timers() {
  static auto* v = new std::vector<IntervalTimer*>;  // lives as long as the process
  return *v;
}
}  // namespace

IntervalTimer::IntervalTimer(int control) : synch(0, 0), control_(control) {
  std::lock_guard<std::mutex> hold(g_all_lock);
  all_timers().push_back(this);
}

IntervalTimer::~IntervalTimer() {
  {
    std::lock_guard<std::mutex> hold(g_all_lock);
    auto& v = all_timers();
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
  }
  stop();
}

void IntervalTimer::stopAll() {
  std::vector<IntervalTimer*> timers;
  {
    std::lock_guard<std::mutex> hold(g_all_lock);
    timers = all_timers();
  }
  // At the end of the program the timers' owners live on (the daemon object
  // is never deleted under its threads): each is stopped outside the list's
  // lock, since an action that ends may delete a timer of its own.
  for (IntervalTimer* t : timers) t->stop();
}

void IntervalTimer::ensure_thread() {
  if (started_ || exiting_) return;
  started_ = 1;
  // The thread itself runs uncontrolled; a controlled timer holds the
  // control lock for each action only, not for its whole life.
  if (Thread::start(&IntervalTimer::thread_main, this, UNCONTROLLED_THREAD, "interval") < 0) {
    started_ = 0;
  }
}

void IntervalTimer::thread_main(void* self) { static_cast<IntervalTimer*>(self)->run(); }

void IntervalTimer::run() {
  state_mtx.lock();
  thread_id_ = Thread::self_id();
  state_mtx.unlock();
  for (;;) {
    synch.p();  // a post: the timer fired, a wakeup, or the end
    state_mtx.lock();
    if (exiting_) {
      state_mtx.unlock();
      break;
    }
    if (interval_ == 0 && !wake_pending_) {  // a post from before the stop
      state_mtx.unlock();
      continue;
    }
    wake_pending_ = 0;
    active_ = 1;
    state_mtx.unlock();

    bool control = control_ == CONTROLLED_THREAD && !Thread::bypass_controllled_threads;
    if (control) Thread::gainControl();
    IntervalAction();
    if (control) Thread::loseControl();

    state_mtx.lock();
    active_ = 0;
    ++runs_;
    if (interval_ > 0 && !exiting_ && !timer.isEnabled()) timer.enable(interval_, this);
    state_cnd.broadcast();
    state_mtx.unlock();
  }
  exited.do_post(0);
}

int IntervalTimer::update_interval(int ms) {
  if (ms < 0) ms = 0;
  state_mtx.lock();
  int old = interval_;
  interval_ = ms;
  if (ms == 0) {
    state_mtx.unlock();
    timer.cancel();
    return old;
  }
  ensure_thread();
  if (!active_ && (ms != old || !timer.isEnabled())) timer.enable(ms, this);
  state_mtx.unlock();
  return old;
}

int IntervalTimer::interval() {
  MutexLock g(state_mtx);
  return interval_;
}

long long IntervalTimer::runs() {
  MutexLock g(state_mtx);
  return runs_;
}

void IntervalTimer::wakeup() {
  state_mtx.lock();
  ensure_thread();
  bool running = started_ && !exiting_;
  if (running) wake_pending_ = 1;
  state_mtx.unlock();
  if (!running) return;
  timer.cancel();
  post_ready();
}

void IntervalTimer::post_ready() { traced_release(synch, kSynchName, __PRETTY_FUNCTION__, __LINE__, 18); }

void IntervalTimer::wait_till_inactive() {
  MutexLock g(state_mtx);
  if (thread_id_ == Thread::self_id()) return;  // called from the action itself
  while (active_) state_cnd.wait(state_mtx);
}

void IntervalTimer::stop() {
  update_interval(0);
  wait_till_inactive();
  state_mtx.lock();
  bool had_thread = started_ && !exiting_;
  exiting_ = 1;
  bool from_action = thread_id_ == Thread::self_id();
  state_mtx.unlock();
  timer.cancel();
  if (had_thread) {
    post_ready();  // wakes the thread to see the end
    if (!from_action) exited.wait();
  }
}
