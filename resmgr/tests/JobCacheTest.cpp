// The job cache keeps each job's listed record, not the whole job: add,
// add again, the all-jobs replace, a delete refused by a running step, a
// state change to the same state, a state change with and without a usage
// record; a step replaced in its job's record; the record carrying the
// owner's credential, not the submitter's; the records of one owner sharing
// one credential object, those of one class and account one step-variables
// object (bounded under one key, swept once the tables grow); each record
// following the job's events.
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

Ref<ListedStep> stepOf(JobCache& cache, const char* id) {
  return Ref<ListedStep>::adopt(cache.findStep(id), "JobCache::findStep");
}
Ref<ListedJob> jobOf(JobCache& cache, const char* id) {
  return Ref<ListedJob>::adopt(cache.findListed(id), "JobCache::findListed");
}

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
  {
    auto j = jobOf(cache, "h.1");
    auto s0 = stepOf(cache, "h.1.0");
    ASSERT_TRUE(j && s0);
    EXPECT_EQ(s0.get(), j->steps[0]);
    EXPECT_EQ(j->steps.size(), 2);  // the first add's
  }

  // The all-jobs event replaces the record and its steps by the new job's.
  {
    auto before = jobOf(cache, "h.1");
    EXPECT_EQ(cache.updateJob(replaced), 0);
    auto j = jobOf(cache, "h.1");
    auto s1 = stepOf(cache, "h.1.1");
    ASSERT_TRUE(j && s1);
    EXPECT_NE(j.get(), before.get());
    EXPECT_EQ(s1.get(), j->steps[1]);
    EXPECT_EQ(s1->state, Step::STATE_RUNNING);
    EXPECT_EQ(Ref<ListedJob>::adopt(cache.findListedOfStep("h.1.1"), "JobCache::findListed").get(), j.get());
    EXPECT_EQ(cache.stepCount(), 2);
  }

  // A delete while a step runs keeps everything.
  EXPECT_EQ(cache.deleteJob("h.1"), -2);
  EXPECT_EQ(cache.jobCount(), 1);
  EXPECT_EQ(cache.stepCount(), 2);

  // A state change to the same state updates completion, not the state.
  auto running = stepOf(cache, "h.1.1");
  ASSERT_TRUE(running);
  StepStateChange same;
  same.job_step_id = "h.1.1@other-cluster";
  same.job_step_state = Step::STATE_RUNNING;
  same.completion_date = 77;
  same.completion_code = 3;
  Step::state_code prev = running->prev_state;
  EXPECT_EQ(cache.changeStepState(same), 0);
  EXPECT_EQ(running->state, Step::STATE_RUNNING);
  EXPECT_EQ(running->prev_state, prev);
  EXPECT_EQ(running->completion_date, 77);
  EXPECT_EQ(running->completion_code, 3);

  // A state change with a usage record and one without both apply.
  StepStateChange done;
  done.job_step_id = "h.1.1";
  done.job_step_state = Step::STATE_COMPLETED;
  done.has_usage = true;
  done.job_step_usage.ru_utime_sec = 42;
  EXPECT_EQ(cache.changeStepState(done), 0);
  EXPECT_EQ(running->state, Step::STATE_COMPLETED);
  EXPECT_EQ(running->prev_state, Step::STATE_RUNNING);
  StepStateChange no_usage = done;
  no_usage.has_usage = false;
  no_usage.job_step_state = Step::STATE_REMOVED;
  EXPECT_EQ(cache.changeStepState(no_usage), 0);
  EXPECT_EQ(running->state, Step::STATE_REMOVED);
  EXPECT_EQ(running->prev_state, Step::STATE_COMPLETED);

  // Unknown steps and a state that is none are refused.
  StepStateChange unknown = done;
  unknown.job_step_id = "h.9.0";
  EXPECT_EQ(cache.changeStepState(unknown), -1);
  StepStateChange bogus = done;
  bogus.job_step_state = 999;
  EXPECT_EQ(cache.changeStepState(bogus), -1);
  EXPECT_EQ(running->state, Step::STATE_REMOVED);

  // Now the job leaves, with its steps.
  EXPECT_EQ(cache.deleteJob("h.1"), 0);
  EXPECT_EQ(cache.jobCount(), 0);
  EXPECT_EQ(cache.stepCount(), 0);
  EXPECT_FALSE(stepOf(cache, "h.1.0"));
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
  {
    auto listed = jobOf(cache, "h.2");
    auto s = stepOf(cache, "h.2.1");
    ASSERT_TRUE(listed && s);
    ASSERT_EQ(listed->steps.size(), 2);
    EXPECT_EQ(listed->steps[1], s.get());
    EXPECT_EQ(s->state, Step::STATE_RUNNING);
    EXPECT_STREQ(listed->steps[0]->step_id.c_str(), "h.2.0");
    EXPECT_EQ(Ref<ListedJob>::adopt(cache.findListedOfStep("h.2.1"), "JobCache::findListed").get(), listed.get());
  }
  auto* stray = new Step();
  stray->get_ref("test");
  stray->step_id = "h.3.0";
  EXPECT_EQ(cache.updateStep(stray), -1);
  EXPECT_EQ(cache.stepCount(), 2);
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

// A job submitted by another user than its owner: its record carries the
// owner's credential (the listings print the owner), the one object of that
// owner's records, by the all-jobs replace too.
TEST(JobCache, ARecordCarriesTheOwnersCredentialNotTheSubmitters) {
  auto withSubmitter = [](Job* j, const char* user, int uid) {
    auto* c = new Credential();
    c->get_ref("test");
    c->user_name = user;
    c->uid = uid;
    j->submit_credential = c;
  };
  JobCache cache;
  Job* own = makeJob("h.4", "carol", {{"h.4.0"}});
  own->credential()->uid = 1004;
  withSubmitter(own, "carol", 1004);
  Job* other = makeJob("h.5", "carol", {{"h.5.0"}});
  other->credential()->uid = 1004;
  withSubmitter(other, "root", 0);
  Job* replaced = makeJob("h.5", "carol", {{"h.5.0"}});
  replaced->credential()->uid = 1004;
  withSubmitter(replaced, "root", 0);

  ASSERT_EQ(cache.addJob(own), 0);
  ASSERT_EQ(cache.addJob(other), 0);
  auto a = jobOf(cache, "h.4");
  auto b = jobOf(cache, "h.5");
  ASSERT_TRUE(a && b && b->credential);
  EXPECT_STREQ(b->credential->user_name.c_str(), "carol");
  EXPECT_EQ(b->credential->uid, 1004);
  EXPECT_EQ(a->credential, b->credential);
  ASSERT_EQ(cache.updateJob(replaced), 0);
  auto c = jobOf(cache, "h.5");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->credential, a->credential);
  EXPECT_EQ(cache.deleteJob("h.4"), 0);
  EXPECT_EQ(cache.deleteJob("h.5"), 0);
  own->rel_ref("makeJob");
  other->rel_ref("makeJob");
  replaced->rel_ref("makeJob");
}

// What a record encodes: the bytes the same job's record made apart from
// the cache encodes.
std::string encoded(ListedJob* j) {
  datum buf;
  {
    VnStream out(buf, XDR_ENCODE);
    Element* e = j;
    EXPECT_TRUE(Element::route_encode(out, e));
  }
  return buf.dptr ? std::string(buf.dptr, buf.dsize) : std::string();
}
std::string encodedApart(Job* j) {
  auto l = Ref<ListedJob>::adopt(ListedJob::of(*j), "ListedJob::of");
  return encoded(l.get());
}

// The records of one owner hold one credential object, whose bytes are each
// record's own; another uid under the same name keeps its own; the table
// lets go of what no cached record holds once it has grown.
TEST(JobCache, EqualCredentialsAreSharedByTheCachedRecords) {
  JobCache cache;
  std::vector<Job*> jobs;
  std::vector<std::string> before;
  for (int i = 0; i < 3; ++i) {
    Job* j = makeJob("h.1" + std::to_string(i), "dave", {{"h.1" + std::to_string(i) + ".0"}});
    j->credential()->uid = i < 2 ? 1005 : 1006;  // the third: another uid under the same name
    jobs.push_back(j);
    before.push_back(encodedApart(j));
  }
  for (Job* j : jobs) ASSERT_EQ(cache.addJob(j), 0);
  std::vector<Ref<ListedJob>> got;
  for (int i = 0; i < 3; ++i) got.push_back(jobOf(cache, ("h.1" + std::to_string(i)).c_str()));
  EXPECT_EQ(got[0]->credential, got[1]->credential);
  EXPECT_NE(got[0]->credential, got[2]->credential);
  EXPECT_EQ(3u, cache.sharedListedCount());  // two credentials, one step variables
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(before[i], encoded(got[i].get())) << i;
  // A replacing job takes the table's object too.
  Job* replaced = makeJob("h.11", "dave", {{"h.11.0"}});
  replaced->credential()->uid = 1005;
  ASSERT_EQ(cache.updateJob(replaced), 0);
  EXPECT_EQ(jobOf(cache, "h.11")->credential, got[0]->credential);

  // Owners enough to fill the table to its sweep, each job deleted again:
  // the next job sweeps every credential no cached record holds.
  for (size_t i = 0; cache.sharedListedCount() < JobCache::kSharedSweep + 1; ++i) {  // the credentials' table full
    Job* j = makeJob("u." + std::to_string(i), "user" + std::to_string(i), {{"u." + std::to_string(i) + ".0"}});
    ASSERT_EQ(cache.addJob(j), 0);
    j->rel_ref("makeJob");
    ASSERT_EQ(cache.deleteJob(("u." + std::to_string(i)).c_str()), 0);
  }
  Job* last = makeJob("u.last", "erin", {{"u.last.0"}});
  ASSERT_EQ(cache.addJob(last), 0);
  // dave's two and erin's credential, the one step variables.
  EXPECT_EQ(4u, cache.sharedListedCount());
  EXPECT_EQ(before[0], encoded(got[0].get()));
  last->rel_ref("makeJob");
  replaced->rel_ref("makeJob");
  for (Job* j : jobs) j->rel_ref("makeJob");
}

// Credentials that differ only in their uid share a key: a few are kept
// side by side, and past them a record keeps its own object (no search
// grows with the jobs).
TEST(JobCache, UnequalValuesUnderOneKeyAreBounded) {
  JobCache cache;
  std::vector<Job*> jobs;
  for (size_t i = 0; i <= SharedValues<ListedCredential>::kMaxUnderOneKey; ++i) {
    Job* j = makeJob("g." + std::to_string(i), "frank", {{"g." + std::to_string(i) + ".0"}});
    j->credential()->uid = static_cast<int>(100 + i);
    ASSERT_EQ(cache.addJob(j), 0);
    jobs.push_back(j);
  }
  // The credentials under the one key, and one step variables.
  EXPECT_EQ(SharedValues<ListedCredential>::kMaxUnderOneKey + 1, cache.sharedListedCount());
  Job* same = makeJob("g.same", "frank", {{"g.same.0"}});
  same->credential()->uid = 100;
  ASSERT_EQ(cache.addJob(same), 0);
  EXPECT_EQ(jobOf(cache, "g.0")->credential, jobOf(cache, "g.same")->credential);
  ListedCredential* past = jobOf(cache, ("g." + std::to_string(jobs.size() - 1)).c_str())->credential;
  EXPECT_EQ(2, past->get_ref("test"));  // the record's and this test's: not the table's
  past->rel_ref("test");
  same->rel_ref("makeJob");
  for (Job* j : jobs) j->rel_ref("makeJob");
}

// The steps of one class and account share their listed variables: equal
// ones are one object (what the listings leave out, as the environment,
// does not part them), a step of another class keeps variables of its own;
// what each record encodes is unchanged, and a replacing step takes the
// table's object.
TEST(JobCache, EqualStepVariablesAreSharedByTheCachedRecords) {
  struct Case {
    const char* job_class;
    const char* environment;
  } cases[] = {{"small", "HOME=/home/gail"}, {"small", "HOME=/home/gail"}, {"large", "HOME=/home/gail"},
               {"small", "HOME=/tmp"}};
  auto make = [](const std::string& id, const Case& c) {
    Job* j = makeJob(id, "gail", {{id + ".0", Step::STATE_IDLE, c.job_class}});
    StepVars* v = j->steps[0]->step_vars;
    v->iwd = "/home/gail";
    v->environment.insert(string(c.environment));
    return j;
  };
  JobCache cache;
  std::vector<Job*> jobs;
  std::vector<std::string> before;
  for (size_t i = 0; i < std::size(cases); ++i) {
    jobs.push_back(make("v." + std::to_string(i), cases[i]));
    before.push_back(encodedApart(jobs.back()));
  }
  for (Job* j : jobs) ASSERT_EQ(cache.addJob(j), 0);
  auto varsOf = [&](size_t i) { return jobOf(cache, ("v." + std::to_string(i)).c_str())->steps[0]->step_vars; };
  EXPECT_EQ(varsOf(0), varsOf(1));
  EXPECT_NE(varsOf(0), varsOf(2));  // another class
  EXPECT_EQ(varsOf(0), varsOf(3));  // another environment, which the listings leave out
  EXPECT_EQ(3u, cache.sharedListedCount());  // one credential, two step variables
  for (size_t i = 0; i < jobs.size(); ++i)
    EXPECT_EQ(before[i], encoded(jobOf(cache, ("v." + std::to_string(i)).c_str()).get())) << i;
  // A replacing step of the first job takes the table's object.
  Job* again = make("v.0", cases[0]);
  ASSERT_EQ(cache.updateStep(again->steps[0]), 0);
  EXPECT_EQ(varsOf(1), varsOf(0));
  EXPECT_EQ(before[0], encoded(jobOf(cache, "v.0").get()));
  // Deleting every job leaves the objects to the next sweep only.
  for (size_t i = 0; i < jobs.size(); ++i) ASSERT_EQ(cache.deleteJob(("v." + std::to_string(i)).c_str()), 0);
  EXPECT_EQ(3u, cache.sharedListedCount());
  again->rel_ref("makeJob");
  for (Job* j : jobs) j->rel_ref("makeJob");
}

}  // namespace
