// A machine's own queue operations: what a daemon queues through the machine
// object reaches the peer, and cancelling drops what still waits.
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "lib/model/VnCluster.h"
#include "lib/model/VnMCluster.h"
#include "lib/config/VnConfig.h"
#include "lib/model/VnMachine.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/OutboundTransAction.h"
#include "lib/log/dprintfx.h"
#include "lib/net/VnStream.h"
#include "lib/trans/MachineQueue.h"
#include "lib/trans/MachineQueueTable.h"
#include "tests/harness/Harness.h"

namespace {

std::mutex g_lock;
std::vector<std::string> g_events;

void note(const std::string& e) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_events.push_back(e);
}

bool seen(const std::string& e) {
  std::lock_guard<std::mutex> hold(g_lock);
  for (auto& x : g_events)
    if (x == e) return true;
  return false;
}

// Sends a Ping (int id, string text) and notes what happens to it.
class Hello : public OutboundTransAction {
 public:
  explicit Hello(int id) : OutboundTransAction(PingCmd, SockStream), id_(id) {}
  void do_command() override {
    int v = id_;
    string t = "hello";
    stream->encode();
    status = stream->route(v) && stream->route(t) && stream->endofrecord(1);
    note("run " + std::to_string(id_));
  }
  int reInit(int attempt) override {
    note("reInit " + std::to_string(id_) + " " + std::to_string(attempt));
    return RETRY;
  }
  void cancel() override { note("cancel " + std::to_string(id_)); }
  void dequeued() override {
    note("dequeued " + std::to_string(id_));
    OutboundTransAction::dequeued();
  }

 private:
  int id_;
};

VnMachine* loopbackMachine() {
  return dynamic_cast<VnMachine*>(Machine::add_machine("127.0.0.1"));
}

}  // namespace

TEST(VnMachineQueue, QueuedThroughTheMachineReachesTheListener) {
  harness::TempDir dir;
  int port = harness::freePort();
  std::string log = dir.file("peer.log"), script = dir.file("peer.script");
  std::ofstream(script) << PingCmd << ": ?i ?s\n";
  harness::Process peer({harness::program("vnpeer"), "listen", "-a", "127.0.0.1", "-p",
                         std::to_string(port), "-l", log, "-s", script, "-n", "1"},
                        log + ".out");
  ASSERT_TRUE(harness::waitForPort("127.0.0.1", port));
  VnMachine* m = loopbackMachine();
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->queueTransaction("test", port, new Hello(41), SockStream, 0), 1);
  EXPECT_TRUE(harness::waitFor([&] { return harness::fileContains(log, "RECV string hello"); }, 20000))
      << harness::readFile(log);
  EXPECT_TRUE(harness::fileContains(log, "RECV int 41"));
  EXPECT_TRUE(harness::waitFor([] { return seen("dequeued 41"); }, 20000));
  EXPECT_FALSE(seen("cancel 41"));
  // The machine's named queues are the table's, on the configured ports.
  VnCluster ports;
  ports.startd_stream_port = 19611;
  ports.schedd_stream_port = 19605;
  ports.schedd_status_port = 19606;
  VnCluster* configured = nullptr;
  {
    std::lock_guard<std::mutex> hold(VnCurrentConfig::lock);
    configured = VnCurrentConfig::cluster;
    VnCurrentConfig::cluster = &ports;
  }
  EXPECT_EQ(m->local_queue(), MachineQueueTable::localQueue("127.0.0.1"));
  EXPECT_EQ(m->startd_queue(), MachineQueueTable::queue("127.0.0.1", 19611, SockStream));
  EXPECT_EQ(m->schedd_queue(), MachineQueueTable::queue("127.0.0.1", 19605, SockStream));
  EXPECT_EQ(m->schedd_status_queue(), MachineQueueTable::queue("127.0.0.1", 19606, SockStream));
  // A gateway of another cluster: over TLS at its ssl_port when it asks for
  // TLS, else at its inbound_schedd_port; a machine of no other cluster has
  // no such queue.
  EXPECT_EQ(m->schedd_ssl_queue(), nullptr);
  auto* beta = new VnMCluster();
  beta->_name = "beta";
  beta->inbound_hosts.insert(string("127.0.0.1"));
  beta->ssl_mode = 1;
  beta->ssl_port = 19650;
  beta->inbound_schedd_port = 19651;
  beta->get_ref("test");
  ports.mcluster_list.insert(beta);
  MachineQueue* tls = m->schedd_ssl_queue();
  ASSERT_NE(tls, nullptr);
  EXPECT_EQ(tls, MachineQueueTable::clusterQueue("127.0.0.1", 19650, "beta"));
  EXPECT_EQ(tls->cluster(), "beta");
  EXPECT_EQ(tls->port(), 19650);
  // Its lanes: a queue each, to the same gateway and cluster; a lane out
  // of range is lane 0.
  MachineQueue* lane = VnMachine::scheddSslQueueOf(string("127.0.0.1"), MachineQueueTable::kClusterLanes - 1);
  ASSERT_NE(lane, nullptr);
  EXPECT_NE(lane, tls);
  EXPECT_EQ(lane->cluster(), "beta");
  EXPECT_EQ(lane->port(), 19650);
  EXPECT_EQ(VnMachine::scheddSslQueueOf(string("127.0.0.1"), MachineQueueTable::kClusterLanes), tls);
  beta->ssl_mode = 0;
  EXPECT_EQ(VnMachine::scheddSslQueueOf(string("127.0.0.1"), 2), MachineQueueTable::queue("127.0.0.1", 19651, SockStream));
  EXPECT_EQ(m->schedd_ssl_queue(), MachineQueueTable::queue("127.0.0.1", 19651, SockStream));
  {
    std::lock_guard<std::mutex> hold(VnCurrentConfig::lock);
    VnCurrentConfig::cluster = configured;
  }
  MachineQueueTable::deleteQueue("127.0.0.1", 19611, SockStream);
  MachineQueueTable::deleteQueue("127.0.0.1", 19605, SockStream);
  MachineQueueTable::deleteQueue("127.0.0.1", 19606, SockStream);
  MachineQueueTable::deleteQueue("127.0.0.1", 19651, SockStream);
  MachineQueueTable::deleteQueue("127.0.0.1", port, SockStream);
  EXPECT_NE(peer.wait(20000), -1);
}

TEST(VnMachineQueue, CancelDropsWhatIsStillQueued) {
  MachineQueue::setRetryDelays(20, 50);
  // Nothing listens there: the head is retried while the others wait.
  int port = harness::freePort();
  VnMachine* m = loopbackMachine();
  ASSERT_NE(m, nullptr);
  for (int id = 1; id <= 3; ++id)
    ASSERT_EQ(m->queueTransaction("test", port, new Hello(id), SockStream, 0), 1);
  ASSERT_TRUE(harness::waitFor([] { return seen("reInit 1 2"); }, 10000));
  m->cancelTransactions();
  EXPECT_TRUE(seen("cancel 2") && seen("dequeued 2") && seen("cancel 3") && seen("dequeued 3"));
  EXPECT_FALSE(seen("run 2") || seen("run 3"));
  MachineQueueTable::deleteQueue("127.0.0.1", port, SockStream);
  EXPECT_TRUE(seen("dequeued 1"));
  EXPECT_FALSE(seen("run 1"));
}

namespace {
// A status record that notes the queue it was put on and gives up after
// its first failed attempt.
class StatusTx : public OutboundTransAction {
 public:
  explicit StatusTx(MachineQueue** on) : OutboundTransAction(PingCmd, SockStream), on_(on) {}
  void enqueued(MachineQueue* q) override {
    *on_ = q;
    OutboundTransAction::enqueued(q);
  }
  void do_command() override { status = 0; }
  int reInit(int) override { return DEQUEUE; }

 private:
  MachineQueue** on_;
};
}  // namespace

TEST(VnMachineQueue, StatusGoesToTheStatusQueueOnlyForPeersAboveVersionTwo) {
  MachineQueue::setRetryDelays(20, 50);
  // Ports nothing listens on: the choice of queue is what is looked at.
  VnCluster cluster;
  cluster.schedd_stream_port = harness::freePort();
  cluster.schedd_status_port = harness::freePort();
  VnCluster* saved = VnConfig::this_cluster;
  VnConfig::this_cluster = &cluster;
  VnMachine* m = loopbackMachine();
  ASSERT_NE(m, nullptr);
  const struct {
    int version;
    bool status_queue;
  } cases[] = {{-1, false}, {1, false}, {2, false}, {3, true}, {9, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    m->setVersion(c.version);
    MachineQueue* on = nullptr;
    const unsigned long long flags = dprintf_debug_flags();
    dprintf_set_debug_flags(D_LOCKS);
    dprintf_capture_begin();
    ASSERT_EQ(m->queueStatus(new StatusTx(&on)), 1);
    std::string out = dprintf_capture_end();
    dprintf_set_debug_flags(flags);
    EXPECT_EQ(on, c.status_queue ? m->schedd_status_queue() : m->schedd_queue());
    ASSERT_NE(on, nullptr);
    EXPECT_EQ(on->port(), c.status_queue ? cluster.schedd_status_port : cluster.schedd_stream_port);
    EXPECT_NE(out.find("LOCK: (int Machine::getLastKnownVersion(), "), std::string::npos) << out;
    EXPECT_NE(out.find("Attempting to lock protocol lock for read."), std::string::npos) << out;
    EXPECT_TRUE(harness::waitFor([&] { return on->count() == 0; }, 10000));
  }
  MachineQueueTable::deleteQueue("127.0.0.1", cluster.schedd_stream_port, SockStream);
  MachineQueueTable::deleteQueue("127.0.0.1", cluster.schedd_status_port, SockStream);
  m->setVersion(-1);
  VnConfig::this_cluster = saved;
}

namespace {
// Holds its queue's thread inside the attempt until it is let go.
std::mutex g_gate_lock;
std::condition_variable g_gate;
bool g_inside = false, g_open = false;

class Stuck : public OutboundTransAction {
 public:
  Stuck() : OutboundTransAction(PingCmd, SockStream) {}
  void do_command() override {
    std::unique_lock<std::mutex> hold(g_gate_lock);
    g_inside = true;
    g_gate.notify_all();
    g_gate.wait(hold, [] { return g_open; });
    status = 1;
  }
  void dequeued() override {
    note("dequeued stuck");
    OutboundTransAction::dequeued();
  }
};
}  // namespace

// A queue whose thread does not end in time at the end of the program is
// kept with its transactions: the thread goes on with them, and its
// transaction still finishes once it is let go.
TEST(VnMachineQueue, AQueueWhoseThreadOutlivesTheEndIsNotFreedUnderIt) {
  // A listener that never answers: the connection is made, the rest is
  // the transaction's.
  harness::SilentListener silent;
  ASSERT_TRUE(silent.ok());
  const int port = silent.port();

  ASSERT_EQ(MachineQueueTable::queueTransaction("127.0.0.1", "test", port, new Stuck, SockStream, 0), 1);
  {
    std::unique_lock<std::mutex> hold(g_gate_lock);
    ASSERT_TRUE(g_gate.wait_for(hold, std::chrono::seconds(30), [] { return g_inside; }));
  }
  EXPECT_FALSE(MachineQueue::stopAll(50));
  // The table lets its queue go, as at the end of a daemon.
  MachineQueueTable::deleteQueue("127.0.0.1", port, SockStream);
  {
    std::lock_guard<std::mutex> hold(g_gate_lock);
    g_open = true;
  }
  g_gate.notify_all();
  EXPECT_TRUE(harness::waitFor([] { return seen("dequeued stuck"); }, 20000));
}

namespace {
// Waits for its peer's acknowledgement, which never comes.
class AwaitsAnswer : public OutboundTransAction {
 public:
  AwaitsAnswer() : OutboundTransAction(PingCmd, SockStream) {}
  void do_command() override {
    stream->encode();
    int ack = 0;
    note("awaiting the answer");
    status = stream->endofrecord(1) && receive_ack(ack);
  }
};
}  // namespace

// The end of the program does not wait for an attempt's time-out: an
// attempt waiting for a silent peer's answer ends when the queues stop,
// and its thread is joined.
TEST(VnMachineQueue, AnAttemptWaitingForASilentPeerEndsWhenTheQueuesStop) {
  harness::SilentListener silent;
  ASSERT_TRUE(silent.ok());
  const int port = silent.port();

  ASSERT_EQ(MachineQueueTable::queueTransaction("127.0.0.1", "test", port, new AwaitsAnswer, SockStream, 0), 1);
  ASSERT_TRUE(harness::waitFor([] { return seen("awaiting the answer"); }, 30000));
  EXPECT_TRUE(MachineQueue::stopAll(5000));
  MachineQueueTable::deleteQueue("127.0.0.1", port, SockStream);
}

// Another cluster's central manager, when its stanza names one, has a queue
// of its own: what is queued there reaches it, and the queue can be
// unblocked and drained.  This cluster's own stanza, and one that names no
// central manager, have none; one that asks for TLS gets a queue that
// begins its connections as a queue to that cluster's gateways does.
TEST(VnMachineQueue, AnotherClustersCentralManagerHasAQueueOfItsOwn) {
  harness::TempDir dir;
  int port = harness::freePort();
  std::string log = dir.file("cm.log"), script = dir.file("cm.script");
  std::ofstream(script) << PingCmd << ": ?i ?s\n";
  harness::Process cm({harness::program("vnpeer"), "listen", "-a", "127.0.0.1", "-p", std::to_string(port), "-l",
                       log, "-s", script, "-n", "1"},
                      log + ".out");
  ASSERT_TRUE(harness::waitForPort("127.0.0.1", port));
  auto stanza = [](const char* name, const char* manager, int at, int ssl, int local) {
    auto* mc = new VnMCluster();
    mc->get_ref("test");
    mc->_name = name;
    mc->central_manager = manager;
    mc->central_manager_port = at;
    mc->ssl_mode = ssl;
    mc->local = local;
    return mc;
  };
  VnMCluster* beta = stanza("beta", "127.0.0.1", port, 0, 0);
  EXPECT_TRUE(beta->isCentralManager("127.0.0.1"));
  EXPECT_FALSE(beta->isCentralManager("127.0.0.2"));
  MachineQueue* q = beta->cmQueue();
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q, MachineQueueTable::queue("127.0.0.1", port, SockStream));
  EXPECT_EQ(beta->cmQueue(), q) << "made once";
  ASSERT_EQ(beta->queueCM(new Hello(51)), 1);
  EXPECT_EQ(beta->unBlockNegotiator(), 1);
  EXPECT_EQ(beta->drainNegotiator(20000), 1);
  EXPECT_TRUE(seen("run 51"));
  EXPECT_TRUE(harness::waitFor([&] { return harness::fileContains(log, "RECV int 51"); }, 20000))
      << harness::readFile(log);

  const int other = harness::freePort();
  VnMCluster* alpha = stanza("alpha", "127.0.0.1", other, 0, 1);
  VnMCluster* nameless = stanza("gamma", "", other, 0, 0);
  for (VnMCluster* none : {alpha, nameless}) {
    SCOPED_TRACE(none->_name.c_str());
    EXPECT_EQ(none->cmQueue(), nullptr);
    EXPECT_FALSE(none->isCentralManager("127.0.0.1"));
    Hello* t = new Hello(52);
    EXPECT_EQ(none->queueCM(t), 0);
    delete t;
    EXPECT_EQ(none->unBlockNegotiator(), 0);
    EXPECT_EQ(none->drainNegotiator(10), 0);
  }
  VnMCluster* delta = stanza("delta", "127.0.0.1", other, 1, 0);
  MachineQueue* tls = delta->cmQueue();
  ASSERT_NE(tls, nullptr);
  EXPECT_EQ(tls, MachineQueueTable::clusterQueue("127.0.0.1", other, "delta"));
  EXPECT_EQ(tls->cluster(), "delta");

  // The configuration finds a cluster by its central manager's host.
  VnCluster cluster;
  for (VnMCluster* mc : {alpha, beta, nameless, delta}) cluster.mcluster_list.insert(mc);
  VnMCluster* found = cluster.getRemoteClusterManagedFrom("127.0.0.1");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(std::string(found->_name.c_str()), "beta");
  found->rel_ref("VnCluster::getRemoteClusterManagedFrom");
  EXPECT_EQ(cluster.getRemoteClusterManagedFrom("127.0.0.3"), nullptr);
  MachineQueueTable::deleteQueue("127.0.0.1", port, SockStream);
  EXPECT_NE(cm.wait(20000), -1);
}
