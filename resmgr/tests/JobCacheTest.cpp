// The job cache: add, add again, the all-jobs replace, a delete refused by a
// running step, a state change to the same state, a state change without a
// usage record; a job's submitting credential kept once where it is the
// owner's; the jobs of one owner sharing one credential object, those of one
// command one step-variables, one node and one task-variables object; each
// job's listed record following the same events.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/model/Ref.h"

#include "resmgr/JobCache.h"
#include "resmgr/ListedJob.h"
#include "resmgr/tests/JobFixtures.h"

using namespace resmgr;

namespace {

using rmtest::makeJob;

TEST(JobCache, Table) {
  JobCache cache;
  Job* first = makeJob("h.1", "alice", {{"h.1.0"}, {"h.1.1"}});
  Job* again = makeJob("h.1", "alice", {{"h.1.0"}});
  Job* replaced = makeJob("h.1", "alice", {{"h.1.0"}, {"h.1.1", Step::STATE_RUNNING}});

  // Add, and add again: the second is ignored.
  EXPECT_EQ(cache.addJob(first), 0);
  EXPECT_EQ(cache.jobCount(), 1);
  EXPECT_EQ(cache.stepCount(), 2);
  EXPECT_EQ(cache.addJob(again), -1);
  Step* s0 = cache.findStep("h.1.0");
  ASSERT_NE(s0, nullptr);
  EXPECT_EQ(s0, first->steps[0]);
  s0->rel_ref("JobCache::findStep");

  // The all-jobs event replaces the job and its steps by the new objects.
  EXPECT_EQ(cache.updateJob(replaced), 0);
  Step* s1 = cache.findStep("h.1.1");
  ASSERT_NE(s1, nullptr);
  EXPECT_EQ(s1, replaced->steps[1]);
  EXPECT_EQ(s1->job(), replaced);
  s1->rel_ref("JobCache::findStep");
  EXPECT_EQ(cache.stepCount(), 2);

  // A delete while a step runs keeps everything.
  EXPECT_EQ(cache.deleteJob("h.1"), -2);
  EXPECT_EQ(cache.jobCount(), 1);
  EXPECT_EQ(cache.stepCount(), 2);

  // A state change to the same state updates completion, not the state.
  StepStateChange same;
  same.job_step_id = "h.1.1@other-cluster";
  same.job_step_state = Step::STATE_RUNNING;
  same.completion_date = 77;
  same.completion_code = 3;
  int changed_at = replaced->steps[1]->state_change_time;
  Step::state_code prev = replaced->steps[1]->prev_state;
  EXPECT_EQ(cache.changeStepState(same), 0);
  EXPECT_EQ(replaced->steps[1]->state, Step::STATE_RUNNING);
  EXPECT_EQ(replaced->steps[1]->prev_state, prev);
  EXPECT_EQ(replaced->steps[1]->state_change_time, changed_at);
  EXPECT_EQ(replaced->steps[1]->completion_date, 77);
  EXPECT_EQ(replaced->steps[1]->completion_code, 3);

  // A state change with a usage record copies it; one without keeps it.
  StepStateChange done;
  done.job_step_id = "h.1.1";
  done.job_step_state = Step::STATE_COMPLETED;
  done.has_usage = true;
  done.job_step_usage.ru_utime_sec = 42;
  EXPECT_EQ(cache.changeStepState(done), 0);
  EXPECT_EQ(replaced->steps[1]->state, Step::STATE_COMPLETED);
  EXPECT_EQ(replaced->steps[1]->prev_state, Step::STATE_RUNNING);
  StepStateChange no_usage = done;
  no_usage.has_usage = false;
  no_usage.job_step_usage.ru_utime_sec = 0;
  EXPECT_EQ(cache.changeStepState(no_usage), 0);
  EXPECT_EQ(replaced->steps[1]->step_rusage().ru_utime_sec, 42);

  // Unknown steps and a state that is none are refused.
  StepStateChange unknown = done;
  unknown.job_step_id = "h.9.0";
  EXPECT_EQ(cache.changeStepState(unknown), -1);
  StepStateChange bogus = done;
  bogus.job_step_state = 999;
  EXPECT_EQ(cache.changeStepState(bogus), -1);

  // Now the job leaves, with its steps.
  EXPECT_EQ(cache.deleteJob("h.1"), 0);
  EXPECT_EQ(cache.jobCount(), 0);
  EXPECT_EQ(cache.stepCount(), 0);
  EXPECT_EQ(cache.deleteJob("h.1"), -1);

  first->rel_ref("makeJob");
  again->rel_ref("makeJob");
  replaced->rel_ref("makeJob");
}

TEST(JobCache, UpdateStepReplacesTheStepInItsJob) {
  JobCache cache;
  Job* j = makeJob("h.2", "bob", {{"h.2.0"}, {"h.2.1"}});
  ASSERT_EQ(cache.addJob(j), 0);
  auto* fresh = new Step();
  fresh->get_ref("test");
  fresh->step_id = "h.2.1";
  fresh->state = Step::STATE_RUNNING;
  EXPECT_EQ(cache.updateStep(fresh), 0);
  EXPECT_EQ(j->steps[1], fresh);
  EXPECT_EQ(fresh->job(), j);
  Step* s = cache.findStep("h.2.1");
  EXPECT_EQ(s, fresh);
  s->rel_ref("JobCache::findStep");
  auto* stray = new Step();
  stray->get_ref("test");
  stray->step_id = "h.3.0";
  EXPECT_EQ(cache.updateStep(stray), -1);
  stray->rel_ref("test");
  fresh->rel_ref("test");
  j->rel_ref("makeJob");
}

// The listed record of a job follows every event its job hears: the add
// (an add again ignored), a step replaced, a state change, an eligibility
// time, a move to another job-queue daemon, the all-jobs replace, a delete
// (refused while a step runs).
TEST(JobCache, EachJobsListedRecordFollowsItsEvents) {
  JobCache cache;
  auto listed = [&](const char* id) { return Ref<ListedJob>::adopt(cache.findListed(id), "JobCache::findListed"); };
  auto step = [](const Ref<ListedJob>& j, int i) -> ListedStep& { return *j->steps[i]; };
  Job* first = makeJob("h.4", "carol", {{"h.4.0"}, {"h.4.1"}});
  Job* again = makeJob("h.4", "dave", {{"h.4.0"}});
  ASSERT_EQ(cache.addJob(first), 0);
  EXPECT_EQ(cache.addJob(again), -1);
  {
    auto j = listed("h.4");
    ASSERT_TRUE(j);
    EXPECT_STREQ(j->credential->user_name.c_str(), "carol");
    ASSERT_EQ(j->steps.size(), 2);
    EXPECT_STREQ(step(j, 1).step_id.c_str(), "h.4.1");
    EXPECT_STREQ(step(j, 1).step_vars->job_class.c_str(), "small");
  }

  auto* fresh = new Step();
  fresh->get_ref("test");
  fresh->step_id = "h.4.1";
  fresh->state = Step::STATE_RUNNING;
  ASSERT_EQ(cache.updateStep(fresh), 0);
  fresh->rel_ref("test");
  StepStateChange done;
  done.job_step_id = "h.4.0@other-cluster";
  done.job_step_state = Step::STATE_COMPLETED;
  done.completion_date = 91;
  done.completion_code = 4;
  ASSERT_EQ(cache.changeStepState(done), 0);
  ASSERT_EQ(cache.setEligibleTime("h.4.1", 1234), 0);
  ASSERT_EQ(cache.changeJobMgr("h.4", "other-schedd"), 0);
  {
    auto j = listed("h.4");
    ASSERT_TRUE(j);
    EXPECT_EQ(step(j, 0).state, Step::STATE_COMPLETED);
    EXPECT_EQ(step(j, 0).completion_date, 91);
    EXPECT_EQ(step(j, 0).completion_code, 4);
    EXPECT_EQ(step(j, 1).state, Step::STATE_RUNNING);
    EXPECT_EQ(step(j, 1).step_vars, nullptr);  // the replacing step has none
    EXPECT_EQ(step(j, 1).eligible_time, 1234);
    EXPECT_STREQ(j->schedd_host.c_str(), "other-schedd");
  }
  EXPECT_EQ(cache.deleteJob("h.4"), -2);
  EXPECT_TRUE(listed("h.4"));

  // The all-jobs replace brings a new record; the delete takes it.
  Job* replaced = makeJob("h.4", "carol", {{"h.4.0", Step::STATE_COMPLETED}});
  ASSERT_EQ(cache.updateJob(replaced), 0);
  {
    auto j = listed("h.4");
    ASSERT_TRUE(j);
    ASSERT_EQ(j->steps.size(), 1);
    EXPECT_STREQ(j->schedd_host.c_str(), "schedd-host");
  }
  StepStateChange gone_step = done;
  gone_step.job_step_id = "h.4.1";
  EXPECT_EQ(cache.changeStepState(gone_step), -1);
  EXPECT_EQ(cache.deleteJob("h.4"), 0);
  EXPECT_FALSE(listed("h.4"));

  first->rel_ref("makeJob");
  again->rel_ref("makeJob");
  replaced->rel_ref("makeJob");
}

// The listed records of one owner's jobs share one credential, those of
// one class one step variables.
TEST(JobCache, ListedRecordsShareEqualCredentialsAndStepVariables) {
  JobCache cache;
  std::vector<Job*> jobs;
  for (int i = 0; i < 6; ++i) {
    std::string id = "h." + std::to_string(10 + i);
    jobs.push_back(makeJob(id, i % 2 ? "erin" : "frank", {{id + ".0"}, {id + ".1", Step::STATE_IDLE, "large"}}));
    ASSERT_EQ(cache.addJob(jobs.back()), 0);
  }
  EXPECT_EQ(cache.sharedListedCount(), 2u + 2u);
  auto a = Ref<ListedJob>::adopt(cache.findListed("h.10"), "JobCache::findListed");
  auto b = Ref<ListedJob>::adopt(cache.findListed("h.12"), "JobCache::findListed");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->credential, b->credential);
  EXPECT_EQ(a->steps[1]->step_vars, b->steps[1]->step_vars);
  EXPECT_NE(a->steps[0]->step_vars, a->steps[1]->step_vars);
  for (Job* j : jobs) j->rel_ref("makeJob");
}

// A submitting credential equal to the owner's is kept as the owner's one
// object (by the all-jobs replace too); one of another user stays its own.
TEST(JobCache, ASubmittingCredentialEqualToTheOwnersIsKeptOnce) {
  auto withSubmitter = [](Job* j, const char* user, int uid) {
    auto* c = new Credential();
    c->get_ref("test");
    c->user_name = user;
    c->uid = uid;
    j->submit_credential = c;
    return c;
  };
  JobCache cache;
  Job* own = makeJob("h.4", "carol", {{"h.4.0"}});
  own->credential()->uid = 1004;
  withSubmitter(own, "carol", 1004);
  Job* other = makeJob("h.5", "carol", {{"h.5.0"}});
  other->credential()->uid = 1004;
  Credential* admin = withSubmitter(other, "root", 0);
  Job* replaced = makeJob("h.5", "carol", {{"h.5.0"}});
  replaced->credential()->uid = 1004;
  withSubmitter(replaced, "carol", 1004);

  ASSERT_EQ(cache.addJob(own), 0);
  EXPECT_EQ(own->submit_credential, own->credential());
  // The job holds its one credential twice, the cache's table once (and
  // this test once more).
  EXPECT_EQ(own->credential()->get_ref("test"), 4);
  own->credential()->rel_ref("test");
  ASSERT_EQ(cache.addJob(other), 0);
  EXPECT_EQ(other->submit_credential, admin);
  EXPECT_STREQ(other->submit_credential->user_name.c_str(), "root");
  EXPECT_STREQ(other->credential()->user_name.c_str(), "carol");
  ASSERT_EQ(cache.updateJob(replaced), 0);
  EXPECT_EQ(replaced->submit_credential, replaced->credential());
  EXPECT_EQ(cache.deleteJob("h.4"), 0);
  EXPECT_EQ(cache.deleteJob("h.5"), 0);
  own->rel_ref("makeJob");
  other->rel_ref("makeJob");
  replaced->rel_ref("makeJob");
}

// The step's one task, running `exe` with `args`.
TaskVars* withTask(Job* j, const char* exe, const char* args) {
  auto* node = new Node();
  auto* task = new Task();
  task->task_vars = new TaskVars();
  task->task_vars->get_ref("withTask");
  task->task_vars->executable = exe;
  task->task_vars->exec_args = args;
  node->tasks.add(task);
  j->steps[0]->nodes.add(node);
  return task->task_vars;
}

TaskVars* taskVarsOf(Job* j) { return j->steps[0]->nodes[0]->tasks[0]->task_vars; }

// The jobs of one owner hold one credential object, and the jobs of one
// command one task-variables object, whose bytes are each job's own; other
// values keep objects of their own; the table lets go of what no cached job
// holds once it has grown.
TEST(JobCache, EqualCredentialsAndTaskVariablesAreSharedByTheCachedJobs) {
  auto encoded = [](Job* j) {
    datum buf;
    {
      VnStream out(buf, XDR_ENCODE);
      Element* e = j;
      EXPECT_TRUE(Element::route_encode(out, e));
    }
    return buf.dptr ? std::string(buf.dptr, buf.dsize) : std::string();
  };
  JobCache cache;
  std::vector<Job*> jobs;
  std::vector<std::string> before;
  for (int i = 0; i < 3; ++i) {
    Job* j = makeJob("h.1" + std::to_string(i), "dave", {{"h.1" + std::to_string(i) + ".0"}});
    j->credential()->uid = i < 2 ? 1005 : 1006;  // the third: another uid under the same name
    j->credential()->home_dir = "/home/dave";
    withTask(j, "/bin/true", i == 1 ? "-x" : "");  // the second: other arguments
    jobs.push_back(j);
    before.push_back(encoded(j));
  }
  for (Job* j : jobs) ASSERT_EQ(cache.addJob(j), 0);
  EXPECT_EQ(jobs[0]->credential(), jobs[1]->credential());
  EXPECT_NE(jobs[0]->credential(), jobs[2]->credential());
  EXPECT_EQ(taskVarsOf(jobs[0]), taskVarsOf(jobs[2]));
  EXPECT_NE(taskVarsOf(jobs[0]), taskVarsOf(jobs[1]));
  EXPECT_EQ(4u, cache.sharedCount());  // two credentials, two task variables
  for (size_t i = 0; i < jobs.size(); ++i) EXPECT_EQ(before[i], encoded(jobs[i])) << i;
  // A replacing job takes the table's object too.
  Job* replaced = makeJob("h.11", "dave", {{"h.11.0"}});
  replaced->credential()->uid = 1005;
  replaced->credential()->home_dir = "/home/dave";
  withTask(replaced, "/bin/true", "-x");
  ASSERT_EQ(cache.updateJob(replaced), 0);
  EXPECT_EQ(jobs[0]->credential(), replaced->credential());
  EXPECT_EQ(taskVarsOf(jobs[1]), taskVarsOf(replaced));
  // So does a replacing step.
  Job* stepOf = makeJob("h.12", "dave", {{"h.12.0"}});
  withTask(stepOf, "/bin/true", "");
  Step* step = stepOf->steps[0];
  ASSERT_EQ(cache.updateStep(step), 0);
  EXPECT_EQ(taskVarsOf(jobs[0]), step->nodes[0]->tasks[0]->task_vars);

  // Owners enough to fill the table to its sweep, each job deleted again:
  // the next job sweeps every credential no cached job holds.
  for (size_t i = 0; cache.sharedCount() < JobCache::kSharedSweep + 2; ++i) {  // the credentials' table full
    Job* j = makeJob("u." + std::to_string(i), "user" + std::to_string(i), {{"u." + std::to_string(i) + ".0"}});
    ASSERT_EQ(cache.addJob(j), 0);
    j->rel_ref("makeJob");
    ASSERT_EQ(cache.deleteJob(("u." + std::to_string(i)).c_str()), 0);
  }
  Job* last = makeJob("u.last", "erin", {{"u.last.0"}});
  ASSERT_EQ(cache.addJob(last), 0);
  // dave's two and erin's credential, the two task variables.
  EXPECT_EQ(5u, cache.sharedCount());
  EXPECT_EQ(before[0], encoded(jobs[0]));
  last->rel_ref("makeJob");
  stepOf->rel_ref("makeJob");
  replaced->rel_ref("makeJob");
  for (Job* j : jobs) j->rel_ref("makeJob");
}

// Credentials that differ only in their group lists share a key: a few are
// kept side by side, and past them a job keeps its own object (no search
// grows with the jobs).
TEST(JobCache, UnequalValuesUnderOneKeyAreBounded) {
  JobCache cache;
  std::vector<Job*> jobs;
  for (size_t i = 0; i <= SharedValues<Credential>::kMaxUnderOneKey; ++i) {
    Job* j = makeJob("g." + std::to_string(i), "frank", {{"g." + std::to_string(i) + ".0"}});
    j->credential()->groups.insert(static_cast<int>(100 + i));
    ASSERT_EQ(cache.addJob(j), 0);
    jobs.push_back(j);
  }
  EXPECT_EQ(SharedValues<Credential>::kMaxUnderOneKey, cache.sharedCount());
  Job* same = makeJob("g.same", "frank", {{"g.same.0"}});
  same->credential()->groups.insert(100);
  ASSERT_EQ(cache.addJob(same), 0);
  EXPECT_EQ(jobs[0]->credential(), same->credential());
  EXPECT_EQ(2, jobs.back()->credential()->get_ref("test"));  // the job's and this test's: not the table's
  jobs.back()->credential()->rel_ref("test");
  same->rel_ref("makeJob");
  for (Job* j : jobs) j->rel_ref("makeJob");
}

// The steps of one command file share their variables and their nodes:
// equal ones are one object, a step whose class or environment differs
// keeps variables of its own, a node whose task runs other arguments its
// own node; what each job encodes is unchanged, and a replacing step takes
// the table's objects.
TEST(JobCache, EqualStepVariablesAndNodesAreSharedByTheCachedJobs) {
  auto encoded = [](Job* j) {
    datum buf;
    {
      VnStream out(buf, XDR_ENCODE);
      Element* e = j;
      EXPECT_TRUE(Element::route_encode(out, e));
    }
    return buf.dptr ? std::string(buf.dptr, buf.dsize) : std::string();
  };
  struct Case {
    const char* job_class;
    const char* environment;
    const char* args;
  } cases[] = {{"small", "HOME=/home/gail", ""},
               {"small", "HOME=/home/gail", ""},
               {"large", "HOME=/home/gail", ""},
               {"small", "HOME=/tmp", "-x"}};
  auto make = [](const std::string& id, const Case& c) {
    Job* j = makeJob(id, "gail", {{id + ".0", Step::STATE_IDLE, c.job_class}});
    StepVars* v = j->steps[0]->step_vars;
    v->iwd = "/home/gail";
    v->output = "/dev/null";
    v->environment.insert(string(c.environment));
    withTask(j, "/bin/true", c.args);
    return j;
  };
  JobCache cache;
  std::vector<Job*> jobs;
  std::vector<std::string> before;
  for (size_t i = 0; i < std::size(cases); ++i) {
    jobs.push_back(make("v." + std::to_string(i), cases[i]));
    before.push_back(encoded(jobs.back()));
  }
  for (Job* j : jobs) ASSERT_EQ(cache.addJob(j), 0);
  auto varsOf = [](Job* j) { return j->steps[0]->step_vars; };
  auto nodeOf = [](Job* j) { return j->steps[0]->nodes[0]; };
  EXPECT_EQ(varsOf(jobs[0]), varsOf(jobs[1]));
  EXPECT_NE(varsOf(jobs[0]), varsOf(jobs[2]));  // another class
  EXPECT_NE(varsOf(jobs[0]), varsOf(jobs[3]));  // the same key, another environment
  EXPECT_EQ(nodeOf(jobs[0]), nodeOf(jobs[1]));
  EXPECT_EQ(nodeOf(jobs[0]), nodeOf(jobs[2]));  // the same task in another class
  EXPECT_NE(nodeOf(jobs[0]), nodeOf(jobs[3]));  // other arguments
  EXPECT_EQ(5u, cache.sharedStepCount());       // three step variables, two nodes
  for (size_t i = 0; i < jobs.size(); ++i) EXPECT_EQ(before[i], encoded(jobs[i])) << i;
  // A replacing step of the first job takes the table's objects.
  Job* again = make("v.0", cases[0]);
  Step* step = again->steps[0];
  ASSERT_EQ(cache.updateStep(step), 0);
  EXPECT_EQ(varsOf(jobs[1]), step->step_vars);
  EXPECT_EQ(nodeOf(jobs[1]), step->nodes[0]);
  EXPECT_EQ(before[1], encoded(jobs[1]));
  // Deleting every job leaves the objects to the next sweep only.
  for (size_t i = 0; i < jobs.size(); ++i) ASSERT_EQ(cache.deleteJob(("v." + std::to_string(i)).c_str()), 0);
  EXPECT_EQ(before[1], encoded(jobs[1]));
  again->rel_ref("makeJob");
  for (Job* j : jobs) j->rel_ref("makeJob");
}

}  // namespace
