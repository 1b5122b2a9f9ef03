// The parallel manager's host list (what the machine file holds, one line
// per task) and the machine file's path.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "lib/model/Task.h"
#include "starter/ParallelMgr.h"

using starter::ParallelMgr;

namespace {

// A step of one node per entry: each node holds tasks, each task its
// instances as (task id, host).
using Instances = std::vector<std::pair<int, std::string>>;

std::vector<std::string> hostsOf(const std::vector<std::vector<Instances>>& nodes) {
  auto* job = new Job();
  job->get_ref("ParallelMgrTest");
  auto* step = new Step();
  for (const auto& tasks : nodes) {
    auto* node = new Node();
    for (const Instances& inst : tasks) {
      auto* task = new Task();
      for (const auto& [id, host] : inst) {
        auto* ti = new TaskInstance();
        ti->task_id = id;
        ti->machine_name = host.c_str();
        task->task_instances.add(ti);
      }
      node->tasks.add(task);
    }
    step->nodes.add(node);
  }
  job->addStep(step);
  std::vector<std::string> out = ParallelMgr::hostList(*step);
  job->rel_ref("ParallelMgrTest");
  return out;
}

}  // namespace

TEST(ParallelMgr, MachineFileLinesFollowTaskIds) {
  struct Case {
    const char* name;
    std::vector<std::vector<Instances>> nodes;
    std::vector<std::string> lines;
  } cases[] = {
      {"three nodes, one task each, master on the first",
       {{{{-1, "a"}}, {{0, "a"}}}, {{{1, "b"}}}, {{{2, "c"}}}},
       {"a", "b", "c"}},
      {"master and two tasks: two lines, task 0 first",
       {{{{-1, "m"}}, {{1, "y"}, {0, "x"}}}},
       {"x", "y"}},
      {"two tasks per node",
       {{{{-1, "a"}}, {{0, "a"}, {1, "a"}}}, {{{2, "b"}, {3, "b"}}}},
       {"a", "a", "b", "b"}},
      {"the master's instance alone names the one line", {{{{-1, "solo"}}}}, {"solo"}},
      {"a task id beyond the list changes nothing", {{{{-1, "a"}}, {{0, "a"}, {7, "z"}}}}, {"a", ""}},
      {"no instance at all: one empty line", {}, {""}},
  };
  for (const Case& c : cases) EXPECT_EQ(hostsOf(c.nodes), c.lines) << c.name;
}

TEST(ParallelMgr, MachineFileNameStaysInTheExecuteFolder) {
  EXPECT_EQ(ParallelMgr::machineFileName("/e", "h.1.0"), "/e/h.1.0.machinefile");
  for (const char* bad : {"", ".", "..", "a/b", "../x"}) EXPECT_EQ(ParallelMgr::machineFileName("/e", bad), "") << bad;
  EXPECT_EQ(ParallelMgr::machineFileName("", "h.1.0"), "");
}
