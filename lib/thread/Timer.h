// Timer: one-shot timer; TimerMgr: the timer manager's default hooks.
// Input:  a delay in milliseconds and the SynchronizationEvent to post.
// Action: enable(ms, sync) arms the timer; when the delay has passed, the
//         library's timer thread calls sync->post_ready() once.  suspend()
//         stops its clock and resume() lets it run on with the time it had
//         left (a stopped step's wall clock does not run).  cancel()
//         disarms it and, when the timer is being fired on the timer thread
//         at that moment, waits until that post has returned, so the event may
//         be destroyed right after.
// Caveat: the post runs on the timer thread: keep post_ready short (post an
//         event, release a semaphore).  Times run on the monotonic clock;
//         tod_value is the time of day at which the timer is due.
#pragma once

#include <sys/time.h>

#include "lib/thread/SynchronizationEvent.h"

class Timer {
 public:
  // Class-wide state of the timer manager.
  static struct timeval window_time;   // the select window
  static struct timeval default_time;  // the default window
  static struct timeval tod;           // time of day as last fetched
  static struct timeval select_time;
  static struct timeval* select_timer;  // the window currently in force
  static void* time_tree;               // the queue of armed timers (library's)
  static void* time_path;

  struct timeval tod_value = {0, 0};  // when the armed timer is due
  Timer* next = nullptr;
  SynchronizationEvent* sync = nullptr;
  // The timer's state: EXPIRED (also never armed or cancelled),
  // TIMER_ACTIVE while armed, SUSPENDED while its time stands still.
  enum { EXPIRED = 0, TIMER_ACTIVE = 1, SUSPENDED = 3 };
  int flag = EXPIRED;

  Timer() = default;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  virtual ~Timer();

  // Arms the timer (re-arms it when armed); answers 0, or -1 for a negative
  // delay or no event.
  int enable(long long ms, SynchronizationEvent* s);
  // Disarms it (armed or suspended); answers 1 when it was either.
  int cancel();
  // The end of the program: the timer thread ends (joined within `ms`,
  // false when it did not) and no timer fires again.
  static bool stopTimerThread(int ms);
  // 1 while armed and running (not while suspended).
  int isEnabled();
  // Stops the clock of an armed timer, keeping the time left; answers the
  // state afterwards (SUSPENDED when it was armed or already suspended).
  int suspend();
  // Lets a suspended timer run again with the time it had left; answers the
  // state afterwards (TIMER_ACTIVE when it was suspended or armed).
  int resume();
  // Whole seconds until it is due (the time kept while suspended), 0 when
  // not armed or already due.
  long long get_remaining_time();
  // Moves the due time of an armed or suspended timer by seconds; answers
  // 0, -1 when the timer is neither.
  int adjust(long long seconds);

  long long deadline_ns = 0;  // monotonic due time (library's)
  long long left_ns = 0;      // the time left while suspended
};

class TimerMgr {
 public:
  int did_init = 0;
  virtual ~TimerMgr() {}
  virtual void init() {}
  virtual void lock() {}
  virtual void unlock() {}
  // Points Timer::select_timer at Timer::window_time.
  virtual void ready() { Timer::select_timer = &Timer::window_time; }
  // Reads the time of day into Timer::tod.
  virtual void refetchTod() { gettimeofday(&Timer::tod, nullptr); }
  virtual void cancelPost(SynchronizationEvent*) {}
};
