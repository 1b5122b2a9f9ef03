// The job query (31) and the job-queue summary (231) over a real
// connection, from a cache filled by job events (203); jobs submitted
// through the real job-queue daemon reaching the cache; and what of a job
// the answers show to other users.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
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
    // The listing form: the cache answers it alone (the whole form reads
    // the jobs back from a job-queue daemon, which these jobs lack).
    QueryParms p;
    p.query_flags = flags | QueryParms::QUERY_LISTING;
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

// A query that asks for the listings' form (QUERY_LISTING) gets each job
// with what the listings print (its owner, its steps' states, numbers and
// classes) and without the rest (the steps' ids, their environments); the
// selection is the query's as without the flag.  The whole form reads the
// jobs back from their job-queue daemon: one that cannot be reached leaves
// them out, and the answer says it may lack jobs.
TEST_F(JobQuery, AListingQueryTakesTheSlimForm) {
  Job* j = makeJob("h.4", "carol", {{"h.4.0", Step::STATE_IDLE, "large"}}, "127.0.0.1");
  for (int i = 0; i < 20; ++i) j->steps[0]->step_vars->environment.insert(("VAR" + std::to_string(i) + "=v").c_str());
  ASSERT_TRUE(rmtest::sendAddJob(port_, j)) << c_->output();
  j->rel_ref("makeJob");
  ASSERT_TRUE(harness::waitFor([&] { return ask(0).size() == 4; })) << c_->output();
  QueryParms p;
  p.query_flags = QueryParms::QUERY_USER | QueryParms::QUERY_LISTING;
  p.user_list.insert("carol");
  Answer a;
  rmtest::query(port_, QueryJobsCmd, p, a);
  ASSERT_TRUE(a.ok) << c_->output();
  ASSERT_EQ(a.jobs.size(), 1u);
  Job* got = a.jobs[0];
  EXPECT_STREQ(got->job_id.c_str(), "h.4");
  ASSERT_NE(got->credential(), nullptr);
  EXPECT_STREQ(got->credential()->user_name.c_str(), "carol");
  ASSERT_EQ(got->steps.size(), 1);
  Step* st = got->steps[0];
  EXPECT_EQ(st->state, Step::STATE_IDLE);
  ASSERT_NE(st->step_vars, nullptr);
  EXPECT_STREQ(st->step_vars->job_class.c_str(), "large");
  EXPECT_EQ(st->step_vars->environment.size(), 0);
  EXPECT_EQ(st->step_id.length(), 0);
  EXPECT_EQ(a.ending, 1);
  // The flag beside the others selects what they select.
  QueryParms every;
  every.query_flags = QueryParms::QUERY_ALL | QueryParms::QUERY_LISTING;
  Answer b;
  rmtest::query(port_, QueryJobsCmd, every, b);
  ASSERT_TRUE(b.ok) << c_->output();
  EXPECT_EQ(b.jobs.size(), 4u);
  // The whole form: no job-queue daemon listens on this host's port, so
  // the job is left out and the ending says the answer may lack jobs.
  p.query_flags = QueryParms::QUERY_USER;
  Answer whole;
  rmtest::query(port_, QueryJobsCmd, p, whole);
  ASSERT_TRUE(whole.ok) << c_->output();
  EXPECT_EQ(whole.jobs.size(), 0u);
  EXPECT_EQ(whole.ending, UserCommand::kEndingAdministrator | UserCommand::kEndingIncomplete);
  EXPECT_TRUE(c_->logHas("the jobs of the job-queue daemon on 127.0.0.1 could not be read")) << c_->output();
}

// A step's new eligibility time (235) reaches its cached step; the check of
// a spool move (156) answers from the cache and the machine table.
TEST_F(JobQuery, EligibilityTimesAndSpoolMoveChecks) {
  std::string out;
  ASSERT_EQ(c_->send(JobEligibleCmd, {"s:h.1.1", "i:123456", "eor"}, out), 0) << out;
  ASSERT_EQ(c_->send(JobEligibleCmd, {"s:h.9.0", "i:5", "eor"}, out), 0) << out;
  EXPECT_TRUE(c_->logHas("Step h.9.0 not found")) << c_->output();
  auto eligible = [&] {
    QueryParms p;
    p.query_flags = QueryParms::QUERY_LISTING;
    p.step_list.insert("h.1.1");
    Answer a;
    rmtest::query(port_, QueryJobsCmd, p, a);
    return a.jobs.size() == 1 && a.jobs[0]->steps.size() == 1 ? a.jobs[0]->steps[0]->eligible_time : -1;
  };
  EXPECT_TRUE(harness::waitFor([&] { return eligible() == 123456; })) << c_->output();

  const std::string host = c_->var("HOST");
  struct Case {
    const char* what;
    std::string job, from, to;
    const char* answer;
  };
  const Case cases[] = {
      {"a cached job from an unknown daemon to a known one", "h.1", "gone.example", host, "int 1\n"},
      {"a job the cache does not hold", "h.9", "gone.example", host, "int 2\n"},
      {"to an unknown machine", "h.1", "gone.example", "nowhere.example", "int 3\n"},
      {"from a daemon that is known and not fenced", "h.1", host, host, "int 4\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_EQ(c_->send(MoveSpoolJobsCmd, {"s:" + k.job, "s:" + k.from, "s:" + k.to, "eor", "?i"}, out), 0) << out;
    EXPECT_EQ(out, k.answer) << c_->output();
  }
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
  p.query_flags = QueryParms::QUERY_LISTING;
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

namespace {

// The bytes of the answer vnpeer printed as "raw WORD..." (hex 32-bit words).
std::string rawAnswer(const std::string& out) {
  std::string bytes;
  auto at = out.find("raw ");
  if (at == std::string::npos) return bytes;
  std::istringstream words(out.substr(at + 4));
  for (std::string w; words >> w && w.size() == 8;) {
    unsigned long v = std::strtoul(w.c_str(), nullptr, 16);
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((v >> shift) & 0xff);
  }
  return bytes;
}

// A job's steps' environments are its owner's: the resource manager's
// answers show them to the owner, an administrator and root, and leave them
// out for every other user, whatever the query selects.  The job comes from
// varnuser1 through the real job-queue daemon; the queries are sent as each
// user (vnpeer, the answer's bytes as they arrive) and with vnrq -l.
TEST(JobQueryPrograms, OtherUsersAnswersLeaveOutTheEnvironment) {
  NEED_MUNGE();
  ResMgrCluster c({"VARN_ADMIN=varn", "SCHEDD_DEBUG=D_DAEMON"});
  ASSERT_TRUE(c.ok());
  c.startResMgr();
  ASSERT_TRUE(c.resmgrListening()) << c.output();
  c.startSchedd();
  ASSERT_TRUE(harness::waitForPort("127.0.0.1", c.port("SCHEDD_PORT"), 60000));
  // varnuser1 submits from a folder of its own.
  ::chmod(c.file("").c_str(), 0755);
  const std::string work = c.file("work");
  ::mkdir(work.c_str(), 0777);
  ::chmod(work.c_str(), 0777);
  {
    std::ofstream f(work + "/secret.cmd");
    f << "#!/bin/sh\n#VNR job_name = secret\n#VNR executable = /bin/true\n"
         "#VNR environment = SECRET_TOKEN=tok-4711-private\n";
  }
  ::chmod((work + "/secret.cmd").c_str(), 0755);
  std::string id;
  ASSERT_EQ(harness::run({"/usr/sbin/runuser", "-u", "varnuser1", "--", "/usr/bin/env", c.env(), "/bin/sh", "-c",
                          "cd \"$1\" && exec \"$2\" -q secret.cmd", "sh", work,
                          rmtest::built("platform/submit/vnrsubmit")},
                         id, 60000),
            0)
      << id;
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(c.logHas("Job " + id + " added to jobpath", 60000)) << c.output();
  const std::string step = id + ".0";

  // One query as `user` ("root": the test's own user); the answer's bytes.
  auto ask = [&](const std::string& user, const std::string& parms) {
    std::vector<std::string> argv;
    if (user != "root") argv = {"/usr/sbin/runuser", "-u", user, "--"};
    for (const std::string& a : {harness::program("vnpeer"), std::string("send"), std::string("-h"),
                                 std::string("127.0.0.1"), std::string("-p"), c.var("RESMGR_PORT"),
                                 std::to_string(QueryJobsCmd), "o:43{" + parms + "}", std::string("eor"),
                                 std::string("?raw")})
      argv.push_back(a);
    std::string out;
    EXPECT_EQ(harness::run(argv, out, 60000), 0) << user << ": " << out;
    return rawAnswer(out);
  };
  const std::string secret = "SECRET_TOKEN";
  struct Form {
    const char* what;
    std::string parms;
  };
  const std::vector<Form> forms = {
      {"all", "51001=i:1"},
      {"no selection", "51001=i:0"},
      {"by owner", "51001=i:8,51002=sa:varnuser1"},
      {"by job", "51001=i:2,51007=sa:" + id},
      {"by step", "51001=i:4,51006=sa:" + step},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.what);
    std::string bytes = ask("varnuser2", f.parms);
    EXPECT_NE(bytes.find(step), std::string::npos) << "the job is not in the answer";
    EXPECT_EQ(bytes.find(secret), std::string::npos) << "another user's environment is in the answer";
  }
  for (const char* reader : {"varnuser1", "varn", "root"}) {
    SCOPED_TRACE(reader);
    std::string bytes = ask(reader, "51001=i:1");
    EXPECT_NE(bytes.find(secret + "=tok-4711-private"), std::string::npos);
  }

  // The listing of another user shows the job, with nothing of its
  // environment.
  std::string listing;
  EXPECT_EQ(harness::run({"/usr/sbin/runuser", "-u", "varnuser2", "--", "/usr/bin/env", c.env(),
                          rmtest::built("commands/vnrq"), "-l"},
                         listing, 60000),
            0)
      << listing;
  EXPECT_NE(listing.find("Job Step Id: " + step), std::string::npos) << listing;
  EXPECT_EQ(listing.find(secret), std::string::npos) << listing;
}

}  // namespace

namespace {

// The whole form reads the jobs back from their job-queue daemon: one that
// has stopped answering (SIGSTOP) holds `vnrq -l` back no longer than the
// read's bound, the answer leaves its jobs out and says it may lack jobs,
// the listing still comes from the cache, and the manager serves on.
TEST(JobQueryPrograms, AJobQueueDaemonThatStopsAnsweringLeavesItsJobsOut) {
  NEED_MUNGE();
  ResMgrCluster c({"SCHEDD_DEBUG=D_DAEMON"});
  ASSERT_TRUE(c.ok());
  c.startResMgr();
  ASSERT_TRUE(c.resmgrListening()) << c.output();
  c.startSchedd();
  ASSERT_TRUE(harness::waitForPort("127.0.0.1", c.port("SCHEDD_PORT"), 60000));
  std::string jcf = c.file("held.cmd");
  {
    std::ofstream f(jcf);
    f << "#!/bin/sh\n#VNR job_name = held\n#VNR executable = /bin/true\n";
  }
  std::filesystem::permissions(jcf, std::filesystem::perms::owner_all);
  std::string id;
  ASSERT_EQ(harness::run({"/usr/bin/env", c.env(), rmtest::built("platform/submit/vnrsubmit"), "-q", jcf}, id, 60000),
            0)
      << id;
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(c.logHas("Job " + id + " added to jobpath", 60000)) << c.output();
  auto vnrq = [&](const std::vector<std::string>& args, std::string& out) {
    std::vector<std::string> argv = {"/usr/bin/env", c.env(), rmtest::built("commands/vnrq")};
    argv.insert(argv.end(), args.begin(), args.end());
    // Well past the fetch's bounds: a hang shows as the run's time-out.
    return harness::run(argv, out, 150000);
  };
  const std::string step_line = "Job Step Id: " + id + ".0";
  std::string out;
  ASSERT_EQ(vnrq({"-l"}, out), 0) << out;
  ASSERT_NE(out.find(step_line), std::string::npos) << out;

  c.proc("schedd").signal(SIGSTOP);
  int rc = vnrq({"-l"}, out);
  EXPECT_NE(rc, 0) << out;
  EXPECT_EQ(out.find(step_line), std::string::npos) << out;
  EXPECT_NE(out.find("the list may be incomplete"), std::string::npos) << out;
  EXPECT_TRUE(c.logHas("could not be read")) << c.output();
  // The listing reads the cache alone.
  EXPECT_EQ(vnrq({}, out), 0) << out;
  EXPECT_EQ(out.find("There is currently no job status"), std::string::npos) << out;
  EXPECT_EQ(out.find("incomplete"), std::string::npos) << out;
  c.proc("schedd").signal(SIGCONT);

  ASSERT_TRUE(c.resmgrListening()) << c.output();
  ASSERT_EQ(vnrq({"-l"}, out), 0) << out;
  EXPECT_NE(out.find(step_line), std::string::npos) << out;
}

}  // namespace
