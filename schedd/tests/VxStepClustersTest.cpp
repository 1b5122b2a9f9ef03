// A scale-across step's clusters: what travels with the step for each peer,
// the spool keeping only clusters that hold a job map, the node groups per
// cluster and the dispatch-time check.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/model/VnMCluster.h"
#include "lib/model/StepVars.h"
#include "lib/model/Task.h"
#include "lib/net/VnStream.h"
#include "lib/net/datum.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxClusterAttribute.h"
#include "schedd/core/VxStep.h"

using namespace schedd;

namespace {

constexpr unsigned kSpool = 0x26000000u;
constexpr unsigned kAllJobs = 0x23000019u;
constexpr unsigned kQuery = 0x2100001Fu;
constexpr unsigned kStart = 0x24000067u;  // any other peer

class RecordingStep : public VxStep {
 public:
  int decode(VN_Specification spec, VnStream& s) override {
    specs.push_back(spec);
    if (spec != VN_VarStepAssignedNodes && spec != VN_VarStepAssignedTasks) return VxStep::decode(spec, s);
    // What the nodes were given: kept to be looked at.
    Element* e = nullptr;
    int v = -1;
    const int ok = Element::route_decode(s, e) && e && e->to_int(v);
    Element::discard(e);
    (spec == VN_VarStepAssignedNodes ? assigned_nodes : assigned_tasks) = v;
    return ok;
  }
  bool saw(int spec) const { return std::find(specs.begin(), specs.end(), spec) != specs.end(); }
  std::vector<int> specs;
  int assigned_nodes = 0, assigned_tasks = 0;  // 0: not sent
};

std::string encode(VxStep& st, unsigned word) {
  datum buf;
  VnStream out(buf, XDR_ENCODE);
  out.routeFlag(word);
  Element* e = &st;
  EXPECT_TRUE(routeElement(out, e));
  out.xdrbuf_flush();
  return std::string(buf.dptr ? buf.dptr : "", static_cast<size_t>(buf.dsize));
}

void decodeInto(VxStep& st, const std::string& bytes, unsigned word) {
  datum buf(bytes.data(), static_cast<int>(bytes.size()));
  VnStream in(buf, XDR_DECODE);
  in.routeFlag(word);
  Element* e = &st;
  EXPECT_TRUE(Element::route_decode(in, e));
}

class StepClusters : public ::testing::Test {
 protected:
  void SetUp() override {
    stepaccess::installFactories();
    // The receiver of the lists (the central manager, a query command)
    // makes clusters by type.
    context_factory()->add_context_allocator(VN_MClusterType, []() -> Context* { return new VnMCluster(); });
    for (const char* n : {"east", "west", "north"}) {
      auto* c = new VnMCluster();
      c->_name = n;
      c->get_ref("test");
      clusters.push_back(c);
    }
    step.step_id = "sa.1.0";
    step.dispatch_time = 5000;
    auto* vars = new StepVars();
    vars->step_flags |= StepVars::STEPVARS_FLAG_SCALE_ACROSS;
    step.setStepVars(vars);
  }
  void TearDown() override {
    step.removeAllStepClusters();
    for (VnMCluster* c : clusters) c->rel_ref("test");
  }
  VxClusterAttribute* attr(const char* name) {
    UiLink<VnMCluster>* c = nullptr;
    return step.stepCluster(name, c) ? step.clusterAttribute(c) : nullptr;
  }
  void addMachine(VxClusterAttribute* a, const char* host) {
    Status* s = new Status();
    s->machine_name = host;
    UiLink<VnMachine>* c = nullptr;
    a->machine_set.insert_last(*static_cast<VnMachine*>(Machine::add_machine(host)), s, c);
  }
  std::vector<VnMCluster*> clusters;
  VxStep step;
};

TEST_F(StepClusters, AStepWithoutClustersCarriesNothingMore) {
  for (unsigned word : {kSpool, kAllJobs, kQuery, kStart}) {
    RecordingStep r;
    decodeInto(r, encode(step, word), word);
    EXPECT_FALSE(r.saw(VN_VarStepClusters)) << std::hex << word;
    EXPECT_FALSE(r.saw(VN_VarStepScaleAcrossClusterList)) << std::hex << word;
  }
}

TEST_F(StepClusters, ClustersTravelByPeerAndOnlyMappedOnesSurviveTheSpool) {
  step.addStepCluster(clusters[0]);
  step.addStepCluster(clusters[1]);
  step.addStepCluster(clusters[0]);  // the same cluster once only
  int n = 0;
  UiLink<VnMCluster>* c = nullptr;
  for (VnMCluster* x = step.firstStepCluster(c); x; x = step.nextStepCluster(c)) ++n;
  EXPECT_EQ(n, 2);
  attr("east")->cluster_job_map = new datum("map", 3);
  addMachine(attr("east"), "sa-node1");

  RecordingStep spooled;
  decodeInto(spooled, encode(step, kSpool), kSpool);
  EXPECT_TRUE(spooled.saw(VN_VarStepClusters));
  // Read back from the spool, the cluster without a job map is gone.
  c = nullptr;
  EXPECT_NE(spooled.stepCluster("east", c), nullptr);
  c = nullptr;
  EXPECT_EQ(spooled.stepCluster("west", c), nullptr);
  spooled.removeAllStepClusters();

  RecordingStep cm;
  decodeInto(cm, encode(step, kAllJobs), kAllJobs);
  EXPECT_TRUE(cm.saw(VN_VarStepScaleAcrossClusterList));
  EXPECT_FALSE(cm.saw(VN_VarStepScaleAcrossClusterAttributes));
  EXPECT_FALSE(cm.saw(VN_VarStepClusters));

  RecordingStep query;
  decodeInto(query, encode(step, kQuery), kQuery);
  EXPECT_TRUE(query.saw(VN_VarStepScaleAcrossClusterList));
  EXPECT_TRUE(query.saw(VN_VarStepScaleAcrossClusterAttributes));

  // Without any job map the central manager sees a plain step.
  delete attr("east")->cluster_job_map;
  attr("east")->cluster_job_map = nullptr;
  RecordingStep plain;
  decodeInto(plain, encode(step, kAllJobs), kAllJobs);
  EXPECT_FALSE(plain.saw(VN_VarStepScaleAcrossClusterList));
}

// With the clusters, the central manager hears how many machines the
// step's nodes were given and how many tasks run on them; a query and a
// step whose clusters hold no job map carry neither.
TEST_F(StepClusters, TheCentralManagerHearsWhatTheNodesWereGiven) {
  struct NodeShape {
    std::vector<const char*> machines;
    std::vector<int> tasks;  // num_tasks of each parallel task
    bool master;
  };
  struct Case {
    const char* what;
    std::vector<NodeShape> nodes;
    int machines, tasks;  // 0: not sent
  } cases[] = {
      {"no nodes", {}, 0, 0},
      {"a node without machines", {{{}, {2}, false}}, 0, 0},
      {"two machines, a master and two tasks each", {{{"an-1", "an-2"}, {2}, true}}, 2, 4},
      {"two tasks of a node", {{{"an-1", "an-2"}, {1, 3}, false}}, 2, 8},
      {"two nodes on the same machine", {{{"an-1"}, {1}, false}, {{"an-1"}, {2}, false}}, 2, 3},
      {"a machine named twice by its node", {{{"an-1", "an-1"}, {3}, false}}, 1, 6},
      {"only the master", {{{"an-1"}, {}, true}}, 1, 0},
  };
  step.addStepCluster(clusters[0]);
  attr("east")->cluster_job_map = new datum("map", 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    step.nodes.clearList();
    for (const NodeShape& shape : c.nodes) {
      auto* node = new Node();
      for (const char* m : shape.machines) node->machines_w()[node->machines().size()] = m;
      if (shape.master) {
        auto* t = new Task();
        t->_task_type = Task::MASTER;
        node->tasks.add(t);
      }
      for (int n : shape.tasks) {
        auto* t = new Task();
        t->num_tasks = n;
        node->tasks.add(t);
      }
      step.nodes.add(node);
    }
    RecordingStep cm;
    decodeInto(cm, encode(step, kAllJobs), kAllJobs);
    EXPECT_TRUE(cm.saw(VN_VarStepScaleAcrossClusterList));
    EXPECT_EQ(cm.saw(VN_VarStepAssignedNodes), c.machines > 0);
    EXPECT_EQ(cm.saw(VN_VarStepAssignedTasks), c.tasks > 0);
    EXPECT_EQ(cm.assigned_nodes, c.machines);
    EXPECT_EQ(cm.assigned_tasks, c.tasks);
    RecordingStep query;
    decodeInto(query, encode(step, kQuery), kQuery);
    EXPECT_FALSE(query.saw(VN_VarStepAssignedNodes) || query.saw(VN_VarStepAssignedTasks));
  }
  // Without a job map: no cluster list, and nothing of the nodes either.
  delete attr("east")->cluster_job_map;
  attr("east")->cluster_job_map = nullptr;
  RecordingStep plain;
  decodeInto(plain, encode(step, kAllJobs), kAllJobs);
  EXPECT_FALSE(plain.saw(VN_VarStepScaleAcrossClusterList));
  EXPECT_FALSE(plain.saw(VN_VarStepAssignedNodes) || plain.saw(VN_VarStepAssignedTasks));
  step.nodes.clearList();
}

TEST_F(StepClusters, NodeGroupsFollowTheClustersAndDispatchTimesAreChecked) {
  for (VnMCluster* x : clusters) step.addStepCluster(x);
  addMachine(attr("east"), "sa-node1");
  addMachine(attr("east"), "sa-node2");
  addMachine(attr("north"), "sa-node3");
  std::vector<std::vector<string>> groups;
  step.getStartdNodes(groups);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].size(), 2u);
  EXPECT_TRUE(groups[1].empty());
  ASSERT_EQ(groups[2].size(), 1u);
  EXPECT_STREQ(groups[2][0].c_str(), "sa-node3");

  step.markClusterStates(Step::STATE_PENDING);
  EXPECT_EQ(attr("west")->_state, Step::STATE_PENDING);
  for (const char* n : {"east", "west", "north"}) attr(n)->dispatch_time = 5000;
  EXPECT_TRUE(step.matchingDispatchTimes());
  attr("west")->dispatch_time = 4000;
  EXPECT_FALSE(step.matchingDispatchTimes());

  step.removeStepCluster(string("west"));
  UiLink<VnMCluster>* c = nullptr;
  EXPECT_EQ(step.stepCluster("west", c), nullptr);
  EXPECT_TRUE(step.matchingDispatchTimes());
}

}  // namespace

namespace {

// The step's oldest protocol version is its machines' lowest; one machine
// whose version is unknown makes it -1; a step without machines keeps it.
TEST(StepVersion, OldestVersionOfTheMachines) {
  struct Case {
    std::vector<int> versions;
    int expected;
  } cases[] = {{{231, 220, 232}, 220}, {{231, -1, 232}, -1}, {{231}, 231}, {{}, 77}};
  int n = 0;
  for (const Case& c : cases) {
    VxStep step;
    step.step_id = ("ver.1." + std::to_string(n)).c_str();
    step.oldest_vn_version = 77;
    for (size_t i = 0; i < c.versions.size(); ++i) {
      std::string host = "ver-node" + std::to_string(n) + "-" + std::to_string(i);
      auto* m = static_cast<VnMachine*>(Machine::add_machine(host.c_str()));
      m->setVersion(c.versions[i]);
      Status* s = new Status();
      s->machine_name = host.c_str();
      step.addMachineStatus(*m, s);
    }
    step.updateOldestVNVersion();
    EXPECT_EQ(step.oldest_vn_version, c.expected) << n;
    ++n;
  }
}

}  // namespace

// A cluster's step state from a peer or the spool is a step state or the
// record is refused.
TEST(StepClusterAttribute, StatesOutOfRangeAreRefused) {
  struct Case {
    int state;
    int read;
  } cases[] = {{Step::STATE_PENDING, 1}, {Step::STATE_MIGRATE_TERMINATING, 1},
               {Step::STATE_MIGRATE_TERMINATING + 1, 0}, {-1, 0}, {32774, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.state);
    VxClusterAttribute* a = static_cast<VxClusterAttribute*>(VxClusterAttribute::createNew());
    a->get_ref("test");
    EXPECT_EQ(a->insert(VN_VarStepState, Element::allocate_int(k.state)), k.read);
    if (k.read) {
      EXPECT_EQ(static_cast<int>(a->_state), k.state);
    }
    a->rel_ref("test");
  }
}
