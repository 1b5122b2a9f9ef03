// ContextTimer: the node daemon's machine-report timer.  Once per interval
// it has the daemon check whether it was orphaned and then evaluate the
// machine (and, every PollsPerUpdate-th tick, report it).
// Input:  update_interval(ms) arms or re-arms it (0 stops it); wakeup() runs
//         the next tick at once.
// Action: one thread per armed timer runs the ticks; the action runs on it.
// Caveat: wait_till_inactive() must not be called from the timer's own
//         thread (the shutdown runs on a thread of its own).
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class ContextTimer {
 public:
  ContextTimer() = default;
  ~ContextTimer();
  ContextTimer(const ContextTimer&) = delete;
  ContextTimer& operator=(const ContextTimer&) = delete;

  // The tick's work; the daemon installs it before arming the timer.
  std::function<void()> action;

  void update_interval(int ms);
  void wakeup();
  // Waits until no tick runs and the thread has ended (after interval 0).
  void wait_till_inactive();
  int interval() const { return interval_ms_; }

 private:
  void run();

  std::mutex lock_;
  std::condition_variable cond_;
  int interval_ms_ = 0;
  bool woken_ = false;
  bool stop_ = false;
  std::thread thread_;
};
