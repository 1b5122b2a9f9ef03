// The spool move across machines, each a network namespace of its own
// (harness::NodeTreeCluster): job-queue daemon A on the first machine runs
// a step on a real node daemon on the second; A is killed and its host
// fenced; the administrator's vnrmovespool moves A's spool to job-queue
// daemon B on the third machine.  The running step's node daemon now
// takes the move from B and passes it to the starter, the step completes
// at B and its history record is B's, not A's.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>

#include <regex>
#include <string>

#include "tests/harness/Harness.h"
#include "tests/harness/NetNamespaces.h"
#include "tests/harness/NodeTreeCluster.h"

namespace {

using harness::NodeTreeCluster;
using harness::readFile;
using harness::waitFor;

bool has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

TEST(MoveSpoolNetns, ARunningStepMovesToTheOtherJobQueueDaemonAndCompletesThere) {
  std::string why;
  if (!harness::NetNamespaces::available(why)) GTEST_SKIP() << why;
  ASSERT_TRUE(harness::mungeRunning());
  if (!getpwnam("varnuser1")) GTEST_SKIP() << "no user varnuser1";
  NodeTreeCluster t(1, false, true);
  ASSERT_TRUE(t.net.ok()) << t.net.error();
  ASSERT_TRUE(t.start()) << t.everything();
  const int b = t.second();
  auto all = [&] {
    return t.everything() + "\n--- SchedLog of " + t.host(b) + "\n" + readFile(t.secondLog()) + "\n--- schedd.out\n" +
           readFile(t.secondDir() + "/schedd.out");
  };

  const std::string sid = t.submit("serial", 1);
  ASSERT_FALSE(sid.empty()) << all();
  ASSERT_TRUE(waitFor([&] { return t.starterPids(sid).size() == 1u; }, 60000)) << all();
  ASSERT_TRUE(waitFor([&] {
    return has(readFile(t.scheddLog()), "status(RUNNING) for step(" + sid + ") from Startd(" + t.host(1) + ")");
  }, 60000)) << all();

  // A is lost, its host fenced; B starts.  (The central manager reads its
  // configuration only at its start.)
  t.schedd.signal(SIGKILL);
  ASSERT_NE(t.schedd.wait(30000), -1);
  ASSERT_TRUE(t.fence(0));
  ASSERT_TRUE(t.startNegotiator()) << all();
  ASSERT_TRUE(t.startSecondSchedd()) << all();

  // The administrator moves A's spool to B.
  std::string out;
  int rc = harness::run(t.on(b, t.secondDir() + "/Varn.cfg",
                             {"VNR_MOVE_SPOOL_WAIT=120000", std::string(VARN_BUILD_DIR) + "/commands/vnrmovespool",
                              "-h", t.host(b), "-d", t.c->v.at("SPOOL")}),
                     out, 300000);
  const std::string job = sid.substr(0, sid.size() - 2);
  EXPECT_EQ(rc, 0) << out << all();
  EXPECT_TRUE(has(out, "The records for job " + job + "@" + t.host(b) + " were successfully transferred.")) << out;
  EXPECT_TRUE(has(out, "The transfer is complete.")) << out;

  // The node daemon took the move from B and passed it on to the starter
  // (which the stand-in does not take).
  ASSERT_TRUE(waitFor([&] {
    const std::string l = readFile(t.nodeLog(1));
    return has(l, "Command 156 (MoveSpoolJobsCmd) from user root (uid 0) on " + t.host(b) + " passes") &&
           has(l, "MoveSpoolJobsOutboundTransaction::");
  }, 60000)) << all();
  EXPECT_FALSE(has(readFile(t.nodeLog(1)), "does not come from that host's daemon; refused.")) << all();

  // The step completes at B, its history record is B's.
  t.complete(sid);
  ASSERT_TRUE(waitFor([&] {
    return std::regex_search(readFile(t.secondLog()),
                             std::regex("VN: Step " + NodeTreeCluster::quoted(sid) +
                                        ": state change [A-Z_]+\\(old\\)->[A-Z_]+\\(cur\\)->COMPLETED\\(new\\)"));
  }, 120000)) << all();
  EXPECT_TRUE(waitFor([&] { return has(readFile(t.secondDir() + "/spool/history"), job); }, 60000)) << all();
  EXPECT_FALSE(has(readFile(t.c->v.at("SPOOL") + "/history"), job));
}

}  // namespace
