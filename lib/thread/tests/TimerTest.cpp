// Tests of the timers on real threads: one-shot timers, interval timers
// (firing, stopping at interval 0, wakeup, the synch trace) and the time
// delay queue.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "lib/thread/Event.h"
#include "lib/thread/IntervalTimer.h"
#include "lib/thread/Thread.h"
#include "lib/thread/TimeDelayQueue.h"
#include "lib/thread/Timer.h"
#include "lib/log/dprintfx.h"

namespace {

class CountingTimer : public IntervalTimer {
 public:
  ~CountingTimer() override { stop(); }
  void IntervalAction() override {
    thread = Thread::self_id();
    ++count;
    ran.do_post(count);
  }
  // Waits for the next run (bounded).
  bool next_run() {
    int c = 0;
    bool ok = ran.timed_wait(10000, &c) == 0;
    ran.reset();
    return ok;
  }
  std::atomic<int> count{0};
  std::atomic<unsigned long> thread{0};
  Event ran;
};

}  // namespace

TEST(Timer, OneShotPostsOnceAndCancelStopsIt) {
  Event fired;
  Timer t;
  EXPECT_EQ(t.enable(-1, &fired), -1);
  EXPECT_EQ(t.enable(10, nullptr), -1);
  ASSERT_EQ(t.enable(10, &fired), 0);
  int c = 1;
  ASSERT_EQ(fired.timed_wait(10000, &c), 0);
  EXPECT_EQ(c, 0);
  EXPECT_EQ(t.isEnabled(), 0);

  Event never;
  Timer later;
  ASSERT_EQ(later.enable(3600 * 1000LL, &never), 0);
  EXPECT_GE(later.get_remaining_time(), 3598);
  EXPECT_EQ(later.adjust(60), 0);
  EXPECT_GE(later.get_remaining_time(), 3658);
  EXPECT_EQ(later.cancel(), 1);
  EXPECT_EQ(later.cancel(), 0);
  EXPECT_EQ(later.get_remaining_time(), 0);
  EXPECT_EQ(later.adjust(5), -1);
  EXPECT_EQ(never.isPosted(), 0);

  TimerMgr mgr;
  mgr.ready();
  EXPECT_EQ(Timer::select_timer, &Timer::window_time);
  mgr.refetchTod();
  EXPECT_GT(Timer::tod.tv_sec, 0);
}

TEST(Timer, SuspendedTimerKeepsItsTimeAndFiresOnlyAfterResume) {
  // A timer never armed, or cancelled, neither suspends nor resumes.
  Timer idle;
  EXPECT_EQ(idle.suspend(), Timer::EXPIRED);
  EXPECT_EQ(idle.resume(), Timer::EXPIRED);

  // An hour's timer keeps its hour while suspended, prolongs, and cancels.
  Event never;
  Timer hour;
  ASSERT_EQ(hour.enable(3600 * 1000LL, &never), 0);
  EXPECT_EQ(hour.suspend(), Timer::SUSPENDED);
  EXPECT_EQ(hour.suspend(), Timer::SUSPENDED);  // twice is once
  EXPECT_EQ(hour.isEnabled(), 0);
  long long kept = hour.get_remaining_time();
  EXPECT_GE(kept, 3598);
  EXPECT_LE(kept, 3600);
  EXPECT_EQ(hour.adjust(60), 0);
  EXPECT_EQ(hour.get_remaining_time(), kept + 60);
  EXPECT_EQ(hour.resume(), Timer::TIMER_ACTIVE);
  EXPECT_EQ(hour.resume(), Timer::TIMER_ACTIVE);
  EXPECT_EQ(hour.isEnabled(), 1);
  EXPECT_GE(hour.get_remaining_time(), kept + 58);
  EXPECT_EQ(hour.suspend(), Timer::SUSPENDED);
  EXPECT_EQ(hour.cancel(), 1);
  EXPECT_EQ(hour.resume(), Timer::EXPIRED);
  EXPECT_EQ(hour.get_remaining_time(), 0);
  EXPECT_EQ(never.isPosted(), 0);

  // A suspended timer does not fire when it would have been due, nor when
  // its time has all gone by, until it is resumed.
  Event fired;
  Timer brief;
  ASSERT_EQ(brief.enable(1000, &fired), 0);
  ASSERT_EQ(brief.suspend(), Timer::SUSPENDED);
  int c = 1;
  EXPECT_NE(fired.timed_wait(1500, &c), 0);  // past the second it had
  EXPECT_EQ(brief.adjust(-120), 0);
  EXPECT_EQ(brief.get_remaining_time(), 0);
  EXPECT_NE(fired.timed_wait(100, &c), 0);
  EXPECT_EQ(fired.isPosted(), 0);
  EXPECT_EQ(brief.resume(), Timer::TIMER_ACTIVE);
  ASSERT_EQ(fired.timed_wait(10000, &c), 0);
  EXPECT_EQ(c, 0);
  EXPECT_EQ(brief.isEnabled(), 0);
  EXPECT_EQ(brief.suspend(), Timer::EXPIRED);  // nothing left to suspend
}

TEST(IntervalTimer, FiresOnItsOwnThreadAndStopsAtZero) {
  CountingTimer t;
  EXPECT_EQ(t.update_interval(5), 0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(t.next_run()) << i;
  EXPECT_NE(t.thread.load(), 0u);
  EXPECT_NE(t.thread.load(), Thread::self_id());
  EXPECT_EQ(t.update_interval(0), 5);
  t.wait_till_inactive();
  long long runs = t.runs();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // twenty intervals
  EXPECT_EQ(t.runs(), runs);
  EXPECT_EQ(t.interval(), 0);

  // wakeup runs the action at once even while stopped.
  t.ran.reset();
  t.wakeup();
  ASSERT_TRUE(t.next_run());
  t.wait_till_inactive();  // the run is counted once the action has returned
  EXPECT_EQ(t.runs(), runs + 1);
  // And restarting the interval makes it periodic again.
  t.update_interval(5);
  ASSERT_TRUE(t.next_run());
  ASSERT_TRUE(t.next_run());
}

TEST(IntervalTimer, WakeupTracesTheSynchRelease) {
  CountingTimer t;
  unsigned long long saved = dprintf_debug_flags();
  dprintf_set_debug_flags(D_LOCKS | D_LOCKLOG);
  dprintf_capture_begin();
  t.wakeup();
  bool ran = t.next_run();
  std::string out = dprintf_capture_end();
  dprintf_set_debug_flags(saved);
  ASSERT_TRUE(ran);
  EXPECT_NE(out.find("Releasing lock on interval timer synch.  state = "), std::string::npos) << out;
  EXPECT_NE(out.find("LOCK_RELEASE mode 18"), std::string::npos) << out;
}

TEST(IntervalTimer, DestroyedWhileRunningWaitsForTheAction) {
  struct Slow : public IntervalTimer {
    ~Slow() override { stop(); }
    void IntervalAction() override {
      started.do_post(0);
      int c = 0;
      proceed.timed_wait(10000, &c);
      finished = 1;
    }
    Event started, proceed;
    std::atomic<int> finished{0};
  };
  auto* s = new Slow;
  s->update_interval(1);
  int c = 0;
  ASSERT_EQ(s->started.timed_wait(10000, &c), 0);
  std::atomic<int>* finished = &s->finished;
  std::thread releaser([s] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s->proceed.do_post(0);
  });
  // stop() in the destructor waits for the running action.
  s->stop();
  EXPECT_EQ(finished->load(), 1);
  releaser.join();
  delete s;
}

namespace {
// The queue only carries Context pointers; these stand-ins are never used
// as a Context.
struct Item {
  long long due;
  int id;
};
Item* item(Context* c) { return reinterpret_cast<Item*>(c); }
Context* ctx(Item* i) { return reinterpret_cast<Context*>(i); }
class TestQueue : public TimeDelayQueue {
 public:
  ~TestQueue() override { stop(); }
  long long get_timestamp(Context* c) override { return item(c)->due; }
  void process(Context* c) override {
    {
      std::lock_guard<std::mutex> g(m);
      order.push_back(item(c)->id);
    }
    done.do_post(0);
  }
  std::vector<int> seen() {
    std::lock_guard<std::mutex> g(m);
    return order;
  }
  std::mutex m;
  std::vector<int> order;
  Event done;
};
}  // namespace

TEST(TimeDelayQueue, ProcessesDueItemsInOrderAndKeepsFutureOnes) {
  TestQueue q;
  EXPECT_EQ(q.lock_needed(), 1);
  long long now = (long long)std::time(nullptr);
  Item future{now + 3600, 9};
  Item late{now - 5, 1};
  Item later{now - 1, 2};
  Item gone{now + 3600, 7};
  ASSERT_EQ(q.enqueue(ctx(&future)), 1);
  ASSERT_EQ(q.enqueue(ctx(&gone)), 1);
  EXPECT_EQ(q.dequeue(ctx(&gone)), 1);
  EXPECT_EQ(q.dequeue(ctx(&gone)), 0);
  ASSERT_EQ(q.enqueue(ctx(&later)), 1);
  ASSERT_EQ(q.enqueue(ctx(&late)), 1);
  for (int i = 0; i < 200 && q.seen().size() < 2; ++i) {
    int c = 0;
    q.done.timed_wait(100, &c);
    q.done.reset();
  }
  EXPECT_EQ(q.seen(), (std::vector<int>{1, 2}));
  EXPECT_EQ(q.size(), 1);
  EXPECT_EQ(q.dequeue(ctx(&future)), 1);
  EXPECT_EQ(q.size(), 0);
}

TEST(IntervalTimer, ControlledTimerHoldsControlOnlyWhileItsActionRuns) {
  struct Probe : public IntervalTimer {
    Probe() : IntervalTimer(CONTROLLED_THREAD) {}
    ~Probe() override { stop(); }
    void IntervalAction() override {
      had = Thread::hasControl();
      ran.do_post(0);
    }
    std::atomic<int> had{-1};
    Event ran;
  };
  Probe p;
  p.wakeup();
  int c = 0;
  ASSERT_EQ(p.ran.timed_wait(10000, &c), 0);
  p.wait_till_inactive();
  EXPECT_EQ(p.had.load(), 1);
  // Between runs the lock is free for everybody else.
  EXPECT_EQ(Thread::gainControl(), 1);
  EXPECT_EQ(Thread::loseControl(), 1);
}
