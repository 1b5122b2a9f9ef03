// The step in the node tree without a network: the start order's trimming of
// the job by element type, protocol version and depth; the suppression of a
// job command this node has already passed on; the counting of the local
// node's and the children's reports in a status cycle, with failed children,
// repeats, the destination of a cycle, and the pending timer that stops
// waiting for a child that never reports.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "lib/config/VnConfig.h"
#include "lib/fwork/HierarchicalCommunique.h"
#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "lib/model/Task.h"
#include "lib/model/VnCluster.h"
#include "lib/thread/Semaphore.h"
#include "lib/trans/AllCommands.h"
#include "startd/core/Startd.h"
#include "startd/jobcontrol/StartdJobCmd.h"
#include "startd/start/StartdJobStart.h"
#include "startd/nodetree/StartdNodeTree.h"
#include "startd/core/StartdStep.h"
#include "tests/harness/Harness.h"

using namespace startd;

namespace {

struct Send {
  bool to_schedd;
  std::vector<std::string> machines;
  std::vector<int> states;
};

class NodeTree : public ::testing::Test {
 protected:
  void SetUp() override {
    sd.hostname = "node1";
    sd.local_machine = new StartdMachine("node1");
    sd.local_machine->get_ref("NodeTree");
    sd.execute_dir = dir.path();
    sd.terminated_dir = dir.file("terminated");
    StartdStep::treeSender = [this](StartdStep&, bool to_schedd,
                                    const std::vector<std::pair<std::string, Status*>>& list) {
      std::lock_guard<std::mutex> g(sends_lock);
      Send s{to_schedd, {}, {}};
      for (auto& e : list) {
        s.machines.push_back(e.first);
        s.states.push_back(e.second->state);
      }
      sends.push_back(s);
    };
    StartdStep::treeAcctSender = [this](StartdStep&, bool to_schedd,
                                        const std::vector<std::pair<std::string, Status*>>& list) {
      Send s{to_schedd, {}, {}};
      for (auto& e : list) {
        s.machines.push_back(e.first);
        s.states.push_back(int(e.second->step_rusage.ru_utime_sec));
      }
      acct_sends.push_back(s);
    };
  }
  void TearDown() override {
    StartdStep::treeSender = nullptr;
    StartdStep::treeAcctSender = nullptr;
    StartdStep::recollectSender = nullptr;
    for (Job* j : jobs) j->rel_ref("NodeTree");
  }
  // A step at `level` with the machines `below` under it (fan-out 2).
  StartdStep* treeStep(int level, const std::vector<std::string>& below, int children) {
    Job* j = new Job();
    j->get_ref("NodeTree");
    jobs.push_back(j);
    j->schedd_host = "sched1";
    auto* s = new StartdStep(0);
    s->step_id = ("node1." + std::to_string(jobs.size()) + ".0").c_str();
    s->schedd_host = "sched1";
    s->_parent_node = level == 0 ? "sched1" : "node0";
    s->_level = level;
    s->_children = children;
    s->fanout = 2;
    s->all_children = below;
    j->addStep(s);
    return s;
  }
  Status status(int state) {
    Status st;
    st.state = static_cast<Status::state_code>(state);
    return st;
  }
  void local(StartdStep* s, int state) {
    std::unique_lock<std::shared_mutex> cl(s->_childrenStatusLock);
    s->updateHierarchicalStatus(status(state));
  }
  // A child's report as the inbound 158 merges and counts it.
  void child(StartdStep* s, const std::string& from, int state) {
    std::unique_lock<std::shared_mutex> cl(s->_childrenStatusLock);
    s->mergeChildStatus(from, status(state));
    if (s->newStatusUpdate(from)) s->countChildReport(from);
  }
  // An accounting status whose step usage shows `seconds` of user time.
  Status usage(int seconds) {
    Status st = status(Status::STATE_REMOVED);
    st.step_rusage.ru_utime_sec = seconds;
    return st;
  }
  void localAcct(StartdStep* s, int seconds) {
    std::unique_lock<std::shared_mutex> cl(s->_childrenStatusLock);
    s->updateHierarchicalAcct(usage(seconds));
  }
  // A child's accounting report as the inbound 160 merges and counts it.
  void childAcct(StartdStep* s, const std::string& from, int seconds) {
    std::unique_lock<std::shared_mutex> cl(s->_childrenStatusLock);
    s->mergeChildAcct(from, usage(seconds));
    s->countChildAcct(from);
  }
  size_t sent() {
    std::lock_guard<std::mutex> g(sends_lock);
    return sends.size();
  }

  harness::TempDir dir;
  Startd sd;
  std::vector<Job*> jobs;
  std::mutex sends_lock;
  std::vector<Send> sends;
  std::vector<Send> acct_sends;
};

// What a start order carries into this node's trimmed job, by the element's
// type, the step's oldest protocol version and this node's depth.
TEST_F(NodeTree, TrimmingByTypeVersionAndDepth) {
  struct Case {
    const char* name;
    std::function<Element*()> make;
    int version;
    int depth;
    int carried;
  };
  auto task = [](Task::task_type t) {
    return [t]() -> Element* {
      auto* k = new Task();
      k->_task_type = t;
      return k;
    };
  };
  auto machine = [](const char* n) {
    return [n]() -> Element* {
      auto* m = new VnMachine();
      m->name = n;
      return m;
    };
  };
  auto node = [](std::vector<const char*> on) {
    return [on]() -> Element* {
      auto* n = new Node();
      for (const char* m : on) n->machines_w().insert(string(m));
      return n;
    };
  };
  std::vector<Case> cases = {
      {"a node on this machine", node({"node2", "node1"}), 231, 1, 1},
      {"a node on this machine by its short name", node({"NODE1.cluster"}), 231, 0, 1},
      {"a node on other machines", node({"node2", "node3"}), 231, 1, 0},
      {"a node without machines", node({}), 219, 0, 0},
      {"master task at the root", task(Task::MASTER), 231, 0, 1},
      {"master task below the root", task(Task::MASTER), 231, 1, 0},
      {"master task of an old step below the root", task(Task::MASTER), 219, 1, 1},
      {"parallel task below the root", task(Task::PARALLEL), 231, 2, 1},
      {"this machine", machine("node1"), 231, 1, 1},
      {"this machine by its short name", machine("NODE1.cluster"), 231, 1, 1},
      {"another machine", machine("node2"), 231, 0, 0},
      {"another machine of an old step", machine("node2"), 219, 0, 0},
      {"a status", []() -> Element* { return new Status(); }, 231, 1, 1},
  };
  HierarchicalCommunique* c = new HierarchicalCommunique(2, 4, 0);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Semaphore sem(0, 0, SEM_DEFAULT);
    int result = 0;
    auto* t = new LocalJobStartTransaction(&sem, result, *c);
    t->get_ref("NodeTree");
    t->oldest_vn_version = k.version;
    t->_depth = k.depth;
    Element* e = k.make();
    EXPECT_EQ(t->enableRoute(e), k.carried);
    Element::discard(e);
    t->rel_ref("NodeTree");
    sem.p();  // released by the transaction's end
  }
  c->rel_ref("NodeTree");
}

// A kill, complete or verify that this node has passed on is not passed on
// again until the subtree answered; a vacate goes on until the step ended;
// the other commands always go on.
TEST_F(NodeTree, RepeatSuppression) {
  struct Case {
    const char* name;
    int code;
    int state;  // the step's status
    std::vector<int> go;  // passOn for each delivery in turn
    int expect;           // _expt_state after them
  };
  std::vector<Case> cases = {
      {"kill twice", KillJobCmd, Status::STATE_RUNNING, {1, 0}, Status::STATE_REMOVED},
      {"kill of an ended step", KillJobCmd, Status::STATE_COMPLETED, {0}, Status::STATE_UNINITIALIZED},
      {"complete twice", CompleteJobCmd, Status::STATE_RUNNING, {1, 0}, Status::STATE_COMPLETED},
      {"verify twice", VerifyJobCmd, Status::STATE_RUNNING, {1, 0}, Status::STATE_UNINITIALIZED},
      {"vacate twice", VacateJobCmd, Status::STATE_RUNNING, {1, 1}, Status::STATE_VACATED},
      {"vacate of an ended step", VacateJobCmd, Status::STATE_VACATED, {0}, Status::STATE_UNINITIALIZED},
      {"removal", HierarchicalRemoveStepCmd, Status::STATE_RUNNING, {1, 1}, Status::STATE_UNINITIALIZED},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    StartdStep* s = treeStep(0, {"node2"}, 1);
    s->status_state = k.state;
    std::unique_lock<std::shared_mutex> cl(s->_childrenStatusLock);
    for (size_t i = 0; i < k.go.size(); ++i) EXPECT_EQ(StartdJobCmd::passOn(*s, k.code), k.go[i]) << "delivery " << i;
    EXPECT_EQ(s->_expt_state, k.expect);
  }
  // A kill while a cycle is open abandons it: what was gathered is dropped
  // and the next cycle begins with the kill's answer.
  StartdStep* s = treeStep(0, {"node2"}, 1);
  s->status_state = Status::STATE_RUNNING;
  local(s, Status::STATE_RUNNING);
  std::unique_lock<std::shared_mutex> cl(s->_childrenStatusLock);
  EXPECT_EQ(s->_hstate, Status::STATE_RUNNING);
  EXPECT_EQ(StartdJobCmd::passOn(*s, KillJobCmd), 1);
  EXPECT_EQ(s->_hstate, Status::STATE_UNINITIALIZED);
  EXPECT_TRUE(s->reported_children_names.empty());
  EXPECT_EQ(s->_expt_state, Status::STATE_REMOVED);
}

// The root with two children: the cycle goes to the job-queue daemon once,
// at the third first report; a repeated report neither counts nor sends.
TEST_F(NodeTree, CountingChildren) {
  StartdStep* s = treeStep(0, {"node2", "node3"}, 2);
  EXPECT_EQ(s->directChildren(), (std::vector<std::string>{"node2", "node3"}));
  local(s, Status::STATE_RUNNING);
  child(s, "node2", Status::STATE_RUNNING);
  child(s, "node2", Status::STATE_RUNNING);  // again: merged, not counted
  EXPECT_EQ(sent(), 0u);
  EXPECT_EQ(s->reported_children, 1);
  child(s, "node3", Status::STATE_RUNNING);
  ASSERT_EQ(sent(), 1u);
  EXPECT_TRUE(sends[0].to_schedd);
  EXPECT_EQ(sends[0].machines, (std::vector<std::string>{"node1", "node2", "node3"}));
  EXPECT_EQ(s->reported_children, -1);
  EXPECT_EQ(s->_hstate, Status::STATE_UNINITIALIZED);
  EXPECT_TRUE(s->children_status.empty());

  // Children first, the local report last: sent once, at the last.
  child(s, "node3", Status::STATE_REMOVED);
  child(s, "node2", Status::STATE_REMOVED);
  EXPECT_EQ(sent(), 1u);
  local(s, Status::STATE_REMOVED);
  ASSERT_EQ(sent(), 2u);
  EXPECT_EQ(sends[1].states, (std::vector<int>{Status::STATE_REMOVED, Status::STATE_REMOVED, Status::STATE_REMOVED}));

  // A child named failed counts at the start of the next cycle; one named
  // twice counts once; a machine that is no direct child does not count.
  {
    std::unique_lock<std::shared_mutex> cl(s->_childrenStatusLock);
    s->anyChildrenFailed({"node3", "node3", "node9"});
  }
  local(s, Status::STATE_RUNNING);
  EXPECT_EQ(sent(), 2u);
  child(s, "node2", Status::STATE_RUNNING);
  ASSERT_EQ(sent(), 3u);
  EXPECT_EQ(sends[2].machines, (std::vector<std::string>{"node1", "node2"}));

  // Without an open cycle nothing is sent.
  {
    std::unique_lock<std::shared_mutex> cl(s->_childrenStatusLock);
    s->cleanHierarchicalStatus();
    s->sendHierarchicalStatus(false);
  }
  EXPECT_EQ(sent(), 3u);
}

// Where a cycle goes: a leaf below the root to its parent at its own first
// report; a first-level node's COMPLETED cycle of a batch job straight to
// the job-queue daemon, of an interactive job to its parent.
TEST_F(NodeTree, DestinationOfACycle) {
  StartdStep* leaf = treeStep(2, {}, 0);
  local(leaf, Status::STATE_RUNNING);
  ASSERT_EQ(sent(), 1u);
  EXPECT_FALSE(sends[0].to_schedd);

  StartdStep* batch = treeStep(1, {}, 0);
  batch->status_state = Status::STATE_COMPLETED;
  local(batch, Status::STATE_COMPLETED);
  ASSERT_EQ(sent(), 2u);
  EXPECT_TRUE(sends[1].to_schedd);

  StartdStep* inter = treeStep(1, {}, 0);
  inter->job()->job_type = Job::INTERACTIVE;
  inter->status_state = Status::STATE_COMPLETED;
  local(inter, Status::STATE_COMPLETED);
  ASSERT_EQ(sent(), 3u);
  EXPECT_FALSE(sends[2].to_schedd);
}

// The accounting cycle: the root with three children goes to the job-queue
// daemon once the local node and every child reported (children first in
// the list, the newest in front); repeats are merged, not counted; with two
// children named failed the second report completes the cycle, whichever
// comes first; a node below the root sends to its parent.
TEST_F(NodeTree, AccountingCycle) {
  StartdStep* s = treeStep(0, {"node2", "node3", "node4"}, 3);
  s->fanout = 3;
  localAcct(s, 1);
  childAcct(s, "node2", 2);
  childAcct(s, "node2", 20);  // again: its entry is updated, not counted
  localAcct(s, 10);           // again
  childAcct(s, "node3", 3);
  EXPECT_TRUE(acct_sends.empty());
  EXPECT_EQ(s->acct_reported_children, 2);
  childAcct(s, "node4", 4);
  ASSERT_EQ(acct_sends.size(), 1u);
  EXPECT_TRUE(acct_sends[0].to_schedd);
  EXPECT_EQ(acct_sends[0].machines, (std::vector<std::string>{"node4", "node3", "node2", "node1"}));
  EXPECT_EQ(acct_sends[0].states, (std::vector<int>{4, 3, 20, 10}));
  EXPECT_EQ(s->acct_reported_children, -1);
  EXPECT_TRUE(s->children_acct_status.empty());
  EXPECT_TRUE(s->acct_children_names.empty());

  for (bool local_first : {true, false}) {
    SCOPED_TRACE(local_first ? "local first" : "child first");
    StartdStep* f = treeStep(0, {"node2", "node3", "node4"}, 3);
    f->fanout = 3;
    {
      std::unique_lock<std::shared_mutex> cl(f->_childrenStatusLock);
      f->anyChildrenFailed({"node2", "node4"});
    }
    size_t before = acct_sends.size();
    if (local_first) localAcct(f, 1);
    else childAcct(f, "node3", 3);
    EXPECT_EQ(acct_sends.size(), before);
    if (local_first) childAcct(f, "node3", 3);
    else localAcct(f, 1);
    ASSERT_EQ(acct_sends.size(), before + 1);
    EXPECT_EQ(acct_sends.back().machines.size(), 2u);
  }

  StartdStep* leaf = treeStep(2, {}, 0);
  localAcct(leaf, 5);
  ASSERT_FALSE(acct_sends.empty());
  EXPECT_FALSE(acct_sends.back().to_schedd);
  EXPECT_EQ(acct_sends.back().machines, (std::vector<std::string>{"node1"}));
}

// Which statuses of a tree step also go into the accounting cycle.
TEST_F(NodeTree, AccountingRule) {
  struct Case {
    const char* name;
    int state;
    int flags;
    int version;
    int bits;
    bool up;
  };
  std::vector<Case> cases = {
      {"running", Status::STATE_RUNNING, 0, 231, Step::ACCTING_DETAIL, false},
      {"ended, detail", Status::STATE_REMOVED, 0, 231, Step::ACCTING_DETAIL, true},
      {"ended, accounting without detail", Status::STATE_REMOVED, 0, 231, Step::ACCTING_ON, false},
      {"ended, an old node in the step", Status::STATE_COMPLETED, 0, 219, 0, true},
      {"ended, kept apart (0x8000)", Status::STATE_REMOVED, 0x8000, 231, Step::ACCTING_DETAIL, false},
      {"rebuilt for the tree (0x10000)", Status::STATE_RUNNING, 0x10000, 231, 0, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    StartdStep* s = treeStep(1, {}, 0);
    s->status_state = k.state;
    s->Flags = k.flags;
    s->oldest_vn_version = k.version;
    s->accting_bits = k.bits;
    EXPECT_EQ(s->acctGoesUpTree(), k.up);
  }
}

// A restarted node asks its subtree again: a verify (55) of the step's
// dispatch to every machine below it; nothing without an open cycle.
TEST_F(NodeTree, ReCollection) {
  std::vector<std::string> dest;
  int code = 0;
  StartdStep::recollectSender = [&](StartdStep&, const std::vector<std::string>& d, int c) {
    dest = d;
    code = c;
  };
  StartdStep* s = treeStep(0, {"node2", "node3", "node4"}, 2);
  std::unique_lock<std::shared_mutex> cl(s->_childrenStatusLock);
  EXPECT_EQ(s->reCollectHierStatus(), 0);
  EXPECT_TRUE(dest.empty());
  s->_hstate = Status::STATE_RUNNING;
  EXPECT_EQ(s->reCollectHierStatus(), 1);
  EXPECT_EQ(dest, (std::vector<std::string>{"node2", "node3", "node4"}));
  EXPECT_EQ(code, VerifyJobCmd);
  EXPECT_EQ(s->_hstate, Status::STATE_UNINITIALIZED);
  // A leaf has nobody to ask.
  StartdStep* leaf = treeStep(2, {}, 0);
  leaf->_hstate = Status::STATE_RUNNING;
  EXPECT_EQ(leaf->reCollectHierStatus(), 0);
}

// After a migration the departed machines' names are replaced, entry by
// entry, in the parent and the subtree.
TEST_F(NodeTree, MigrationRenamesTheTree) {
  StartdStep* s = treeStep(1, {"node2", "node3", "node4"}, 2);
  s->_parent_node = "old0";
  s->update_hierarchical_information({"node3", "old0", "nodeX"}, {"new3", "new0", "newX"});
  EXPECT_EQ(s->_parent_node, "new0");
  EXPECT_EQ(s->all_children, (std::vector<std::string>{"node2", "new3", "node4"}));
}

// A step that arrives by migration stays silent towards its parent until
// its migration is ready (253), and keeps reporting after the migration's
// end (256).
TEST_F(NodeTree, ArrivingStepReportsUpItsTreeFromReadinessOn) {
  StartdStep* s = treeStep(2, {}, 0);
  s->migrating = 1;
  s->_migration_ntbl_flag = 0;
  {
    std::unique_lock<std::shared_mutex> cl(s->_childrenStatusLock);
    s->cleanHierarchicalStatus();
  }
  local(s, Status::STATE_RUNNING);
  EXPECT_EQ(sent(), 0u);

  StartdJobCmd ready;
  ready.step = s;
  ready.step_id = s->step_id;
  ready.command = MigrateReadyJobCmd;
  ready.departure_nodes.insert("node9");
  ready.arrival_nodes.insert("node1");
  ready.migration();
  EXPECT_EQ(s->migrating, 0);
  EXPECT_EQ(s->_migration_ntbl_flag, 1);
  EXPECT_EQ(s->_ready_for_loading_ntbl, 1);

  StartdJobCmd end;
  end.step = s;
  end.step_id = s->step_id;
  end.command = MigrateCompleteJobCmd;
  end.migration();
  EXPECT_EQ(s->migrating, 0);
  EXPECT_EQ(s->_migration_ntbl_flag, 1);
  const size_t before = sent();
  {
    std::unique_lock<std::shared_mutex> cl(s->_childrenStatusLock);
    s->cleanHierarchicalStatus();
  }
  local(s, Status::STATE_COMPLETED);
  ASSERT_GT(sent(), before);
  EXPECT_FALSE(sends.back().to_schedd);
}

// The primary node: the one whose job holds the master task (batch) or
// task instance 0 (interactive); without either the tree's top node; the
// answer is kept.
TEST_F(NodeTree, PrimaryNode) {
  auto withTask = [&](int level, Task::task_type type, int instance_id) {
    StartdStep* s = treeStep(level, {}, 0);
    auto* node = new Node();
    auto* task = new Task();
    task->_task_type = type;
    auto* ti = new TaskInstance();
    ti->task_id = instance_id;
    task->task_instances.add(ti);
    node->tasks.add(task);
    s->nodes.add(node);
    return s;
  };
  EXPECT_TRUE(withTask(1, Task::MASTER, 3)->isPrimaryNode());
  EXPECT_FALSE(withTask(1, Task::PARALLEL, 3)->isPrimaryNode());
  EXPECT_TRUE(withTask(0, Task::PARALLEL, 3)->isPrimaryNode());
  StartdStep* inter = withTask(1, Task::PARALLEL, 0);
  inter->job()->job_type = Job::INTERACTIVE;
  EXPECT_TRUE(inter->isPrimaryNode());
  StartdStep* kept = withTask(1, Task::PARALLEL, 3);
  kept->is_primary_node = 1;
  EXPECT_TRUE(kept->isPrimaryNode());
}

// A child that never reports: the pending timer sends what was gathered
// straight to the job-queue daemon once the configured wait is over.
TEST_F(NodeTree, PendingTimerStopsWaitingForASilentChild) {
  VnCluster cluster;
  cluster.hier_status_wait = 1;
  VnCluster* before = VnConfig::this_cluster;
  VnConfig::this_cluster = &cluster;
  StartdStep* s = treeStep(1, {"node2", "node3"}, 2);
  ASSERT_EQ(sd.Starters.addEntry(s), 1);
  local(s, Status::STATE_RUNNING);
  child(s, "node2", Status::STATE_RUNNING);
  EXPECT_EQ(sent(), 0u);
  EXPECT_TRUE(harness::waitFor([&] { return sent() == 1u; }, 30000));
  {
    std::lock_guard<std::mutex> g(sends_lock);
    EXPECT_TRUE(sends[0].to_schedd);
    EXPECT_EQ(sends[0].machines, (std::vector<std::string>{"node1", "node2"}));
  }
  // The cycle is closed: the late child opens the next one.  (The timer
  // resets the cycle after the send, under the step's status lock.)
  {
    std::shared_lock<std::shared_mutex> cl(s->_childrenStatusLock);
    EXPECT_EQ(s->_hstate, Status::STATE_UNINITIALIZED);
  }
  sd.Starters.removeEntry(s);
  VnConfig::this_cluster = before;
}

}  // namespace
