// Tests of the task pool and the thread names and joins of the thread layer
// on real threads: bounded named workers, the control mode, the refusal
// after the shutdown, a worker stuck past the bound, Thread::start's names
// and joinAll.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "lib/thread/TaskPool.h"
#include "lib/thread/Thread.h"
#include "lib/thread/ThreadJoin.h"
#include "lib/thread/ThreadName.h"

namespace {

// A gate the tasks wait at until the test opens it.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  // The arrival is counted and announced before the wait, so waitFor can tell that a task has
  // really reached the gate. The count never goes down, and once the gate is open later callers
  // pass straight through.
  void pass() {
    std::unique_lock<std::mutex> g(m);
    ++waiting;
    cv.notify_all();
    cv.wait(g, [this] { return open; });
  }
  // Answers false after thirty seconds, so a task that never arrives fails the test instead of
  // hanging it.
  bool waitFor(int n) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::seconds(30), [&] { return waiting >= n; });
  }
  void openUp() {
    std::lock_guard<std::mutex> g(m);
    open = true;
    cv.notify_all();
  }
};

std::string myName() {
  char n[32] = {0};
  pthread_getname_np(pthread_self(), n, sizeof n);
  return n;
}

TEST(ThreadName, ShortNamesKeepTheLastPartAndFifteenCharacters) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"StarterTable::preStartersMain", "preStartersMain"},
      {"void VxDaemon::shutdown()", "shutdown"},
      {"HierarchicalCommunique::rootSend", "rootSend"},
      {"a name longer than fifteen", "a name longer t"},
      {"gate", "gate"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(shortThreadName(c.in), c.out) << c.in;
}

TEST(TaskPool, RunsEveryTaskOnNamedWorkersNoMoreThanItsBound) {
  TaskPool pool("pool", 3);
  Gate gate;
  std::mutex names_lock;
  std::set<std::string> names;
  std::atomic<int> done{0};
  for (int i = 0; i < 12; ++i)
    ASSERT_TRUE(pool.submit(
        [&] {
          {
            // The name is recorded before the gate. While the gate is shut each worker holds one
            // task, so all three names get in whichever worker runs the rest.
            std::lock_guard<std::mutex> g(names_lock);
            names.insert(myName());
          }
          gate.pass();
          ++done;
        },
        "task"));
  // With three tasks held at the gate, 12 - 3 = 9 must still be queued. Opening the gate before
  // the counts are read would make them a race.
  ASSERT_TRUE(gate.waitFor(3));
  EXPECT_EQ(pool.workers(), 3);
  EXPECT_EQ(pool.waiting(), 9u);
  gate.openUp();
  EXPECT_TRUE(pool.shutdown(30000));
  EXPECT_EQ(done.load(), 12);
  EXPECT_EQ(names, (std::set<std::string>{"pool-1", "pool-2", "pool-3"}));
}

TEST(TaskPool, AControlledTaskHoldsTheControlLockAndTheWorkerGivesItUp) {
  // A single worker runs the three tasks on one thread, so a lock left held by "forgetful" would
  // show up in "plain".
  TaskPool pool("ctl", 1);
  // -1 marks a task that never ran, as distinct from the 0 of a thread without control.
  std::atomic<int> inside{-1}, after{-1};
  ASSERT_TRUE(pool.submit([&] { inside = Thread::hasControl(); }, "controlled", CONTROLLED_THREAD));
  // A task that takes the lock and forgets it: the next one starts without.
  ASSERT_TRUE(pool.submit([&] { Thread::gainControl(); }, "forgetful"));
  ASSERT_TRUE(pool.submit([&] { after = Thread::hasControl(); }, "plain"));
  EXPECT_TRUE(pool.shutdown(30000));
  EXPECT_EQ(inside.load(), 1);
  EXPECT_EQ(after.load(), 0);
  // Nobody holds it now.
  EXPECT_EQ(Thread::gainControl(), 1);
  Thread::loseControl();
}

TEST(TaskPool, WorkQueuedBeforeTheShutdownRunsAndWorkAfterItIsRefused) {
  TaskPool pool("end", 1);
  Gate gate;
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.submit([&] { gate.pass(); ++ran; }, "first"));
  ASSERT_TRUE(pool.submit([&] { ++ran; }, "queued"));
  ASSERT_TRUE(gate.waitFor(1));
  // shutdown blocks while the first task is at the gate, so it runs on its own thread and this one
  // can try the closed pool meanwhile.
  std::thread ender([&] { EXPECT_TRUE(pool.shutdown(30000)); });
  // The shutdown has begun once the pool is closed.
  for (int i = 0; i < 30000 && !pool.closed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(pool.closed());
  // Adding 100 makes a late task that ran after all unmistakable: 102 in place of 2.
  EXPECT_FALSE(pool.submit([&] { ran += 100; }, "late"));
  EXPECT_LT(pool.start([](void*) {}, nullptr, 0, "late"), 0);
  gate.openUp();
  ender.join();
  EXPECT_EQ(ran.load(), 2);
}

TEST(TaskPool, AWorkerStuckPastTheBoundIsReportedAndThePoolOutlivesIt) {
  auto pool = std::make_unique<TaskPool>("stuck", 2);
  Gate gate;
  ASSERT_TRUE(pool->submit([&] { gate.pass(); }, "a stuck task"));
  ASSERT_TRUE(gate.waitFor(1));
  EXPECT_FALSE(pool->shutdown(50));
  gate.openUp();
  // Locals are destroyed in reverse order, so the gate would go before the pool. Resetting here
  // ends the worker while the gate it uses still exists.
  pool.reset();  // waits for the worker left running
}

TEST(ThreadStart, ThreadsAreNamedAndJoinAllWaitsForThem) {
  // Static, because start takes a plain function pointer and the lambda therefore cannot capture.
  static Gate gate;
  static std::string seen;
  ASSERT_GE(Thread::start(
                [](void*) {
                  seen = myName();
                  gate.pass();
                },
                nullptr, UNCONTROLLED_THREAD, "StarterTable::preStartersMain"),
            0);
  ASSERT_TRUE(gate.waitFor(1));
  std::vector<std::string> left;
  // The thread is still at the gate, so the 20 ms run out and its shortened name is reported as
  // left over.
  EXPECT_FALSE(Thread::joinAll(20, &left));
  EXPECT_EQ(left, std::vector<std::string>{"preStartersMain"});
  gate.openUp();
  EXPECT_TRUE(Thread::joinAll(30000));
  EXPECT_EQ(seen, "preStartersMain");
  EXPECT_EQ(Thread::running_threads(), 0);
}

TEST(ThreadJoin, JoinWithinJoinsAnEndedThreadAndLetsAStuckOneGo) {
  std::thread quick([] {});
  EXPECT_TRUE(joinWithin(quick, 30000));
  EXPECT_FALSE(quick.joinable());
  // joinWithin gives up on the slow thread, which may still be inside pass when the test returns.
  // A gate on the stack could be destroyed under it.
  static Gate gate;
  std::thread slow([] { gate.pass(); });
  ASSERT_TRUE(gate.waitFor(1));
  EXPECT_FALSE(joinWithin(slow, 20));
  // A std::thread destroyed while joinable terminates the program, so the handle must be released
  // even when the join times out.
  EXPECT_FALSE(slow.joinable());
  gate.openUp();
}

}  // namespace
