// The CPUs the node daemon gave a step's task instances, on the starter's
// side: each task process runs bound to its instance's CPUs (the kernel's
// Cpus_allowed_list shows them), and the step's thread placement names
// them.
#include <gtest/gtest.h>
#include <sched.h>

#include <fstream>
#include <string>
#include <vector>

#include "lib/model/Job.h"
#include "starter/StarterProcess.h"
#include "starter/StepEnvironment.h"
#include "tests/harness/Harness.h"

using namespace starter;

namespace {

// The kernel's form of a CPU list: ascending ranges "0-2,5".
std::string kernelList(const std::vector<int>& cpus) {
  std::string out;
  for (size_t i = 0; i < cpus.size();) {
    size_t j = i;
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
    out += (out.empty() ? "" : ",") + std::to_string(cpus[i]);
    if (j > i) out += "-" + std::to_string(cpus[j]);
    i = j + 1;
  }
  return out;
}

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
    EXPECT_EQ(line, "Cpus_allowed_list:\t" + kernelList(c.seen));
  }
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
