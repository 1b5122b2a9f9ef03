// Condition: condition variable used with a Mutex.
// Input:  the Mutex the caller holds.
// Action: wait() until signalled; timed_wait(m, ms) answers 0 when woken,
//         110 (ETIMEDOUT) when the time ran out, anything else on an error;
//         signal() wakes one waiter, broadcast() all.
// Caveat: wake-ups may be spurious: wait in a loop over the predicate.
//         Timed waits run on the monotonic clock.
#pragma once

#include <pthread.h>

#include "lib/thread/Mutex.h"

class CondInternal {
 public:
  CondInternal();
  CondInternal(const CondInternal&) = delete;
  CondInternal& operator=(const CondInternal&) = delete;
  virtual ~CondInternal();
  virtual int wait(Mutex& m);
  virtual int timed_wait(Mutex& m, int ms);
  virtual int signal();
  virtual int broadcast();

 private:
  pthread_cond_t cnd_;
};

class Condition {
 public:
  CondInternal* internal_cnd;

  Condition() : internal_cnd(new CondInternal) {}
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;
  ~Condition() { delete internal_cnd; }
  int wait(Mutex& m) { return internal_cnd->wait(m); }
  int timed_wait(Mutex& m, int ms) { return internal_cnd->timed_wait(m, ms); }
  int signal() { return internal_cnd->signal(); }
  int broadcast() { return internal_cnd->broadcast(); }
};
