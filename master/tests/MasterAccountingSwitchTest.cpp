// The accounting switch end to end on a one-machine cluster of the real
// daemons: the spool (and so the history file) on a small file system;
// below its suspend mark the master turns accounting off in the job-queue
// daemon (113), and a job that ends then leaves no history record; back
// above the upper mark accounting is on again and the next job's record is
// written.  The administrators' control request has no accounting type:
// the file-system monitor is what sends these switches.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "master/tests/MasterFixture.h"
#include "tests/harness/Harness.h"
#include "tests/harness/RunningCluster.h"

using harness::fileContains;
using harness::RunningCluster;
using harness::waitFor;

namespace {

// A job that waits for `name`.go in its folder, then ends with 0.
std::string submitJob(const RunningCluster& c, const std::string& name) {
  std::string file = c.writeJob(name + ".cmd", "#!/bin/sh\n"
                                               "#VNR job_name = " + name + "\n"
                                               "#VNR output = " + name + ".out\n"
                                               "#VNR error = " + name + ".err\n"
                                               "#VNR notification = never\n"
                                               "echo ran >> " + name + ".runs\n"
                                               "while [ ! -e " + name + ".go ]; do sleep 1; done\n"
                                               "exit 0\n");
  std::string id, err;
  waitFor([&] { return !(id = c.submit(file, &err)).empty(); }, 120000);
  return id.empty() ? "" : id + ".0";
}

}  // namespace

TEST(MasterAccountingSwitch, TheMonitorsSwitchStopsAndRestartsTheHistoryRecords) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (tmpfs mounts, jobs of the test users)";
  if (!harness::mungeRunning()) GTEST_SKIP() << "munged does not run";
  RunningCluster c({"FS_INTERVAL=1", "FS_NOTIFY=12mb,13mb", "FS_SUSPEND=8mb,9mb", "FS_TERMINATE=2mb,3mb"});
  ASSERT_TRUE(c.ok());
  mastertest::Tmpfs spool("size=16m", c.var("SPOOL"));
  ASSERT_TRUE(spool.ok());
  std::string why;
  ASSERT_TRUE(c.start(why)) << why;
  const std::string filler = c.var("SPOOL") + "/filler";
  const int kTick = 150000;  // a check a minute, with room for a loaded machine

  // Running before the spool fills (a drained job-queue daemon takes no
  // new job), ending after accounting is off.
  std::string off = submitJob(c, "off");
  ASSERT_FALSE(off.empty()) << c.logs();
  ASSERT_TRUE(waitFor([&] { return fileContains(c.jobs() + "/off.runs", "ran"); }, 180000)) << c.logs();
  {
    std::ofstream f(filler, std::ios::trunc);
    std::string block(1 << 20, 'x');
    for (int i = 0; i < 10; ++i) f << block;
  }
  ASSERT_TRUE(waitFor([&] { return fileContains(c.log("SchedLog"), "Request received to disable accounting"); },
                      kTick + 60000))
      << c.logs();
  // Listed first, so that its leaving the listing is its end and not a
  // manager that has not heard of it yet.
  ASSERT_TRUE(waitFor([&] { return !c.listedState(off).empty(); }, 180000)) << c.logs();
  std::ofstream(c.jobs() + "/off.go") << "\n";
  ASSERT_TRUE(waitFor([&] { return c.listedState(off).empty(); }, 180000)) << c.logs();
  EXPECT_EQ(c.history().count(off), 0u) << c.logs();

  // Space again: accounting back on, the next job's record is written.
  ::unlink(filler.c_str());
  ASSERT_TRUE(waitFor([&] { return fileContains(c.log("SchedLog"), "Request received to resume accounting"); },
                      kTick + 60000))
      << c.logs();
  std::string on = submitJob(c, "on");
  ASSERT_FALSE(on.empty()) << c.logs();
  std::ofstream(c.jobs() + "/on.go") << "\n";
  EXPECT_TRUE(waitFor([&] { return c.history().count(on) == 1; }, 180000)) << c.logs();
  EXPECT_EQ(c.history().count(off), 0u);
}
