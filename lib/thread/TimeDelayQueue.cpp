// TimeDelayQueue (see lib/thread/TimeDelayQueue.h).  The queue keeps its
// items in due order and sets its interval to the time until the first one.
#include "lib/thread/TimeDelayQueue.h"

#include <ctime>

// Enqueue and dequeue change a sorted list under queue_mtx, and each change resets the timer from
// the front item. When the timer fires, IntervalAction takes due items off one at a time, hands
// each to process with the mutex released, and resets the timer once nothing more is due.
TimeDelayQueue::TimeDelayQueue(compare_fn cmp) : IntervalTimer(UNCONTROLLED_THREAD), cmp_(cmp) {}

TimeDelayQueue::~TimeDelayQueue() { stop(); }

int TimeDelayQueue::enqueue(Context* c) {
  if (!c) return 0;
  long long due = get_timestamp(c);
  MutexLock g(queue_mtx);
  auto it = items_.begin();
  while (it != items_.end() && (it->due < due || (it->due == due && (!cmp_ || cmp_(it->ctx, c) <= 0)))) ++it;
  items_.insert(it, Item{due, c});
  rearm();
  return 1;
}

int TimeDelayQueue::dequeue(Context* c) {
  MutexLock g(queue_mtx);
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (it->ctx == c) {
      items_.erase(it);
      rearm();
      return 1;
    }
  }
  return 0;
}

int TimeDelayQueue::size() {
  MutexLock g(queue_mtx);
  return (int)items_.size();
}

void TimeDelayQueue::rearm() {
  if (items_.empty()) {
    update_interval(0);
    return;
  }
  long long wait_s = items_.front().due - (long long)std::time(nullptr);
  // An overdue item gives 1 ms, since 0 is what an empty queue passes.
  long long ms = wait_s <= 0 ? 1 : wait_s * 1000;
  // Waits beyond about 24.8 days are cut to fit an int; the early wake-up finds nothing due and
  // rearms.
  if (ms > 0x7fffffffLL) ms = 0x7fffffffLL;
  update_interval((int)ms);
}

void TimeDelayQueue::IntervalAction() {
  for (;;) {
    Context* due = nullptr;
    {
      MutexLock g(queue_mtx);
      if (!items_.empty() && items_.front().due <= (long long)std::time(nullptr)) {
        due = items_.front().ctx;
        items_.pop_front();
      }
      if (!due) {
        rearm();
        return;
      }
    }
    process(due);
  }
}
