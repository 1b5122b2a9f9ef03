// IntervalTimer: the periodic timer; subclasses implement IntervalAction.
// Input:  an interval in milliseconds (0 stops the timer).
// Action: a thread of its own runs IntervalAction once per interval:
//         update_interval(ms) sets the interval and arms the next run (0
//         disarms), wakeup() runs the action at once and restarts the
//         interval, wait_till_inactive() returns once a running action has
//         ended.  The timer's one-shot Timer posts the timer (post_ready),
//         which releases the "interval timer synch" semaphore the timer thread
//         waits on; the release is traced like every lock release (mode 18).
// Caveat: a subclass must call stop() in its own destructor: the base's
//         destructor runs after the subclass's members are gone, and an
//         action still running then would use them.  stop() is the
//         destructor's sequence: interval 0, wait till inactive, end the
//         thread.  IntervalAction runs without the global control lock unless
//         the timer was built with CONTROLLED_THREAD (then it holds the lock
//         for each run, not in between).
#pragma once

#include "lib/thread/Condition.h"
#include "lib/thread/Event.h"
#include "lib/thread/Mutex.h"
#include "lib/thread/Semaphore.h"
#include "lib/thread/SynchronizationEvent.h"
#include "lib/thread/Thread.h"
#include "lib/thread/Timer.h"

class IntervalTimer : public SynchronizationEvent {
 public:
  explicit IntervalTimer(int control = UNCONTROLLED_THREAD);
  IntervalTimer(const IntervalTimer&) = delete;
  IntervalTimer& operator=(const IntervalTimer&) = delete;
  ~IntervalTimer() override;

  virtual void IntervalAction() = 0;
  virtual int lock_needed() { return 0; }

  // Sets the interval; answers the previous one.
  int update_interval(int ms);
  int interval();
  void wakeup();
  void wait_till_inactive();
  // Interval 0, wait till inactive, end the timer thread (idempotent).
  void stop();
  // The end of the program: stop() on every interval timer there is.
  static void stopAll();
  // Times the action has run (for callers that wait for a run).
  long long runs();

  void post_ready() override;

 protected:
  void do_wakeup() { wakeup(); }

 private:
  static void thread_main(void* self);
  void run();
  void ensure_thread();  // state_mtx held

  Semaphore synch;  // "interval timer synch": the thread waits on it
  Timer timer;
  Mutex state_mtx;
  Condition state_cnd;
  Event exited;
  int control_;
  int interval_ = 0;
  int active_ = 0;
  int exiting_ = 0;
  int started_ = 0;
  int wake_pending_ = 0;
  long long runs_ = 0;
  unsigned long thread_id_ = 0;
};
