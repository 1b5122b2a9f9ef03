// The job cache: add, add again, the all-jobs replace, a delete refused by a
// running step, a state change to the same state, a state change without a
// usage record; a job's submitting credential kept once where it is the
// owner's.
#include <gtest/gtest.h>

#include "resmgr/JobCache.h"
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
  // The job holds its one credential twice (and this test once more).
  EXPECT_EQ(own->credential()->get_ref("test"), 3);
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

}  // namespace
