// End-to-end tests of the fair-share exchange: the central manager's answer
// to each machine report switches fair-share scheduling on (with its
// interval) or off in the job-queue daemon.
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

const char* kFn = "virtual void SendVnMachineOutboundTransaction::do_command()";

std::string warning(const std::string& text) { return std::string("FAIRSHARE_WARNING: ") + kFn + ": " + text; }

// 60 from the manager turns fair share on with its interval; 0 turns it
// off, once; a negative answer changes nothing and is reported.  The full
// job list (25) is followed by the fair-share data while fair share is on.
TEST(FairShareExchange, TheManagersIntervalSwitchesFairShareOnAndOff) {
  ScheddTestCluster c({"SCHEDD_INTERVAL=1", "SCHEDD_DEBUG=D_FAIRSHARE"});
  ASSERT_TRUE(c.startPeers());
  ASSERT_TRUE(c.startCm("i:60 eor", c.file("cm60.log"), "i:60 eor"));
  ASSERT_TRUE(c.startSchedd()) << c.output();
  ASSERT_TRUE(waitFor([&] {
    return fileContains(c.log(), warning("Turn on Fair Share Scheduling on this Schedd."));
  })) << c.output();
  EXPECT_TRUE(fileContains(c.log(), warning("FAIR_SHARE_INTERVAL has been changed from 0 to 60 to be consistent with the CM.")));
  // Later answers of the same interval change nothing.
  ASSERT_TRUE(waitFor([&] { return c.peerConnections(c.file("cm60.log"), 19) >= 3; }));
  EXPECT_EQ(countLines(c.log(), warning("Turn on Fair Share Scheduling on this Schedd.")), 1);
  // With fair share on, a request for every job brings the fair-share data.
  std::string out;
  ASSERT_EQ(c.send(25, {"eor", "?e"}, out), 0) << out;
  EXPECT_TRUE(waitFor([&] { return c.peerConnections(c.file("cm60.log"), 153) == 1; })) << c.output();

  ASSERT_TRUE(c.startCm("i:-1 eor", c.file("cmneg.log")));
  ASSERT_TRUE(waitFor([&] {
    return fileContains(c.log(), warning("Failed to receive FAIR_SHARE_INTERVAL value from the CM."));
  })) << c.output();
  EXPECT_FALSE(fileContains(c.log(), warning("Turn off Fair Share Scheduling on this Schedd.")));

  ASSERT_TRUE(c.startCm("i:0 eor", c.file("cm0.log")));
  ASSERT_TRUE(waitFor([&] {
    return fileContains(c.log(), warning("Turn off Fair Share Scheduling on this Schedd."));
  })) << c.output();
  ASSERT_TRUE(waitFor([&] { return c.peerConnections(c.file("cm0.log"), 19) >= 3; }));
  EXPECT_EQ(countLines(c.log(), warning("Turn off Fair Share Scheduling on this Schedd.")), 1);
  // Fair share is off: no fair-share data goes to the manager; a request
  // for every job leaves it waiting to be sent.
  ASSERT_EQ(c.send(25, {"eor", "?e"}, out), 0) << out;
  EXPECT_TRUE(waitFor([&] {
    return fileContains(c.log(), "FAIRSHARE: wait_to_be_sent is set to true in globalScheddFairShareHashtable");
  })) << c.output();
  EXPECT_EQ(c.peerConnections(c.file("cm0.log"), 153), 0);
}

}  // namespace
