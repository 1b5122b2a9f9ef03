// Job control of a running serial step through the real programs on
// loopback: vnrsubmit (as varnuser1), Varn_schedd, the stand-in central
// manager, Varn_startd and Varn_starter.  The job-queue daemon's direct
// orders to the node daemon are sent by vnpeer (as the cluster's daemon
// user): a removal ends a long step within seconds with every one of its
// processes (also one that left the task's process group) and REMOVED with
// the starter's message, and a second removal finds nothing; a vacate order
// ends the step VACATED; a starter killed with SIGKILL gets exactly one
// recovery starter, which ends the step VACATED with its message; SIGTERM to
// the node daemon with a step running vacates it and the daemon exits once
// its starter has ended, after the line that says so.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "lib/trans/AllCommands.h"
#include "tests/harness/NodeRoad.h"

namespace fs = std::filesystem;
using namespace startd_program;

namespace {

struct RoadCluster : NodeRoad {
  RoadCluster() : NodeRoad({}, "varn_test_control_" + std::to_string(getpid())) {}
  // A long step: the task writes its pid, starts a process that leaves its
  // process group (its pid too) and sleeps; once it ran, a new run of the
  // same job ends at once.
  std::string submitLong(const std::string& name) {
    return submit(name, "",
                  "if [ -e " + name + ".ran ]; then exit 0; fi\ntouch " + name + ".ran\necho $$ > " + name +
                      ".pid\nsetsid sleep 300 < /dev/null > /dev/null 2>&1 &\necho $! > " + name +
                      ".escaped.pid\nexec sleep 300\n");
  }
  // Waits until the step's task and its escaped process run; false else.
  bool running(const std::string& name) const {
    return waitFor([&] { return pidFile(name + ".pid") > 0 && pidFile(name + ".escaped.pid") > 0; }, 60000ms);
  }
};

TEST(StepControlEndToEnd, RemovalEndsTheStepAndEveryProcessOfIt) {
  ASSERT_TRUE(harness::mungeRunning());
  ASSERT_NE(uidOf("varnuser1"), static_cast<uid_t>(-1));
  RoadCluster c;
  ASSERT_TRUE(c.start()) << c.everything();
  std::string sid = c.submitLong("removed");
  ASSERT_FALSE(sid.empty()) << c.everything();
  ASSERT_TRUE(c.running("removed")) << c.everything();
  int task = c.pidFile("removed.pid"), escaped = c.pidFile("removed.escaped.pid");
  ASSERT_TRUE(waitFor([&] { return c.scheddSaw(sid, "RUNNING"); })) << c.everything();

  EXPECT_EQ(c.order(KillJobCmd, sid), "1");
  EXPECT_TRUE(waitFor([&] { return gone(task) && gone(escaped); })) << c.everything();
  EXPECT_TRUE(waitFor([&] { return c.scheddSaw(sid, "REMOVED"); })) << c.everything();
  EXPECT_TRUE(contains(c.starterLogs(), sid + " Varn_starter: Received remove order, step will be terminated."));
  // The second removal: the node no longer holds the step.
  EXPECT_EQ(c.order(KillJobCmd, sid), "0");
  EXPECT_TRUE(waitFor([&] {
    return contains(slurp(c.log()), "TERMINATE_JOB: Job " + sid +
                                        " can not be found in the Starters table or startd step list.");
  })) << c.everything();
  EXPECT_FALSE(c.scheddSaw(sid, "COMPLETED"));
}

TEST(StepControlEndToEnd, VacateOrderEndsTheStepVacated) {
  ASSERT_TRUE(harness::mungeRunning());
  RoadCluster c;
  ASSERT_TRUE(c.start()) << c.everything();
  std::string sid = c.submitLong("vacated");
  ASSERT_FALSE(sid.empty()) << c.everything();
  ASSERT_TRUE(c.running("vacated")) << c.everything();
  int task = c.pidFile("vacated.pid");
  ASSERT_TRUE(waitFor([&] { return c.scheddSaw(sid, "RUNNING"); })) << c.everything();
  EXPECT_EQ(c.order(VacateJobCmd, sid), "1");
  EXPECT_TRUE(waitFor([&] { return gone(task); })) << c.everything();
  EXPECT_TRUE(waitFor([&] { return c.scheddSaw(sid, "VACATED"); })) << c.everything();
  EXPECT_TRUE(contains(c.starterLogs(), sid + " Varn_starter: Received vacate order, step will be terminated."));
}

TEST(StepControlEndToEnd, KilledStarterGetsOneRecoveryStarter) {
  ASSERT_TRUE(harness::mungeRunning());
  RoadCluster c;
  ASSERT_TRUE(c.start()) << c.everything();
  std::string sid = c.submitLong("recovered");
  ASSERT_FALSE(sid.empty()) << c.everything();
  ASSERT_TRUE(c.running("recovered")) << c.everything();
  ASSERT_TRUE(waitFor([&] { return c.scheddSaw(sid, "RUNNING"); })) << c.everything();
  int starter = c.starterPid(sid);
  ASSERT_GT(starter, 0);
  ASSERT_EQ(kill(starter, SIGKILL), 0);
  EXPECT_TRUE(waitFor([&] { return c.scheddSaw(sid, "VACATED"); }, 60000ms)) << c.everything();
  EXPECT_TRUE(contains(c.starterLogs(), sid + " Varn_starter: The Varn_starter process terminated before the job "
                                               "step completed. The job step is vacated."))
      << c.everything();
  std::string log = slurp(c.log());
  EXPECT_EQ(count(log, "Step " + sid + ": Starting Varn_starter in recovery mode"), 1) << c.everything();
  EXPECT_TRUE(contains(log, "Starter " + std::to_string(starter) + " died on signal 9"));
  EXPECT_TRUE(contains(c.starterLogs(), "Starter is running in recovery mode."));
  // The recovery starter has ended too, without a second one.
  EXPECT_TRUE(waitFor([&] { return contains(slurp(c.log()), "It was probably removed when starter reported"); }))
      << c.everything();
  EXPECT_EQ(count(slurp(c.log()), "Starting Varn_starter in recovery mode"), 1);
}

TEST(StepControlEndToEnd, NodeDaemonShutdownWaitsForItsStep) {
  ASSERT_TRUE(harness::mungeRunning());
  RoadCluster c;
  ASSERT_TRUE(c.start()) << c.everything();
  std::string sid = c.submitLong("shutdown");
  ASSERT_FALSE(sid.empty()) << c.everything();
  ASSERT_TRUE(c.running("shutdown")) << c.everything();
  int task = c.pidFile("shutdown.pid");
  ASSERT_TRUE(waitFor([&] { return c.scheddSaw(sid, "RUNNING"); })) << c.everything();
  EXPECT_TRUE(c.daemon->stop()) << c.everything();
  std::string log = slurp(c.log());
  size_t wait = log.find("Attempt to shut down with 1 active starters. Will wait up to 60 seconds.");
  size_t done = log.find("Queued work completed. Exiting now.");
  ASSERT_NE(wait, std::string::npos) << c.everything();
  ASSERT_NE(done, std::string::npos) << c.everything();
  EXPECT_LT(wait, done);
  EXPECT_LT(done, log.find("Shutdown completed. Exiting now."));
  EXPECT_TRUE(gone(task));
  EXPECT_TRUE(waitFor([&] { return c.scheddSaw(sid, "VACATED"); })) << c.everything();
}

}  // namespace
