// The CPUs the node daemon gave a step's task instances, on the starter's
// side: each task process runs bound to its instance's CPUs (the kernel's
// Cpus_allowed_list shows them), and the step's thread placement names
// them.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "lib/model/Job.h"
#include "starter/CpuSets.h"
#include "starter/StarterProcess.h"
#include "starter/StepEnvironment.h"
#include "tests/harness/Harness.h"

using namespace starter;

namespace {

std::vector<int> allowedHere() {
  cpu_set_t s;
  CPU_ZERO(&s);
  std::vector<int> out;
  if (::sched_getaffinity(0, sizeof s, &s) != 0) return out;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &s)) out.push_back(c);
  return out;
}

TEST(TaskCpus, EachTaskRunsOnTheCpusOfItsInstance) {
  const std::vector<int> mine = allowedHere();
  ASSERT_FALSE(mine.empty());
  struct Case {
    const char* name;
    std::vector<int> given;
    std::vector<int> seen;
  };
  std::vector<Case> cases = {
      {"one CPU", {mine.front()}, {mine.front()}},
      {"none given: the starter's own", {}, mine},
  };
  if (mine.size() > 2) cases.push_back({"two apart", {mine.front(), mine.back()}, {mine.front(), mine.back()}});
  harness::TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskInstance ti;
    ti.setProcIds(c.given);
    const std::string out = dir.file("status." + std::to_string(n++));
    TaskProcess p(StarterProcess::TASK, nullptr, &ti);
    EXPECT_EQ(p.bind_cpus, !c.given.empty());
    ASSERT_EQ(p.setpenv({"PATH=/usr/bin:/bin"}, {"/bin/sh", "-c", "grep Cpus_allowed_list: /proc/self/status > " + out}),
              0);
    ASSERT_EQ(p.wait(30000), 0);
    std::ifstream in(out);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "Cpus_allowed_list:\t" + VnCpuSet::cpuList(c.seen));
  }
}

// A task joins the CPU set made for its instance before it runs (its
// control group is the set, its allowed CPUs the set's); freeing the set
// takes back a process the task left in it, and names that are not plain
// set names are refused before anything is made.
TEST(TaskCpus, ATaskJoinsItsInstancesCpuSetAndTheSetIsFreedAfterIt) {
  struct ListCase {
    std::vector<int> cpus;
    const char* text;
  };
  for (const ListCase& c : {ListCase{{0}, "0"}, ListCase{{0, 1, 2, 5}, "0-2,5"}, ListCase{{1, 3}, "1,3"},
                            ListCase{{}, ""}})
    EXPECT_EQ(VnCpuSet::cpuList(c.cpus), c.text);
  const std::string odd = VnCpuSet::setName("host/../x 1.2", 0, 1, 42);
  EXPECT_TRUE(VnCpuSet::validName(odd)) << odd;
  EXPECT_EQ(odd.find('/'), std::string::npos);
  std::string why;
  for (const char* bad : {"", "..", "a/b", "../varn", "a b"}) {
    EXPECT_FALSE(VnCpuSet::validName(bad)) << bad;
    EXPECT_EQ(VnCpuSet::makeCpuSet(bad, {0}, why), -1) << bad;
    EXPECT_EQ(VnCpuSet::joinFile(bad), "") << bad;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (VnCpuSet::root().empty()) GTEST_SKIP() << "no cpuset control group hierarchy";
  const std::vector<int> mine = allowedHere();
  ASSERT_FALSE(mine.empty());
  const std::string name = VnCpuSet::setName("test.step.0", 1, 0, static_cast<int>(::getpid()));
  EXPECT_EQ(VnCpuSet::makeCpuSet(name, {}, why), -1);
  ASSERT_EQ(VnCpuSet::makeCpuSet(name, {mine.back()}, why), 0) << why;
  const std::string dir = VnCpuSet::root() + "/varn/" + name;
  harness::TempDir tmp;
  const std::string out = tmp.file("cgroup");
  TaskInstance ti;
  TaskProcess task(StarterProcess::TASK, nullptr, &ti);
  task.cpuset_join = VnCpuSet::joinFile(name);
  ASSERT_EQ(task.setpenv({"PATH=/usr/bin:/bin"},
                         {"/bin/sh", "-c", "cat /proc/self/cgroup > " + out + "; grep Cpus_allowed_list: /proc/self/status >> " + out}),
            0);
  ASSERT_EQ(task.wait(30000), 0);
  const std::string seen = harness::readFile(out);
  EXPECT_NE(seen.find(":/varn/" + name + "\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Cpus_allowed_list:\t" + std::to_string(mine.back()) + "\n"), std::string::npos) << seen;
  // A process left behind in the set.
  TaskProcess left(StarterProcess::TASK, nullptr, &ti);
  left.cpuset_join = VnCpuSet::joinFile(name);
  ASSERT_EQ(left.setpenv({"PATH=/usr/bin:/bin"}, {"/bin/sleep", "60"}), 0);
  ASSERT_TRUE(harness::waitFor([&] { return harness::readFile(dir + "/cgroup.procs").find(std::to_string(left.getpid())) != std::string::npos; }, 30000));
  EXPECT_EQ(VnCpuSet::freeCpuSet(name, why), 0) << why;
  struct stat sb;
  EXPECT_NE(::stat(dir.c_str(), &sb), 0);
  EXPECT_EQ(::kill(left.getpid(), 0), 0);
  ::kill(left.getpid(), SIGKILL);
  left.wait(30000);
  // Freeing again, or a set never made, is no error.
  EXPECT_EQ(VnCpuSet::freeCpuSet(name, why), 0) << why;
}

// The step's instances carry their CPUs into the thread placement: every
// instance of the tasks that are not the master's for a parallel step, the
// master task's first instance for a serial one.
TEST(TaskCpus, ThreadPlacementNamesTheInstancesCpus) {
  auto stepOf = [](Step::parallel_mode mode, const std::vector<std::vector<int>>& per_instance, bool master) {
    auto* s = new Step();
    s->parallel_type = mode;
    s->rset_req.parallel_threads = 2;
    auto* node = new Node();
    if (master) {
      auto* m = new Task();
      m->_task_type = Task::MASTER;
      auto* mi = new TaskInstance();
      mi->setProcIds({6, 7});
      m->task_instances.add(mi);
      node->tasks.add(m);
    }
    auto* t = new Task();
    for (const auto& cpus : per_instance) {
      auto* ti = new TaskInstance();
      ti->setProcIds(cpus);
      t->task_instances.add(ti);
    }
    node->tasks.add(t);
    s->nodes.add(node);
    return s;
  };
  using E = std::vector<std::string>;
  struct Case {
    const char* name;
    Step::parallel_mode mode;
    bool master;
    E entries;
  };
  const std::vector<Case> cases = {
      {"parallel, two tasks", Step::PARALLEL, true,
       E{"OMP_NUM_THREADS=2", "SMPOPTSTASK1=parthds=2:procs=0,1", "SMPOPTSTASK2=parthds=2:procs=2,3",
         "SMPOPTSCOUNT=2"}},
      {"serial: the master task's instance", Step::SERIAL, true,
       E{"OMP_NUM_THREADS=2", "GOMP_CPU_AFFINITY=6,7", "KMP_AFFINITY=proclist=[6,7],explicit"}},
      {"serial without a master task", Step::SERIAL, false, E{"OMP_NUM_THREADS=2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Step* s = stepOf(c.mode, {{1, 0}, {2, 3}}, c.master);
    s->get_ref("test");
    EXPECT_EQ(Environment::threadEntries(c.mode == Step::SERIAL, 2, Environment::instanceCpus(*s)), c.entries);
    s->rel_ref("test");
  }
}

// Decoded CPU lists are checked: out of range or out of order, the list is
// dropped.
TEST(TaskCpus, UnsoundDecodedCpuListsAreDropped) {
  struct Case {
    std::vector<int> raw;
    std::vector<int> kept;
  };
  const std::vector<Case> cases = {
      {{0, 2, 5}, {0, 2, 5}}, {{-1, 2}, {}}, {{3, 1}, {}}, {{1, 1}, {}}, {{1024}, {}}, {{1023}, {1023}},
  };
  for (const Case& c : cases) {
    TaskInstance ti;
    for (int v : c.raw) ti.cpu_usage.insert(v);
    ti.verify_content();
    EXPECT_EQ(ti.getProcIds(), c.kept);
  }
}

}  // namespace
