// The parallel manager's host list (what the machine file holds, one line
// per task), the machine file's path, and its answers on a passed
// connection while the step is preempted or ended.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include <string>
#include <utility>
#include <vector>

#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "lib/model/Task.h"
#include "lib/model/Status.h"
#include "lib/net/VnSocket.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"
#include "starter/ParallelMgr.h"
#include "starter/Starter.h"

using starter::ParallelMgr;

namespace {

// A step of one node per entry: each node holds tasks, each task its
// instances as (task id, host).
using Instances = std::vector<std::pair<int, std::string>>;

std::vector<std::string> hostsOf(const std::vector<std::vector<Instances>>& nodes) {
  auto* job = new Job();
  job->get_ref("ParallelMgrTest");
  auto* step = new Step();
  for (const auto& tasks : nodes) {
    auto* node = new Node();
    for (const Instances& inst : tasks) {
      auto* task = new Task();
      for (const auto& [id, host] : inst) {
        auto* ti = new TaskInstance();
        ti->task_id = id;
        ti->machine_name = host.c_str();
        task->task_instances.add(ti);
      }
      node->tasks.add(task);
    }
    step->nodes.add(node);
  }
  job->addStep(step);
  std::vector<std::string> out = ParallelMgr::hostList(*step);
  job->rel_ref("ParallelMgrTest");
  return out;
}

}  // namespace

TEST(ParallelMgr, MachineFileLinesFollowTaskIds) {
  struct Case {
    const char* name;
    std::vector<std::vector<Instances>> nodes;
    std::vector<std::string> lines;
  } cases[] = {
      {"three nodes, one task each, master on the first",
       {{{{-1, "a"}}, {{0, "a"}}}, {{{1, "b"}}}, {{{2, "c"}}}},
       {"a", "b", "c"}},
      {"master and two tasks: two lines, task 0 first",
       {{{{-1, "m"}}, {{1, "y"}, {0, "x"}}}},
       {"x", "y"}},
      {"two tasks per node",
       {{{{-1, "a"}}, {{0, "a"}, {1, "a"}}}, {{{2, "b"}, {3, "b"}}}},
       {"a", "a", "b", "b"}},
      {"the master's instance alone names the one line", {{{{-1, "solo"}}}}, {"solo"}},
      {"a task id beyond the list changes nothing", {{{{-1, "a"}}, {{0, "a"}, {7, "z"}}}}, {"a", ""}},
      {"no instance at all: one empty line", {}, {""}},
  };
  for (const Case& c : cases) EXPECT_EQ(hostsOf(c.nodes), c.lines) << c.name;
}

TEST(ParallelMgr, MachineFileNameStaysInTheExecuteFolder) {
  EXPECT_EQ(ParallelMgr::machineFileName("/e", "h.1.0"), "/e/h.1.0.machinefile");
  for (const char* bad : {"", ".", "..", "a/b", "../x"}) EXPECT_EQ(ParallelMgr::machineFileName("/e", bad), "") << bad;
  EXPECT_EQ(ParallelMgr::machineFileName("", "h.1.0"), "");
}

// A connection passed by the node daemon (76, 130) while the step is
// preempted is answered -13 before anything is read from it; an ended step
// -8; once the step is READY again the next connection is read and served.
TEST(ParallelMgr, PassedConnectionsOfAPreemptedStepAreAnswered13AndTheNextIsServed) {
  starter::Starter process;
  auto* job = new Job();
  job->get_ref("ParallelMgrTest");  // the manager's, given back by it
  job->addStep(new Step());
  ParallelMgr m(job);
  Status* rec = m.status_mgr->statusRec();
  ASSERT_NE(rec, nullptr);
  struct Case {
    const char* name;
    Status::state_code state;
    int command;
    bool send_id, send_cmd;  // what the launcher sends (task id, command)
    std::vector<int> replies;
  } cases[] = {
      {"76, preempted", Status::STATE_PREEMPTED, PassOpenSocketCmd, true, true, {ParallelMgr::SLAVE_PREEMPTED}},
      {"130, preempted: no 0 first", Status::STATE_PREEMPTED, SpawnParallelTaskManagerCmd, false, true,
       {ParallelMgr::SLAVE_PREEMPTED}},
      {"76, ended", Status::STATE_COMPLETED, PassOpenSocketCmd, true, true, {ParallelMgr::SLAVE_TERMINATED}},
      {"76, preempted again", Status::STATE_PREEMPTED, PassOpenSocketCmd, true, true,
       {ParallelMgr::SLAVE_PREEMPTED}},
      // Resumed: the request is read and judged (no task 9 here, no task
      // READY for a task manager).
      {"76, ready: a task this machine lacks", Status::STATE_READY, PassOpenSocketCmd, true, true,
       {ParallelMgr::SLAVE_NO_SUCH_TASK}},
      {"130, ready: 0, then none READY", Status::STATE_READY, SpawnParallelTaskManagerCmd, false, true,
       {0, ParallelMgr::SLAVE_NOT_READY}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec->state = c.state;
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    std::unique_ptr<VnStream> launcher(VnStream::connected(sv[1]));
    launcher->setTimeout(5000);
    launcher->encode();
    int task_id = 9;
    std::string cmd = "true";
    if (c.send_id) {
      ASSERT_TRUE(launcher->routeInt(task_id));
    }
    if (c.send_cmd) {
      ASSERT_TRUE(launcher->routeText(cmd) && launcher->endofrecord(1));
    }
    m.runPassedConnection(sv[0], c.command);  // takes the connection
    launcher->decode();
    for (int want : c.replies) {
      int got = 12345;
      ASSERT_TRUE(launcher->routeInt(got));
      EXPECT_EQ(got, want);
      launcher->skiprecord();
    }
    // Nothing more, and the starter's end is closed.
    int more = 0;
    EXPECT_FALSE(launcher->routeInt(more));
  }
  rec->state = Status::STATE_PENDING;
}

// The step's master task is this machine's only where one of its instances
// runs: a machine without it asks for no whole job, writes no machine file
// and starts no master task.
TEST(ParallelMgr, OnlyTheMachineOfTheMasterTasksInstanceRunsIt) {
  starter::Starter process;
  const std::string here = VnSocket::localHostName();
  struct Case {
    const char* name;
    std::vector<std::string> master_hosts;  // the master task's instances
    bool runs_here;
  } cases[] = {
      {"its instance is this machine's", {here}, true},
      {"its instance is another machine's", {"elsewhere.invalid"}, false},
      {"no instance of it came here", {}, false},
      {"an instance that names no machine", {""}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* job = new Job();
    job->get_ref("ParallelMgrTest");  // the manager's, given back by it
    auto* step = new Step();
    step->parallel_type = Step::PARALLEL;
    auto* node = new Node();
    auto* master = new Task();
    master->_task_type = Task::MASTER;
    for (const std::string& h : c.master_hosts) {
      auto* ti = new TaskInstance();
      ti->task_id = -1;
      ti->machine_name = h.c_str();
      master->task_instances.add(ti);
    }
    node->tasks.add(master);
    auto* task = new Task();
    auto* ti = new TaskInstance();
    ti->task_id = 0;
    ti->machine_name = here.c_str();
    task->task_instances.add(ti);
    node->tasks.add(task);
    step->nodes.add(node);
    job->addStep(step);
    ParallelMgr m(job);
    EXPECT_EQ(m.master_task == master, c.runs_here);
    if (!c.runs_here) {
      // Below the top of the tree: the job as it came, and no machine file.
      EXPECT_EQ(m.getFullJob(), 0);
      EXPECT_EQ(m.full_job, job);
      EXPECT_EQ(m.buildHostList(), 0);
      EXPECT_TRUE(m.machine_file_name.empty());
      EXPECT_TRUE(m.host_list.empty());
    }
  }
}
