// ContextTimer: interval thread of the machine-report timer (see
// ContextTimer.h).
#include "startd/ContextTimer.h"

#include <chrono>

ContextTimer::~ContextTimer() {
  update_interval(0);
  wait_till_inactive();
}

void ContextTimer::update_interval(int ms) {
  std::unique_lock<std::mutex> g(lock_);
  interval_ms_ = ms > 0 ? ms : 0;
  if (interval_ms_ == 0) {
    stop_ = true;
    cond_.notify_all();
    return;
  }
  if (!thread_.joinable()) {
    stop_ = false;
    thread_ = std::thread([this] { run(); });
  }
  cond_.notify_all();
}

void ContextTimer::wakeup() {
  std::lock_guard<std::mutex> g(lock_);
  woken_ = true;
  cond_.notify_all();
}

void ContextTimer::wait_till_inactive() {
  std::thread t;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (interval_ms_ != 0 || !thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) return;
    t = std::move(thread_);
  }
  t.join();
}

void ContextTimer::run() {
  std::unique_lock<std::mutex> g(lock_);
  for (;;) {
    if (stop_) return;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(interval_ms_);
    cond_.wait_until(g, until, [&] { return stop_ || woken_; });
    if (stop_) return;
    woken_ = false;
    g.unlock();
    if (action) action();
    g.lock();
  }
}
