// vnrcancel of a running job through the whole road: a one-machine cluster
// under its master (the real Varn_schedd, Varn_startd, Varn_starter, the
// stand-in central manager and Varn_resource_mgr).  Another user's cancel is
// refused and the job runs on; its owner's cancel reaches the central
// manager, whose order makes the job-queue daemon remove the step through
// the node daemon and the starter: its task ends, the step is REMOVED in its
// history record and vnrq no longer lists it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/harness/Harness.h"
#include "tests/harness/RunningCluster.h"

using harness::RunningCluster;
using harness::waitFor;

TEST(UserCancel, RunningJobEndsThroughTheCentralManagersOrder) {
  RunningCluster c({"SCHEDD_DEBUG=D_DAEMON", "STARTD_DEBUG=D_DAEMON"});
  ASSERT_TRUE(c.ok());
  std::string why;
  ASSERT_TRUE(c.start(why)) << why;
  int task = 0;
  std::string jid = c.startSleeper("long", task, why);
  ASSERT_FALSE(jid.empty()) << why;
  std::string sid = jid + ".0";
  ASSERT_TRUE(waitFor([&] { return !c.listedState(sid).empty(); }, 60000)) << c.logs();

  std::string out;
  EXPECT_EQ(c.runAs("varnuser2", "vnrcancel", {jid}, out), 1) << out;
  EXPECT_NE(out.find("you may not cancel"), std::string::npos) << out;
  EXPECT_TRUE(harness::alive(task));

  ASSERT_EQ(c.runAs("varnuser1", "vnrcancel", {jid}, out), 0) << out << c.logs();
  EXPECT_TRUE(waitFor([&] { return !harness::alive(task); }, 120000)) << c.logs();
  EXPECT_TRUE(waitFor([&] { return c.listedState(sid).empty(); }, 120000)) << c.logs();
  EXPECT_TRUE(waitFor([&] {
    auto h = c.history();
    return h.count(sid) && h[sid].back().rfind("REMOVED", 0) == 0;
  }, 60000)) << c.logs();
  EXPECT_TRUE(harness::fileContains(c.log("SchedLog"),
                                    "TERMINATE_STEP: Step " + sid + " will be terminated by TERMINATE_BY_REMOVE."));
}
