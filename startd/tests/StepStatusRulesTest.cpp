// What the node daemon sends on of its starter's reports: a READY after
// RUNNING goes nowhere, a READY of a step whose network tables are not
// loaded waits for them and then goes on once, everything else goes on.
#include <gtest/gtest.h>

#include <shared_mutex>
#include <string>
#include <vector>

#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/model/Status.h"
#include "startd/core/Startd.h"
#include "startd/core/StartdStep.h"
#include "tests/harness/Harness.h"

using namespace startd;

namespace {

class StepStatusRules : public ::testing::Test {
 protected:
  void SetUp() override {
    sd.hostname = "node1";
    sd.local_machine = new StartdMachine("node1");
    sd.local_machine->get_ref("StepStatusRules");
    sd.execute_dir = dir.path();
    StartdStep::statusSender = [this](StartdStep& s) { sent.push_back(s.status_state); };
  }
  void TearDown() override {
    StartdStep::statusSender = nullptr;
    for (Job* j : jobs) j->rel_ref("StepStatusRules");
  }

  StartdStep* step(int state, int network_usages, bool tables_loaded) {
    Job* j = new Job();
    j->get_ref("StepStatusRules");
    jobs.push_back(j);
    j->schedd_host = "sched1";
    auto* s = new StartdStep(0);
    s->step_id = ("sched1.1." + std::to_string(jobs.size())).c_str();
    s->setStepVars(new StepVars());
    j->addStep(s);
    s->status_state = state;
    s->network_usage_count = network_usages;
    s->network_tables_loaded = tables_loaded;
    return s;
  }

  static Status report(Status::state_code st) {
    Status r;
    r.state = st;
    r.machine_name = "node1";
    return r;
  }

  harness::TempDir dir;
  Startd sd;
  std::vector<Job*> jobs;
  std::vector<int> sent;
};

}  // namespace

TEST_F(StepStatusRules, ReportsGoOnUnlessTheRulesHoldThemBack) {
  struct Case {
    const char* name;
    int before;
    Status::state_code reported;
    int network_usages;
    bool tables_loaded;
    bool sent;
  };
  const Case cases[] = {
      {"READY after RUNNING", Status::STATE_RUNNING, Status::STATE_READY, 0, true, false},
      {"READY after PENDING", Status::STATE_PENDING, Status::STATE_READY, 0, false, true},
      {"RUNNING after READY", Status::STATE_READY, Status::STATE_RUNNING, 1, false, true},
      {"READY, tables not loaded", Status::STATE_PENDING, Status::STATE_READY, 2, false, false},
      {"READY, tables loaded", Status::STATE_PENDING, Status::STATE_READY, 2, true, true},
      {"COMPLETED after RUNNING", Status::STATE_RUNNING, Status::STATE_COMPLETED, 0, true, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    sent.clear();
    StartdStep* s = step(k.before, k.network_usages, k.tables_loaded);
    s->receive_status(report(k.reported));
    EXPECT_EQ(sent, k.sent ? std::vector<int>{k.reported} : std::vector<int>{});
    EXPECT_EQ(s->status_state, static_cast<int>(k.reported)) << "the node keeps the reported state";
  }
}

// The held READY goes on when the tables are loaded, once; a step that
// never reported READY sends nothing then.
TEST_F(StepStatusRules, HeldReadyGoesOnOnceTheTablesAreLoaded) {
  StartdStep* held = step(Status::STATE_PENDING, 1, false);
  held->receive_status(report(Status::STATE_READY));
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(held->_can_send_ready);
  held->network_tables_loaded = true;
  held->processReadyStatus(false);
  held->processReadyStatus(false);
  EXPECT_EQ(sent, std::vector<int>{Status::STATE_READY});

  sent.clear();
  StartdStep* quiet = step(Status::STATE_PENDING, 1, false);
  quiet->network_tables_loaded = true;
  quiet->processReadyStatus(false);
  EXPECT_TRUE(sent.empty());
}

// A local status into the node tree's cycle sends the barrier notice once
// when the daemon's status barrier waits for that state, and never for
// another state or without a barrier; a leaf whose status the barrier holds
// keeps its cycle open until the job-queue daemon opens the barrier.
TEST_F(StepStatusRules, TheStatusBarrierNoticeGoesOnceForTheStateItWaitsFor) {
  int notices = 0;
  StartdStep::barrierSender = [&notices](StartdStep&) { ++notices; };
  struct Case {
    const char* name;
    unsigned flags;
    Status::state_code reported;
    int children;
    int notices;
  };
  const Case cases[] = {
      {"ready barrier, READY", BARRIER_READY_STATUS, Status::STATE_READY, 2, 1},
      {"ready barrier, RUNNING", BARRIER_READY_STATUS, Status::STATE_RUNNING, 2, 0},
      {"ready barrier, COMPLETED", BARRIER_READY_STATUS, Status::STATE_COMPLETED, 2, 0},
      {"complete barrier, COMPLETED", BARRIER_COMPLETE_STATUS, Status::STATE_COMPLETED, 2, 1},
      {"complete barrier, READY", BARRIER_COMPLETE_STATUS, Status::STATE_READY, 2, 0},
      {"network-table barrier, READY", BARRIER_NETTABLE, Status::STATE_READY, 2, 0},
      {"no barrier, COMPLETED", 0, Status::STATE_COMPLETED, 2, 0},
      {"ready barrier, READY at a leaf", BARRIER_READY_STATUS, Status::STATE_READY, 0, 1},
      {"complete barrier, COMPLETED at a leaf", BARRIER_COMPLETE_STATUS, Status::STATE_COMPLETED, 0, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    sd.startd_environment_flags = k.flags;
    notices = 0;
    StartdStep* s = step(Status::STATE_PENDING, 0, true);
    s->_parent_node = "node0";
    s->_level = 1;
    s->_children = k.children;
    s->status_state = k.reported;
    {
      std::unique_lock<std::shared_mutex> cl(s->_childrenStatusLock);
      s->updateHierarchicalStatus(report(k.reported));
    }
    EXPECT_EQ(notices, k.notices);
    // Nothing went up the tree: the cycle is still open.
    EXPECT_EQ(s->_hstate, static_cast<int>(k.reported));
  }
  StartdStep::barrierSender = nullptr;
}
