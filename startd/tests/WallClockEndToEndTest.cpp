// A step's wall-clock limit through the real programs on loopback:
// vnrsubmit (as varnuser1), Varn_schedd, the stand-in central manager,
// Varn_startd and Varn_starter.  The node daemon on the step's primary node
// times the limit and reports it to the central manager, which orders the
// node daemon to carry it out: a hard limit removes the step with the
// limit's message, a soft one signals the step's task, which goes on.  The
// job-queue daemon's extension prolongs a running timer; a step limit for a
// step the node does not run is answered 0.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "lib/trans/AllCommands.h"
#include "tests/harness/NodeRoad.h"

using namespace startd_program;

namespace {

struct WallClockCluster : NodeRoad {
  WallClockCluster()
      : NodeRoad({"STARTD_DEBUG=D_DAEMON D_FULLDEBUG D_TRANSACTION"}, "varn_test_wallclock_" + std::to_string(getpid())) {
  }
  // Starts the cluster and submits `name` (its script writes the task's pid
  // to <name>.pid first); the step id once the task runs.
  std::string startWithStep(const std::string& name, const std::string& keywords, const std::string& body) {
    if (!harness::mungeRunning() || uidOf("varnuser1") == static_cast<uid_t>(-1) || !start()) return "";
    std::string sid = submit(name, keywords, "echo $$ > " + name + ".pid\n" + body);
    if (sid.empty() || !waitFor([&] { return pidFile(name + ".pid") > 0; }, 60000ms)) return "";
    if (starterPid(sid) <= 0) return "";
    return sid;
  }
  // One command to the node daemon as root (vnpeer's record words); its
  // integer answer, or "none".
  std::string send(const std::vector<std::string>& words) const {
    std::vector<std::string> args = {harness::program("vnpeer"), "send", "-h", "127.0.0.1", "-p",
                                     std::to_string(port())};
    args.insert(args.end(), words.begin(), words.end());
    std::string out;
    harness::run(args, out, 20000);
    std::smatch m;
    return std::regex_search(out, m, std::regex("int (-?[0-9]+)")) ? m[1].str() : "none";
  }
};

TEST(WallClockEndToEnd, HardLimitRemovesTheStepWithTheLimitsMessage) {
  WallClockCluster c;
  // The task ignores the soft limit's signal, which comes with the hard
  // one here (a single value sets both): the hard limit must end it.
  const std::string sid = c.startWithStep("hardwall", "#VNR wall_clock_limit = 10\n", "trap '' XCPU\nexec sleep 300\n");
  ASSERT_FALSE(sid.empty()) << c.everything();
  const int task = c.pidFile("hardwall.pid");
  EXPECT_TRUE(contains(slurp(c.log()), "startdEnforceWallClock() returns true, will setup wall clock."));
  EXPECT_TRUE(waitFor([&] { return c.scheddSaw(sid, "REMOVED"); }, 120000ms)) << c.everything();
  EXPECT_TRUE(waitFor([&] { return gone(task); })) << c.everything();
  const std::string log = slurp(c.log());
  EXPECT_TRUE(contains(log, ": WALL_CLOCK_LIMIT_HARD exceeded for step " + sid)) << log;
  EXPECT_TRUE(contains(log, "StepLimit: received StepLimit transaction of type \"Hard Wall Clock\" from cm for step " +
                                sid + "."))
      << log;
  EXPECT_TRUE(contains(log, "exceeded the Hard Wall Clock limit of 10")) << log;
  EXPECT_TRUE(contains(slurp(c.cmLog()), "NEGOTIATOR: Hard Wall Clock limit order for step " + sid + " answered 1"))
      << slurp(c.cmLog());
  EXPECT_TRUE(waitFor([&] {
    return contains(c.starterLogs(), "Varn_starter: Hard wall_clock limit exceeded. Soft limit 10, Hard limit 10");
  })) << c.starterLogs();
  EXPECT_FALSE(c.scheddSaw(sid, "COMPLETED")) << c.everything();
}

TEST(WallClockEndToEnd, SoftLimitSignalsTheTaskAndTheStepGoesOn) {
  WallClockCluster c;
  const std::string sid =
      c.startWithStep("softwall", "#VNR wall_clock_limit = 600,3\n",
                      "trap 'echo xcpu >> softwall.sig' XCPU\nwhile [ ! -e softwall.go ]; do sleep 1; done\nexit 0\n");
  ASSERT_FALSE(sid.empty()) << c.everything();
  const int task = c.pidFile("softwall.pid");
  EXPECT_TRUE(waitFor([&] { return contains(slurp(c.work + "/softwall.sig"), "xcpu"); }, 120000ms))
      << c.everything();
  EXPECT_TRUE(contains(slurp(c.log()), "StepLimit: received StepLimit transaction of type \"Soft Wall Clock\""))
      << slurp(c.log());
  EXPECT_TRUE(waitFor([&] {
    return contains(c.starterLogs(), "Varn_starter: Soft wall_clock limit exceeded. Soft limit 3, Hard limit 600");
  })) << c.starterLogs();
  // The warning ends nothing: the task goes on until it is let go and the
  // step completes.
  EXPECT_FALSE(gone(task));
  EXPECT_FALSE(c.scheddSaw(sid, "REMOVED"));
  std::ofstream(c.work + "/softwall.go") << "go\n";
  EXPECT_TRUE(waitFor([&] { return c.scheddSaw(sid, "COMPLETED"); }, 60000ms)) << c.everything();
}

TEST(WallClockEndToEnd, ExtensionProlongsTheTimerAndAnUnknownStepIsAnswered0) {
  WallClockCluster c;
  const std::string sid = c.startWithStep("longwall", "#VNR wall_clock_limit = 300,300\n", "exec sleep 300\n");
  ASSERT_FALSE(sid.empty()) << c.everything();
  // 35 has no answer; its effect is in the log.
  c.send({std::to_string(JobModifyCmd), "s:" + sid, "l:600", "i:1", "i:0", "eor"});
  EXPECT_TRUE(waitFor([&] {
    return contains(slurp(c.log()), "Current Hard Wall Clock Limit: old:  300 sec. new: 900 sec.") &&
           contains(slurp(c.log()), "_hard_wall_clock_timer prolonged by 600 sec.");
  })) << slurp(c.log());
  EXPECT_FALSE(contains(slurp(c.log()), "Current Soft Wall Clock Limit"));
  EXPECT_EQ(c.send({std::to_string(StepLimitCmd), "s:nosuch.1.0", "i:2", "eor", "?i"}), "0");
  EXPECT_TRUE(contains(slurp(c.log()), "StepLimit: Unable to locate job data for step nosuch.1.0."));
  EXPECT_EQ(c.order(KillJobCmd, sid), "1");
}

}  // namespace
