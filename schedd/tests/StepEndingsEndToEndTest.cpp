// The endings of a step other than completing, through real programs on
// loopback: Varn_schedd with the stand-in central manager Varn_negotiator
// and two fake node daemons (vnpeer): a node rejects the step, the step is
// rejected too often, a machine goes down, and a node cannot be reached
// while the step is completed or removed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/model/Elements.h"
#include "lib/model/Status.h"
#include "lib/model/StepVars.h"
#include "lib/net/VnStream.h"
#include "lib/net/datum.h"
#include "lib/trans/AllCommands.h"
#include "schedd/tests/DispatchCluster.h"
#include "tests/harness/Harness.h"

using namespace schedd;

using harness::fileContains;
using harness::waitFor;
using testutil::DispatchCluster;
using testutil::kNodes;

namespace {

using S = Status;

// The job command a node received down the node tree: the command field
// (112002, an integer element) of a job command.
std::string jobCommandWords(int cmd) {
  char buf[64];
  snprintf(buf, sizeof buf, "0001b582 0000001d %08x", cmd);
  return buf;
}

// A status report taken (the daemon may first ask for the number of
// networks, 99).
bool acked(const std::string& ack) { return ack == "int 1\n" || ack == "int 99\n"; }

// The failed machines of a machine failure notice, as vnpeer words.
std::vector<std::string> machineList(const std::vector<std::string>& names) {
  StringArrayElement e;
  for (auto& n : names) e.value.insert(string(n.c_str()));
  datum buf;
  {
    VnStream out(buf, XDR_ENCODE);
    EXPECT_TRUE(Element::route_encode(out, &e));
  }
  std::vector<std::string> w;
  for (int i = 0; i + 4 <= buf.dsize; i += 4) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(buf.dptr + i);
    unsigned v = (unsigned(p[0]) << 24) | (unsigned(p[1]) << 16) | (unsigned(p[2]) << 8) | p[3];
    w.push_back("u:" + std::to_string(v));
  }
  return w;
}

// A cluster with a running step stored on both nodes, started.
bool startWithRunningStep(DispatchCluster& c, bool parallel, int step_flags = StepVars::STEPVARS_FLAG_RESTART) {
  return c.storeRunningStep({kNodes[0], kNodes[1]}, 1700000000, parallel, connstart::processUser(), 1, 0,
                            step_flags) &&
         c.startNodes("103: ?raw i:0 eor\n") && c.startNegotiator() && c.startResourceManager() &&
         c.startSchedd() && waitFor([&] { return fileContains(c.log(), "doScanQueueJob: Step " + c.stepId(1, 0)); });
}

// A node's REJECTED sends the vacate order to the other node; once that
// node has vacated, the step is idle again and the central manager hears
// the rejection with the rejecting machine.
TEST(StepEndingsEndToEnd, RejectionVacatesTheOtherMachineAndReturnsTheStepToIdle) {
  DispatchCluster c;
  ASSERT_TRUE(startWithRunningStep(c, /*parallel=*/true)) << c.everything();
  std::string sid = c.stepId(1, 0);
  EXPECT_TRUE(acked(c.report(kNodes[0], sid, 0, S::STATE_REJECTED))) << c.everything();
  ASSERT_TRUE(waitFor([&] { return fileContains(c.nodeLog(1), jobCommandWords(VacateJobCmd)); })) << c.everything();
  // Still waiting for the other machine.
  EXPECT_FALSE(fileContains(c.cmLog(), "Report 11 (JobRejectedCmd) for step " + sid));
  c.report(kNodes[1], sid, 0, S::STATE_VACATED);
  ASSERT_TRUE(waitFor([&] {
    return fileContains(c.cmLog(), "Report 11 (JobRejectedCmd) for step " + sid + " from ") &&
           fileContains(c.cmLog(), "rejected by \"" + kNodes[0] + "\"");
  })) << c.everything();
  EXPECT_TRUE(fileContains(c.log(), "VN: Step " + sid + ": state change RUNNING(old)->REJECT_PENDING(cur)->IDLE(new)"))
      << c.everything();
  // The nodes are told to remove the step's files.
  EXPECT_TRUE(waitFor([&] { return fileContains(c.nodeLog(0), jobCommandWords(RmStartdFilesTx)); }))
      << c.everything();
}

// At the reject limit (here 1) the step is held (the central manager is
// asked to hold it, 40, and the owner mailed) or cancelled (the central
// manager hears it removed, the owner is mailed), as configured.
TEST(StepEndingsEndToEnd, RejectLimitHoldsOrCancelsTheStep) {
  struct Case {
    const char* action;
    std::vector<std::string> cm_lines;
    const char* mail;
  };
  const Case cases[] = {
      {"USER_HOLD", {"Hold (40) of type 0 for step ", "Report 11 (JobRejectedCmd) for step "},
       "has been put on user hold because it has been rejected 1 time(s)."},
      {"SYSTEM_HOLD", {"Hold (40) of type 1 for step "},
       "has been put on system hold because it has been rejected 1 time(s)."},
      {"CANCEL", {"Report 8 (JobRemovedCmd) for step "},
       "has been canceled because it has been rejected 1 time(s)."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.action);
    DispatchCluster c({"MAX_JOB_REJECT=1", std::string("ACTION_ON_MAX_REJECT=") + k.action});
    ASSERT_TRUE(c.storeRunningStep({kNodes[0]}, 1700000000, false));
    ASSERT_TRUE(c.startNodes("103: ?raw i:0 eor\n"));
    ASSERT_TRUE(c.startNegotiator()) << c.everything();
    ASSERT_TRUE(c.startResourceManager());
    ASSERT_TRUE(c.startSchedd()) << c.everything();
    std::string sid = c.stepId(1, 0);
    ASSERT_TRUE(waitFor([&] { return fileContains(c.log(), "doScanQueueJob: Step " + sid); })) << c.everything();
    EXPECT_TRUE(acked(c.report(kNodes[0], sid, 0, S::STATE_REJECTED))) << c.everything();
    for (const std::string& line : k.cm_lines)
      EXPECT_TRUE(waitFor([&] { return fileContains(c.cmLog(), line + sid); })) << line << c.everything();
    EXPECT_TRUE(waitFor([&] { return c.mails(k.mail) == 1; })) << c.everything();
    std::string limit_line = std::string("REJECT_STEP: Step ") + sid +
                             (std::string(k.action) == "CANCEL" ? " is canceled" : " is put in hold") +
                             " because it has been rejected 1 time(s).";
    EXPECT_TRUE(fileContains(c.log(), limit_line)) << c.everything();
  }
}

// A machine failure notice from the central manager vacates the step: the
// machine still at work is told to vacate, and when it has, the central
// manager hears the step vacated.
TEST(StepEndingsEndToEnd, MachineDownVacatesItsSteps) {
  DispatchCluster c;
  ASSERT_TRUE(startWithRunningStep(c, /*parallel=*/true)) << c.everything();
  std::string sid = c.stepId(1, 0), out;
  std::vector<std::string> steps = {"es:" + sid};
  for (auto& w : machineList({kNodes[1]})) steps.push_back(w);
  steps.push_back("eor");
  steps.push_back("?i");
  ASSERT_EQ(c.send(MachFailureCmd, steps, out), 0) << out << c.everything();
  EXPECT_EQ(out, "int 1\n");
  ASSERT_TRUE(waitFor([&] { return fileContains(c.nodeLog(0), jobCommandWords(VacateJobCmd)); })) << c.everything();
  EXPECT_FALSE(fileContains(c.cmLog(), "Report 12 (JobVacatedCmd) for step " + sid));
  c.report(kNodes[0], sid, 0, S::STATE_VACATED);
  EXPECT_TRUE(waitFor([&] { return fileContains(c.cmLog(), "Report 12 (JobVacatedCmd) for step " + sid); }))
      << c.everything();
}

// A node that cannot be reached while the step completes or is removed:
// the order to it fails, its status is forced to the final state and the
// step ends; the central manager hears the end.
TEST(StepEndingsEndToEnd, UnreachableNodeForcesTheFinalState) {
  struct Case {
    const char* name;
    int master_status;
    int order;
    const char* failure_line;
    const char* cm_line;
  };
  const Case cases[] = {
      {"completion", S::STATE_COMPLETED, CompleteJobCmd, "H_FAILURE: Complete failed for step ",
       "Report 10 (JobCompletedCmd) for step "},
      {"removal", S::STATE_REMOVED, KillJobCmd, "H_FAILURE: Remove failed for step ",
       "Report 8 (JobRemovedCmd) for step "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    DispatchCluster c;
    ASSERT_TRUE(startWithRunningStep(c, /*parallel=*/true)) << c.everything();
    std::string sid = c.stepId(1, 0);
    c.stopNode(1);
    EXPECT_TRUE(acked(c.report(kNodes[0], sid, 0, k.master_status))) << c.everything();
    EXPECT_TRUE(waitFor([&] { return fileContains(c.log(), k.failure_line + sid); })) << c.everything();
    EXPECT_TRUE(waitFor([&] { return fileContains(c.cmLog(), k.cm_line + sid); })) << c.everything();
    EXPECT_TRUE(fileContains(c.log(), "HIC_COMM_ERROR") || fileContains(c.log(), "Error code(4)")) << c.everything();
  }
}

}  // namespace
