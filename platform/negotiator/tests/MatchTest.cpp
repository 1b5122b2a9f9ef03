// The central manager's matching, in process: requirements against the
// machines' values, starters, class slots, the classes' max_jobs over the
// cluster, submission order, and the machines that rejected a step.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lib/config/Expression.h"
#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/model/Task.h"
#include "lib/model/VnMachine.h"
#include "lib/model/VnRunpolicy.h"
#include "lib/trans/AllCommands.h"
#include "platform/negotiator/MachineFit.h"
#include "platform/negotiator/Matcher.h"
#include "platform/negotiator/TaskInstances.h"

namespace {

struct StepAsk {
  StepAsk(std::string c = "", std::string r = "", int n = 1, int t = 1)
      : cls(std::move(c)), requirements(std::move(r)), nodes(n), tasks(t) {}
  std::string cls;
  std::string requirements;
  int nodes;
  int tasks;  // per node
};

// A job "id" with one step per ask, handed to the matcher; with
// `scheduler`, a job of that scheduler.
void addJob(Matcher& m, const std::string& id, const std::vector<StepAsk>& asks, const char* scheduler = "") {
  Job* job = new Job();
  job->get_ref("test");
  job->job_id = id.c_str();
  job->scheduler_id = scheduler;
  for (size_t i = 0; i < asks.size(); ++i) {
    Step* s = new Step();
    s->step_id = (id + "." + std::to_string(i)).c_str();
    auto* vars = new StepVars();
    vars->job_class = asks[i].cls.c_str();
    s->setStepVars(vars);
    Node* n = new Node();
    n->min_instances = n->max_instances = asks[i].nodes;
    n->requirements = asks[i].requirements.c_str();
    Task* t = new Task();
    t->num_tasks = asks[i].tasks * asks[i].nodes;
    n->tasks.add(t);
    s->nodes.add(n);
    job->addStep(s);
  }
  m.addJob("schedhost", job);
  job->rel_ref("test");
}

// The start orders of one match: "step@machine machine..." each.
std::vector<std::string> match(Matcher& m) {
  std::vector<std::string> out;
  for (Matcher::Start& s : m.match()) {
    std::string line = s.step_id + "@";
    for (size_t i = 0; i < s.machines.size(); ++i) line += (i ? " " : "") + s.machines[i];
    out.push_back(line);
    s.step->rel_ref("Matcher::match");
  }
  return out;
}

MachineSaid values(int starters, long memory, const std::string& arch, std::vector<std::string> features = {},
                   std::map<std::string, int> slots = {}) {
  MachineSaid s;
  s.starters = starters;
  s.memory = memory;
  s.disk = 500000;
  s.arch = arch;
  s.opsys = "Linux";
  s.features = std::move(features);
  s.slots = std::move(slots);
  return s;
}

using V = std::vector<std::string>;

TEST(Match, RequirementsAgainstTheMachinesValues) {
  const struct {
    const char* requirements;
    const char* machine;  // "" no machine
  } cases[] = {
      {"", "big"},
      {"Memory >= 1024", "big"},
      {"memory < 1024", "small"},
      {"Arch == \"aarch64\"", "small"},
      {"OpSys == \"Linux\" && Feature == \"gpu\"", "big"},
      {"Feature != \"gpu\"", "small"},
      {"Machine == \"small\"", "small"},
      {"Class == \"batch\"", "big"},
      {"Disk > 1000000", ""},
      {"Memory >= 99999999", ""},
      {"Memory >=", ""},       // does not parse
      {"Speed > 1", ""},       // a name no machine has
      {"Arch > 2", ""},        // cannot be evaluated
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requirements);
    Matcher m;
    m.machineValues("big", values(4, 8192, "x86_64", {"gpu", "ssd"}, {{"batch", 2}}), 1);
    m.machineValues("small", values(4, 512, "aarch64"), 1);
    addJob(m, "r.1", {{"", c.requirements}});
    std::string want = *c.machine ? std::string("r.1.0@") + c.machine : "";
    EXPECT_EQ(match(m), *c.machine ? V{want} : V{});
  }
}

TEST(Match, TheRequirementNoMachineMeetsIsNamed) {
  MachineValues big, small;
  big.name = "big";
  big.memory = 8192;
  big.arch = "x86_64";
  small.name = "small";
  small.memory = 512;
  small.arch = "aarch64";
  std::vector<const MachineValues*> both = {&big, &small};
  const struct {
    const char* text;
    const char* unmet;
  } cases[] = {
      {"Memory >= 1024", ""},
      {"Memory >= 99999999", "Memory >= 99999999"},
      {"Arch == \"x86_64\" && Memory >= 99999999 && Arch == \"ppc\"", "Memory >= 99999999"},
      // Each part met by a machine, the whole by none.
      {"Arch == \"aarch64\" && Memory > 1024", "Arch == \"aarch64\" && Memory > 1024"},
      {"(Memory > 1 && Arch == \"sparc\")", "(Memory > 1 && Arch == \"sparc\")"},
      {"Arch == \"a&&b\" && Memory > 1", "Arch == \"a&&b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(machinefit::unmetPart(c.text, both), c.unmet);
  }
}

TEST(Match, StartersAndClassSlotsInSubmissionOrder) {
  // Two starters: the first two steps start, the third when one ends.
  {
    Matcher m;
    m.machineValues("a", values(2, 1024, "x86_64"), 1);
    addJob(m, "s.1", {{}, {}, {}});
    EXPECT_EQ(match(m), (V{"s.1.0@a", "s.1.1@a"}));
    EXPECT_EQ(match(m), V{});
    m.stepReport(JobCompletedCmd, "s.1.1");
    EXPECT_EQ(match(m), V{"s.1.2@a"});
  }
  // A step's tasks take a starter each: three tasks do not fit two.
  {
    Matcher m;
    m.machineValues("a", values(2, 1024, "x86_64"), 1);
    addJob(m, "t.1", {{"", "", 1, 3}, {"", "", 1, 2}});
    EXPECT_EQ(match(m), V{"t.1.1@a"});
  }
  // One slot of class batch: a second batch step waits; a class the
  // machine has no slots of is not started there; a step of no class is.
  {
    Matcher m;
    m.machineValues("a", values(4, 1024, "x86_64", {}, {{"batch", 1}}), 1);
    addJob(m, "c.1", {{"batch"}, {"batch"}, {"other"}, {""}});
    EXPECT_EQ(match(m), (V{"c.1.0@a", "c.1.3@a"}));
    m.stepReport(JobCompletedCmd, "c.1.0");
    EXPECT_EQ(match(m), V{"c.1.1@a"});
  }
  // A machine that names no classes takes every class.
  {
    Matcher m;
    m.machineValues("a", values(4, 1024, "x86_64"), 1);
    addJob(m, "n.1", {{"batch"}, {"other"}});
    EXPECT_EQ(match(m), (V{"n.1.0@a", "n.1.1@a"}));
  }
  // A report's starters replace the configured ones; a machine that is
  // down takes nothing.
  {
    Matcher m;
    m.machineValues("a", values(4, 1024, "x86_64"), 1);
    MachineSaid now;
    now.starters = 1;
    m.machineValues("a", now, -1);
    m.machineValues("b", values(4, 1024, "x86_64"), 0);
    addJob(m, "p.1", {{}, {}});
    EXPECT_EQ(match(m), V{"p.1.0@a"});
    MachineValues v;
    ASSERT_TRUE(m.valuesOf("a", v));
    EXPECT_EQ(v.memory, 1024) << "values not reported are kept";
  }
}

// The jobs of an external scheduler are that scheduler's: none of their
// steps is matched, whether announced alone or beside the built-in
// scheduler's.
TEST(Match, AJobOfAnotherSchedulerIsNeverMatched) {
  Matcher m;
  m.machineValues("a", values(4, 1024, "x86_64"), 1);
  addJob(m, "x.1", {{}, {}}, "site_sched");
  addJob(m, "b.1", {{}}, "_Varnock_scheduler_ID_");
  addJob(m, "e.1", {{}});
  EXPECT_EQ(match(m), (V{"b.1.0@a", "e.1.0@a"}));
  EXPECT_EQ(match(m), V{});
}

// Steps of a kind that found no room (its class's slots taken) do not keep
// later steps of other kinds from the machines they fit, in the same pass
// and the next.
TEST(Match, StepsWithoutRoomLeaveTheOthersTheirMachines) {
  Matcher m;
  m.machineValues("a", values(4, 1024, "x86_64", {}, {{"batch", 1}, {"other", 4}}), 1);
  m.machineValues("b", values(1, 1024, "aarch64", {}, {{"other", 1}}), 1);
  addJob(m, "w.1",
         {{"batch"}, {"batch"}, {"batch", "", 1, 2}, {"batch"}, {"other", "Arch == \"aarch64\""}, {"other"}, {""}});
  EXPECT_EQ(match(m), (V{"w.1.0@a", "w.1.4@b", "w.1.5@a", "w.1.6@a"}));
  m.stepReport(JobCompletedCmd, "w.1.0");
  EXPECT_EQ(match(m), V{"w.1.1@a"});
  m.stepReport(JobCompletedCmd, "w.1.1");
  m.stepReport(JobCompletedCmd, "w.1.5");
  EXPECT_EQ(match(m), V{"w.1.3@a"}) << "two tasks of batch need two of its slots";
}

// A step of a higher system priority goes first; the others keep their
// submission order.
TEST(Match, SystemPriorityBeforeSubmissionOrder) {
  Matcher m;
  m.machineValues("a", values(2, 1024, "x86_64"), 1);
  Job* job = new Job();
  job->get_ref("test");
  job->job_id = "q.1";
  for (int i = 0; i < 4; ++i) {
    Step* s = new Step();
    s->step_id = ("q.1." + std::to_string(i)).c_str();
    if (i == 2) s->queue_sysprio = 10;
    job->addStep(s);
  }
  m.addJob("schedhost", job);
  job->rel_ref("test");
  EXPECT_EQ(match(m), (V{"q.1.2@a", "q.1.0@a"}));
}

TEST(Match, AClassesMaxJobsHoldsOverTheWholeCluster) {
  Matcher m;
  m.machineValues("a", values(4, 1024, "x86_64"), 1);
  m.machineValues("b", values(4, 1024, "x86_64"), 1);
  m.classLimits({{"small", 2}, {"free", -1}});
  addJob(m, "k.1", {{"small"}, {"small"}, {"small"}, {"free"}, {"free"}, {"free"}});
  std::vector<std::string> first = match(m);
  EXPECT_EQ(first, (V{"k.1.0@a", "k.1.1@a", "k.1.3@a", "k.1.4@a", "k.1.5@b"}));
  m.stepReport(JobRejectedCmd, "k.1.1", "a");  // idle again: room for one more, after its wait
  m.stepReport(JobCompletedCmd, "k.1.0");
  EXPECT_EQ(match(m), V{"k.1.2@a"});
}

TEST(Match, ARejectedStepGoesToAnotherMachineWhileOneFits) {
  Matcher m;
  m.machineValues("a", values(1, 1024, "x86_64"), 1);
  m.machineValues("b", values(1, 1024, "x86_64"), 1);
  addJob(m, "j.1", {{}});
  EXPECT_EQ(match(m), V{"j.1.0@a"});
  m.stepReport(JobRejectedCmd, "j.1.0", "a");
  // Its wait first (1 s after the first return).
  EXPECT_EQ(match(m), V{});
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(match(m), V{"j.1.0@b"});
  // Rejected by both (the report names no machine: the one it had): the
  // machines are tried again, after a longer wait.
  m.stepReport(JobRejectedCmd, "j.1.0", "");
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(match(m), V{"j.1.0@a"});
}

// The job-queue daemon held a step (at its reject limit) and then
// announced it again with what it knew before the hold's flags reached it:
// the step stays held, until a release here lets it be matched.
TEST(Match, AHeldStepAnnouncedAgainBeforeItsHoldStaysHeld) {
  Matcher m;
  m.machineValues("a", values(1, 1024, "x86_64"), 1);
  addJob(m, "h.1", {{}});
  Matcher::Known now;
  ASSERT_TRUE(m.setHeld("h.1.0", true, now, Step::FLAG_USER_HOLD));
  EXPECT_EQ(match(m), V{});
  addJob(m, "h.1", {{}});
  EXPECT_EQ(match(m), V{});
  std::vector<Matcher::Known> k = m.lookup("h.1.0");
  ASSERT_EQ(k.size(), 1u);
  EXPECT_TRUE(k[0].held);
  EXPECT_NE(k[0].flags & Step::FLAG_USER_HOLD, 0);
  ASSERT_TRUE(m.setHeld("h.1.0", false, now, Step::FLAG_USER_HOLD));
  EXPECT_EQ(match(m), V{"h.1.0@a"});
}

// The job-queue daemon refuses the start order of a step it holds: held
// before or after the refusal comes back, the step waits for its release
// only, and is matched at its release.
TEST(Match, AHeldStepsRefusedStartOrderLeavesItToItsRelease) {
  for (bool held_first : {true, false}) {
    SCOPED_TRACE(held_first ? "held, then refused" : "refused, then held");
    Matcher m;
    m.machineValues("a", values(1, 1024, "x86_64"), 1);
    addJob(m, "r.1", {{}});
    ASSERT_EQ(match(m), V{"r.1.0@a"});
    Matcher::Known now;
    if (held_first) {
      ASSERT_TRUE(m.setHeld("r.1.0", true, now));
    }
    m.startFailed("r.1.0", -1);
    if (!held_first) {
      ASSERT_TRUE(m.setHeld("r.1.0", true, now));
    }
    EXPECT_EQ(match(m), V{});
    ASSERT_TRUE(m.setHeld("r.1.0", false, now));
    EXPECT_EQ(match(m), V{"r.1.0@a"});
  }
}

// The order that lifts a hold goes to the job-queue daemon on another
// connection than the start orders: a step matched at its release may find
// the daemon still holding it.  That refusal is tried again after a wait,
// where another refusal leaves the step waiting for the daemon's word.
TEST(Match, AStartOrderThatOvertookItsReleaseIsTriedAgain) {
  Matcher m;
  m.machineValues("a", values(1, 1024, "x86_64"), 1);
  addJob(m, "r.1", {{}});
  Matcher::Known now;
  ASSERT_TRUE(m.setHeld("r.1.0", true, now));
  EXPECT_EQ(match(m), V{});
  ASSERT_TRUE(m.setHeld("r.1.0", false, now));
  ASSERT_EQ(match(m), V{"r.1.0@a"});
  m.startFailed("r.1.0", -1);
  EXPECT_EQ(match(m), V{});
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(match(m), V{"r.1.0@a"});
  // Refused again: the daemon's word is waited for.
  m.startFailed("r.1.0", -1);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(match(m), V{});
}

TEST(Match, WhatAMachineObjectSays) {
  VnMachine mach;
  mach.name = "m";
  mach.cpus = 16;
  EXPECT_EQ(machinefit::saidOf(mach).starters, 16) << "no run policy: its processors";
  auto* p = new VnRunpolicy();
  p->max_starters = 3;
  auto* batch = new VnRunclass();
  batch->class_name = "batch";
  batch->max_jobs_per_class = 2;
  p->add_runclass(batch);
  auto* gone = new VnRunclass();
  gone->class_name = "gone";
  gone->max_jobs_per_class = 0;
  gone->flags = VnRunclass::RunclassDefunct;
  p->add_runclass(gone);
  mach.setCurrentRunpolicy(p);
  mach.real_memory = 2048;
  mach.architecture = "x86_64";
  mach.feature_list.insert(string("gpu"));
  MachineSaid s = machinefit::saidOf(mach);
  EXPECT_EQ(s.starters, 3);
  ASSERT_TRUE(s.slots.has_value());
  EXPECT_EQ(*s.slots, (std::map<std::string, int>{{"batch", 2}}));
  EXPECT_EQ(s.memory, 2048);
  EXPECT_EQ(s.arch, "x86_64");
  EXPECT_FALSE(s.opsys.has_value()) << "not set: not said";
  EXPECT_EQ(s.features, std::vector<std::string>{"gpu"});
}

}  // namespace

// A step bound to a reservation: only on the reservation's machines; a
// firm binding to a reservation not known waits, a soft one runs anywhere;
// once the reservation is gone the step is bound no more.
TEST(Match, ABoundStepRunsOnlyOnItsReservationsMachines) {
  struct Row {
    const char* what;
    bool reserved;     // the reservation is known
    int method;        // 4 firm, 8 soft
    bool removed;      // the reservation is removed before the match
    std::string expected;
  };
  const Row rows[] = {
      {"firm, reservation known", true, 4, false, "j.0@m3"},
      {"soft, reservation known", true, 8, false, "j.0@m3"},
      {"firm, reservation not known: waits", false, 4, false, ""},
      {"soft, reservation not known: anywhere", false, 8, false, "j.0@m1"},
      {"firm, reservation removed: anywhere", true, 4, true, "j.0@m1"},
  };
  for (const Row& r : rows) {
    Matcher m;
    for (const char* name : {"m1", "m2", "m3"}) m.machine(name, 2, 1);
    if (r.reserved) m.reservationMachines("h.r.1", {"m3"});
    addJob(m, "j", {StepAsk()});
    ASSERT_TRUE(m.bind("j.0", "h.r.1", r.method)) << r.what;
    EXPECT_EQ(m.boundTo("j.0"), "h.r.1") << r.what;
    if (r.removed) m.reservationMachines("h.r.1", {});
    std::vector<std::string> got = match(m);
    EXPECT_EQ(got.empty() ? "" : got[0], r.expected) << r.what;
  }
  // A step bound from its announcement, two nodes on a reservation of two
  // machines out of three.
  Matcher m;
  for (const char* name : {"m1", "m2", "m3"}) m.machine(name, 2, 1);
  m.reservationMachines("h.r.2", {"m2", "m3"});
  addJob(m, "k", {StepAsk("", "", 2)});
  EXPECT_FALSE(m.bind("k.9", "h.r.2", 4));
  ASSERT_TRUE(m.bind("k.0", "h.r.2", 4));
  EXPECT_EQ(match(m), std::vector<std::string>{"k.0@m2 m3"});
  // Machines for a reservation by job step: one per node instance.
  addJob(m, "l", {StepAsk("", "", 2)});
  std::vector<std::string> chosen;
  ASSERT_TRUE(m.machinesFor("l.0", chosen));
  EXPECT_EQ(chosen, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_FALSE(m.machinesFor("l.7", chosen));
}

namespace {

// A plain parallel step's task instances for its machines: the master
// task's on the first machine (task id -1), then num_tasks of the parallel
// task on every machine of the node, the ids counting up; made afresh when
// the step is started again.  Other steps get none.
TEST(Match, AParallelStepsTaskInstancesFollowItsMachines) {
  struct Case {
    const char* name;
    int parallel_type;
    bool master;
    int machines_wanted;
    int per_machine;
    std::vector<std::string> machines;
    std::vector<std::pair<int, std::string>> master_instances, task_instances;
  };
  const std::vector<Case> cases = {
      {"three machines, two each", Step::PARALLEL, true, 3, 2, {"a", "b", "c"},
       {{-1, "a"}}, {{0, "a"}, {1, "a"}, {2, "b"}, {3, "b"}, {4, "c"}, {5, "c"}}},
      {"one machine", Step::PARALLEL, true, 1, 1, {"a"}, {{-1, "a"}}, {{0, "a"}}},
      {"no master task", Step::PARALLEL, false, 2, 1, {"a", "b"}, {}, {{0, "a"}, {1, "b"}}},
      {"fewer machines than wanted", Step::PARALLEL, true, 3, 1, {"a", "b"}, {{-1, "a"}}, {{0, "a"}, {1, "b"}}},
      {"a serial step", Step::SERIAL, false, 1, 1, {"a"}, {}, {}},
  };
  for (const Case& c : cases) {
    Step step;
    step.parallel_type = static_cast<Step::parallel_mode>(c.parallel_type);
    auto* node = new Node();
    node->min_instances = c.machines_wanted;
    Task* master = nullptr;
    if (c.master) {
      master = new Task();
      master->_task_type = Task::MASTER;
      node->tasks.add(master);
    }
    auto* task = new Task();
    task->_task_type = c.parallel_type == Step::SERIAL ? Task::MASTER : Task::PARALLEL;
    task->num_tasks = c.per_machine;
    node->tasks.add(task);
    step.nodes.add(node);
    for (int round = 0; round < 2; ++round) {
      taskinstances::assign(step, c.machines);
      auto got = [](Task* t) {
        std::vector<std::pair<int, std::string>> out;
        for (int i = 0; t && i < t->task_instances.size(); ++i)
          out.emplace_back(t->task_instances[i]->task_id, t->task_instances[i]->machine_name.c_str());
        return out;
      };
      if (master) {
        EXPECT_EQ(got(master), c.master_instances) << c.name;
      }
      if (c.parallel_type == Step::SERIAL) {
        EXPECT_EQ(task->task_instances.size(), 0) << c.name;
      } else {
        EXPECT_EQ(got(task), c.task_instances) << c.name << " round " << round;
      }
    }
  }
}

}  // namespace
