// The network-table barrier through the real programs of a one-machine
// cluster under its master (Varn_schedd, Varn_startd, Varn_starter, the
// stand-in central manager, Varn_resource_mgr), with VN_BARRIER set to
// "network_table" in the daemons' environment: the node daemon that starts
// the step sends its barrier notice (16) to the step's job-queue daemon
// once; that daemon counts the step's only machine, opens the barrier and
// tells the node daemon, and the step runs to its end.  Without VN_BARRIER
// no notice is sent.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/harness/Harness.h"
#include "tests/harness/RunningCluster.h"

using harness::RunningCluster;
using harness::waitFor;

TEST(BarrierEndToEnd, TheStartingNodeSendsItsNoticeOnceAndTheOpenedBarrierLetsTheStepRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (!harness::mungeRunning()) GTEST_SKIP() << "munged is not running";
  for (bool barrier : {true, false}) {
    SCOPED_TRACE(barrier ? "VN_BARRIER=network_table" : "no barrier");
    if (barrier)
      ::setenv("VN_BARRIER", "network_table", 1);
    else
      ::unsetenv("VN_BARRIER");
    RunningCluster c({"SCHEDD_DEBUG=D_TRACE", "STARTD_DEBUG=D_TRACE"});
    ASSERT_TRUE(c.ok());
    std::string why;
    bool started = c.start(why);
    ::unsetenv("VN_BARRIER");
    ASSERT_TRUE(started) << why;
    std::string file = c.writeJob("short.cmd",
                                  "#!/bin/sh\n"
                                  "#VNR job_name = short\n"
                                  "#VNR output = short.out\n"
                                  "#VNR error = short.err\n"
                                  "#VNR notification = never\n"
                                  "while [ ! -e go ]; do sleep 1; done\n"
                                  "echo done\n");
    std::string err;
    std::string jid = c.submit(file, &err);
    ASSERT_FALSE(jid.empty()) << err;
    const std::string sched = c.log("SchedLog"), start = c.log("StartLog");
    // The step waits for the test's word; with the barrier, until the node
    // daemon has been told that the barrier is open.
    ASSERT_TRUE(waitFor([&] { return c.listedState(jid + ".0") == "R"; }, 180000)) << c.logs();
    if (barrier) {
      EXPECT_TRUE(waitFor([&] { return harness::countLines(start, "BARRIER: Schedd opened the barrier, step ") == 1; },
                          120000))
          << c.logs();
    }
    std::ofstream(c.jobs() + "/go").put('\n');
    // The step ends, and its history record says COMPLETED.
    ASSERT_TRUE(waitFor(
        [&] {
          auto h = c.history();
          for (const auto& [sid, records] : h)
            if (sid.rfind(jid, 0) == 0 && !records.empty() && records.back().rfind("COMPLETED", 0) == 0) return true;
          return false;
        },
        180000))
        << c.logs();
    if (!barrier) {
      EXPECT_EQ(harness::countLines(sched, "is ready to barrier removal for step"), 0) << c.logs();
      EXPECT_EQ(harness::countLines(start, "is waiting for other nodes before processing local network table"), 0);
      continue;
    }
    EXPECT_EQ(harness::countLines(start, "is waiting for other nodes before processing local network table"), 1)
        << c.logs();
    EXPECT_EQ(harness::countLines(sched, "is ready to barrier removal for step"), 1) << c.logs();
    EXPECT_EQ(harness::countLines(sched, "was already counted at the barrier"), 0) << c.logs();
    EXPECT_EQ(harness::countLines(sched, "The barrier is open. Sent remove barrier for step"), 1) << c.logs();
    EXPECT_EQ(harness::countLines(start, "BARRIER: Schedd opened the barrier, step "), 1) << c.logs();
  }
}
