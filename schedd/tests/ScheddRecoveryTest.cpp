// End-to-end: a restarted job-queue daemon settles each step it reads back
// by the state it had: a running step is verified with its node daemons, a
// completed one has its files removed on its nodes and is not reported to
// the central manager again, idle and held steps are left as they are.
#include <gtest/gtest.h>

#include <string>

#include "schedd/tests/ScheddTestCluster.h"
#include "tests/harness/Harness.h"

using namespace schedd;

using harness::countLines;
using harness::fileContains;
using harness::waitFor;
using testutil::ScheddTestCluster;

namespace {

TEST(ScheddRecovery, ReloadedStepsAreSettledByTheirState) {
  ScheddTestCluster c({"SCHEDD_DEBUG=D_DAEMON"});
  ASSERT_TRUE(c.storeJobs(1, {{"running", 3}, {"completed", 8}, {"idle", 0}, {"held", 17}}));
  ASSERT_TRUE(c.startPeers());
  ASSERT_TRUE(c.startSchedd()) << c.output();
  std::string verify = "verifyJobStatus: Verifying status of step ";
  ASSERT_TRUE(waitFor([&] { return fileContains(c.log(), verify + c.stepId(1, 0) + " with startd."); }))
      << c.output();
  EXPECT_TRUE(waitFor([&] {
    return fileContains(c.log(), "doScanQueueJob: Step " + c.stepId(1, 1) + ": 1 node groups to remove the step's files.");
  }));
  EXPECT_EQ(countLines(c.log(), verify), 1);
  // The reports the daemon makes on its own (resets, machine reports) reach
  // the manager; none is about the completed step.
  ASSERT_TRUE(waitFor([&] { return c.peerConnections(c.cmLog(), 19) >= 1; }));
  EXPECT_EQ(c.peerConnections(c.cmLog(), 10), 0);
}

}  // namespace
