// The verification of a step read back after a restart, on a daemon object
// that is not started: final states are re-reported to the central manager,
// any other state asks the step's busy machines (VerifyJob, 55); completed
// and removed steps have their files removed on each node group (17).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schedd/dispatch/JobStatusOutboundTransaction.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxJob.h"
#include "schedd/core/VxStep.h"

using namespace schedd;

namespace {

using St = Step;
using S = Status;

class VerifyDaemon : public VxDaemon {
 public:
  VerifyDaemon() : VxDaemon(1) {}
  int queueJobUpdateToNegotiator(OutboundTransAction* t) override {
    auto* cc = dynamic_cast<CMCompletionOutboundTransaction*>(t);
    reports.push_back({t->command, cc ? cc->completion : -1});
    t->get_ref("test");
    t->rel_ref("test");
    return 1;
  }
  void sendNodeCommand(ScheddStep*, int cmd, std::vector<string>& nodes, int dispatch) override {
    std::vector<std::string> n;
    for (auto& x : nodes) n.push_back(x.c_str());
    orders.push_back({cmd, n, dispatch});
  }
  struct Report {
    int command, completion;
  };
  struct Order {
    int command;
    std::vector<std::string> nodes;
    int dispatch;
  };
  std::vector<Report> reports;
  std::vector<Order> orders;
};

VerifyDaemon* daemon() {
  static VerifyDaemon* d = new VerifyDaemon();
  VxDaemon::theVxDaemon = d;
  return d;
}

class VerifyJobStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    d = daemon();
    d->reports.clear();
    d->orders.clear();
  }
  void TearDown() override {
    for (VxJob* j : jobs) {
      d->deleteJob(j);
      j->rel_ref("test");
    }
  }
  ScheddStep* makeStep(int n, St::state_code state, const std::vector<S::state_code>& machines) {
    VxJob* job = static_cast<VxJob*>(VxJob::createVxJob());
    job->get_ref("test");
    job->schedd_host = "v";
    job->job_number = n;
    job->spool_number = n;
    job->job_id = ("v." + std::to_string(n)).c_str();
    VxStep* st = static_cast<VxStep*>(VxStep::createVxStep());
    st->step_id = (std::string(job->job_id.c_str()) + ".0").c_str();
    st->state = state;
    st->dispatch_time = 4242;
    st->completion_code = 0x200;
    for (size_t i = 0; i < machines.size(); ++i) {
      Status* status = new Status();
      status->machine_name = ("vm" + std::to_string(i)).c_str();
      status->state = machines[i];
      st->addMachineStatus(*static_cast<VnMachine*>(Machine::add_machine(status->machine_name.c_str())),
                           status);
    }
    job->steps.add(st);
    st->job(job);
    // As the spool is read at start-up (a step in a final state does not
    // end its job then).
    EXPECT_EQ(d->insertJob(job, 1), 0);
    jobs.push_back(job);
    ScheddStep* ss = d->findStep(st->step_id, "test");
    ss->rel_stepRef("test");
    return ss;
  }
  VerifyDaemon* d = nullptr;
  std::vector<VxJob*> jobs;
};

// Final states go to the central manager again, without a node order.
TEST_F(VerifyJobStatus, FinalStatesAreReportedAgain) {
  struct Case {
    St::state_code state;
    int command;
    int completion;
  } cases[] = {
      {St::STATE_IDLE, 12, -1},        // reported as vacated
      {St::STATE_COMPLETED, 10, 0x200},  // with its completion code
      {St::STATE_REMOVED, 8, -1},
  };
  int n = 1;
  for (const Case& c : cases) {
    d->reports.clear();
    ScheddStep* ss = makeStep(n++, c.state, {S::STATE_COMPLETED});
    ss->Lock("test");
    d->verifyJobStatus(ss);
    ss->UnLock("test");
    ASSERT_EQ(d->reports.size(), 1u) << c.state;
    EXPECT_EQ(d->reports[0].command, c.command) << c.state;
    EXPECT_EQ(d->reports[0].completion, c.completion) << c.state;
    EXPECT_TRUE(d->orders.empty()) << c.state;
  }
}

// A step in any other state asks only its machines that may still run it.
TEST_F(VerifyJobStatus, OtherStatesAskTheBusyMachines) {
  ScheddStep* ss = makeStep(10, St::STATE_RUNNING,
                            {S::STATE_RUNNING, S::STATE_COMPLETED, S::STATE_IDLE, S::STATE_PENDING});
  ss->Lock("test");
  d->verifyJobStatus(ss);
  ss->UnLock("test");
  EXPECT_TRUE(d->reports.empty());
  ASSERT_EQ(d->orders.size(), 1u);
  EXPECT_EQ(d->orders[0].command, 55);
  EXPECT_EQ(d->orders[0].nodes, (std::vector<std::string>{"vm0", "vm3"}));
  EXPECT_EQ(d->orders[0].dispatch, 4242);

  // With no machine left to ask, nothing is sent.
  d->orders.clear();
  ScheddStep* done = makeStep(11, St::STATE_PENDING, {S::STATE_IDLE, S::STATE_REMOVED});
  done->Lock("test");
  d->verifyJobStatus(done);
  done->UnLock("test");
  EXPECT_TRUE(d->orders.empty());
  EXPECT_TRUE(d->reports.empty());
}

TEST_F(VerifyJobStatus, CompletedStepsHaveTheirNodeFilesRemoved) {
  ScheddStep* ss = makeStep(20, St::STATE_COMPLETED, {S::STATE_COMPLETED, S::STATE_COMPLETED});
  ss->Lock("test");
  d->sendRemoveNodeFiles(ss);
  ss->UnLock("test");
  ASSERT_EQ(d->orders.size(), 1u);  // one node group for a step that is not scale-across
  EXPECT_EQ(d->orders[0].command, 17);
  EXPECT_EQ(d->orders[0].nodes, (std::vector<std::string>{"vm0", "vm1"}));
  EXPECT_EQ(d->orders[0].dispatch, 4242);
  EXPECT_TRUE(d->reports.empty());
}

}  // namespace
