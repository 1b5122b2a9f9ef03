// Tests of the thread primitives on real threads: reader/writer exclusion,
// counting semaphores, lock traces, events, conditions, thread start and the
// global control lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/thread/Condition.h"
#include "lib/thread/Event.h"
#include "lib/thread/LockTrace.h"
#include "lib/thread/Mutex.h"
#include "lib/thread/Semaphore.h"
#include "lib/thread/Thread.h"
#include "lib/log/dprintfx.h"

namespace {

// Polls pred for at most ten seconds; the bound only keeps a broken build
// from hanging.
template <typename P>
bool eventually(P pred) {
  for (int i = 0; i < 10000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// Captures what dprintfx writes with the given debug categories on.
class Capture {
 public:
  explicit Capture(unsigned long long flags) : saved_(dprintf_debug_flags()) {
    dprintf_set_debug_flags(flags);
    dprintf_capture_begin();
  }
  std::string end() {
    std::string s = dprintf_capture_end();
    dprintf_set_debug_flags(saved_);
    done_ = true;
    return s;
  }
  ~Capture() {
    if (!done_) end();
  }

 private:
  unsigned long long saved_;
  bool done_ = false;
};

int write_line, read_line, release_line, release2_line;

void traced_use(Semaphore& s) {
  write_line = __LINE__ + 1;
  VN_WRITE_LOCK(s, "test lock");
  release_line = __LINE__ + 1;
  VN_UNLOCK(s, "test lock");
  read_line = __LINE__ + 1;
  VN_READ_LOCK(s, "messages lock in traced_use");
  release2_line = __LINE__ + 1;
  VN_UNLOCK(s, "messages lock in traced_use");
}

struct Shared {
  Semaphore* sem;
  std::atomic<int> got{0};
  Event done;
};

void writer_body(void* p) {
  auto* sh = static_cast<Shared*>(p);
  sh->sem->p();
  sh->got = 1;
  sh->sem->v();
  sh->done.do_post(1);
}

void reader_body(void* p) {
  auto* sh = static_cast<Shared*>(p);
  sh->sem->pr();
  sh->got = 1;
  sh->sem->v();
  sh->done.do_post(1);
}

}  // namespace

TEST(LockTrace, GoldenTexts) {
  Semaphore s(1, 0);
  Capture cap(D_LOCKS);
  traced_use(s);
  std::string out = cap.end();
  const char* fn = "void {anonymous}::traced_use(Semaphore&)";
  char want[2048];
  std::snprintf(want, sizeof want,
                "LOCK: (%s, %d) Attempting to lock test lock for write.  Current state is Unlocked, 0 shared locks\n"
                "%s, %d : Got test lock write lock.  state = Locked Exclusive, 0 shared locks\n"
                "LOCK: (%s, %d) Releasing lock on test lock.  state = Locked Exclusive, 0 shared locks\n"
                "LOCK: (%s, %d) Attempting to lock messages lock in traced_use for read.  Current state is "
                "Unlocked, 0 shared locks\n"
                "%s, %d : Got messages lock in traced_use read lock.  state = Shared Lock, 1 shared locks\n"
                "LOCK: (%s, %d) Releasing lock on messages lock in traced_use.  state = Shared Lock, 1 shared "
                "locks\n",
                fn, write_line, fn, write_line, fn, release_line, fn, read_line, fn, read_line, fn, release2_line);
  EXPECT_EQ(out, want);
  EXPECT_STREQ(s.state(), "Unlocked");
  EXPECT_EQ(s.value(), 1);
}

TEST(LockTrace, NothingWrittenWithoutTheCategoryAndHistoryUnderItsOwn) {
  Semaphore s(1, 0);
  {
    Capture cap(0);
    traced_use(s);
    EXPECT_EQ(cap.end(), "");
  }
  Capture hist(D_LOCKLOG);
  traced_use(s);
  std::string out = hist.end();
  EXPECT_EQ(out.find("LOCK: ("), std::string::npos);
  EXPECT_NE(out.find("LOCK_REQUEST mode 1"), std::string::npos) << out;
  EXPECT_NE(out.find("LOCK_HOLD mode 0"), std::string::npos) << out;
  EXPECT_NE(out.find("LOCK_RELEASE mode 2"), std::string::npos) << out;
  EXPECT_NE(out.find("test lock"), std::string::npos);
}

TEST(Semaphore, ReadersShareWritersExclude) {
  Semaphore s(1, 0);
  s.pr();
  s.pr();  // two readers at once (from this thread, no writer waiting)
  EXPECT_EQ(s.reader_count(), 2);
  EXPECT_STREQ(s.state(), "Shared Lock");

  Shared w;
  w.sem = &s;
  ASSERT_GE(Thread::start(writer_body, &w, UNCONTROLLED_THREAD, "writer"), 0);
  ASSERT_TRUE(eventually([&] { return s.value() == -1; }));  // the writer waits
  EXPECT_EQ(w.got.load(), 0);
  s.v();
  EXPECT_EQ(w.got.load(), 0);  // one reader still holds it
  s.v();
  int code = 0;
  ASSERT_EQ(w.done.timed_wait(10000, &code), 0);
  EXPECT_EQ(w.got.load(), 1);

  // A held write lock keeps readers out.
  s.p();
  EXPECT_TRUE(s.heldForWriteByMe());
  Shared r;
  r.sem = &s;
  ASSERT_GE(Thread::start(reader_body, &r, UNCONTROLLED_THREAD, "reader"), 0);
  ASSERT_TRUE(eventually([&] { return s.value() == -1; }));
  EXPECT_EQ(r.got.load(), 0);
  s.v();
  ASSERT_EQ(r.done.timed_wait(10000, &code), 0);
  EXPECT_EQ(r.got.load(), 1);
  EXPECT_STREQ(s.state(), "Unlocked");
}

TEST(Semaphore, CountingSemaphoreWaitsForPost) {
  Semaphore s(0, 0);
  EXPECT_STREQ(s.state(), "Locked Exclusive");
  Shared w;
  w.sem = &s;
  ASSERT_GE(Thread::start(writer_body, &w, UNCONTROLLED_THREAD, "counter"), 0);
  ASSERT_TRUE(eventually([&] { return s.value() == -1; }));
  EXPECT_EQ(w.got.load(), 0);
  s.v();  // post once: the waiter runs, and gives its unit back
  int code = 0;
  ASSERT_EQ(w.done.timed_wait(10000, &code), 0);
  EXPECT_EQ(s.value(), 1);
}

TEST(Semaphore, PromoteAndDemote) {
  Semaphore s(1, 0);
  s.pr();
  EXPECT_EQ(s.promote(), 0);  // sole reader: promoted in place
  EXPECT_TRUE(s.heldForWriteByMe());
  EXPECT_EQ(s.reader_count(), 0);
  s.demote();
  EXPECT_EQ(s.reader_count(), 1);
  EXPECT_FALSE(s.heldForWriteByMe());
  s.v();
  EXPECT_STREQ(s.state(), "Unlocked");
  Semaphore a, b;
  EXPECT_NE(a.id, b.id);

  // The Thread* forms hold the lock for the given thread.
  std::atomic<Thread*> seen{nullptr};
  Event finish;
  std::thread t([&] {
    seen = Thread::getThread();
    int c = 0;
    finish.timed_wait(10000, &c);  // keeps its Thread object alive meanwhile
  });
  ASSERT_TRUE(eventually([&] { return seen.load() != nullptr; }));
  Thread* other = seen.load();
  EXPECT_EQ(Thread::getThread(), Thread::origin_thread);  // the test runs on the main thread
  s.p(other);
  EXPECT_EQ(s.getWriteLockHolder(), other->handle());
  EXPECT_FALSE(s.heldForWriteByMe());
  s.v(other);
  EXPECT_EQ(s.getWriteLockHolder(), 0u);
  finish.do_post(0);
  t.join();
}

// A lock is made by its first use: before it the queries answer from the
// initial value, and threads that race to take a fresh lock first still
// exclude each other (one set of internals wins).
TEST(Semaphore, FreshLockAnswersAndFirstUseRaceExcludes) {
  Semaphore lock(1, 0), counter(0, 0);
  EXPECT_STREQ(lock.state(), "Unlocked");
  EXPECT_EQ(lock.value(), 1);
  EXPECT_EQ(lock.reader_count(), 0);
  EXPECT_EQ(lock.getWriteLockHolder(), 0u);
  EXPECT_FALSE(lock.heldForWriteByMe());
  EXPECT_STREQ(counter.state(), "Locked Exclusive");
  EXPECT_EQ(counter.value(), 0);
  for (int round = 0; round < 20; ++round) {
    Semaphore fresh(1, 0);
    int inside = 0, most = 0, total = 0;
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i)
      ts.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (int k = 0; k < 50; ++k) {
          fresh.p();
          most = std::max(most, ++inside);
          ++total;
          --inside;
          fresh.v();
        }
      });
    go = true;
    for (auto& t : ts) t.join();
    EXPECT_EQ(most, 1) << round;
    EXPECT_EQ(total, 400) << round;
    EXPECT_STREQ(fresh.state(), "Unlocked");
  }
}


// Locks share the mutexes and conditions they wait on: with more locks than
// there are shared ones, each lock still excludes its own writers, and a
// thread waiting on one lock is woken by its release however busy the locks
// that share its wake-ups are.
TEST(Semaphore, LocksThatShareTheirWaitsStillExcludeAndWake) {
  constexpr int kLocks = 1500, kThreads = 8, kRounds = 400;
  std::vector<std::unique_ptr<Semaphore>> locks;
  for (int i = 0; i < kLocks; ++i) locks.push_back(std::make_unique<Semaphore>(1, 0));
  std::vector<int> inside(kLocks, 0), total(kLocks, 0);
  std::atomic<int> overlaps{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int k = 0; k < kRounds; ++k) {
        int i = (k * 7 + t) % 16;  // sixteen busy locks, each taken by several threads
        if (k % 3 == 0) i = (k * 31 + t * 97) % (kLocks - 1);  // never the held one below
        locks[i]->p();
        if (++inside[i] != 1) ++overlaps;
        ++total[i];
        --inside[i];
        locks[i]->v();
      }
    });

  // A waiter on a held lock sleeps through the others' traffic and runs
  // once the lock is given back.
  Semaphore& held = *locks[kLocks - 1];
  held.p();
  Shared w;
  w.sem = &held;
  ASSERT_GE(Thread::start(writer_body, &w, UNCONTROLLED_THREAD, "waiter"), 0);
  ASSERT_TRUE(eventually([&] { return held.value() == -1; }));
  for (auto& t : ts) t.join();
  EXPECT_EQ(w.got.load(), 0);
  held.v();
  int code = 0;
  ASSERT_EQ(w.done.timed_wait(10000, &code), 0);
  EXPECT_EQ(w.got.load(), 1);

  EXPECT_EQ(overlaps.load(), 0);
  int sum = 0;
  for (int n : total) sum += n;
  EXPECT_EQ(sum, kThreads * kRounds);
}
TEST(Condition, TimedWaitAnswersTimeoutOrWoken) {
  Mutex m;
  Condition c;
  m.lock();
  EXPECT_EQ(c.timed_wait(m, 10), 110);
  m.unlock();
  std::atomic<bool> flag{false};
  std::thread t([&] {
    MutexLock g(m);
    flag = true;
    c.signal();
  });
  m.lock();
  int rc = 0;
  while (!flag && rc == 0) rc = c.timed_wait(m, 10000);
  m.unlock();
  t.join();
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(flag);
}

namespace {
struct EventWait {
  Event* ev;
  std::atomic<int> code{12345};
  Event finished;
};
void event_waiter(void* p) {
  auto* w = static_cast<EventWait*>(p);
  w->code = w->ev->wait();
  w->finished.do_post(0);
}
int waiters(Event& e) {
  e.event_sem.pr();
  int n = e.waiting.count;
  e.event_sem.v();
  return n;
}
}  // namespace

// A waiter destroys its event on the stack as soon as it is woken, while
// the poster may still be on its way out of the post: the poster must touch
// neither the event nor the waiter's own record after the wake.  Waited
// for without and with a time limit, the limit short enough that some
// rounds time out just as the post takes the waiter.
TEST(Event, AWokenWaiterMayDestroyTheEventAtOnce) {
  std::atomic<Event*> handed{nullptr};
  std::atomic<bool> done{false};
  std::atomic<int> round{0};
  std::thread poster([&] {
    while (!done) {
      Event* e = handed.exchange(nullptr);
      if (e) e->do_post(round.load());
      else std::this_thread::yield();
    }
  });
  int timed_out = 0;
  for (int i = 0; i < 6000; ++i) {
    round = i;
    Event e;
    handed = &e;
    if (i % 2 == 0) {
      EXPECT_EQ(e.wait(), i);
    } else {
      int c = -7;
      int rc = e.timed_wait(i % 4 == 1 ? 0 : 1, &c);
      if (rc == ETIMEDOUT) {
        ++timed_out;
        // Not posted to this waiter: the poster may still post the event,
        // which must be alive then.
        while (handed.load() == &e) std::this_thread::yield();
        e.timed_wait(10000, &c);
      }
      EXPECT_EQ(c, i);
    }
  }
  done = true;
  poster.join();
  RecordProperty("timed_out", timed_out);
}

TEST(Event, DestroyedUnpostedPostsMinusOne) {
  EventWait w;
  w.ev = new Event;
  ASSERT_GE(Thread::start(event_waiter, &w, UNCONTROLLED_THREAD, "waiter"), 0);
  ASSERT_TRUE(eventually([&] { return waiters(*w.ev) == 1; }));
  delete w.ev;
  int c = 0;
  ASSERT_EQ(w.finished.timed_wait(10000, &c), 0);
  EXPECT_EQ(w.code.load(), -1);
}

TEST(Event, PostReadyPostReset) {
  Event e;
  e.do_post(7);
  e.post_ready();  // already posted: nothing changes
  EXPECT_EQ(e.code, 7);
  EXPECT_EQ(e.wait(), 7);
  e.reset();
  EXPECT_EQ(e.posted, 0);
  int c = 99;
  EXPECT_EQ(e.timed_wait(5, &c), 110);
  EXPECT_EQ(c, 99);
  e.post_ready();
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(e.posted, 1);
  e.reset();  // not posted after reset
  {
    Event never;
    never.do_post(3);
  }  // destroying a posted event posts nothing more (nothing to observe, no crash)

  EventWait w;
  Event ev;
  w.ev = &ev;
  ASSERT_GE(Thread::start(event_waiter, &w, UNCONTROLLED_THREAD, "waiter"), 0);
  ASSERT_TRUE(eventually([&] { return waiters(ev) == 1; }));
  ev.do_post(42);
  ASSERT_EQ(w.finished.timed_wait(10000, &c), 0);
  EXPECT_EQ(w.code.load(), 42);
  EXPECT_EQ(waiters(ev), 0);
}

namespace {
void nothing(void* p) { static_cast<Event*>(p)->do_post(0); }
}  // namespace

TEST(Thread, StartResultsAndTheirTexts) {
  // No origin thread object: -99, nothing logged.
  {
    Capture cap(D_THREAD);
    Thread* saved = Thread::origin_thread;
    Thread::origin_thread = nullptr;
    Event e;
    EXPECT_EQ(Thread::start(nothing, &e, UNCONTROLLED_THREAD, "none"), -99);
    Thread::origin_thread = saved;
    EXPECT_EQ(cap.end(), "");
  }
  // A real failure: a stack no machine can give.
  {
    Capture cap(0);
    ThreadAttrs huge;
    huge.stacksize = (size_t)1 << 60;
    Event e;
    int rc = Thread::start(huge, nothing, &e, UNCONTROLLED_THREAD, "huge");
    ASSERT_LT(rc, 0);
    std::string out = cap.end();
    std::string want = std::string(": Unable to allocate thread, running thread count = ");
    EXPECT_NE(out.find(want), std::string::npos) << out;
    EXPECT_NE(out.find(std::string(".  Reason is ") + std::strerror(-rc) + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Thread::start"), out.find("static int Thread::start") + 11) << out;
  }
  // Success: traced only with the printer's thread flag.
  {
    Capture cap(0);
    Event e;
    int rc = Thread::start(nothing, &e, UNCONTROLLED_THREAD, "quiet");
    EXPECT_GT(rc, 0);
    int c = 0;
    ASSERT_EQ(e.timed_wait(10000, &c), 0);
    EXPECT_EQ(cap.end(), "");
  }
  {
    Capture cap(D_THREAD);
    Event e;
    int rc = Thread::start(nothing, &e, UNCONTROLLED_THREAD, "loud");
    EXPECT_GT(rc, 0);
    int c = 0;
    ASSERT_EQ(e.timed_wait(10000, &c), 0);
    std::string out = cap.end();
    EXPECT_NE(out.find(": Allocated new thread, running thread count = "), std::string::npos) << out;
  }
}

namespace {
// The three default-attribute start forms, each run with a given entry that
// posts `started_event` once it runs.
Event* started_event = nullptr;
std::atomic<int> seen_argc{-1};
std::string seen_arg;
void plain_entry() { started_event->do_post(7); }
void argv_entry(int argc, char** argv) {
  seen_argc = argc;
  seen_arg = argc > 1 ? argv[1] : "";
  started_event->do_post(8);
}
void void_entry(void* p) { static_cast<Event*>(p)->do_post(9); }

struct StartForm {
  const char* name;  // the form's own name in its log lines
  int post_code;
  int (*start)(Event*);
};
char arg0[] = "prog", arg1[] = "step.1";
char* test_argv[] = {arg0, arg1, nullptr};
const StartForm start_forms[] = {
    {"static int Thread::start(void (*)(void*), void*, int, const char*)", 9,
     [](Event* e) { return Thread::start(void_entry, e, UNCONTROLLED_THREAD, "void form"); }},
    {"static int Thread::start(void (*)(), int, const char*)", 7,
     [](Event*) { return Thread::start(plain_entry, UNCONTROLLED_THREAD, "plain form"); }},
    {"static int Thread::start(void (*)(int, char**), int, char**, int, const char*)", 8,
     [](Event*) { return Thread::start(argv_entry, 2, test_argv, CONTROLLED_THREAD, "argv form"); }},
};
}  // namespace

TEST(Thread, EveryStartFormAnswersAndLogsTheSameWay) {
  for (const StartForm& f : start_forms) {
    SCOPED_TRACE(f.name);
    // The counts in the texts below are of this test's threads alone.
    ASSERT_TRUE(eventually([] { return Thread::running_threads() == 0; }));
    // No origin thread object: -99, nothing logged, the entry never runs.
    {
      Event e;
      started_event = &e;
      Capture cap(D_THREAD);
      Thread* saved = Thread::origin_thread;
      Thread::origin_thread = nullptr;
      EXPECT_EQ(f.start(&e), -99);
      Thread::origin_thread = saved;
      EXPECT_EQ(cap.end(), "");
    }
    // The default attributes ask for a stack no machine can give.
    {
      Event e;
      started_event = &e;
      const size_t saved = Thread::default_attrs.stacksize;
      Thread::default_attrs.stacksize = (size_t)1 << 60;
      Capture cap(0);
      int rc = f.start(&e);
      std::string out = cap.end();
      Thread::default_attrs.stacksize = saved;
      ASSERT_LT(rc, 0);
      ASSERT_NE(rc, -99);
      char want[512];
      std::snprintf(want, sizeof want, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
                    f.name, Thread::running_threads(), std::strerror(-rc));
      EXPECT_EQ(out, want);
    }
    // Success: the entry runs with its arguments; traced only under 0x10.
    for (unsigned long long flags : {0ULL, 0x10ULL}) {
      Event e;
      started_event = &e;
      seen_argc = -1;
      Capture cap(flags);
      int rc = f.start(&e);
      int code = 0;
      ASSERT_GT(rc, 0);
      ASSERT_EQ(e.timed_wait(10000, &code), 0);
      std::string out = cap.end();
      EXPECT_EQ(code, f.post_code);
      if (flags)
        EXPECT_EQ(out.rfind(std::string(f.name) + ": Allocated new thread, running thread count = ", 0), 0u) << out;
      else
        EXPECT_EQ(out, "");
      if (f.post_code == 8) {
        EXPECT_EQ(seen_argc.load(), 2);
        EXPECT_EQ(seen_arg, "step.1");
      }
    }
  }
}

namespace {
struct ControlProbe {
  std::atomic<int> had_control{-1};
  std::atomic<int> got_control{0};
  Event done;
  Event release;
  Thread* self = nullptr;
  TransAction* seen_trans = nullptr;
};
void controlled_body(void* p) {
  auto* c = static_cast<ControlProbe*>(p);
  c->had_control = Thread::hasControl();
  c->self = Thread::getThread();
  c->seen_trans = Thread::getThread()->current_transaction();
  c->done.do_post(0);
}
void contender(void* p) {
  auto* c = static_cast<ControlProbe*>(p);
  Thread::gainControl();
  c->got_control = 1;
  Thread::loseControl();
  c->done.do_post(0);
}
}  // namespace

TEST(Thread, GlobalControlLockSerialises) {
  ASSERT_EQ(Thread::gainControl(), 1);
  EXPECT_EQ(Thread::gainControl(), 0);  // already held: nothing more
  ControlProbe probe;
  ASSERT_GE(Thread::start(contender, &probe, UNCONTROLLED_THREAD, "contender"), 0);
  int c = 0;
  EXPECT_EQ(probe.done.timed_wait(50, &c), 110);  // it cannot get in while we hold control
  EXPECT_EQ(probe.got_control.load(), 0);
  EXPECT_EQ(Thread::loseControl(), 1);
  EXPECT_EQ(Thread::loseControl(), 0);
  ASSERT_EQ(probe.done.timed_wait(10000, &c), 0);
  EXPECT_EQ(probe.got_control.load(), 1);

  ControlProbe ctl;
  ASSERT_GE(Thread::start(controlled_body, &ctl, CONTROLLED_THREAD, "controlled"), 0);
  ASSERT_EQ(ctl.done.timed_wait(10000, &c), 0);
  EXPECT_EQ(ctl.had_control.load(), 1);
  EXPECT_NE(ctl.self, nullptr);
  EXPECT_NE(ctl.self, Thread::getThread());
  EXPECT_EQ(ctl.seen_trans, nullptr);

  ControlProbe free_thread;
  ASSERT_GE(Thread::start(controlled_body, &free_thread, UNCONTROLLED_THREAD, "free"), 0);
  ASSERT_EQ(free_thread.done.timed_wait(10000, &c), 0);
  EXPECT_EQ(free_thread.had_control.load(), 0);
}

TEST(Thread, PerThreadSlotsAndSynchronize) {
  Thread* me = Thread::getThread();
  ASSERT_NE(me, nullptr);
  auto* fake_trans = reinterpret_cast<TransAction*>(0x1000);
  auto* fake_machine = reinterpret_cast<Machine*>(0x2000);
  EXPECT_EQ(me->current_transaction(fake_trans), nullptr);
  EXPECT_EQ(me->remote_machine(fake_machine), nullptr);
  Thread* other_seen = nullptr;
  TransAction* other_trans = fake_trans;
  std::thread t([&] {
    other_seen = Thread::getThread();
    other_trans = other_seen->current_transaction();
  });
  t.join();
  EXPECT_NE(other_seen, me);
  EXPECT_EQ(other_trans, nullptr);  // slots are the thread's own
  EXPECT_EQ(me->current_transaction(nullptr), fake_trans);
  EXPECT_EQ(me->remote_machine(nullptr), fake_machine);

  Event e[3];
  for (auto& ev : e) ASSERT_GE(Thread::start(nothing, &ev, UNCONTROLLED_THREAD, "sync"), 0);
  EXPECT_EQ(Thread::synchronize(), 0);
  int c = 0;
  for (auto& ev : e) ASSERT_EQ(ev.timed_wait(10000, &c), 0);
  EXPECT_GE(Thread::running_threads(), 0);
}
