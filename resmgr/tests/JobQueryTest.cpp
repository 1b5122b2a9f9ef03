// The job query (31) and the job-queue summary (231) over a real
// connection, from a cache filled by job events (203); and jobs submitted
// through the real job-queue daemon reaching the cache.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/model/Context.h"
#include "lib/model/JobSummary.h"
#include "lib/model/Status.h"
#include "lib/model/VnMachine.h"
#include "resmgr/JobEvents.h"
#include "resmgr/tests/JobFixtures.h"
#include "resmgr/tests/ResMgrCluster.h"

using namespace resmgr;

namespace {

using rmtest::Answer;
using rmtest::makeJob;
using rmtest::ResMgrCluster;

#define NEED_MUNGE() \
  if (!harness::mungeRunning()) GTEST_SKIP() << "munged is not running"

struct Factories {
  Factories() { jobevents::registerFactories(context_factory()); }
};
const Factories kFactories;

class JobQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!harness::mungeRunning()) GTEST_SKIP() << "munged is not running";
    c_ = std::make_unique<ResMgrCluster>();
    ASSERT_TRUE(c_->ok());
    c_->startResMgr();
    ASSERT_TRUE(c_->resmgrListening()) << c_->output();
    port_ = c_->port("RESMGR_PORT");
    std::vector<Job*> jobs = {
        makeJob("h.1", "alice", {{"h.1.0", Step::STATE_RUNNING, "small"}, {"h.1.1", Step::STATE_IDLE, "large"}}),
        makeJob("h.2", "bob", {{"h.2.0", Step::STATE_IDLE, "small"}}),
        makeJob("h.3", "alice",
                {{"h.3.0", Step::STATE_IDLE, "large", Step::FLAG_USER_HOLD}, {"h.3.1", Step::STATE_PENDING, "small"}}),
    };
    for (Job* j : jobs) {
      ASSERT_TRUE(rmtest::sendAddJob(port_, j)) << c_->output();
      j->rel_ref("makeJob");
    }
    // An event is acknowledged before it is applied.
    ASSERT_TRUE(harness::waitFor([&] { return ask(0).size() == 3; })) << c_->output();
  }
  std::vector<std::string> ask(int flags, const std::vector<std::string>& users = {},
                               const std::vector<std::string>& classes = {},
                               const std::vector<std::string>& job_ids = {},
                               const std::vector<std::string>& step_ids = {}, int* ending = nullptr) {
    QueryParms p;
    p.query_flags = flags;
    for (auto& u : users) p.user_list.insert(u.c_str());
    for (auto& k : classes) p.class_list.insert(k.c_str());
    for (auto& j : job_ids) p.job_list.insert(j.c_str());
    for (auto& s : step_ids) p.step_list.insert(s.c_str());
    Answer a;
    rmtest::query(port_, QueryJobsCmd, p, a);
    EXPECT_TRUE(a.ok) << c_->output();
    if (ending) *ending = a.ending;
    return a.summary();
  }

  std::unique_ptr<ResMgrCluster> c_;
  int port_ = 0;
};

using Jobs = std::vector<std::string>;

TEST_F(JobQuery, SelectionTable) {
  struct Case {
    const char* what;
    int flags;
    std::vector<std::string> users, classes, jobs, steps;
    Jobs answer;
  };
  const std::vector<Case> cases = {
      {"no flags and no lists", 0, {}, {}, {}, {}, {"h.1: h.1.0 h.1.1", "h.2: h.2.0", "h.3: h.3.0 h.3.1"}},
      {"all", QueryParms::QUERY_ALL, {"bob"}, {}, {}, {}, {"h.1: h.1.0 h.1.1", "h.2: h.2.0", "h.3: h.3.0 h.3.1"}},
      {"listed job", 0, {}, {}, {"h.3"}, {}, {"h.3: h.3.0 h.3.1"}},
      {"listed step", 0, {}, {}, {}, {"h.1.1"}, {"h.1: h.1.1"}},
      {"listed job and step", 0, {}, {}, {"h.2"}, {"h.1.0"}, {"h.1: h.1.0", "h.2: h.2.0"}},
      {"unknown job", 0, {}, {}, {"h.9"}, {}, {}},
      {"by user", QueryParms::QUERY_USER, {"alice"}, {}, {}, {}, {"h.1: h.1.0 h.1.1", "h.3: h.3.0 h.3.1"}},
      {"user and class", QueryParms::QUERY_USER | QueryParms::QUERY_CLASS, {"alice"}, {"large"}, {}, {},
       {"h.1: h.1.1", "h.3: h.3.0"}},
      {"user flag with no users", QueryParms::QUERY_USER, {}, {}, {}, {}, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    int ending = -1;
    EXPECT_EQ(ask(k.flags, k.users, k.classes, k.jobs, k.steps, &ending), k.answer);
    // The requester here is root, the cluster's administrator.
    EXPECT_EQ(ending, 1);
  }
  // A deleted job leaves the answers; one whose step runs stays.
  ASSERT_TRUE(rmtest::sendDeleteJob(port_, "h.2"));
  ASSERT_TRUE(rmtest::sendDeleteJob(port_, "h.1"));
  EXPECT_TRUE(harness::waitFor([&] { return ask(0) == Jobs{"h.1: h.1.0 h.1.1", "h.3: h.3.0 h.3.1"}; }))
      << c_->output();
  EXPECT_TRUE(c_->logHas("Job h.1 not deleted because step h.1.0 in RUNNING state"));
}

TEST_F(JobQuery, SummaryCountsMatch) {
  QueryParms total;
  total.query_flags = QueryParms::QUERY_ALL;
  Answer a;
  rmtest::query(port_, QueryJobQueueSummaryCmd, total, a);
  ASSERT_TRUE(a.ok) << c_->output();
  ASSERT_EQ(a.others.size(), 1u);
  // running 1, pending 1, waiting 2, held 1
  auto* t = dynamic_cast<JobSummary*>(a.others[0]);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ((std::vector<int>{t->running_count, t->pending_count, t->waiting_count, t->held_count,
                              t->preempted_count}),
            (std::vector<int>{1, 1, 2, 1, 0}));
  QueryParms by_user;
  by_user.query_flags = QueryParms::QUERY_USER;
  Answer b;
  rmtest::query(port_, QueryJobQueueSummaryCmd, by_user, b);
  ASSERT_TRUE(b.ok);
  ASSERT_EQ(b.others.size(), 2u);
  std::vector<std::string> names;
  for (Context* c : b.others)
    if (auto* j = dynamic_cast<JobSummary*>(c)) names.push_back(j->name.c_str());
  EXPECT_EQ(names, (std::vector<std::string>{"alice", "bob"}));
}

TEST(JobQueryPrograms, JobsSubmittedThroughTheRealDaemonsReachTheCache) {
  NEED_MUNGE();
  ResMgrCluster c({"SCHEDD_DEBUG=D_DAEMON"});
  ASSERT_TRUE(c.ok());
  // No central manager: the job stays idle, as submitted.
  c.startResMgr();
  ASSERT_TRUE(c.resmgrListening()) << c.output();
  c.startSchedd();
  ASSERT_TRUE(harness::waitForPort("127.0.0.1", c.port("SCHEDD_PORT"), 60000));
  auto submit = [&](const std::string& name, const std::string& extra) {
    std::string jcf = c.file(name + ".cmd");
    {
      std::ofstream f(jcf);
      f << "#!/bin/sh\n#VNR job_name = " << name << "\n#VNR executable = /bin/true\n" << extra;
    }
    std::filesystem::permissions(jcf, std::filesystem::perms::owner_all);
    std::string out;
    int rc = harness::run({"/usr/bin/env", c.env(), rmtest::built("platform/submit/vnrsubmit"), "-q", jcf}, out, 60000);
    EXPECT_EQ(rc, 0) << out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  };
  // One job waits; one of two steps is held by its user.
  const std::string id = submit("cached", "");
  const std::string two = submit("two", "#VNR step\n#VNR hold = user\n#VNR step\n");
  ASSERT_FALSE(id.empty());
  ASSERT_FALSE(two.empty());
  ASSERT_TRUE(c.logHas("Job " + two + " added to jobpath", 60000)) << c.output() << harness::readFile(c.scheddLog());
  ASSERT_TRUE(c.logHas("Job " + id + " added to jobpath", 60000)) << c.output();
  QueryParms p;
  Answer a;
  rmtest::query(c.port("RESMGR_PORT"), QueryJobsCmd, p, a);
  ASSERT_TRUE(a.ok) << c.output();
  ASSERT_EQ(a.summary(), (std::vector<std::string>{id + ": " + id + ".0", two + ": " + two + ".0 " + two + ".1"}))
      << c.output();
  // The cached steps keep the states and the hold the job-queue daemon gave them.
  std::vector<std::string> states;
  for (Job* j : a.jobs)
    for (int i = 0; i < j->steps.size(); ++i) {
      Step* s = j->steps[i];
      states.push_back(std::string(s->step_id.c_str()) + " " + std::to_string(static_cast<int>(s->state)) +
                       ((s->flags & Step::FLAG_USER_HOLD) ? " held" : ""));
    }
  EXPECT_EQ(states, (std::vector<std::string>{id + ".0 0", two + ".0 0", two + ".1 0 held"}));
  // The summary counts them.
  QueryParms total;
  total.query_flags = QueryParms::QUERY_ALL;
  Answer t;
  rmtest::query(c.port("RESMGR_PORT"), QueryJobQueueSummaryCmd, total, t);
  ASSERT_TRUE(t.ok) << c.output();
  ASSERT_EQ(t.others.size(), 1u);
  auto* sum = dynamic_cast<JobSummary*>(t.others[0]);
  ASSERT_NE(sum, nullptr);
  EXPECT_EQ((std::vector<int>{sum->running_count, sum->pending_count, sum->waiting_count, sum->held_count}),
            (std::vector<int>{0, 0, 2, 1}));

  // A restarted resource manager rebuilds its cache from the job-queue
  // daemon: its next report brings the registrations, and they the jobs.
  const std::string added = "Job " + id + " added to jobpath";
  c.stop("resmgr");
  const int before = harness::countLines(c.rmLog(), added);
  c.startResMgr();
  ASSERT_TRUE(c.resmgrListening()) << c.output();
  ASSERT_TRUE(harness::waitFor([&] { return harness::countLines(c.rmLog(), added) > before; }, 60000))
      << c.output() << harness::readFile(c.scheddLog());
  QueryParms again;
  Answer b;
  rmtest::query(c.port("RESMGR_PORT"), QueryJobsCmd, again, b);
  ASSERT_TRUE(b.ok) << c.output();
  ASSERT_EQ(b.summary(), a.summary());
}

}  // namespace

namespace {

// A client knows the machines of its own configuration only: a running
// step's machine that the client's table lacks still comes through.
TEST(JobQueryPrograms, AStepsMachinesReachAClientThatDoesNotKnowThem) {
  NEED_MUNGE();
  ResMgrCluster c({}, "node-q1: type = machine\n");
  ASSERT_TRUE(c.ok());
  c.startResMgr();
  ASSERT_TRUE(c.resmgrListening()) << c.output();
  Job* j = makeJob("h.7", "alice", {{"h.7.0", Step::STATE_RUNNING, "small"}});
  auto* m = static_cast<VnMachine*>(VnMachine::createVnMachine());  // not in this process's table
  m->name = "node-q1";
  auto* st = new Status();
  st->state = Status::STATE_RUNNING;
  j->steps[0]->addMachineStatus(*m, st);
  ASSERT_EQ(Machine::get_machine("node-q1"), nullptr);
  ASSERT_TRUE(rmtest::sendAddJob(c.port("RESMGR_PORT"), j)) << c.output();
  j->rel_ref("makeJob");
  ASSERT_TRUE(c.logHas("Job h.7 added to jobpath")) << c.output();
  QueryParms p;
  Answer a;
  rmtest::query(c.port("RESMGR_PORT"), QueryJobsCmd, p, a);
  ASSERT_TRUE(a.ok) << c.output();
  ASSERT_EQ(a.jobs.size(), 1u);
  Step* got = a.jobs[0]->steps[0];
  ASSERT_EQ(got->machine_status.size(), 1);
  Status* s = got->findStatus(string("node-q1"));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->state, Status::STATE_RUNNING);
}

}  // namespace
