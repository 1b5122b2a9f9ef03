// The environment of a step's processes: the step description in its
// order with the entries a recovery starter needs recorded, the step types,
// the processor list bound, the order of the lists each process receives,
// the set-variable rule, the exit codes of the epilogs, and the epilog's
// working-folder rule.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "lib/model/Job.h"
#include "starter/StepEnvironment.h"
#include "tests/harness/Harness.h"

namespace {

using Entries = std::vector<std::string>;
using Recorded = std::vector<std::pair<Environment::record_id, std::string>>;

class StepEnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    job = new Job();
    job->get_ref("StepEnvironmentTest");
    job->job_name = "nightly";
    auto* cred = new Credential();
    cred->user_name = "varnuser1";
    job->credential(*cred);
    step = new Step();
    step->step_id = "node1.example.17.0";
    step->_number = 0;
    vars = new StepVars();
    vars->input = "/dev/null";
    vars->output = "out.$(jobid)";
    vars->error = "err.txt";
    vars->iwd = "/home/varnuser1/work";
    vars->job_class = "small";
    vars->account = "acct9";
    vars->group = "staff";
    vars->environment.insert(string("HOME=/home/varnuser1"));
    vars->environment.insert(string("OMP_NUM_THREADS=8"));
    step->setStepVars(vars);
    auto* node = new Node();
    master = new Task();
    master->_task_type = Task::MASTER;
    master->task_vars = new TaskVars();
    master->task_vars->get_ref("StepEnvironmentTest");
    master->task_vars->executable = "/home/varnuser1/job.sh";
    master->task_vars->exec_args = "-n 3";
    node->tasks.add(master);
    step->nodes.add(node);
    job->addStep(step);
    env.initEnv(*step);
  }
  void TearDown() override { job->rel_ref("StepEnvironmentTest"); }
  Environment::Recorder recorder() {
    return [this](Environment::record_id id, const std::string& e) { recorded.emplace_back(id, e); };
  }

  Job* job = nullptr;
  Step* step = nullptr;
  StepVars* vars = nullptr;
  Task* master = nullptr;
  Environment env;
  Recorded recorded;
  const StepEnvSettings node{"/var/varn/comm", 9611, 5, 4242, "1.0.0"};
};

TEST_F(StepEnvironmentTest, TheStepDescriptionComesInItsOrderAndRecordsWhatARecoveryNeeds) {
  EXPECT_EQ(env.initPrologEnv(*step, node, recorder()), Environment::RC_OK);
  const Entries expected = {
      "ZW_RM_BATCH=yes",
      "VARNBATCH=yes",
      "VARN_ACTIVE=1.0.0",
      "VARN_COMM_DIR=/var/varn/comm",
      "VARN_STEP_ID=node1.example.17.0",
      "VARN_STEP_NUMBER=0",
      "VARN_JOB_NAME=nightly",
      "VARN_STEP_NAME=node1.example.17.0",
      "VARN_STEP_OWNER=varnuser1",
      "VARN_STEP_COMMAND=/home/varnuser1/job.sh",
      "VARN_STEP_ARGS=-n 3",
      "VARN_STEP_IN=/dev/null",
      "VARN_STEP_OUT=out.$(jobid)",
      "VARN_STEP_ERR=err.txt",
      "VARN_STEP_INITDIR=/home/varnuser1/work",
      "VARN_STEP_CLASS=small",
      "VARN_STEP_ACCT=acct9",
      "VARN_STEP_GROUP=staff",
      "VARN_STEP_TYPE=SERIAL",
      "VARN_STARTD_PORT=9611",
      "VARN_STEP_NICE=5",
      "VARN_PID=4242",
  };
  EXPECT_EQ(env.prolog_env, expected);
  // Rows 5 to 19 are recorded, the node's own values are not.
  Recorded want;
  for (size_t i = 4; i <= 18; ++i) want.emplace_back(Environment::PROLOG_ENV, expected[i]);
  EXPECT_EQ(recorded, want);
}

TEST_F(StepEnvironmentTest, AStepWithoutMasterTaskOrAccountAndTheStepTypes) {
  step->nodes[0]->tasks.clearList();
  vars->account = "";
  struct {
    Step::parallel_mode mode;
    bool mpich_flag;
    const char* type;
  } cases[] = {{Step::SERIAL, false, "VARN_STEP_TYPE=SERIAL"},        {Step::PARALLEL, false, "VARN_STEP_TYPE=PARALLEL"},
               {Step::PARALLEL, true, "VARN_STEP_TYPE=MPICH PARALLEL"}, {Step::STRATALON, false, "VARN_STEP_TYPE=STRATALON"},
               {Step::PVM, false, "VARN_STEP_TYPE="},                   {Step::NQS, false, "VARN_STEP_TYPE="},
               {Step::MPICH, false, "VARN_STEP_TYPE="}};
  for (auto& c : cases) {
    Environment e;
    step->parallel_type = c.mode;
    vars->step_flags = c.mpich_flag ? StepVars::STEPVARS_FLAG_MPICHJOB : 0;
    e.initPrologEnv(*step, node);
    auto has = [&](const std::string& entry) {
      for (auto& x : e.prolog_env)
        if (x == entry) return true;
      return false;
    };
    auto hasPrefix = [&](const std::string& p) {
      for (auto& x : e.prolog_env)
        if (x.rfind(p, 0) == 0) return true;
      return false;
    };
    EXPECT_TRUE(has(c.type)) << c.type;
    EXPECT_TRUE(has("VARN_STEP_ACCT="));
    EXPECT_FALSE(hasPrefix("VARN_STEP_COMMAND="));
    EXPECT_FALSE(hasPrefix("VARN_STEP_ARGS="));
  }
}

TEST_F(StepEnvironmentTest, TheProcessorListIsSetForAtMost128Hosts) {
  std::vector<std::string> hosts(128, "h");
  env.initResourceList(hosts, recorder());
  ASSERT_EQ(env.prolog_env.size(), 1u);
  EXPECT_EQ(env.prolog_env[0].substr(0, 24), "VARN_PROCESSOR_LIST=h h ");
  EXPECT_EQ(env.prolog_env[0].size(), std::string("VARN_PROCESSOR_LIST=").size() + 2 * 128);
  EXPECT_EQ(recorded.size(), 1u);
  hosts.push_back("h");
  Environment other;
  other.initResourceList(hosts);
  EXPECT_TRUE(other.prolog_env.empty());
}

TEST_F(StepEnvironmentTest, EachKindOfProcessGetsItsListsInOrder) {
  env.prolog_env = {"P=1"};
  env.initTaskEnv();
  env.addUserVar("U=1", recorder());
  env.setMasterExitStatus(3 << 8, recorder());
  const Entries task = {"USER=", "HOME=", "PATH=/usr/sbin:/usr/bsd:/sbin:/usr/bin:/bin:/usr/bin/X11", "SHELL="};
  auto join = [](std::initializer_list<Entries> parts) {
    Entries out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const Entries step_env = {"HOME=/home/varnuser1", "OMP_NUM_THREADS=8"};
  EXPECT_EQ(env.getPrologEnv(), Entries{"P=1"});
  EXPECT_EQ(env.getTaskEnv(), join({task, step_env, {"U=1"}, {"P=1"}}));
  // The administrator's epilog gets none of the user's variables.
  EXPECT_EQ(env.getEpilogEnv(), join({task, {"P=1"}, {"VARN_JOB_STEP_EXIT_CODE=768"}}));
  EXPECT_EQ(env.getUeEpilogEnv(), join({task, step_env, {"U=1"}, {"P=1"}, {"VARN_JOB_STEP_EXIT_CODE=768"}}));
  EXPECT_EQ(env.getSSHEnv(), join({step_env, {"U=1"}, {"P=1"}}));
  EXPECT_EQ(recorded, (Recorded{{Environment::ENV, "U=1"}, {Environment::PROLOG_ENV, "VARN_JOB_STEP_EXIT_CODE=768"}}));
  EnvArray arr(env.getTaskEnv());
  EXPECT_STREQ(arr.data()[0], "USER=");
  EXPECT_STREQ(arr.data()[6], "U=1");
  EXPECT_EQ(arr.data()[8], nullptr);
}

TEST_F(StepEnvironmentTest, SettingAVariableReplacesTheFirstMatchOrAppends) {
  env.addUserVar("MP_CHECKPOINT=no");
  env.addUserVar("MP_CHECKPOINT=maybe");
  env.setCkptState("yes");
  EXPECT_EQ(env.user_env, (Entries{"MP_CHECKPOINT=yes", "MP_CHECKPOINT=maybe"}));
  // A variable of the step's own environment is changed there.
  env.setVariable("HOME", "/tmp");
  EXPECT_STREQ((*env.step_env)[0].c_str(), "HOME=/tmp");
  EXPECT_STREQ(env.findUserVar("HOME"), "HOME=/tmp");
  env.setPwdVar("/home/varnuser1/work");
  EXPECT_EQ(env.user_env.back(), "PWD=/home/varnuser1/work");
  EXPECT_EQ(env.findUserVar("PW"), nullptr);
  EXPECT_EQ(env.findUserVar("NOSUCH"), nullptr);
}

TEST_F(StepEnvironmentTest, ExitCodesAreWholeWaitStatusesAndComeBackInThePrologPartAfterARestore) {
  env.setPrologExitStatus(1 << 8, recorder());
  env.setUePrologExitStatus(9, recorder());
  EXPECT_EQ(env.epilog_env, (Entries{"VARN_PROLOG_EXIT_CODE=256", "VARN_USER_PROLOG_EXIT_CODE=9"}));
  std::vector<std::string> prolog_records, env_records;
  for (auto& r : recorded) (r.first == Environment::PROLOG_ENV ? prolog_records : env_records).push_back(r.second);
  Environment recovered;
  recovered.initTaskEnv();
  recovered.restore(env_records, prolog_records);
  EXPECT_TRUE(recovered.epilog_env.empty());
  EXPECT_EQ(recovered.prolog_env, (Entries{"VARN_PROLOG_EXIT_CODE=256", "VARN_USER_PROLOG_EXIT_CODE=9"}));
}

// The epilog gets the working folder as a value only: the starter stays
// where it is, and a user's loader variables never reach the epilog.
TEST_F(StepEnvironmentTest, TheEpilogGetsThePwdFolderAsAValueOrGoesWithoutIt) {
  char before[PATH_MAX];
  ASSERT_NE(::getcwd(before, sizeof before), nullptr);
  harness::TempDir dir;
  env.addUserVar("pwd=" + dir.file("missing"));
  EXPECT_EQ(env.getEpilogEnv(), Entries{}) << "an unreachable folder leaves the entry out";
  env.user_env = {"LD_PRELOAD=/tmp/x.so", "PWD=" + dir.path(), "BASH_ENV=/tmp/x"};
  EXPECT_EQ(env.getEpilogEnv(), Entries{"PWD=" + dir.path()});
  char now[PATH_MAX];
  ASSERT_NE(::getcwd(now, sizeof now), nullptr);
  EXPECT_EQ(std::string(now), std::string(before));
}

}  // namespace
