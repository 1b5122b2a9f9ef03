// Tests of the file-name variables: each one expanded, unknown ones refused
// with the line and keyword before anything is sent, and the built steps'
// files named per job and step.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>

#include "lib/model/Job.h"
#include "platform/submit/JcfJobBuilder.h"
#include "platform/submit/JcfPlan.h"
#include "platform/submit/JcfVariables.h"

namespace {

// Checks the $(name) variables at three stages: the expand and check functions alone, the plan
// that refuses an unknown name, and the builder that fills in the values. The sample gives each
// field a different value, so a variable that took the wrong field would show. The later tests
// parse command text and follow it to the built steps.
jcfvars::Values sample() {
  jcfvars::Values v;
  v.host = "node07";
  v.jobid = "42";
  v.stepid = "1";
  v.user = "ann";
  v.job_name = "nightly";
  v.step_name = "build";
  v.schedd_host = "sched01";
  return v;
}

TEST(JcfVariables, ExpandsEachVariableAndKeepsOtherText) {
  struct Case {
    const char* written;
    const char* expanded;
  } cases[] = {
      {"out.txt", "out.txt"},
      {"$(jobid).out", "42.out"},
      {"$(host).$(jobid).$(stepid).err", "node07.42.1.err"},
      {"/home/$(user)/runs/$(job_name)", "/home/ann/runs/nightly"},
      {"$(step_name)-$(schedd_host)", "build-sched01"},
      {"$(jobid)$(jobid)", "4242"},
      // Not variables: kept as written.
      {"$HOME/out", "$HOME/out"},
      {"cost$5", "cost$5"},
      {"open$(jobid", "open$(jobid"},
      {"$(JOBID)", "$(JOBID)"},
      {"", ""},
  };
  // Expanding has no failure result: text that is not a variable comes back unchanged. That covers
  // $(JOBID), since names match in lower case, and an opening without its closing bracket.
  for (const Case& c : cases) {
    EXPECT_EQ(jcfvars::expand(c.written, sample()), c.expanded) << c.written;
  }
}

// Checking is stricter than expanding: $(JOBID), which expand leaves alone, is refused here.
TEST(JcfVariables, CheckNamesTheFirstUnknownVariable) {
  struct Case {
    const char* written;
    bool ok;
    const char* bad;
  } cases[] = {
      {"$(jobid).$(stepid).$(host).$(user).$(job_name).$(step_name).$(schedd_host)", true, ""},
      {"plain", true, ""},
      {"$(jobid).$(nosuch).$(other)", false, "nosuch"},
      {"$()", false, ""},
      {"$(JOBID)", false, "JOBID"},
  };
  for (const Case& c : cases) {
    // The starting text shows whether check wrote a name. For $() the name must become empty,
    // which differs from a string left untouched.
    std::string bad = "unset";
    // With two unknown names in one text, nosuch is reported and other is not.
    EXPECT_EQ(jcfvars::check(c.written, bad), c.ok) << c.written;
    if (!c.ok) {
      EXPECT_EQ(bad, c.bad) << c.written;
    }
  }
}

std::string me() {
  struct passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : "root";
}

TEST(JcfVariables, UnknownVariableIsRefusedWithLineAndKeyword) {
  JobCommandFile f;
  ASSERT_TRUE(f.parse("#!/bin/sh\n#VNR output = a.out\n#VNR error = $(jobid).$(pid).err\n", "job.cmd"));
  JcfPlan plan;
  EXPECT_FALSE(plan.make(f, "/tmp", {}));
  EXPECT_NE(plan.error().message().find("job.cmd:3: error: $(pid) is not a variable"), std::string::npos)
      << plan.error().message();
}

TEST(JcfVariables, EachJobAndStepGetsFilesOfItsOwn) {
  JobCommandFile f;
  ASSERT_TRUE(f.parse("#!/bin/sh\n"
                      "#VNR output = $(jobid).$(stepid).out\n"
                      "#VNR error = $(host)/$(user).err\n"
                      "#VNR initialdir = runs/$(job_name)\n"
                      "#VNR step\n"
                      "#VNR step_name = two\n"
                      "#VNR output = $(step_name).$(jobid).out\n"
                      "#VNR input = in.$(stepid)\n"
                      "#VNR step\n",
                      JobCommandFile::kStdinName));
  JcfPlan plan;
  ASSERT_TRUE(plan.make(f, "/tmp", {})) << plan.error().message();
  // One plan is built twice under different job numbers. This works because the plan keeps the
  // variables as written and the builder expands them for each job.
  for (int number : {7, 8}) {
    JcfJobBuilder b;
    JcfJobBuilder::Identity id{me(), "sched01", number, "here01", 1766300000};
    Job* job = b.build(plan, id, "standard input");
    ASSERT_NE(job, nullptr) << b.error().message();
    ASSERT_EQ(job->steps.size(), 2);
    StepVars* first = job->steps[0]->step_vars;
    StepVars* second = job->steps[1]->step_vars;
    std::string n = std::to_string(number);
    // For job 7 the first step, number 0, gets 7.0.out; for job 8 it gets 8.0.out.
    EXPECT_EQ(std::string(first->output.c_str()), n + ".0.out");
    // $(host) becomes the submitting host here01, not the job-id host sched01.
    EXPECT_EQ(std::string(first->error.c_str()), "here01/" + me() + ".err");
    // No job_name: the job's id stands for it.
    EXPECT_EQ(std::string(first->iwd.c_str()), "/tmp/runs/sched01." + n);
    // The second step is expanded with its own name and number, giving two.7.out and in.1 for job
    // 7.
    EXPECT_EQ(std::string(second->output.c_str()), "two." + n + ".out");
    EXPECT_EQ(std::string(second->input.c_str()), "in.1");
    EXPECT_EQ(std::string(second->iwd.c_str()), "/tmp");
    job->rel_ref("JcfJobBuilder::build");
  }
}

}  // namespace
