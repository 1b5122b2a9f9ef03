// A step whose machines do not answer is not sent around in a loop: with
// no node daemon listening, the central manager's start orders, the
// daemon's failed start and the vacate come back after a growing wait.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schedd/tests/DispatchCluster.h"
#include "tests/harness/Harness.h"

using namespace schedd;

using harness::countLines;
using harness::fileContains;
using harness::waitFor;
using testutil::DispatchCluster;

// No node daemon answers: the stand-in matches the step, the daemon cannot
// reach the node and gives the step back.  Each return waits longer than
// the one before (1, 2, 4 s ..., at most a minute).
TEST(DispatchBackOff, AStepWhoseNodesDoNotAnswerIsMatchedAfterGrowingWaits) {
  DispatchCluster c;
  ASSERT_TRUE(c.startNegotiator()) << c.everything();
  ASSERT_TRUE(c.startResourceManager());
  ASSERT_TRUE(c.startSchedd()) << c.everything();
  // Two jobs: each step's return gives the stand-in an event, at which the
  // other step would be matched at once without the waits.
  std::vector<std::string> steps;
  for (const char* name : {"lost1", "lost2"}) {
    std::string jid = c.submit(std::string(name) + ".cmd", std::string("#!/bin/sh\n#VNR job_name = ") + name +
                                                                "\n#VNR executable = /bin/true\n");
    ASSERT_FALSE(jid.empty()) << c.everything();
    steps.push_back(jid + ".0");
  }
  for (const std::string& sid : steps) {
    SCOPED_TRACE(sid);
    // The third return announces a wait of 4 s: by then the step was
    // matched three times, and the daemon tried the node as often.
    std::string returned = "Step " + sid + " vacated; idle again, its machines are free; matched again in ";
    ASSERT_TRUE(waitFor([&] { return fileContains(c.cmLog(), returned + "4 s."); }, 40000)) << c.everything();
    EXPECT_TRUE(fileContains(c.cmLog(), returned + "1 s."));
    EXPECT_TRUE(fileContains(c.cmLog(), returned + "2 s."));
    // Counted in the log up to that line: the step goes on being matched
    // (after 4, 8 ... s) while the other step is looked at.
    std::string log = harness::readFile(c.cmLog());
    std::string before = log.substr(0, log.find(returned + "4 s."));
    int matched = 0;
    for (size_t at = before.find("Step " + sid + " matched to "); at != std::string::npos;
         at = before.find("Step " + sid + " matched to ", at + 1))
      ++matched;
    EXPECT_EQ(matched, 3) << c.everything();
    // Each vacate follows a match (the vacates are counted first).
    int vacated = countLines(c.log(), "VACATE_STEP: Step " + sid + " is vacated.");
    EXPECT_LE(vacated, countLines(c.cmLog(), "Step " + sid + " matched to "));
  }
}
