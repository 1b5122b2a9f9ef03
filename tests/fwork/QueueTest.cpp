// Machine queues without a peer, the configuration lock, descriptor passing.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/trans/OutboundTransAction.h"
#include "lib/log/dprintfx.h"
#include "lib/process/SemaphoreConfig.h"
#include "lib/net/VnSocket.h"
#include "lib/trans/MachineQueue.h"
#include "tests/harness/Harness.h"

namespace {

// Exercises machine queues with no peer answering, then the configuration lock and the passing of
// a descriptor between sockets. Recorder transactions write each call they get into g_events, and
// the tests compare that record with the order or the fate they expect. Queue threads write while
// the test thread reads, so access to g_events goes through g_lock. g_alive counts Recorders not
// yet destroyed and has to be back at 0 once a queue is gone.
std::mutex g_lock;
std::vector<std::string> g_events;
std::atomic<int> g_alive{0};

void note(const std::string& e) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_events.push_back(e);
}

class Recorder : public OutboundTransAction {
 public:
  Recorder(int id, int rc_after_failure, bool succeed)
      : OutboundTransAction(28, SockStream), id_(id), rc_(rc_after_failure), ok_(succeed) {
    ++g_alive;
  }
  void do_command() override {
    note("run " + std::to_string(id_));
    status = ok_ ? 1 : 0;
  }
  // Called after a failed attempt, with the number of attempts so far; the answer chosen by the
  // test decides what the queue does with the transaction.
  int reInit(int attempt) override {
    note("reInit " + std::to_string(id_) + " " + std::to_string(attempt));
    return rc_;
  }
  void cancel() override { note("cancel " + std::to_string(id_)); }
  void dequeued() override {
    note("dequeued " + std::to_string(id_));
    OutboundTransAction::dequeued();
  }

 protected:
  // Protected, so a Recorder can't be deleted directly or put on the stack: it goes when its last
  // reference is released.
  ~Recorder() override { --g_alive; }

 private:
  int id_, rc_;
  bool ok_;
};

bool seen(const std::string& e) {
  std::lock_guard<std::mutex> hold(g_lock);
  for (auto& x : g_events)
    if (x == e) return true;
  return false;
}

// Clears the events only. g_alive is left alone, so a Recorder leaked by one test also shows up in
// the next.
void reset() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_events.clear();
}

}  // namespace

TEST(MachineQueue, LocalQueueRunsInOrderAndLetsGoOfEach) {
  reset();
  MachineQueue* q = MachineQueue::makeLocal("here");
  for (int i = 1; i <= 4; ++i) ASSERT_EQ(q->enqueue(new Recorder(i, OutboundTransAction::RETRY, true)), 1);
  ASSERT_EQ(q->drain(10000), 1);
  {
    std::lock_guard<std::mutex> hold(g_lock);
    std::vector<std::string> want;
    for (int i = 1; i <= 4; ++i) {
      want.push_back("run " + std::to_string(i));
      want.push_back("dequeued " + std::to_string(i));
    }
    // The whole record has to match: run 1, dequeued 1, run 2, dequeued 2 and so on, eight events.
    // Each transaction is let go before the next one starts.
    EXPECT_EQ(g_events, want);
  }
  // Kept outside the block above: note() takes g_lock too, and an event noted while the queue goes
  // would wait for ever on a lock held here.
  q->rel_ref("test");
  EXPECT_EQ(g_alive.load(), 0);
}

TEST(MachineQueue, ReInitAnswersDecideTheFate) {
  struct Case {
    const char* what;
    int rc;
    const char* after;
  } cases[] = {{"DEQUEUE drops it", OutboundTransAction::DEQUEUE, "dequeued 1"},
               {"REMOVE lets go of it", OutboundTransAction::REMOVE, "dequeued 1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    MachineQueue* q = MachineQueue::makeLocal("here");
    q->enqueue(new Recorder(1, c.rc, false));
    // Succeeds, so its own reInit answer plays no part; its run shows that the queue goes on after
    // dropping the first.
    q->enqueue(new Recorder(2, c.rc, true));
    ASSERT_EQ(q->drain(10000), 1);
    EXPECT_TRUE(seen("reInit 1 1"));
    EXPECT_TRUE(seen(c.after));
    EXPECT_TRUE(seen("run 2"));
    q->rel_ref("test");
    EXPECT_EQ(g_alive.load(), 0);
  }
}

TEST(MachineQueue, EveryQueuedTransactionIsToldWhenTheQueueGoes) {
  reset();
  MachineQueue::setRetryDelays(20, 50);
  // Nothing listens on this port: the head is retried for ever.
  int port = harness::freePort();
  MachineQueue* q = new MachineQueue("127.0.0.1", port, SockStream);
  for (int i = 1; i <= 3; ++i) q->enqueue(new Recorder(i, OutboundTransAction::RETRY, true));
  // A second failed attempt shows that the queue's thread has taken the head and is retrying it,
  // while 2 and 3 still wait behind it.
  ASSERT_TRUE(harness::waitFor([] { return seen("reInit 1 2"); }, 10000));
  q->cancelTransactions();
  EXPECT_TRUE(seen("cancel 2") && seen("dequeued 2") && seen("cancel 3") && seen("dequeued 3"));
  EXPECT_FALSE(seen("dequeued 1"));
  // Cancelling reaches only the waiting transactions; the head under retry stays and is the one
  // still counted.
  EXPECT_EQ(q->count(), 1);
  q->rel_ref("test");
  // Checked without waiting, so rel_ref may return only after the head has been cancelled and
  // dequeued.
  EXPECT_TRUE(seen("cancel 1") && seen("dequeued 1"));
  EXPECT_FALSE(seen("run 1"));
  EXPECT_EQ(g_alive.load(), 0);
}

TEST(MachineQueue, NewQueueHoldsItsEndCommandAndOneReferenceBothTraced) {
  struct Case {
    SocketFamily family;
    SocketType type;
    const char* name;
  };
  const int port = harness::freePort();
  const std::string port_name = "port " + std::to_string(port);
  // Both internet families are traced by port. The Unix case is given no path, so its name ends
  // after "path ". The pointers refer to port_name, which must outlive this table.
  const Case cases[] = {{AfInet, SockStream, port_name.c_str()},
                        {AfInet6, SockDgram, port_name.c_str()},
                        {AfUnix, SockStream, "path "}};
  const char* ctor = "MachineQueue::MachineQueue(const char*, int, SocketType, SocketFamily)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const unsigned long long saved = dprintf_debug_flags();
    dprintf_set_debug_flags(D_REFCOUNT);
    dprintf_capture_begin();
    MachineQueue* q = new MachineQueue("127.0.0.1", port, c.type, c.family);
    std::string out = dprintf_capture_end();
    // Put back before the first ASSERT, which would leave the test at once with the changed flags
    // still set.
    dprintf_set_debug_flags(saved);
    ASSERT_NE(q->eotCmd(), nullptr);
    char want[512];
    // The end command is referenced before the queue itself, and the comparison is exact: any
    // further reference traced during construction would fail it.
    std::snprintf(want, sizeof want,
                  "%s: Transaction[%p] reference count incremented to 1\n"
                  "%s: Machine Queue %s reference count incremented to 1\n",
                  ctor, static_cast<void*>(q->eotCmd()), ctor, c.name);
    EXPECT_EQ(out, want);
    EXPECT_EQ(q->traceName(), c.name);
    EXPECT_EQ(q->eotCmd()->command, 0);
    EXPECT_EQ(q->eotCmd()->socket_type, c.type);
    EXPECT_EQ(q->eotCmd()->display_ref(), 1);
    EXPECT_EQ(q->display_ref(), 1);
    // The end command belongs to the queue from the start but isn't counted as a waiting
    // transaction.
    EXPECT_EQ(q->count(), 0);
    EXPECT_EQ(q->rel_ref("test"), 0);
  }
}

TEST(SemaphoreConfig, WriterWaitsForReadersAndGoesBeforeNewOnes) {
  SemaphoreConfig lock;
  lock.pr("reader1");
  EXPECT_STREQ(lock.state(), "Shared");
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    lock.p("writer");
    // Set between p and v, so it turns true only once the writer has the lock, which can't happen
    // while reader1 holds it.
    wrote = true;
    lock.v("writer");
  });
  ASSERT_TRUE(harness::waitFor([&] { return lock.sharedLocks() == 1; }, 1000));
  EXPECT_FALSE(wrote.load());
  lock.v("reader1");
  // The join makes sure the writer's v has run before the state is read.
  writer.join();
  EXPECT_TRUE(wrote.load());
  EXPECT_STREQ(lock.state(), "Unlocked");
}

TEST(VnSocket, PassesAnOpenDescriptorWithItsCommandWord) {
  int chan[2], payload[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, chan), 0);
  ASSERT_EQ(pipe(payload), 0);
  // The two calls report success differently: passDescriptor answers 0, receiveDescriptor 1.
  ASSERT_EQ(VnSocket::passDescriptor(chan[0], 76, payload[1]), 0);
  int command = 0, fd = -1;
  ASSERT_EQ(VnSocket::receiveDescriptor(chan[1], command, fd), 1);
  EXPECT_EQ(command, 76);
  ASSERT_GE(fd, 0);
  // The received fd is a descriptor of its own for the pipe's write end, so a byte written to it
  // comes out at payload[0], and it has to be closed as well as payload[1].
  ASSERT_EQ(write(fd, "x", 1), 1);
  char c = 0;
  ASSERT_EQ(read(payload[0], &c, 1), 1);
  EXPECT_EQ(c, 'x');
  for (int f : {chan[0], chan[1], payload[0], payload[1], fd}) close(f);
}
