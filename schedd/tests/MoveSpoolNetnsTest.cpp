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

using harness::count;
using harness::has;

using harness::NodeTreeCluster;
using harness::readFile;
using harness::waitFor;

// Both job-queue daemons' logs and the cluster's, for a failure message.
std::string everything(NodeTreeCluster& t, int b) {
  return t.everything() + "\n--- SchedLog of " + t.host(b) + "\n" + readFile(t.secondLog()) + "\n--- schedd.out\n" +
         readFile(t.secondDir() + "/schedd.out");
}

// A is lost: killed and its host fenced; the central manager (which reads
// its configuration only at its start) and B start, and the administrator
// moves A's spool to B from B's machine.  Answers vnrmovespool's exit code
// with its output in `out`, or -1 with the step that failed.
int loseFirstAndMoveItsSpool(NodeTreeCluster& t, int b, std::string& out) {
  t.schedd.signal(SIGKILL);
  if (t.schedd.wait(30000) == -1) return out = "job-queue daemon A did not end", -1;
  if (!t.fence(0)) return out = "A's host could not be fenced", -1;
  if (!t.startNegotiator()) return out = "the central manager did not start", -1;
  if (!t.startSecondSchedd()) return out = "job-queue daemon B did not start", -1;
  return harness::run(t.on(b, t.secondDir() + "/Varn.cfg",
                           {"VNR_MOVE_SPOOL_WAIT=120000", std::string(VARN_BUILD_DIR) + "/commands/vnrmovespool",
                            "-h", t.host(b), "-d", t.c->v.at("SPOOL")}),
                      out, 300000);
}

TEST(MoveSpoolNetns, ARunningStepMovesToTheOtherJobQueueDaemonAndCompletesThere) {
  std::string why;
  if (!harness::NetNamespaces::usableWith({"varnuser1"}, why)) GTEST_SKIP() << why;
  NodeTreeCluster t(1, false, true);
  ASSERT_TRUE(t.net.ok()) << t.net.error();
  ASSERT_TRUE(t.start()) << t.everything();
  const int b = t.second();
  auto all = [&] { return everything(t, b); };

  const std::string sid = t.submit("serial", 1);
  ASSERT_FALSE(sid.empty()) << all();
  ASSERT_TRUE(waitFor([&] { return t.starterPids(sid).size() == 1u; }, 60000)) << all();
  ASSERT_TRUE(waitFor([&] {
    return has(readFile(t.scheddLog()), "status(RUNNING) for step(" + sid + ") from Startd(" + t.host(1) + ")");
  }, 60000)) << all();

  // A is lost and the administrator moves its spool to B.
  std::string out;
  int rc = loseFirstAndMoveItsSpool(t, b, out);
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

namespace {

}  // namespace

// Job-queue daemon A holds two queued jobs and a running one; it is killed
// and its host fenced, and vnrmovespool moves all three to B: one line per
// job, "The transfer is complete.", exit 0.  The real resource manager then
// lists all three under B; the running step's node daemon refuses a move
// that names B but comes from A's host.
TEST(MoveSpoolNetns, TwoQueuedAndOneRunningJobMoveAndAreListedUnderTheirNewDaemon) {
  std::string why;
  if (!harness::NetNamespaces::usableWith({"varnuser1"}, why)) GTEST_SKIP() << why;
  NodeTreeCluster t(1, false, true, true);
  ASSERT_TRUE(t.net.ok()) << t.net.error();
  ASSERT_TRUE(t.start()) << t.everything();
  const int b = t.second();
  auto all = [&] { return everything(t, b); };

  const std::string running = t.submit("serial", 1);
  ASSERT_FALSE(running.empty()) << all();
  ASSERT_TRUE(waitFor([&] {
    return has(readFile(t.scheddLog()), "status(RUNNING) for step(" + running + ") from Startd(" + t.host(1) + ")");
  }, 60000)) << all();
  // Two more that no machine can take (two nodes each on a cluster of one)
  // stay queued.
  const std::string queued1 = t.submit("parallel", 2), queued2 = t.submit("parallel", 2);
  ASSERT_FALSE(queued1.empty()) << all();
  ASSERT_FALSE(queued2.empty()) << all();
  const std::vector<std::string> steps = {running, queued1, queued2};
  auto jobOf = [](const std::string& sid) { return sid.substr(0, sid.size() - 2); };
  // The resource manager has heard of all three from A.
  auto listing = [&](int machine, const std::string& config) {
    std::string out;
    harness::run(t.on(machine, config, {std::string(VARN_BUILD_DIR) + "/commands/vnrq", "-l"}), out, 60000);
    return out;
  };
  ASSERT_TRUE(waitFor([&] { return count(listing(0, t.c->v.at("VARN_CONFIG_FILE")), "Schedd Host: " + t.host(0)) == 3; },
                      60000))
      << listing(0, t.c->v.at("VARN_CONFIG_FILE")) << all();

  std::string out;
  int rc = loseFirstAndMoveItsSpool(t, b, out);
  EXPECT_EQ(rc, 0) << out << all();
  for (const std::string& sid : steps)
    EXPECT_TRUE(has(out, "The records for job " + jobOf(sid) + "@" + t.host(b) + " were successfully transferred."))
        << sid << "\n" << out;
  EXPECT_EQ(count(out, "were successfully transferred."), 3) << out;
  EXPECT_TRUE(has(out, "The transfer is complete.")) << out;

  // vnrq, on B's machine, lists the three under B.
  const std::string b_config = t.secondDir() + "/Varn.cfg";
  EXPECT_TRUE(waitFor([&] { return count(listing(b, b_config), "Schedd Host: " + t.host(b)) == 3; }, 60000))
      << listing(b, b_config) << all();
  const std::string moved = listing(b, b_config);
  EXPECT_EQ(count(moved, "Schedd Host: " + t.host(0)), 0) << moved;
  EXPECT_EQ(count(moved, "Status: Idle"), 2) << moved;
  EXPECT_EQ(count(moved, "Status: Running"), 1) << moved;

  // The running step's node daemon took the move from B.  A move that names
  // B but comes from A's host (with that machine's own credential) is
  // refused, and the step stays.
  ASSERT_TRUE(waitFor([&] {
    return has(readFile(t.nodeLog(1)), "Command 156 (MoveSpoolJobsCmd) from user root (uid 0) on " + t.host(b) +
                                           " passes");
  }, 60000)) << all();
  std::string answer;
  harness::run(t.on(0, t.c->v.at("VARN_CONFIG_FILE"),
                    {harness::program("vnpeer"), "send", "-M", t.munge[0], "-h", t.net[1].address, "-p",
                     t.c->v.at("STARTD_PORT"), "156", "s:" + running, "s:" + t.host(b), "i:0", "eor", "?i"}),
               answer, 60000);
  EXPECT_TRUE(has(answer, "int 2")) << answer;
  EXPECT_TRUE(waitFor([&] {
    return has(readFile(t.nodeLog(1)),
               "Step " + running + ": the move to " + t.host(b) + " does not come from that host's daemon; refused.");
  }, 30000)) << answer << all();
  EXPECT_EQ(t.starterPids(running).size(), 1u);
}
