// TimeDelayQueue: items that each fall due at a time of their own.
// Input:  Context items; the subclass says when each is due (get_timestamp,
//         seconds since the epoch) and what to do then (process).
// Action: enqueue() keeps the item until it is due; the timer thread calls
//         process(item) for each due item, in order of due time (ties: the
//         comparator, then the order of arrival); dequeue() takes an item
//         back out before it is due and reports whether it was queued.
// Caveat: process runs on the queue's timer thread without the queue's lock;
//         the queue holds the pointers only (it takes no references).  A
//         subclass must call stop() in its destructor (see IntervalTimer).
#pragma once

#include <list>

#include "lib/thread/IntervalTimer.h"
#include "lib/thread/Mutex.h"

class Context;

class TimeDelayQueue : public IntervalTimer {
 public:
  using compare_fn = int (*)(Context*, Context*);

  explicit TimeDelayQueue(compare_fn cmp = nullptr);
  ~TimeDelayQueue() override;

  int enqueue(Context* c);
  int dequeue(Context* c);
  int size();

  virtual long long get_timestamp(Context* c) = 0;
  virtual void process(Context* c) = 0;
  int lock_needed() override { return 1; }
  void IntervalAction() override;

 private:
  struct Item {
    long long due;
    Context* ctx;
  };
  void rearm();  // queue_mtx held

  compare_fn cmp_;
  Mutex queue_mtx;
  std::list<Item> items_;
};
