// The start of a step on the node without a starter process: the start
// checks with their reject codes and texts, the acceptance of start orders
// against the status file, and the run policy's counts as steps enter and
// leave the starter table.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/model/VnRunpolicy.h"
#include "startd/core/Startd.h"
#include "startd/core/StartdStep.h"
#include "startd/starters/StarterTransactions.h"
#include "startd/core/StatusFile.h"
#include "tests/harness/Harness.h"

using namespace startd;

namespace {

struct Report {
  int state;
  std::string message;
};

class StartChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    sd.hostname = "node1";
    sd.local_machine = new StartdMachine("node1");
    sd.local_machine->get_ref("StartChecks");
    sd.local_machine->configureRunpolicy(4, "");
    sd.execute_dir = dir.path();
    sd.terminated_dir = dir.file("terminated");
    mkdir(sd.terminated_dir.c_str(), 0755);
    sd.Starter = dir.file("no-such-starter");
    StartdStep::statusSender = [this](StartdStep& s) { reports.push_back({s.status_state, s.message}); };
  }
  void TearDown() override {
    StartdStep::statusSender = nullptr;
    for (Job* j : jobs) j->rel_ref("StartChecks");
  }

  StartdStep* step(const std::string& id, int dispatch, const std::string& cls = "small", int job_key = -1) {
    Job* j = new Job();
    j->get_ref("StartChecks");
    jobs.push_back(j);
    j->schedd_host = "sched1";
    auto* c = new Credential();
    c->user_name = "varnuser1";
    c->uid = 4001;
    j->credential(*c);
    auto* s = new StartdStep(0);
    s->step_id = id.c_str();
    s->dispatch_time = dispatch;
    s->job_key = job_key;
    auto* vars = new StepVars();
    vars->job_class = cls.c_str();
    s->setStepVars(vars);
    auto* st = new Status();
    st->machine_name = "node1";
    s->addMachineStatus(*sd.local_machine, st);
    j->addStep(s);
    EXPECT_EQ(s->initialize(), 0);
    s->status_state = Status::STATE_PENDING;  // as an accepted order leaves it
    return s;
  }

  VnRunpolicy* policy() { return sd.local_machine->ensureRunpolicy(); }
  // The daemon's timers read the flag on their own threads.
  void setShuttingDown(bool on) {
    std::unique_lock<std::shared_mutex> g(sd.shutdown_lock);
    sd.shutting_down = on ? 1 : 0;
  }

  harness::TempDir dir;
  Startd sd;
  std::vector<Job*> jobs;
  std::vector<Report> reports;
};

// Every check that refuses a step before a starter exists: the code the
// start request answers, and the REJECTED status with the machine-prefixed
// reason the job-queue daemon is sent.
TEST_F(StartChecks, EachRefusalRejectsWithItsCodeAndText) {
  struct Case {
    const char* name;
    std::function<void(StartdStep*)> arrange;
    int code;
    std::string text;
  };
  const std::string v = Startd::kVersion;
  std::vector<Case> cases = {
      {"drained", [&](StartdStep*) { sd.Starters.global_state = 0x200; }, 2,
       "Startd machine suspended, drained or flushed."},
      {"flushed", [&](StartdStep*) { sd.Starters.global_state = 0x100; }, 2,
       "Startd machine suspended, drained or flushed."},
      // The node's state is tested before the class.
      {"suspended and class drained",
       [&](StartdStep*) {
         sd.Starters.global_state = 0x400;
         auto* rc = new VnRunclass();
         rc->class_name = "small";
         rc->flags = VnRunclass::RunclassDrain;
         sd.local_machine->withLock("test", [&] { policy()->add_runclass(rc); });
       },
       2, "Startd machine suspended, drained or flushed."},
      {"class drained", [&](StartdStep*) {}, 4, "Startd Class specified is not available."},
      {"class unknown", [&](StartdStep* s) { s->class_name = "nosuch"; }, 4,
       "Startd Class specified is not available."},
      {"PVM", [&](StartdStep* s) { s->parallel_type = Step::PVM; }, 16,
       "The job step is a PVM job. Version " + v + " of Varnock does not support PVM."},
      {"NQS", [&](StartdStep* s) { s->parallel_type = Step::NQS; }, 17,
       "The job step is an NQS job. Version " + v + " of Varnock for Linux does not support NQS."},
      // Checkpointing is tested before NQS.
      {"checkpointable without the component",
       [&](StartdStep* s) {
         s->step_vars->checkpoint = StepVars::CHECKPOINT_INTERVAL;
         s->parallel_type = Step::NQS;
         setenv("VARN_CKPT_LIBRARY", dir.file("libvexa5.so").c_str(), 1);
       },
       30, ""},
      {"START false", [&](StartdStep*) { sd.local_machine->setStart("Cpus < 0"); }, 5,
       "Startd can't eval START expression or is false."},
      {"START not evaluable", [&](StartdStep*) { sd.local_machine->setStart("NoSuchValue > 1"); }, 5,
       "Startd can't eval START expression or is false."},
      {"starter cannot be spawned", [&](StartdStep*) {}, 3, "Startd unable to start Starter process."},
      {"shutting down", [&](StartdStep*) { setShuttingDown(true); }, 3, "Startd unable to start Starter process."},
  };
  int n = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh node state and policy for each case.
    sd.Starters.global_state = 0;
    setShuttingDown(false);
    sd.local_machine->setStart("");
    // Under the machine lock: the context timer, woken by a rejection,
    // reports the machine on its own thread.
    sd.local_machine->withLock("test", [&] {
      policy()->cleanRunclassList();
      auto* small = new VnRunclass();
      small->class_name = "small";
      if (std::string(c.name) == "class drained") small->flags = VnRunclass::RunclassDrain;
      policy()->add_runclass(small);
    });
    unsetenv("VARN_CKPT_LIBRARY");
    StartdStep* s = step("node1.1." + std::to_string(n++), 1700000000);
    c.arrange(s);
    reports.clear();
    EXPECT_EQ(sd.Starters.start_job_request(s), c.code);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].state, Status::STATE_REJECTED);
    std::string text = c.code == 30 ? "The job step " + s->stepId() +
                                          " will be rejected because the vexa component must be installed in "
                                          "order to run a checkpointable job step."
                                    : c.text;
    EXPECT_EQ(reports[0].message, "node1: " + text);
    EXPECT_EQ(s->StarterPid.load(), 0);
  }
  unsetenv("VARN_CKPT_LIBRARY");
}

TEST_F(StartChecks, ReasonsOutsideTheTableHaveNoText) {
  for (int code : {0, 8, 9, 18, 19, 22, 26, 32, 99})
    EXPECT_EQ(StartdStep::rejectText(code, "x", "id"), "") << code;
  EXPECT_EQ(StartdStep::rejectText(27, " (net0)", "id"), "Startd could not allocate the adapter windows. (net0)");
  EXPECT_EQ(StartdStep::rejectText(29, "", "n.1.0"), "Startd could not build all Network Tables in time for the Step n.1.0");
}

// An order is answered once per dispatch: the status file marks it.
TEST_F(StartChecks, StartOrdersAreJudgedByTheStatusFileAndTheDispatchTime) {
  StartdStep* a = step("node1.5.0", 1700000000);
  EXPECT_EQ(sd.Starters.acceptStartOrder(a), 1);
  const std::string file = dir.file("job_status.node1.5.0");
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(dir.file(".job_status.node1.5.0.new")));
  {
    StatusFile sf(file.c_str());
    int64_t dt = 0;
    int32_t state = 0, uid = 0;
    std::string cls;
    EXPECT_EQ(sf.restore(StatusFile::DISPATCH_TIME, dt), StatusFile::STATUS_FILE_OK);
    EXPECT_EQ(dt, 1700000000);
    EXPECT_EQ(sf.restore(StatusFile::STATE, state), StatusFile::STATUS_FILE_OK);
    EXPECT_EQ(state, Status::STATE_PENDING);
    EXPECT_EQ(sf.restore(StatusFile::USERID, uid), StatusFile::STATUS_FILE_OK);
    EXPECT_EQ(uid, 4001);
    EXPECT_EQ(sf.restore(StatusFile::CLASS_NAME, cls), StatusFile::STATUS_FILE_OK);
    EXPECT_EQ(cls, "small");
  }
  // Not yet in the table: judged by the file's dispatch time.
  EXPECT_EQ(sd.Starters.acceptStartOrder(step("node1.5.0", 1700000000)), 2);
  EXPECT_EQ(sd.Starters.acceptStartOrder(step("node1.5.0", 1700000099)), -1);
  ASSERT_EQ(sd.Starters.addEntry(a), 1);
  EXPECT_EQ(sd.Starters.acceptStartOrder(step("node1.5.0", 1700000000)), 2);
  EXPECT_EQ(sd.Starters.acceptStartOrder(step("node1.5.0", 1700000099)), -1);

  // A status file that cannot be read back refuses the order.
  sd.Starters.removeEntry(a);
  std::filesystem::remove(sd.terminated_dir + "/job_status.node1.5.0");
  { std::ofstream(file) << "garbage"; }
  EXPECT_EQ(sd.Starters.acceptStartOrder(step("node1.5.0", 1700000000)), -1);
  std::filesystem::remove(file);

  // Ended here with the same dispatch: ignored, nothing left behind; with
  // another dispatch: accepted and the earlier run's files are gone.
  StartdStep* b = step("node1.6.0", 1700000000);
  ASSERT_EQ(sd.Starters.acceptStartOrder(b), 1);
  ASSERT_EQ(sd.Starters.addEntry(b), 1);
  sd.Starters.removeEntry(b);
  const std::string ended = sd.terminated_dir + "/job_status.node1.6.0";
  ASSERT_TRUE(std::filesystem::exists(ended));
  EXPECT_EQ(sd.Starters.acceptStartOrder(step("node1.6.0", 1700000000)), 2);
  EXPECT_FALSE(std::filesystem::exists(dir.file("job_status.node1.6.0")));
  EXPECT_EQ(sd.Starters.acceptStartOrder(step("node1.6.0", 1700000500)), 1);
  EXPECT_TRUE(std::filesystem::exists(dir.file("job_status.node1.6.0")));
  EXPECT_FALSE(std::filesystem::exists(ended));

  // A step id that cannot name a file is refused before any path is built.
  EXPECT_EQ(sd.Starters.acceptStartOrder(step("../../etc/x", 1700000000)), -1);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/../../etc/x"));
}

// The run policy counts what a step adds when it enters, and removal takes
// away exactly that: a step entered PREEMPTED adds nothing and takes
// nothing away, and no count goes below zero.
TEST_F(StartChecks, RunPolicyCountsFollowEntriesAndRemovals) {
  auto* small = new VnRunclass();
  small->class_name = "small";
  small->max_jobs_per_class = 1;
  policy()->add_runclass(small);
  StartdStep* a = step("node1.7.0", 1);
  StartdStep* b = step("node1.8.0", 1);
  b->status_state = Status::STATE_PREEMPTED;
  StartdStep* c = step("node1.9.0", 1, "nosuch");
  StartdStep* d = step("node1.10.0", 1);
  for (StartdStep* s : {a, b, c, d}) ASSERT_EQ(sd.Starters.addEntry(s), 1);
  EXPECT_EQ(policy()->starters_in_use, 3);
  VnRunclass* rc = policy()->get_runclass("small");
  ASSERT_NE(rc, nullptr);
  EXPECT_EQ(rc->used_starters, 2);
  ASSERT_EQ(rc->step_list.count, 2);
  EXPECT_STREQ(rc->step_list.rep[0].c_str(), "node1.7.0");
  // A class the policy lacks is made defunct, with no starters of its own.
  VnRunclass* defunct = policy()->get_runclass("nosuch");
  ASSERT_NE(defunct, nullptr);
  EXPECT_TRUE(defunct->flags & VnRunclass::RunclassDefunct);
  EXPECT_EQ(defunct->max_jobs_per_class, 0);
  // More starters in use than the class allows: partly drained, until a
  // removal brings it back to its maximum.
  rc->add_flag(VnRunclass::RunclassDrainPartially);

  sd.Starters.removeEntry(b);
  EXPECT_EQ(policy()->starters_in_use, 3);
  EXPECT_EQ(rc->used_starters, 2);
  sd.Starters.removeEntry(a);
  EXPECT_EQ(policy()->starters_in_use, 2);
  EXPECT_EQ(rc->used_starters, 1);
  EXPECT_FALSE(rc->flags & VnRunclass::RunclassDrainPartially);
  ASSERT_EQ(rc->step_list.count, 1);
  EXPECT_STREQ(rc->step_list.rep[0].c_str(), "node1.10.0");
  sd.Starters.removeEntry(c);
  EXPECT_EQ(policy()->get_runclass("nosuch"), nullptr);
  sd.Starters.removeEntry(d);
  sd.Starters.removeEntry(d);  // a second removal changes nothing
  EXPECT_EQ(policy()->starters_in_use, 0);
  EXPECT_EQ(rc->used_starters, 0);
  EXPECT_EQ(sd.Starters.activeSteps(), 0);
}

TEST_F(StartChecks, DuplicateJobKeyRejectsTheSecondStep) {
  StartdStep* a = step("node1.11.0", 1, "small", 7);
  StartdStep* b = step("node1.12.0", 1, "small", 7);
  StartdStep* c = step("node1.13.0", 1, "small", -1);
  StartdStep* d = step("node1.14.0", 1, "small", -1);
  ASSERT_EQ(sd.Starters.addEntry(a), 1);
  EXPECT_EQ(sd.Starters.addEntry(b), -2);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].state, Status::STATE_REJECTED);
  EXPECT_EQ(reports[0].message, "node1: Duplicate job key encountered.");
  // The key -1 never collides.
  EXPECT_EQ(sd.Starters.addEntry(c), 1);
  EXPECT_EQ(sd.Starters.addEntry(d), 1);
  EXPECT_EQ(sd.Starters.activeSteps(), 3);
  EXPECT_EQ(policy()->starters_in_use, 3);
}

// Orders to a starter that cannot be reached: JobStep and RejectJob are
// tried four times (three retries), once while the daemon shuts down; a
// rejection whose tries are spent ends a step that is still running here.
TEST_F(StartChecks, StarterOrdersRetryThreeTimesAndNoneDuringShutdown) {
  for (bool shutting : {false, true}) {
    SCOPED_TRACE(shutting ? "shutting down" : "running");
    setShuttingDown(shutting);
    StartdStep* s = step("node1.30." + std::to_string(shutting), 1);
    auto* js = new JobStepOutboundTransaction(s);
    auto* rj = new RejectJobOutboundTransaction(s, "node1: Startd machine suspended, drained or flushed.");
    for (OutboundTransAction* t : {static_cast<OutboundTransAction*>(js), static_cast<OutboundTransAction*>(rj)}) {
      t->get_ref("test");
      std::vector<int> answers;
      for (int attempt = 1; attempt <= 5; ++attempt) {
        int rc = t->reInit(attempt);
        answers.push_back(rc);
        if (rc != OutboundTransAction::RETRY) break;
      }
      std::vector<int> want = shutting ? std::vector<int>{OutboundTransAction::DEQUEUE}
                                       : std::vector<int>{OutboundTransAction::RETRY, OutboundTransAction::RETRY,
                                                          OutboundTransAction::RETRY, OutboundTransAction::DEQUEUE};
      EXPECT_EQ(answers, want);
      t->rel_ref("test");
    }
    if (!shutting) {
      ASSERT_FALSE(reports.empty());
      EXPECT_EQ(reports.back().state, Status::STATE_REJECTED);
      EXPECT_EQ(reports.back().message, "node1: node1: Startd machine suspended, drained or flushed.");
    }
  }
  setShuttingDown(false);
}

TEST_F(StartChecks, InitializeRefusesAStepWithoutThisMachine) {
  Job* j = new Job();
  j->get_ref("StartChecks");
  jobs.push_back(j);
  auto* s = new StartdStep(0);
  s->step_id = "node1.20.0";
  j->addStep(s);
  EXPECT_EQ(s->initialize(), 1);
  auto* other = new StartdMachine("node2");
  other->get_ref("StartChecks");
  auto* st = new Status();
  s->addMachineStatus(*other, st);
  EXPECT_EQ(s->initialize(), 1);
  other->rel_ref("StartChecks");
}

}  // namespace
