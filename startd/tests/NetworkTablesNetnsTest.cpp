// A parallel step's network tables through the real programs: one node
// daemon in a network namespace of its own with two switch adapters
// (networks 7 and 9, adapter type 32) and a third with one window
// (network 5), the real job-queue daemon, central manager and starters
// (harness::NodeTreeCluster).  The step (two tasks, networks 7 and 9,
// named in the job command file) gets one table per network, saved in its
// status file (records 31 and 110) and loaded before its starter runs.  The
// node daemon is killed (-9) and started again while the step runs: it
// restores the tables and has each adapter mark their windows in use; the
// step completes and its tables are unloaded and freed, each in that order
// in the switch services' log.  A step whose windows run out (network 5)
// is rejected and keeps no window.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "lib/model/StatusFile.h"
#include "lib/trans/AllCommands.h"
#include "tests/harness/NetNamespaces.h"
#include "tests/harness/NodeTreeCluster.h"
#include "tests/harness/StartdProgramFixture.h"

namespace fs = std::filesystem;
using namespace startd_program;

namespace {

const std::string kAdapters = harness::NodeTreeCluster::switchAdapter("sw0", 7, 11, "4") +
                              harness::NodeTreeCluster::switchAdapter("sw1", 9, 12, "4") +
                              harness::NodeTreeCluster::switchAdapter("sw2", 5, 13, "1");

TEST(NetworkTablesNetns, ParallelStepsTablesAreLoadedRestoredAfterAKillAndFreedAtItsEnd) {
  std::string why;
  if (!harness::NetNamespaces::usableWith({"varnuser1"}, why)) GTEST_SKIP() << why;
  harness::NodeTreeCluster t(1, true);
  t.edit_config = [&](const std::string& cfg) {
    std::string out = cfg + kAdapters;
    harness::NodeTreeCluster::machineAdapters(out, t.host(1), "sw0 sw1 sw2");
    return out;
  };
  ASSERT_TRUE(t.net.ok()) << t.net.error();
  ASSERT_TRUE(t.start()) << t.everything();
  const std::string dir = t.sharedFolder("launch");
  const std::string launcher = harness::NodeTreeCluster::waitingLauncher(dir);
  const std::string sid =
      t.submit("parallel", 1, 2, launcher, "", "#VNR network = MPI,US,network_id=7; LAPI,US,network_id=9\n");
  ASSERT_FALSE(sid.empty()) << t.everything();
  const std::string switch_log = t.nodeDir(1) + "/log/SwitchLog";
  ASSERT_TRUE(waitFor([&] { return contains(t.starterLogs(1), sid + " Main task program started"); }, 120000ms))
      << t.everything() << "\n--- SwitchLog\n" << slurp(switch_log);

  // Two tables, one per network, each with the step's two task entries;
  // both loaded before the starter ran.
  const std::vector<std::string> loaded = {"load adapter=sw0 step=" + sid + " table=(0,0)",
                                           "load adapter=sw1 step=" + sid + " table=(0,1)"};
  EXPECT_EQ(switchCalls(slurp(switch_log), sid), loaded) << slurp(switch_log);
  EXPECT_TRUE(contains(slurp(switch_log), "load adapter=sw0 step=" + sid + " table=(0,0) windows=0,1 rc=0"));
  EXPECT_TRUE(contains(slurp(t.nodeLog(1)), "The local Network Tables are builted and Job is Started."));
  {
    StatusFile sf((t.nodeDir(1) + "/execute/job_status." + sid).c_str());
    int32_t rows = 0;
    std::string raw;
    ASSERT_EQ(sf.restore(StatusFile::NETWORK_TABLES_SIZE, rows), StatusFile::STATUS_FILE_OK);
    ASSERT_EQ(sf.restore(StatusFile::NETWORK_TABLES, raw), StatusFile::STATUS_FILE_OK);
    EXPECT_EQ(rows, 6);  // two headers, two entries each
    EXPECT_EQ(raw.size(), 6u * 40u);
  }

  // Preempted with its windows and resumed: the step's adapter (the last
  // that serves one of its tables) disables its first table and is polled
  // until the table is preempted, then enables it and is polled until it
  // runs again; the windows stay the step's.
  std::vector<std::string> expected = loaded;
  ASSERT_TRUE(t.sendDown(JobPreemptCmd, sid, 0, {}, 1));
  ASSERT_TRUE(waitFor([&] { return switchCalls(slurp(switch_log), sid).size() >= 4; }, 60000ms)) << t.everything();
  ASSERT_TRUE(waitFor([&] { return contains(slurp(t.nodeLog(1)), "Sending preempt trans to starter"); }, 60000ms))
      << t.everything();
  ASSERT_TRUE(t.sendDown(JobResumeCmd, sid, 0));
  ASSERT_TRUE(waitFor([&] { return switchCalls(slurp(switch_log), sid).size() >= 6; }, 60000ms))
      << t.everything() << "\n--- SwitchLog\n" << slurp(switch_log);
  for (const char* c : {"disable", "checkfordisable", "enable", "checkfordisable"})
    expected.push_back(std::string(c) + " adapter=sw1 step=" + sid + " table=(0,0)");
  EXPECT_EQ(switchCalls(slurp(switch_log), sid), expected) << slurp(switch_log);
  EXPECT_TRUE(contains(slurp(t.nodeLog(1)), "resume: Starter")) << slurp(t.nodeLog(1));

  // The node daemon dies and comes back: the tables are restored and each
  // serving adapter marks their windows in use.
  t.startds[1].signal(SIGKILL);
  t.startds[1].wait(20000);
  ASSERT_TRUE(t.startNode(1)) << t.everything();
  ASSERT_TRUE(waitFor([&] { return switchCalls(slurp(switch_log), sid).size() >= 8; }, 60000ms)) << slurp(switch_log);
  expected.push_back("consume adapter=sw0 step=" + sid + " table=(0,0)");
  expected.push_back("consume adapter=sw1 step=" + sid + " table=(0,1)");
  EXPECT_EQ(switchCalls(slurp(switch_log), sid), expected) << slurp(switch_log);

  // The step completes: its tables are unloaded, then freed.
  std::ofstream(dir + "/done") << "";
  ASSERT_TRUE(waitFor([&] { return t.stepEnded(sid, "COMPLETED"); }, 120000ms)) << t.everything();
  ASSERT_TRUE(waitFor([&] { return switchCalls(slurp(switch_log), sid).size() >= 12; }, 60000ms)) << slurp(switch_log);
  expected.push_back("unload adapter=sw0 step=" + sid + " table=(0,0)");
  expected.push_back("unload adapter=sw1 step=" + sid + " table=(0,1)");
  expected.push_back("free adapter=sw0 step=" + sid + " table=(0,0)");
  expected.push_back("free adapter=sw1 step=" + sid + " table=(0,1)");
  EXPECT_EQ(switchCalls(slurp(switch_log), sid), expected) << slurp(switch_log);

  // Network 5 has one window for two tasks: the step is rejected (27) and
  // the window it took goes back.
  const std::string sid2 = t.submit("parallel", 1, 2, launcher, "", "#VNR network = MPI,US,network_id=5\n");
  ASSERT_FALSE(sid2.empty()) << t.everything();
  ASSERT_TRUE(waitFor([&] {
    return contains(slurp(t.nodeLog(1)), "Job step " + sid2 + " is being rejected for the following reason:");
  }, 120000ms)) << t.everything();
  EXPECT_TRUE(contains(slurp(t.nodeLog(1)), "Startd could not allocate the adapter windows.")) << slurp(t.nodeLog(1));
  EXPECT_TRUE(waitFor([&] { return contains(slurp(switch_log), "free adapter=sw2 step=" + sid2 + " table=(0,0) windows=0 rc=0"); },
                      60000ms))
      << slurp(switch_log);
  EXPECT_EQ(count(slurp(switch_log), "load adapter=sw2"), 0);
}

// The node daemon's own clean-up fails: the adapter of network 7 cannot
// unload (its stanza's `failing_calls`).  The step (two tasks of two end
// points each: four entries, four windows) completes; its table's windows
// on that adapter become the adapter's bad windows and the adapter has
// failed: the configured action runs, as for a starter's report.
TEST(NetworkTablesNetns, AnUnloadThatFailsOnAnAdapterHasItFailedWithTheTablesWindows) {
  std::string why;
  if (!harness::NetNamespaces::usableWith({"varnuser1"}, why)) GTEST_SKIP() << why;
  harness::NodeTreeCluster t(1, true);
  std::string action_file;
  t.edit_config = [&](const std::string& cfg) {
    std::string out =
        cfg + harness::NodeTreeCluster::switchAdapter("sw0", 7, 11, "4") + "    failing_calls = unload\n";
    harness::NodeTreeCluster::machineAdapters(out, t.host(1), "sw0");
    return out;
  };
  ASSERT_TRUE(t.net.ok()) << t.net.error();
  harness::TempDir actions;
  action_file = actions.file("swtbl_action");
  t.keywords = {"ACTION_ON_SWITCH_TABLE_ERROR=echo ran >> " + action_file};
  ASSERT_TRUE(t.start()) << t.everything();
  const std::string sid = t.submit("parallel", 1, 2, "/bin/true", "", "#VNR network = MPI,US,network_id=7,endpoints=2\n");
  ASSERT_FALSE(sid.empty()) << t.everything();
  const std::string switch_log = t.nodeDir(1) + "/log/SwitchLog";
  ASSERT_TRUE(waitFor([&] { return t.stepEnded(sid, "COMPLETED"); }, 120000ms)) << t.everything();
  ASSERT_TRUE(waitFor([&] { return contains(slurp(switch_log), "free adapter=sw0 step=" + sid); }, 60000ms))
      << slurp(switch_log);
  const std::string calls = slurp(switch_log);
  EXPECT_TRUE(contains(calls, "load adapter=sw0 step=" + sid + " table=(0,0) windows=0,1,2,3 rc=0")) << calls;
  EXPECT_TRUE(contains(calls, "unload adapter=sw0 step=" + sid + " table=(0,0) windows=0,1,2,3 rc=1")) << calls;
  ASSERT_TRUE(waitFor([&] { return contains(slurp(action_file), "ran"); }, 60000ms)) << t.everything();
  const std::string log = slurp(t.nodeLog(1));
  EXPECT_TRUE(contains(log, "Unload of network table (0,0) for step " + sid + " failed on adapter sw0")) << log;
  EXPECT_TRUE(contains(log, "Executing action_on_switch_table_error")) << log;
  EXPECT_EQ(count(slurp(action_file), "ran"), 1);
}

}  // namespace
