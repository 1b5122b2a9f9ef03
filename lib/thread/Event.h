// Event: a postable event that threads wait for.
// Input:  a code to post (0 from post_ready, -1 when destroyed unposted).
// Action: wait() returns once the event is posted and answers the posted
//         code; do_post(code) posts it and wakes every waiter; post_ready()
//         posts 0 unless already posted; reset() posts 0 when not posted and
//         then clears the posted state, re-arming the event.
// Caveat: destroying an event that was never posted posts -1, so a waiter
//         never sleeps on a dead event; a waiter keeps no reference to the
//         event once woken.
#pragma once

#include "lib/thread/Condition.h"
#include "lib/thread/Mutex.h"
#include "lib/thread/Semaphore.h"
#include "lib/thread/SynchronizationEvent.h"
#include "lib/util/UiList.h"

// One thread waiting for an Event.
struct EventWaiter {
  Mutex mtx;
  Condition cnd;
  int woken = 0;
  int code = 0;
};

class Event : public SynchronizationEvent {
 public:
  Semaphore event_sem;
  int code;
  int posted;
  UiList<EventWaiter> waiting;

  Event() : event_sem(1, 0), code(0), posted(0) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() override;

  void post_ready() override;
  // Waits until posted; answers the code.
  int wait();
  // Waits at most ms milliseconds: answers 0 with the code in *out when
  // posted, 110 (ETIMEDOUT) when the time ran out.
  int timed_wait(int ms, int* out);
  void do_post(int c);
  // Posts `c` unless the event is posted already; answers 1 when it posted.
  int post_once(int c);
  void reset();
  int isPosted();

 private:
  void post_locked(int c);  // event_sem held for writing
};
