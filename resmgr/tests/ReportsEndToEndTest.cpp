// The resource manager with the real node daemon, job-queue daemon and
// stand-in central manager: reports make the machine available, a forward
// reaches the central manager once reports pause, the job-queue daemon's
// reset brings it its key range and the node versions, and a node daemon
// that stops or falls silent is taken down.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "lib/net/ConnectionStart.h"
#include "lib/net/VnSocket.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"
#include "resmgr/tests/ReportBuilder.h"
#include "resmgr/tests/ResMgrCluster.h"

namespace {

using rmtest::ResMgrCluster;

#define NEED_MUNGE() \
  if (!harness::mungeRunning()) GTEST_SKIP() << "munged is not running"

// Sends `count` machine reports, one connection each, as fast as they go.
bool sendReports(int port, const rmtest::Report& r, int count) {
  for (int i = 0; i < count; ++i) {
    std::string error;
    int fd = VnSocket::connectTcp("127.0.0.1", port, 10000, error, "");
    if (fd < 0) return false;
    VnStream* s = VnStream::connected(fd);
    datum d = r.build();
    s->encode();
    bool ok = connstart::send(*s, StartdInfoTransaction, error) && s->route(d) && s->endofrecord(1);
    delete s;
    if (!ok) return false;
  }
  return true;
}

TEST(ResMgrReports, RealDaemonsMakeTheNodeAvailableForwardToTheCentralManagerAndTakeItDownOnShutdown) {
  NEED_MUNGE();
  ResMgrCluster c({"SCHEDD_DEBUG=D_DAEMON", "MACHINE_UPDATE_INTERVAL=120"});
  ASSERT_TRUE(c.ok());
  const std::string host = c.var("HOST");
  c.startNegotiator();
  ASSERT_TRUE(harness::waitForPort("127.0.0.1", c.port("NEGOTIATOR_PORT")));
  c.startResMgr();
  ASSERT_TRUE(c.resmgrListening()) << c.output();
  c.startSchedd();
  ASSERT_TRUE(harness::waitFor([&] { return harness::fileContains(c.scheddLog(), "Setting job key range to 00010000."); },
                               60000))
      << harness::readFile(c.scheddLog()) << c.output();
  EXPECT_TRUE(c.logHas("Schedd on machine " + host + " is up")) << c.output();
  c.startStartd();
  ASSERT_TRUE(c.logHas("Marking startd available in machine object for " + host, 60000)) << c.output();
  const std::string neg = c.file("NegotiatorLog");
  EXPECT_TRUE(harness::waitFor(
      [&] { return harness::fileContains(neg, "Forwarded machine information for " + host + " from"); }, 60000))
      << harness::readFile(neg) << c.output();
  // The job-queue daemon, up before the node daemon, hears of its version.
  EXPECT_TRUE(c.logHas("Forwarding startd update info to schedd on machine " + host + ".")) << c.output();
  EXPECT_TRUE(harness::waitFor([&] { return harness::fileContains(c.scheddLog(), "Got ForwardStartdInfoTransaction cmd"); },
                               30000))
      << harness::readFile(c.scheddLog());

  c.proc("startd").signal(SIGTERM);
  EXPECT_TRUE(c.logHas("@@@ StartdShutdownLocal machine " + host, 60000)) << c.output();
  EXPECT_TRUE(harness::waitFor([&] { return harness::fileContains(neg, "state \"Down\""); }, 30000))
      << harness::readFile(neg);
  // A shutdown notice writes no reliability record.
  EXPECT_FALSE(harness::fileContains(c.var("LOG") + "/RM.RAS", "VN001001"));
}

TEST(ResMgrReports, TenReportsInABurstGiveOneForward) {
  NEED_MUNGE();
  ResMgrCluster c({"MACHINE_UPDATE_INTERVAL=120"});
  ASSERT_TRUE(c.ok());
  const std::string host = c.var("HOST");
  c.startNegotiator();
  ASSERT_TRUE(harness::waitForPort("127.0.0.1", c.port("NEGOTIATOR_PORT")));
  c.startResMgr();
  ASSERT_TRUE(c.resmgrListening()) << c.output();
  const std::string neg = c.file("NegotiatorLog");
  const std::string line = "Forwarded machine information for " + host + " from";
  rmtest::Report r;
  r.named(host.c_str()).state("Idle").cpus(3).configtime(1);
  ASSERT_TRUE(sendReports(c.port("RESMGR_PORT"), r, 10));
  ASSERT_TRUE(harness::waitFor([&] { return harness::countLines(neg, line) >= 1; }, 30000)) << c.output();
  EXPECT_TRUE(harness::fileContains(neg, "3 processors"));
  // One more report after the forward: its own forward follows, and the
  // burst had only the one.
  rmtest::Report more;
  more.named(host.c_str()).cpus(5);
  ASSERT_TRUE(sendReports(c.port("RESMGR_PORT"), more, 1));
  ASSERT_TRUE(harness::waitFor([&] { return harness::fileContains(neg, "5 processors"); }, 30000)) << c.output();
  EXPECT_EQ(harness::countLines(neg, line), 2) << harness::readFile(neg);
  EXPECT_EQ(harness::countLines(c.rmLog(), "Forwarding startd info to CM"), 2) << c.output();
}

TEST(ResMgrReports, ASilentNodeDaemonIsTakenDownWithItsReliabilityRecord) {
  NEED_MUNGE();
  ResMgrCluster c({"MACHINE_UPDATE_INTERVAL=2"});
  ASSERT_TRUE(c.ok());
  const std::string host = c.var("HOST");
  c.startResMgr();
  ASSERT_TRUE(c.resmgrListening()) << c.output();
  rmtest::Report r;
  r.named(host.c_str()).state("Idle").cpus(1);
  ASSERT_TRUE(sendReports(c.port("RESMGR_PORT"), r, 1));
  ASSERT_TRUE(c.logHas("Marking startd available in machine object for " + host)) << c.output();
  ASSERT_TRUE(c.logHas("Startd on machine " + host + " is down", 30000)) << c.output();
  EXPECT_TRUE(harness::waitFor(
      [&] { return harness::fileContains(c.var("LOG") + "/RM.RAS", "VN001001"); }, 30000))
      << harness::readFile(c.var("LOG") + "/RM.RAS");
  // A new report makes it available again.
  ASSERT_TRUE(sendReports(c.port("RESMGR_PORT"), r, 1));
  EXPECT_TRUE(harness::waitFor(
      [&] { return harness::countLines(c.rmLog(), "Marking startd available in machine object for " + host) == 2; }))
      << c.output();
}

}  // namespace

// The resource manager starts with a central manager elsewhere; once the
// local master names this machine's (67), the forwards reach it.
TEST(ResMgrReports, ANewCentralManagerNamedByTheMasterGetsTheForwards) {
  NEED_MUNGE();
  ResMgrCluster c({"MACHINE_UPDATE_INTERVAL=120", "CENTRAL_MANAGER_LIST=otherhost"});
  ASSERT_TRUE(c.ok());
  const std::string host = c.var("HOST");
  c.startNegotiator();
  ASSERT_TRUE(harness::waitForPort("127.0.0.1", c.port("NEGOTIATOR_PORT")));
  c.startResMgr();
  ASSERT_TRUE(c.resmgrListening()) << c.output();
  const std::string neg = c.file("NegotiatorLog");
  const std::string line = "Forwarded machine information for " + host + " from";
  rmtest::Report r;
  r.named(host.c_str()).state("Idle").cpus(3).configtime(1);
  ASSERT_TRUE(sendReports(c.port("RESMGR_PORT"), r, 1));
  ASSERT_TRUE(c.logHas("Forwarding startd update info to central manager daemon.")) << c.output();
  EXPECT_FALSE(harness::fileContains(neg, line)) << "the forward is for otherhost";
  // The master (root here) names this machine.
  std::string out;
  ASSERT_EQ(c.send(CMnotifyCmd, {"s:" + host, "eor"}, out), 0) << out;
  ASSERT_TRUE(c.logHas("CM_NOTIFY: Received new central manager " + host + ".")) << c.output();
  rmtest::Report more;
  more.named(host.c_str()).cpus(5);
  ASSERT_TRUE(sendReports(c.port("RESMGR_PORT"), more, 1));
  EXPECT_TRUE(harness::waitFor([&] { return harness::fileContains(neg, "5 processors"); }, 30000))
      << harness::readFile(neg) << c.output();
  // A notice without a name changes nothing and says so.
  ASSERT_EQ(c.send(CMnotifyCmd, {"eor"}, out), 0) << out;
  EXPECT_TRUE(c.logHas("CM_NOTIFY: Can't receive CM name from master.")) << c.output();
}
