// The processors of a step on its node, on a fixture CPU tree of 8 CPUs in
// 4 cores (siblings 4 apart): the SMT state a not-shared parallel step asks
// for and its put-back (when the step leaves, when its start fails, after a
// daemon restart), the CPUs given to its task instances (and reason 21 when
// there are too few), the machine's counts of CPUs held by steps, and the
// CPU map and translation files of a checkpointable step.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/model/VnRunpolicy.h"
#include "startd/core/Startd.h"
#include "startd/core/StartdStep.h"
#include "startd/machine/CpuAssignment.h"
#include "startd/tests/MetricsFixture.h"
#include "tests/harness/Harness.h"

namespace fs = std::filesystem;
using namespace startd;

namespace {

constexpr int kOwner = 4001;

std::string onlineOf(KernelTree& t, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    std::string v = t.read("/sys/devices/system/cpu/cpu" + std::to_string(i) + "/online");
    s += v.empty() ? '?' : v[0];
  }
  return s;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class StepCpus : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.machine(1, 4, 2);  // cores {0,4} {1,5} {2,6} {3,7}
    sd.hostname = "node1";
    sd.execute_dir = dir.path();
    sd.terminated_dir = dir.file("terminated");
    mkdir(sd.terminated_dir.c_str(), 0755);
    sd.Starter = dir.file("no-such-starter");
    freshMachine();
    StartdStep::statusSender = [this](StartdStep& s) { reports.push_back(s.message); };
  }
  void TearDown() override {
    StartdStep::statusSender = nullptr;
    for (Job* j : jobs) j->rel_ref("StepCpus");
  }

  // The machine, made once before any of the daemon's threads runs.
  void freshMachine() {
    auto* m = new StartdMachine("node1");
    m->get_ref("StepCpus");
    m->configureRunpolicy(4, "");
    m->settings.execute_dir = dir.path();
    m->settings.rset_support = RSET_MCM_AFFINITY;
    m->pcore_manager.setCPUType(1);
    sd.local_machine = m;
    recordMachine();
  }
  // What the daemon records of its machine at a (re)start: the SMT state
  // it finds, the original one, its CPUs.
  void recordMachine() {
    StartdMachine* m = sd.local_machine;
    m->withLock("test", [&] {
      SmtStateType now = SMT_NOT_SUPPORT;
      m->buildSmtOrigState(&now);
      m->set_smt_original_state(now == SMT_NOT_SUPPORT ? now : m->keptSmtOriginal(now));
      m->set_smt_state(now);
      m->evaluateCPU();
      auto* small = new VnRunclass();
      small->class_name = "small";
      m->ensureRunpolicy()->cleanRunclassList();
      m->ensureRunpolicy()->add_runclass(small);
    });
  }
  void setOnline(const std::string& bits) {
    for (size_t i = 0; i < bits.size(); ++i)
      tree.write("/sys/devices/system/cpu/cpu" + std::to_string(i) + "/online", std::string(1, bits[i]) + "\n");
  }

  // A step of one node whose task has `instances` instances on node1.
  StartdStep* step(const std::string& id, Step::parallel_mode mode, int usage, SMTRequiredState smt,
                   int instances = 1, bool with_master = false) {
    Job* j = new Job();
    j->get_ref("StepCpus");
    jobs.push_back(j);
    j->schedd_host = "sched1";
    auto* c = new Credential();
    c->user_name = "varnuser1";
    c->uid = kOwner;
    c->gid = kOwner;
    j->credential(*c);
    auto* s = new StartdStep(0);
    s->step_id = id.c_str();
    s->dispatch_time = 1700000000;
    s->parallel_type = mode;
    s->node_usage = usage;
    auto* vars = new StepVars();
    vars->smt_required = smt;
    vars->job_class = "small";
    s->setStepVars(vars);
    auto* node = new Node();
    if (with_master) {
      auto* master = new Task();
      master->_task_type = Task::MASTER;
      auto* mi = new TaskInstance();
      mi->machine_name = "node1";
      master->task_instances.add(mi);
      node->tasks.add(master);
    }
    auto* task = new Task();
    task->_task_type = Task::PARALLEL;
    for (int i = 0; i < instances; ++i) {
      auto* ti = new TaskInstance();
      ti->task_id = i;
      ti->machine_name = "node1";
      task->task_instances.add(ti);
    }
    node->tasks.add(task);
    s->nodes.add(node);
    auto* st = new Status();
    st->machine_name = "node1";
    s->addMachineStatus(*sd.local_machine, st);
    j->addStep(s);
    EXPECT_EQ(s->initialize(), 0);
    s->status_state = Status::STATE_PENDING;
    return s;
  }
  void underLock(StartdStep* s, const std::function<void()>& f) {
    std::unique_lock<std::shared_mutex> kl(s->_stepLock);
    f();
  }
  std::string keptFile() const { return dir.file(".smt_original_state"); }

  KernelTree tree;  // first in, last out: the daemon's objects read it
  harness::TempDir dir;
  Startd sd;
  std::vector<Job*> jobs;
  std::vector<std::string> reports;
};

// A step's SMT request while it runs and the machine's own state once it
// has left the table, by parallel type, node usage, request and the state
// the machine came up with.
TEST_F(StepCpus, SmtRequestWhileTheStepRunsAndRestoreWhenItLeaves) {
  struct Case {
    const char* name;
    Step::parallel_mode mode;
    int usage;
    SMTRequiredState smt;
    const char* at_start;
    const char* running;
  };
  const std::vector<Case> cases = {
      {"not shared, off", Step::PARALLEL, Step::NOT_SHARED, SMT_OFF, "11111111", "11110000"},
      {"not-shared step, off", Step::PARALLEL, Step::NOT_SHARED_STEP, SMT_OFF, "11111111", "11110000"},
      {"not shared, on, machine came up without SMT", Step::PARALLEL, Step::NOT_SHARED, SMT_ON, "11110000",
       "11111111"},
      {"not shared, as it is", Step::PARALLEL, Step::NOT_SHARED, SMT_AS_IS, "11111111", "11111111"},
      {"shared, off: ignored", Step::PARALLEL, Step::SHARED, SMT_OFF, "11111111", "11111111"},
      {"serial, off: untouched", Step::SERIAL, Step::NOT_SHARED, SMT_OFF, "11111111", "11111111"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setOnline(c.at_start);
    recordMachine();
    StartdStep* s = step("node1.1." + std::to_string(n++), c.mode, c.usage, c.smt);
    ASSERT_EQ(sd.Starters.addEntry(s), 1);
    underLock(s, [&] { s->applySMTRequest(); });
    EXPECT_EQ(onlineOf(tree, 8), c.running);
    const bool switched = std::string(c.running) != c.at_start;
    EXPECT_EQ(fs::exists(keptFile()), switched);
    if (switched) {
      EXPECT_NE(sd.local_machine->smtState(), sd.local_machine->smtOriginalState());
    }
    s->had_starter = 1;
    sd.Starters.removeEntry(s);
    EXPECT_EQ(onlineOf(tree, 8), c.at_start);
    EXPECT_EQ(sd.local_machine->smtState(), sd.local_machine->smtOriginalState());
    EXPECT_FALSE(fs::exists(keptFile()));
  }
}

// A step whose start fails after the switch (no starter, or too few CPUs)
// gets the machine's state back at once; the CPUs it was given go back too,
// and the rejection names reason 21 with its text.
TEST_F(StepCpus, FailedStartsPutSmtBackAndHoldNoCpus) {
  struct Case {
    const char* name;
    int instances;
    int code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no starter", 2, 3, "node1: Startd unable to start Starter process."},
      // Eight CPUs for nine instances of one CPU each.
      {"too few CPUs", 9, 21, "node1: Startd could not assign CPUs to each task to meet the affinity requirements of "
                              "the step."},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setOnline("11111111");
    recordMachine();
    StartdStep* s = step("node1.2." + std::to_string(n++), Step::PARALLEL, Step::NOT_SHARED, SMT_OFF, c.instances);
    s->rset_req.rset_type = RSetReq::RSET_MCM_AFFINITY;
    reports.clear();
    // With SMT off only the four first threads are free for the step.
    EXPECT_EQ(sd.Starters.start_job_request(s), c.code);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], c.text);
    EXPECT_EQ(onlineOf(tree, 8), "11111111");
    EXPECT_FALSE(fs::exists(keptFile()));
    EXPECT_EQ(sd.local_machine->cpu_assignment.inUse(), 0);
  }
}

// A daemon that restarts while a step has SMT switched still puts back the
// state the machine had before the step, not the one it finds.
TEST_F(StepCpus, ARestartedDaemonPutsBackTheMachinesOwnState) {
  StartdStep* s = step("node1.3.0", Step::PARALLEL, Step::NOT_SHARED, SMT_OFF);
  underLock(s, [&] { s->applySMTRequest(); });
  ASSERT_EQ(onlineOf(tree, 8), "11110000");
  recordMachine();  // the restarted daemon finds SMT off
  EXPECT_EQ(sd.local_machine->smtState(), SMT_DISABLED);
  EXPECT_EQ(sd.local_machine->smtOriginalState(), SMT_ENABLED);
  // Another step leaving changes nothing.
  StartdStep* other = step("node1.3.1", Step::SERIAL, Step::SHARED, SMT_AS_IS);
  other->StarterPid = 999998;
  ASSERT_EQ(sd.Starters.addEntry(other), 1);
  sd.Starters.removeEntry(other);
  other->StarterPid = 0;
  EXPECT_EQ(onlineOf(tree, 8), "11110000");
  // The step rebuilt from its status file, its starter still running,
  // knows nothing of its request: the machine kept it.
  StartdStep* rebuilt = step("node1.3.0", Step::SERIAL, Step::SHARED, SMT_AS_IS);
  rebuilt->StarterPid = 999999;
  ASSERT_EQ(sd.Starters.addEntry(rebuilt), 1);
  sd.Starters.removeEntry(rebuilt);
  rebuilt->StarterPid = 0;
  EXPECT_EQ(onlineOf(tree, 8), "11111111");
  EXPECT_FALSE(fs::exists(keptFile()));
  // A kept file that holds no state is not believed.
  std::ofstream(keptFile()) << "7 0 node1.3.0\n";
  recordMachine();
  EXPECT_EQ(sd.local_machine->smtOriginalState(), SMT_ENABLED);
}

// Each task instance gets CPUs of its own, the instances of the step's
// first task (not its master task); an instance that has CPUs keeps them.
TEST_F(StepCpus, TaskInstancesGetCpusOfTheirOwn) {
  // A master task first: the next task is the one given CPUs.
  StartdStep* a = step("node1.4.0", Step::PARALLEL, Step::SHARED, SMT_AS_IS, 2, true);
  a->rset_req.rset_type = RSetReq::RSET_MCM_AFFINITY;
  a->rset_req.parallel_threads = 2;
  TaskInstance* mi = a->nodes[0]->tasks[0]->task_instances[0];
  underLock(a, [&] { EXPECT_EQ(a->assignCpus(), 0); });
  Task* t = a->nodes[0]->tasks[1];
  EXPECT_EQ(t->task_instances[0]->getProcIds(), (std::vector<int>{0, 1}));
  EXPECT_EQ(t->task_instances[1]->getProcIds(), (std::vector<int>{2, 3}));
  EXPECT_EQ(mi->cpu_usage.size(), 0);
  // Consumable CPUs ask for that many each.
  StartdStep* b = step("node1.5.0", Step::PARALLEL, Step::SHARED, SMT_AS_IS, 1);
  b->nodes[0]->tasks[0]->addResourceReq("ConsumableCpus", 3);
  underLock(b, [&] { EXPECT_EQ(b->assignCpus(), 0); });
  EXPECT_EQ(b->nodes[0]->tasks[0]->task_instances[0]->getProcIds(), (std::vector<int>{4, 5, 6}));
  // Already given: nothing more is taken.
  underLock(b, [&] { EXPECT_EQ(b->assignCpus(), 0); });
  EXPECT_EQ(sd.local_machine->cpu_assignment.inUse(), 7);
  // A machine without resource sets gives none.
  sd.local_machine->settings.rset_support = RSET_NONE;
  StartdStep* c = step("node1.6.0", Step::PARALLEL, Step::SHARED, SMT_AS_IS, 1);
  c->rset_req.rset_type = RSetReq::RSET_MCM_AFFINITY;
  underLock(c, [&] { EXPECT_EQ(c->assignCpus(), 0); });
  EXPECT_EQ(c->nodes[0]->tasks[0]->task_instances[0]->cpu_usage.size(), 0);
  underLock(a, [&] { a->releaseCpus(); });
  EXPECT_EQ(sd.local_machine->cpu_assignment.inUse(), 3);
}

// A step rebuilt after the daemon restarted keeps the CPUs its instances
// were given: a new step is given others, and the rebuilt step's end frees
// them.  CPUs another step holds are not taken twice.
TEST_F(StepCpus, ARebuiltStepKeepsItsCpus) {
  StartdStep* old_one = step("node1.7.0", Step::PARALLEL, Step::SHARED, SMT_AS_IS, 2);
  old_one->nodes[0]->tasks[0]->task_instances[0]->setProcIds({0, 1});
  old_one->nodes[0]->tasks[0]->task_instances[1]->setProcIds({2, 3});
  underLock(old_one, [&] { old_one->adoptCpus(); });
  EXPECT_EQ(sd.local_machine->cpu_assignment.heldBy("node1.7.0"), (std::vector<int>{0, 1, 2, 3}));
  StartdStep* next = step("node1.8.0", Step::PARALLEL, Step::SHARED, SMT_AS_IS, 1);
  next->nodes[0]->tasks[0]->addResourceReq("ConsumableCpus", 2);
  underLock(next, [&] { EXPECT_EQ(next->assignCpus(), 0); });
  EXPECT_EQ(next->nodes[0]->tasks[0]->task_instances[0]->getProcIds(), (std::vector<int>{4, 5}));
  // A second rebuilt step naming a CPU the first holds gets only the free one.
  StartdStep* clash = step("node1.9.0", Step::PARALLEL, Step::SHARED, SMT_AS_IS, 1);
  clash->nodes[0]->tasks[0]->task_instances[0]->setProcIds({3, 6});
  underLock(clash, [&] { clash->adoptCpus(); });
  EXPECT_EQ(sd.local_machine->cpu_assignment.heldBy("node1.9.0"), (std::vector<int>{6}));
  underLock(old_one, [&] { old_one->releaseCpus(); });
  EXPECT_EQ(sd.local_machine->cpu_assignment.inUse(), 3);
}

// Reservations and releases on a machine whose CPU ids are sparse: the
// count changes only by what a step is given or gives back, never below 0,
// and no CPU is held twice.
TEST(CpuAssignmentCounts, ReserveAndReleaseCounts) {
  CpuSet avail;
  for (int c : {1, 3, 4, 8, 9, 12}) avail.set(c);
  CpuAssignment a;
  struct Op {
    const char* what;
    const char* step;
    int instances, per;
    std::vector<std::vector<int>> given;
    int freed;
    int in_use;
  };
  const std::vector<Op> ops = {
      {"reserve", "s1", 2, 2, {{1, 3}, {4, 8}}, 0, 4},
      {"reserve", "s2", 2, 2, {{9, 12}}, 0, 6},  // one set short
      {"reserve", "s3", 1, 1, {}, 0, 6},
      {"release", "s9", 0, 0, {}, 0, 6},  // a step that holds nothing
      {"release", "s1", 0, 0, {}, 4, 2},
      {"release", "s1", 0, 0, {}, 0, 2},  // twice: nothing more
      {"reserve", "s3", 3, 1, {{1}, {3}, {4}}, 0, 5},
      {"adopt", "s4", 0, 0, {}, 0, 6},  // CPUs 8 and 9 asked; 9 is held
      {"release", "s2", 0, 0, {}, 2, 4},
      {"release", "s3", 0, 0, {}, 3, 1},
      {"release", "s4", 0, 0, {}, 1, 0},
      {"reserve", "s5", 1, 0, {}, 0, 0},
  };
  for (const Op& op : ops) {
    SCOPED_TRACE(std::string(op.what) + " " + op.step);
    const std::string w = op.what;
    if (w == "reserve") {
      EXPECT_EQ(a.reserve(avail, op.step, op.instances, op.per), op.given);
    } else if (w == "release") {
      EXPECT_EQ(a.release(op.step), op.freed);
    } else {
      EXPECT_EQ(a.adopt(op.step, {8, 9}), 1);
    }
    EXPECT_EQ(a.inUse(), op.in_use);
    EXPECT_EQ(a.freeCount(avail), 6 - op.in_use);
  }
}

// The CPU map file at a checkpoint's end, byte for byte, and the
// translation a restart on other CPUs reads from it; the files are the
// owner's: a link in their place or a folder of someone else is refused.
TEST_F(StepCpus, CpuMapAndTranslationFiles) {
  const std::string ckpt = dir.file("ckpt");
  const std::string cur = ckpt + "/ckpt_current";
  fs::create_directories(cur);
  // The owner reaches the folder as a user does.
  for (const std::string& d : {dir.path(), ckpt}) ::chmod(d.c_str(), 0755);
  ASSERT_EQ(::chown(cur.c_str(), geteuid() == 0 ? kOwner : geteuid(), geteuid() == 0 ? kOwner : getegid()), 0);
  StartdStep* s = step("node1.7.0", Step::PARALLEL, Step::SHARED, SMT_AS_IS, 2, true);
  s->step_vars->ckpt_dir_w() = ckpt.c_str();
  // The master task's instance is left out of the map.
  s->nodes[0]->tasks[0]->task_instances[0]->setProcIds({7});
  Task* t = s->nodes[0]->tasks[1];
  t->task_instances[0]->task_id = 3;
  t->task_instances[0]->setProcIds({5, 1});
  t->task_instances[1]->task_id = 2;
  t->task_instances[1]->setProcIds({0, 4});
  underLock(s, [&] { s->createCpuAssignmentFile(); });
  const std::string golden = std::string(VARN_SOURCE_DIR) + "/startd/tests/fixtures/cpus/cpu_map.golden";
  EXPECT_EQ(slurp(cur + "/cpu_map.2"), slurp(golden));
  struct stat st;
  ASSERT_EQ(::stat((cur + "/cpu_map.2").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  if (geteuid() == 0) {
    EXPECT_EQ(st.st_uid, static_cast<uid_t>(kOwner));
  }

  // The restart runs task 3 on CPUs 2 and 6 and task 2 on CPU 3 alone; the
  // map names first a task of another node.
  t->task_instances[0]->setProcIds({2, 6});
  t->task_instances[1]->setProcIds({3});
  {
    std::vector<int32_t> w = {9, 7, -1, 3, 1, 5, -1, 2, 0, 4, -1, -1};
    std::ofstream(cur + "/cpu_map.2", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(w.data()), static_cast<std::streamsize>(w.size() * 4));
  }
  underLock(s, [&] { EXPECT_EQ(s->createCpuTranslationFile(), 0); });
  std::ifstream in(cur + "/cpu_translation.2");
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 1024u);
  EXPECT_EQ(lines[0], "0 3");
  EXPECT_EQ(lines[1], "1 2");
  EXPECT_EQ(lines[4], "4 4");  // beyond the CPUs task 2 has now
  EXPECT_EQ(lines[5], "5 6");
  EXPECT_EQ(lines[7], "7 7");  // another node's task
  EXPECT_EQ(lines[1023], "1023 1023");

  // A link in the map's place: refused, its target untouched.
  const std::string target = dir.file("precious");
  std::ofstream(target) << "keep";
  fs::remove(cur + "/cpu_map.2");
  fs::create_symlink(target, cur + "/cpu_map.2");
  underLock(s, [&] { s->createCpuAssignmentFile(); });
  EXPECT_EQ(slurp(target), "keep");
  // A folder that is not the owner's.
  if (geteuid() == 0) {
    fs::remove(cur + "/cpu_map.2");
    ASSERT_EQ(::chown(cur.c_str(), 0, 0), 0);
    underLock(s, [&] { s->createCpuAssignmentFile(); });
    EXPECT_FALSE(fs::exists(cur + "/cpu_map.2"));
    underLock(s, [&] { EXPECT_EQ(s->createCpuTranslationFile(), 1); });
  }
}

}  // namespace
