// The stand-in external scheduler's first-come first-served choice, in
// process: machines in the order heard of, steps in the order heard of, a
// step that does not fit waiting without holding up a later one, machines
// given back when a step ends, goes back to idle or its start is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/extsched/FcfsPlan.h"

namespace {

FcfsPlan::StepInfo serial(const std::string& id) { return {id, "sched01", false, {}}; }
FcfsPlan::StepInfo parallel(const std::string& id, std::vector<FcfsPlan::NodeShape> nodes) {
  return {id, "sched01", true, std::move(nodes)};
}

// "step@machine/tasks,machine/tasks" per start.
std::vector<std::string> starts(FcfsPlan& p) {
  std::vector<std::string> out;
  for (const FcfsPlan::Start& s : p.next()) {
    std::string line = s.step.step_id + "@";
    for (size_t i = 0; i < s.machines.size(); ++i)
      line += (i ? "," : "") + s.machines[i].first + "/" + std::to_string(s.machines[i].second);
    out.push_back(line);
  }
  return out;
}

using V = std::vector<std::string>;

TEST(FcfsPlan, StepsTakeFreeMachinesInTheOrderHeardOf) {
  FcfsPlan p;
  p.machineUp("b");
  p.machineUp("a");
  p.machineUp("b");  // heard of again: keeps its place
  p.stepIdle(serial("s.1.0"));
  p.stepIdle(parallel("s.2.0", {{2, 3}}));
  p.stepIdle(serial("s.3.0"));
  // The parallel step needs two machines; only one is left after the
  // first: it waits, and the serial step after it takes the machine.
  EXPECT_EQ(starts(p), (V{"s.1.0@b/1", "s.3.0@a/1"}));
  EXPECT_EQ(starts(p), V{});
  p.stepGone("s.1.0");
  p.stepGone("s.3.0");
  EXPECT_EQ(starts(p), V{"s.2.0@b/3,a/3"});
  EXPECT_EQ(p.queued(), 0u);
}

TEST(FcfsPlan, MachinesComeBackWhenAStepEndsReturnsOrIsRefused) {
  FcfsPlan p;
  p.machineUp("a");
  p.stepIdle(serial("s.1.0"));
  p.stepIdle(serial("s.2.0"));
  EXPECT_EQ(starts(p), V{"s.1.0@a/1"});
  // A refused start that may be tried again frees its machine; it waits
  // its turn behind nobody (the other step is older in the queue).
  p.startRefused("s.1.0", true);
  EXPECT_EQ(starts(p), V{"s.2.0@a/1"});
  // Back to idle (vacated): its machine is free, it is queued again.
  p.stepIdle(serial("s.2.0"));
  EXPECT_EQ(starts(p), V{"s.1.0@a/1"});
  p.startRefused("s.1.0", false);
  EXPECT_EQ(starts(p), V{"s.2.0@a/1"});
  // A machine that is down takes nothing.
  p.stepGone("s.2.0");
  p.machineDown("a");
  p.stepIdle(serial("s.3.0"));
  EXPECT_EQ(starts(p), V{});
  p.machineUp("a");
  EXPECT_EQ(starts(p), V{"s.3.0@a/1"});
}

TEST(FcfsPlan, AStepItsMachinesKeepRejectingIsGivenUp) {
  FcfsPlan p;
  p.machineUp("a");
  p.stepIdle(serial("s.1.0"));
  for (int i = 0; i < FcfsPlan::kMaxStarts; ++i) {
    EXPECT_EQ(starts(p), V{"s.1.0@a/1"});
    // A refused start (the daemon could not be asked) does not count.
    p.startRefused("s.1.0", true);
    EXPECT_EQ(starts(p), V{"s.1.0@a/1"});
    p.stepIdle(serial("s.1.0"));  // rejected: back to idle
  }
  EXPECT_EQ(p.givenUp(), V{"s.1.0"});
  EXPECT_EQ(starts(p), V{});
  EXPECT_EQ(p.givenUp(), V{});
}

TEST(FcfsPlan, ParallelNodesEachTakeTheirInstances) {
  FcfsPlan p;
  for (const char* m : {"a", "b", "c"}) p.machineUp(m);
  p.stepIdle(parallel("s.1.0", {{1, 2}, {2, 1}}));
  EXPECT_EQ(starts(p), V{"s.1.0@a/2,b/1,c/1"});
  // A step running (heard of under way) keeps its machines.
  p.stepUnderWay("s.1.0");
  p.stepIdle(serial("s.2.0"));
  EXPECT_EQ(starts(p), V{});
}

}  // namespace
