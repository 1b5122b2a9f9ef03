// The environment of a step's processes: the step description in its
// order with the entries a recovery starter needs recorded, the step types,
// the processor list bound, the order of the lists each process receives,
// the set-variable rule, the exit codes of the epilogs, and the epilog's
// working-folder rule.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "lib/model/Job.h"
#include "lib/model/StatusFile.h"
#include "starter/StepEnvironment.h"
#include "tests/harness/Harness.h"

using namespace starter;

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

// Each task instance's CPUs for a parallel step: counted over every node's
// tasks but the master task, an instance without CPUs skipped but counted;
// nothing for a serial step.
TEST_F(StepEnvironmentTest, AParallelStepsInstancesGetTheirCpuLists) {
  auto* work = new Task();
  auto* node2 = new Node();
  auto* work2 = new Task();
  std::vector<std::vector<int>> cpus = {{3, 1}, {}, {7}};
  for (size_t i = 0; i < cpus.size(); ++i) {
    auto* ti = new TaskInstance();
    ti->setProcIds(cpus[i]);
    (i < 2 ? work : work2)->task_instances.add(ti);
  }
  step->nodes[0]->tasks.add(work);
  node2->tasks.add(work2);
  step->nodes.add(node2);
  step->parallel_type = Step::SERIAL;
  EXPECT_EQ(env.initRSetEnv(*step, recorder()), Environment::RC_OK);
  EXPECT_TRUE(env.prolog_env.empty());
  step->parallel_type = Step::PARALLEL;
  EXPECT_EQ(env.initRSetEnv(*step, recorder()), Environment::RC_OK);
  EXPECT_EQ(env.prolog_env, (Entries{"RM_CPUTASK1=1,3", "RM_CPUTASK3=7"}));
  EXPECT_EQ(recorded.size(), 2u);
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

// The entries a step gets only under conditions: preemption by suspension
// for a step with networks, memory affinity, and the stage-in's exit code;
// they follow VARN_PID in that order.
TEST_F(StepEnvironmentTest, ConditionalEntriesFollowThePidInTheirOrder) {
  struct Case {
    int networks, tracking, mode;
    int rset, mem;
    int dstg_flag;
    const char* dependency;
    int dstg_status;
    Entries tail;      // the entries after VARN_PID
    Entries recorded;  // of these, what is recorded
  } cases[] = {
      {1, 1, 2, RSetReq::RSET_NONE, 0, 0, "", 0, {"GANG_SCHEDULER=enabled"}, {}},
      {1, 1, 1, RSetReq::RSET_NONE, 0, 0, "", 0, {}, {}},
      {1, 0, 2, RSetReq::RSET_NONE, 0, 0, "", 0, {}, {}},
      {0, 1, 2, RSetReq::RSET_NONE, 0, 0, "", 0, {}, {}},
      {0, 0, 0, RSetReq::RSET_MCM_AFFINITY, RSetReq::MCM_MEM_NONE, 0, "", 0, {"RM_MEM_AFFINITY=no"}, {}},
      {0, 0, 0, RSetReq::RSET_MCM_AFFINITY, RSetReq::MCM_MEM_REQ, 0, "", 0,
       {"MEMORY_AFFINITY=MCM", "RM_MEM_AFFINITY=yes"}, {}},
      {0, 0, 0, RSetReq::RSET_CONSUMABLE_CPUS, RSetReq::MCM_MEM_REQ, 0, "", 0, {}, {}},
      {0, 0, 0, RSetReq::RSET_NONE, 0, StepVars::STEPVARS_FLAG_DSTG_DEPENDENT, "node1.example.16.0", 3 << 8,
       {"VN_DSTG_IN_EXIT_CODE=3"}, {"VN_DSTG_IN_EXIT_CODE=3"}},
      {0, 0, 0, RSetReq::RSET_NONE, 0, StepVars::STEPVARS_FLAG_DSTG_DEPENDENT, "", 3 << 8, {}, {}},
      {0, 0, 0, RSetReq::RSET_NONE, 0, 0, "node1.example.16.0", 3 << 8, {}, {}},
      {2, 1, 3, RSetReq::RSET_MCM_AFFINITY, RSetReq::MCM_MEM_PREF, StepVars::STEPVARS_FLAG_DSTG_DEPENDENT, "s",
       (1 << 8) | 0x80,
       {"GANG_SCHEDULER=enabled", "MEMORY_AFFINITY=MCM", "RM_MEM_AFFINITY=yes", "VN_DSTG_IN_EXIT_CODE=1"},
       {"VN_DSTG_IN_EXIT_CODE=1"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(++n);
    step->network_usage_count = c.networks;
    step->rset_req.rset_type = c.rset;
    step->rset_req.mem_affinity = c.mem;
    vars->step_flags = c.dstg_flag;
    vars->dstg_dependency_w() = c.dependency;
    vars->dstg_in_exit_status_w() = c.dstg_status;
    StepEnvSettings here = node;
    here.process_tracking = c.tracking;
    here.preemption_mode = c.mode;
    Environment e;
    recorded.clear();
    e.initPrologEnv(*step, here, recorder());
    Entries tail;
    bool after = false;
    for (const std::string& x : e.prolog_env) {
      if (after) tail.push_back(x);
      if (x == "VARN_PID=4242") after = true;
    }
    EXPECT_EQ(tail, c.tail);
    Entries got;
    for (auto& r : recorded)
      if (r.second.rfind("VN_", 0) == 0 || r.second.rfind("GANG", 0) == 0 || r.second.rfind("MEMORY", 0) == 0 ||
          r.second.rfind("RM_", 0) == 0)
        got.push_back(r.second);
    EXPECT_EQ(got, c.recorded);
  }
}

// A supercomputer-line step: its block, size, shape (node sizes of a small
// block, midplane sizes of a large one), the connectivity of a large block,
// its midplanes and I/O links; all recorded, the block and its size also
// in the starter's own environment.
TEST_F(StepEnvironmentTest, ABlockStepNamesItsBlockAndShape) {
  auto shape = [](int n, std::vector<int> nodes, std::vector<int> mps, std::vector<int> conn) {
    Shape5D s;
    s.node_count = n;
    for (int v : nodes) s.node_size.insert(v);
    for (int v : mps) s.midplane_size.insert(v);
    for (int v : conn) s.connectivity.insert(v);
    return s;
  };
  struct Case {
    Shape5D shape;
    Entries want;
  } cases[] = {
      {shape(64, {2, 2, 4, 2, 2}, {}, {}),
       {"VARN_KQ_BLOCK=B01", "VARN_KQ_SIZE=64", "VARN_KQ_SHAPE=2x2x4x2x2", "VARN_KQ_CONNECTIVITY=",
        "VARN_KQ_MPS=R00-M0,R00-M1", "VARN_KQ_IOLINKS=L1"}},
      {shape(1024, {4, 4, 4, 4, 2}, {1, 1, 1, 2}, {KQZ_TORUS, KQZ_TORUS, KQZ_MESH, KQZ_EITHER}),
       {"VARN_KQ_BLOCK=B01", "VARN_KQ_SIZE=1024", "VARN_KQ_SHAPE=1x1x1x2",
        "VARN_KQ_CONNECTIVITY=Torus Torus Mesh Either", "VARN_KQ_MPS=R00-M0,R00-M1", "VARN_KQ_IOLINKS=L1"}},
      {shape(0, {}, {}, {}),
       {"VARN_KQ_BLOCK=B01", "VARN_KQ_SIZE=", "VARN_KQ_SHAPE=", "VARN_KQ_CONNECTIVITY=",
        "VARN_KQ_MPS=R00-M0,R00-M1", "VARN_KQ_IOLINKS=L1"}},
  };
  step->kq_block_id_w() = "B01";
  step->kq_midplanes_w().insert(string("R00-M0"));
  step->kq_midplanes_w().insert(string("R00-M1"));
  step->kq_io_links_w().insert(string("L1"));
  for (Case& c : cases) {
    step->kq_shape_w() = c.shape;
    EXPECT_EQ(Environment::blockEntries(*step), c.want);
  }
  // Only a STRATALON step gets them, recorded, after the pid.
  step->kq_shape_w() = cases[0].shape;
  Environment serial;
  serial.initPrologEnv(*step, node);
  for (const std::string& x : serial.prolog_env) EXPECT_NE(x.rfind("VARN_KQ_", 0), 0u) << x;
  step->parallel_type = Step::STRATALON;
  ::unsetenv("VARN_KQ_BLOCK");
  env.initPrologEnv(*step, node, recorder());
  auto pid = std::find(env.prolog_env.begin(), env.prolog_env.end(), "VARN_PID=4242");
  ASSERT_NE(pid, env.prolog_env.end());
  EXPECT_EQ(Entries(pid + 1, pid + 7), cases[0].want);
  Entries tail;
  for (size_t i = recorded.size() - 6; i < recorded.size(); ++i) tail.push_back(recorded[i].second);
  EXPECT_EQ(tail, cases[0].want);
  EXPECT_STREQ(std::getenv("VARN_KQ_BLOCK"), "B01");
  EXPECT_STREQ(std::getenv("VARN_KQ_SIZE"), "64");
}

TEST_F(StepEnvironmentTest, RestartLinesAndTheCheckpointVariables) {
  vars->account = "";
  std::string text = "VARNENVC 0000 ";
  EXPECT_EQ(env.setRestartEnv(*step, node, text), 8);
  EXPECT_EQ(text,
            "VARNENVC 0000 VARN_STEP_ID=node1.example.17.0\nVARN_COMM_DIR=/var/varn/comm\nVARN_JOB_NAME=nightly\n"
            "VARN_STEP_CLASS=small\nVARN_STEP_ACCT=\nVARN_STEP_GROUP=staff\nVARN_STARTD_PORT=9611\nVARN_PID=4242\n");
  vars->ckpt_dir_w() = "ckpt";
  env.setCkptFile(*step);
  EXPECT_STREQ(env.findUserVar("VARN_CKPT_FILE"), "VARN_CKPT_FILE=/home/varnuser1/work/ckpt");
  vars->ckpt_dir_w() = "/scratch/ckpt";
  env.setCkptFile(*step);
  EXPECT_STREQ(env.findUserVar("VARN_CKPT_FILE"), "VARN_CKPT_FILE=/scratch/ckpt");
  env.changeCkptFile(*step);
  EXPECT_STREQ(env.findUserVar("MP_CKPTDIR"), "MP_CKPTDIR=/home/varnuser1/work");
  env.setCkptJobID("job.17");
  env.setMigrateState();
  EXPECT_STREQ(env.findUserVar("VEXA_JOBID"), "VEXA_JOBID=job.17");
  EXPECT_STREQ(env.findUserVar("ZW_RM_MIGRATE"), "ZW_RM_MIGRATE=yes");
  // The checkpoint library's logging keeps what the user set.
  env.addUserVar("VEXA_LOG_PRIORITY=WARN");
  env.setVexaDebug("/var/log/varn", 4242, false);
  EXPECT_STREQ(env.findUserVar("VEXA_LOG_PRIORITY"), "VEXA_LOG_PRIORITY=WARN");
  EXPECT_STREQ(env.findUserVar("VN_VEXA_LOG"), "VN_VEXA_LOG=/var/log/varn/vn_vexa_log.4242");
  EXPECT_STREQ(env.findUserVar("VEXA_ZPT_LOG"), "VEXA_ZPT_LOG=/var/log/varn/zpt-@jobid@-@node@-@pid@.log");
  EXPECT_STREQ(env.findUserVar("ZPT_LOG_PRIORITY"), "ZPT_LOG_PRIORITY=INFO");
  EXPECT_EQ(env.findUserVar("VEXA_VEXAS_LOG"), nullptr);
  Environment full;
  full.setVexaDebug("/d", 1, true);
  EXPECT_STREQ(full.findUserVar("VEXA_VEXAS_LOG"), "VEXA_VEXAS_LOG=/d/vexas-@jobid@-@node@-@pid@.log");
  EXPECT_STREQ(full.findUserVar("VEXA_LOG_PRIORITY"), "VEXA_LOG_PRIORITY=DEBUG");
}

// A recovery starter reads the ENV and PROLOG_ENV records of the step's
// status file back in the order they were written; without a file it
// answers 1 and takes nothing.
TEST_F(StepEnvironmentTest, TheListsComeBackFromTheStatusFile) {
  harness::TempDir dir;
  StatusFile file(dir.file("job_status.node1.example.17.0").c_str());
  ASSERT_EQ(file.create(), StatusFile::STATUS_FILE_OK);
  env.initPrologEnv(*step, node, [&](Environment::record_id id, const std::string& e) {
    file.save(static_cast<StatusFile::status_data>(id), e);
  });
  auto rec = [&](Environment::record_id id, const std::string& e) {
    file.save(static_cast<StatusFile::status_data>(id), e);
  };
  file.save(StatusFile::STATE, int32_t(4));
  env.addUserVar("FOO=bar", rec);
  env.addUserVar("FOO=again", rec);
  env.setUePrologExitStatus(0, rec);
  Environment recovered;
  EXPECT_EQ(recovered.restore(&file), 0);
  EXPECT_EQ(recovered.user_env, (Entries{"FOO=bar", "FOO=again"}));
  ASSERT_FALSE(recovered.prolog_env.empty());
  EXPECT_EQ(recovered.prolog_env.front(), "VARN_STEP_ID=node1.example.17.0");
  EXPECT_EQ(recovered.prolog_env.back(), "VARN_USER_PROLOG_EXIT_CODE=0");
  EXPECT_EQ(recovered.prolog_env.size(), 16u);
  StatusFile missing(dir.file("job_status.none").c_str());
  Environment none;
  EXPECT_EQ(none.restore(&missing), 1);
  EXPECT_TRUE(none.user_env.empty() && none.prolog_env.empty());
}

}  // namespace
