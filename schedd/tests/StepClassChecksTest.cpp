// The class checks of a step that is to be spread over clusters: scale-
// across allowed, wall-clock limits within the class's (both sentences,
// the hard one first), and the class's default resources (an "RDMA" node
// requirement alone still takes the node defaults; one task that names a
// resource keeps every task from the task defaults; a parallel step's
// master task takes none, a serial step's does).
#include <gtest/gtest.h>

#include <string>

#include "lib/model/StepVars.h"
#include "lib/model/Task.h"
#include "schedd/core/VxStep.h"

using schedd::VxStep;

namespace {

// Writes a list as "name=amount" pairs in list order with one blank between them, and an empty
// list as "". Comparing the text therefore checks names, amounts, order and the absence of extra
// entries at once.
std::string reqs(const ResourceReqList& l) {
  std::string t;
  for (int i = 0; i < l.size(); ++i) t += std::string(i ? " " : "") + l[i]->_name.c_str() + "=" + std::to_string(l[i]->amount);
  return t;
}

}  // namespace

// The same step and class values serve the whole test, each check changing only the fields it
// needs. The class starts out refusing scale-across, and setting that one flag is enough for
// validClass to accept the step.
TEST(StepClassChecks, ScaleAcrossAndWallClockLimits) {
  VxStep st;
  st.step_id = "h.1.0";
  st.setStepVars(new StepVars());
  VxStep::ClassValues c;
  c.name = "small";
  std::string m;
  EXPECT_FALSE(st.validClass(c, m));
  EXPECT_EQ(m, "Class small does not allow jobs that require scale-across scheduling.\n");
  c.allow_scale_across = true;
  m.clear();
  EXPECT_TRUE(st.validClass(c, m));

  // The times are written out for fixed numbers: 600 seconds is 00:10:00 and 500 is 00:08:20. A
  // row that expects one of these sentences must keep the matching limits. Each sentence ends in a
  // blank, so the two join directly.
  const std::string hard = "The hard wall clock limit, 00:10:00 (600 seconds), for step h.1.0, exceeds the hard wall "
                           "clock limit, 00:05:00 (300 seconds), for class small. ";
  const std::string soft = "The soft wall clock limit, 00:08:20 (500 seconds), for step h.1.0, exceeds the soft wall "
                           "clock limit, 00:03:20 (200 seconds), for class small. ";
  // A limit of -1 means none, on either side. Equal limits pass: 300 against 300 is within. In
  // "soft over" the hard limits are equal, so 500 against 200 gives the soft sentence alone.
  struct Case {
    const char* what;
    long step_hard, step_soft, class_hard, class_soft;
    bool ok;
    std::string message;
  } cases[] = {
      {"no step limits", -1, -1, 300, 200, true, ""},
      {"class unlimited", 600, 500, -1, -1, true, ""},
      {"within", 300, 200, 300, 200, true, ""},
      {"hard over", 600, 200, 300, 200, false, hard},
      {"soft over", 300, 500, 300, 200, false, soft},
      {"both over, hard first", 600, 500, 300, 200, false, hard + soft},
  };
  for (const Case& k : cases) {
    st.step_vars->wall_clock_limit.hard_limit = k.step_hard;
    st.step_vars->wall_clock_limit.soft_limit = k.step_soft;
    c.wall_clock_hard = k.class_hard;
    c.wall_clock_soft = k.class_soft;
    // The string is shared by all rows, so it is emptied lest an earlier sentence be compared with
    // this row's.
    m.clear();
    EXPECT_EQ(st.validWallClockLimit(c, m), k.ok) << k.what;
    EXPECT_EQ(m, k.message) << k.what;
  }
}

// The two default lists are shared by every row, while the step, node and tasks are built anew
// because applying the defaults changes them.
TEST(StepClassChecks, ClassDefaultResources) {
  ResourceReqList node_defaults, task_defaults;
  node_defaults.add(new VnResourceReq("ConsumableMemory", 512));
  task_defaults.add(new VnResourceReq("ConsumableCpus", 2));
  struct Case {
    const char* what;
    int parallel;
    // A requirement named here gets amount 1 and stays ahead of the defaults added after it, hence
    // "RDMA=1 ConsumableMemory=512".
    const char* node_req;  // a node requirement, or null
    bool task_names_one;   // the second task names a resource
    std::string node, master, other;
  } cases[] = {
      {"nothing named, serial", Step::SERIAL, nullptr, false, "ConsumableMemory=512", "ConsumableCpus=2",
       "ConsumableCpus=2"},
      {"nothing named, parallel: not the master", Step::PARALLEL, nullptr, false, "ConsumableMemory=512", "",
       "ConsumableCpus=2"},
      {"RDMA alone still takes node defaults", Step::SERIAL, "RDMA", false, "RDMA=1 ConsumableMemory=512",
       "ConsumableCpus=2", "ConsumableCpus=2"},
      {"a node names one", Step::SERIAL, "ConsumableVirtualMemory", false, "ConsumableVirtualMemory=1",
       "ConsumableCpus=2", "ConsumableCpus=2"},
      {"a task names one: no task defaults", Step::SERIAL, nullptr, true, "ConsumableMemory=512", "",
       "Licence=1"},
  };
  for (const Case& k : cases) {
    VxStep st;
    st.setStepVars(new StepVars());
    st.parallel_type = Step::parallel_mode(k.parallel);
    auto* node = new Node();
    if (k.node_req) node->resource_reqs_w().add(new VnResourceReq(k.node_req, 1));
    auto* master = new Task();
    master->_task_type = Task::MASTER;
    auto* other = new Task();
    // Only the second task names a resource, so in the last row the serial master's empty list
    // shows that one task's request withholds the defaults from its neighbour too.
    if (k.task_names_one) other->addResourceReq("Licence", 1);
    node->tasks.add(master);
    node->tasks.add(other);
    st.nodes.add(node);
    VxStep::ClassValues c;
    c.default_node_resources = &node_defaults;
    c.default_task_resources = &task_defaults;
    st.applyClassDefaultResources(c);
    EXPECT_EQ(reqs(node->resource_reqs()), k.node) << k.what;
    EXPECT_EQ(reqs(master->resource_reqs()), k.master) << k.what;
    EXPECT_EQ(reqs(other->resource_reqs()), k.other) << k.what;
  }
}
