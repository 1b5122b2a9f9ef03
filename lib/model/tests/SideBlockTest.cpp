// The side blocks of steps, step variables, nodes and tasks: rarely set
// fields read their defaults without a block, the first write makes it,
// copies and routing keep the values, and the bytes on the wire are those
// of plain fields.
#include <gtest/gtest.h>

#include <vector>

#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/model/Task.h"
#include "lib/model/tests/ElementBytes.h"

namespace {

using modeltest::encode;

template <class T>
T* decode(const std::vector<char>& bytes) {
  auto* got = dynamic_cast<T*>(modeltest::decode(bytes));
  if (got) got->get_ref("test");
  return got;
}

}  // namespace

TEST(SideBlock, DefaultsReadWithoutABlockAndTheFirstWriteMakesIt) {
  StepVars v;
  EXPECT_FALSE(v.side_.made());
  EXPECT_EQ(v.cpu_limit().hard_limit, -1);
  EXPECT_EQ(v.cpu_limit().kind, VnLimit::LIMIT_CPU);
  EXPECT_EQ(v.stack_limit().kind, VnLimit::LIMIT_STACK);
  EXPECT_EQ(v.task_cpu_limit().kind, VnLimit::LIMIT_TASK_CPU);
  EXPECT_TRUE(v.ckpt_dir().empty());
  EXPECT_EQ(v.kq_shape().node_count, 0);
  EXPECT_FALSE(v.side_.made());  // reading made nothing

  v.cpu_limit_w().hard_limit = 7200;
  EXPECT_TRUE(v.side_.made());
  EXPECT_EQ(v.cpu_limit().hard_limit, 7200);
  EXPECT_EQ(v.core_limit().hard_limit, -1);  // the other fields start at their defaults
  EXPECT_EQ(StepVars().cpu_limit().hard_limit, -1);  // the shared defaults stay

  Step s;
  EXPECT_FALSE(s.side_.made());
  EXPECT_TRUE(s.tracker_program().empty());
  EXPECT_EQ(s.kq_midplanes().size(), 0);
  s.tracker_program_w() = "/usr/bin/track";
  EXPECT_TRUE(s.side_.made());
  EXPECT_STREQ(s.tracker_program().c_str(), "/usr/bin/track");
}

TEST(SideBlock, CopiesAndAssignmentsKeepTheirOwnBlock) {
  StepVars a;
  a.comment_w() = "nightly run";
  a.kq_shape_w().setABCD(1, 2, 3, 4);
  StepVars b(a);
  ASSERT_TRUE(b.side_.made());
  EXPECT_STREQ(b.comment().c_str(), "nightly run");
  EXPECT_EQ(b.kq_shape().getMidplaneSize(3), 4);
  b.comment_w() = "changed";
  EXPECT_STREQ(a.comment().c_str(), "nightly run");  // not shared

  StepVars c;
  c = a;
  EXPECT_STREQ(c.comment().c_str(), "nightly run");
  StepVars fresh;
  c = fresh;
  EXPECT_FALSE(c.side_.made());
  EXPECT_TRUE(c.comment().empty());
}

TEST(SideBlock, RoutingKeepsValuesAndTheBytesOfPlainFields) {
  // Set values travel and make the receiver's block.
  StepVars v;
  v.ckpt_dir_w() = "/scratch/ckpt";
  v.nofile_limit_w().soft_limit = 1024;
  v.dstg_in_exit_status_w() = 3 << 8;
  StepVars* got = decode<StepVars>(encode(&v));
  ASSERT_NE(got, nullptr);
  EXPECT_TRUE(got->side_.made());
  EXPECT_STREQ(got->ckpt_dir().c_str(), "/scratch/ckpt");
  EXPECT_EQ(got->nofile_limit().soft_limit, 1024);
  EXPECT_EQ(got->nofile_limit().kind, VnLimit::LIMIT_NOFILE);
  EXPECT_EQ(got->dstg_in_exit_status(), 3 << 8);
  EXPECT_TRUE(got->fieldsEqual(v));
  got->rel_ref("test");

  // A block that holds only defaults sends what no block sends, and a
  // receiver keeps no block for it.
  StepVars plain, touched;
  touched.ckpt_dir_w() = "";
  ASSERT_TRUE(touched.side_.made());
  std::vector<char> bytes = encode(&plain);
  EXPECT_EQ(encode(&touched), bytes);
  got = decode<StepVars>(bytes);
  ASSERT_NE(got, nullptr);
  EXPECT_FALSE(got->side_.made());
  EXPECT_TRUE(got->fieldsEqual(plain));
  got->rel_ref("test");

  // The same for a step.
  Step s, t;
  t.kq_block_id_w() = "B01";
  t.kq_io_links_w().insert(string("L1"));
  Step* gs = decode<Step>(encode(&t));
  ASSERT_NE(gs, nullptr);
  EXPECT_TRUE(gs->side_.made());
  EXPECT_STREQ(gs->kq_block_id().c_str(), "B01");
  EXPECT_EQ(gs->kq_io_links().size(), 1);
  gs->rel_ref("test");
  gs = decode<Step>(encode(&s));
  ASSERT_NE(gs, nullptr);
  EXPECT_FALSE(gs->side_.made());
  gs->rel_ref("test");
}

TEST(SideBlock, NodesAndTasksKeepMachinesAndResourceListsOnlyWhenSet) {
  Node plain;
  plain.tasks.add(new Task());
  EXPECT_FALSE(plain.side_.made());
  EXPECT_EQ(plain.machines().size(), 0);
  EXPECT_EQ(plain.resource_reqs().size(), 0);
  EXPECT_FALSE(plain.tasks[0]->side_.made());
  const std::vector<char> plain_bytes = encode(&plain);

  // What a queued step's node holds: no block on either side, and a block
  // that holds only defaults sends what none sends.
  Node* got = decode<Node>(plain_bytes);
  ASSERT_NE(got, nullptr);
  EXPECT_FALSE(got->side_.made());
  ASSERT_EQ(got->tasks.size(), 1);
  EXPECT_FALSE(got->tasks[0]->side_.made());
  got->rel_ref("test");
  Node touched;
  touched.tasks.add(new Task());
  touched.machines_w().clear();
  touched.tasks[0]->resource_reqs_w().clearList();
  EXPECT_EQ(encode(&touched), plain_bytes);

  // Machines and resource lists travel and make the receiver's blocks; a
  // node whose only side field is its resource list keeps it.
  struct Row {
    const char* what;
    std::vector<const char*> machines;
    std::vector<std::pair<const char*, long>> node_reqs, task_reqs;
  };
  const Row rows[] = {
      {"machines only", {"node1", "node2"}, {}, {}},
      {"node resources only", {}, {{"Switch", 1}}, {}},
      {"task resources only", {}, {}, {{"ConsumableCpus", 4}, {"ConsumableMemory", 2048}}},
      {"all of them", {"node3"}, {{"Switch", 2}}, {{"ConsumableCpus", 1}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Node n;
    auto* t = new Task();
    n.tasks.add(t);
    for (const char* m : r.machines) n.machines_w().insert(string(m));
    for (auto& q : r.node_reqs) n.resource_reqs_w().add(new VnResourceReq(q.first, q.second));
    for (auto& q : r.task_reqs) t->addResourceReq(q.first, q.second);
    got = decode<Node>(encode(&n));
    ASSERT_NE(got, nullptr);
    EXPECT_TRUE(got->fieldsEqual(n));
    ASSERT_EQ(got->machines().size(), static_cast<int>(r.machines.size()));
    for (size_t i = 0; i < r.machines.size(); ++i)
      EXPECT_STREQ(got->machines()[static_cast<int>(i)].c_str(), r.machines[i]);
    ASSERT_EQ(got->resource_reqs().size(), static_cast<int>(r.node_reqs.size()));
    for (auto& q : r.node_reqs) {
      VnResourceReq* f = got->resource_reqs().find(q.first);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->amount, q.second);
    }
    EXPECT_EQ(got->side_.made(), !r.machines.empty() || !r.node_reqs.empty());
    ASSERT_EQ(got->tasks.size(), 1);
    Task* gt = got->tasks[0];
    ASSERT_EQ(gt->resource_reqs().size(), static_cast<int>(r.task_reqs.size()));
    for (auto& q : r.task_reqs) {
      VnResourceReq* f = gt->resource_reqs().find(q.first);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->amount, q.second);
    }
    EXPECT_EQ(gt->side_.made(), !r.task_reqs.empty());
    got->rel_ref("test");
  }
}
