// The run policy and node control with the real programs on loopback:
// vnrsubmit (as varnuser1), Varn_schedd, the stand-in central manager,
// Varn_startd and Varn_starter, with a step whose task burns CPU.  The node
// suspend command (48) stops the task (its CPU time stays put) and resume
// (46) continues it; a SUSPEND expression that comes true stops the step
// and CONTINUE starts it again; with process tracking on, the preempt order
// (95) writes FROZEN to the starter's freezer group and the resume order
// (96) THAWED, and the task, which its starter put into the group, stops
// and runs again with it, as does, at node suspend, a process that left the
// task's session; the starter reports the step preempted and then running
// again, up to the job-queue daemon.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "lib/trans/AllCommands.h"
#include "tests/harness/NodeRoad.h"

namespace fs = std::filesystem;
using namespace startd_program;

namespace {

// Fields of /proc/<pid>/stat after the command name: [0] state, [11]
// utime, [12] stime.
std::vector<std::string> statFields(int pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  std::vector<std::string> out;
  if (close == std::string::npos) return out;
  std::istringstream in(stat.substr(close + 2));
  std::string f;
  while (in >> f) out.push_back(f);
  return out;
}
long cpuTicks(int pid) {
  std::vector<std::string> f = statFields(pid);
  return f.size() > 12 ? std::atol(f[11].c_str()) + std::atol(f[12].c_str()) : -1;
}
std::string procState(int pid) {
  std::vector<std::string> f = statFields(pid);
  return f.empty() ? "" : f[0];
}

// The real freezer mount of this machine, "" when it has none.
std::string realFreezer() {
  std::ifstream in("/proc/mounts");
  std::string dev, dir, type, opts, rest;
  std::string found;
  while (in >> dev >> dir >> type >> opts) {
    std::getline(in, rest);
    if (type == "cgroup" && opts.find("freezer") != std::string::npos) found = dir;
  }
  return found;
}

struct PolicyCluster : NodeRoad {
  explicit PolicyCluster(std::vector<std::string> more = {})
      : NodeRoad(sets(std::move(more)), "varn_test_policy_" + std::to_string(getpid())) {}
  static std::vector<std::string> sets(std::vector<std::string> more) {
    more.push_back("POLLING_FREQUENCY=1");
    return more;
  }
  ~PolicyCluster() {
    // A frozen group keeps its processes from ending: thaw what is left.
    std::string f = realFreezer();
    std::error_code ec;
    if (!f.empty())
      for (auto& e : fs::recursive_directory_iterator(f + "/" + group, ec))
        if (e.path().filename() == "freezer.state") std::ofstream(e.path()) << "THAWED\n";
  }
  // A step whose task writes its pid and burns CPU; once it ran, a new
  // run of the same job ends at once.
  std::string submitBusy(const std::string& name) {
    return submit(name, "",
                  "if [ -e " + name + ".ran ]; then exit 0; fi\ntouch " + name + ".ran\necho $$ > " + name +
                      ".pid\nwhile :; do :; done\n");
  }
  bool running(const std::string& name) const {
    return waitFor([&] { return pidFile(name + ".pid") > 0; }, 60000ms);
  }
  // A control command (45-48) from the local machine.
  int control(int cmd) const {
    std::string out;
    return harness::run(
        {harness::program("vnpeer"), "send", "-h", "127.0.0.1", "-p", std::to_string(port()), std::to_string(cmd)},
        out, 20000);
  }
  // A job order with the step id and no answer.
  int order(int cmd, const std::string& sid) const {
    std::string out;
    return harness::run({harness::program("vnpeer"), "send", "-h", "127.0.0.1", "-p", std::to_string(port()),
                         std::to_string(cmd), "s:" + sid, "eor"},
                        out, 20000);
  }
  // Whether the task's CPU time grows within `limit` (it runs).
  static bool cpuGrows(int pid, std::chrono::milliseconds limit) {
    long before = cpuTicks(pid);
    return waitFor([&] { return cpuTicks(pid) > before; }, limit);
  }
};

TEST(RunPolicyEndToEnd, NodeSuspendStopsTheStepAndResumeContinuesIt) {
  ASSERT_TRUE(harness::mungeRunning());
  ASSERT_NE(uidOf("varnuser1"), static_cast<uid_t>(-1));
  PolicyCluster c;
  ASSERT_TRUE(c.start()) << c.everything();
  std::string sid = c.submitBusy("busy");
  ASSERT_FALSE(sid.empty()) << c.everything();
  ASSERT_TRUE(c.running("busy")) << c.everything();
  int task = c.pidFile("busy.pid");
  ASSERT_TRUE(waitFor([&] { return c.scheddCount(sid, "RUNNING") > 0; })) << c.everything();
  ASSERT_TRUE(PolicyCluster::cpuGrows(task, 20000ms));

  ASSERT_EQ(c.control(SuspendCmd), 0);
  EXPECT_TRUE(waitFor([&] { return procState(task) == "T"; })) << c.everything();
  EXPECT_FALSE(PolicyCluster::cpuGrows(task, 1500ms)) << "a suspended task does not run";
  // The starter does not report a suspension; its log says it.
  EXPECT_TRUE(contains(c.starterLogs(), sid + " Step status changed from RUNNING to SUSPENDED."));
  std::string log = slurp(c.log());
  EXPECT_TRUE(contains(log, "Got SUSPEND command.")) << log;
  EXPECT_TRUE(contains(log, "Called suspend_order()"));

  ASSERT_EQ(c.control(ResumeCmd), 0);
  EXPECT_TRUE(waitFor([&] { return procState(task) != "T"; })) << c.everything();
  EXPECT_TRUE(PolicyCluster::cpuGrows(task, 20000ms)) << c.everything();
  EXPECT_TRUE(contains(slurp(c.log()), "Called resume_order()"));
  EXPECT_TRUE(contains(c.starterLogs(), sid + " Step status changed from SUSPENDED to RUNNING."));
}

TEST(RunPolicyEndToEnd, SuspendExpressionStopsTheStepAndContinueStartsItAgain) {
  ASSERT_TRUE(harness::mungeRunning());
  // The machine's custom metric is 7 while the flag file exists.
  harness::TempDir t;
  std::string flag = t.file("flag"), script = t.file("metric");
  std::ofstream(script) << "#!/bin/sh\n[ -e " + flag + " ] && exit 7\nexit 0\n";
  chmod(script.c_str(), 0755);
  PolicyCluster c({"CUSTOM_METRIC_COMMAND=" + script, "SUSPEND=CustomMetric == 7", "CONTINUE=CustomMetric == 0"});
  ASSERT_TRUE(c.start()) << c.everything();
  std::string sid = c.submitBusy("policy");
  ASSERT_FALSE(sid.empty()) << c.everything();
  ASSERT_TRUE(c.running("policy")) << c.everything();
  int task = c.pidFile("policy.pid");
  ASSERT_TRUE(waitFor([&] { return c.scheddCount(sid, "RUNNING") > 0; })) << c.everything();

  std::ofstream(flag) << "on\n";
  EXPECT_TRUE(waitFor([&] { return procState(task) == "T"; }, 30000ms)) << c.everything();
  EXPECT_FALSE(PolicyCluster::cpuGrows(task, 1500ms));
  EXPECT_TRUE(contains(slurp(c.log()), "Called suspend_order()"));

  fs::remove(flag);
  EXPECT_TRUE(waitFor([&] { return procState(task) != "T"; }, 30000ms)) << c.everything();
  EXPECT_TRUE(PolicyCluster::cpuGrows(task, 20000ms));
  EXPECT_TRUE(contains(slurp(c.log()), "Called resume_order()"));
}

TEST(RunPolicyEndToEnd, PreemptFreezesTheStarterGroupAndResumeThawsIt) {
  ASSERT_TRUE(harness::mungeRunning());
  const std::string freezer = realFreezer();
  if (freezer.empty()) GTEST_SKIP() << "no freezer control group on this machine";
  PolicyCluster c({"PROCESS_TRACKING=true"});
  ASSERT_TRUE(c.start()) << c.everything();
  std::string sid = c.submitBusy("frozen");
  ASSERT_FALSE(sid.empty()) << c.everything();
  ASSERT_TRUE(c.running("frozen")) << c.everything();
  int task = c.pidFile("frozen.pid");
  ASSERT_TRUE(waitFor([&] { return c.scheddCount(sid, "RUNNING") > 0; })) << c.everything();
  int starter = c.starterPid(sid);
  ASSERT_GT(starter, 0);
  const std::string grp =
      freezer + "/" + c.group + "/" + std::to_string(c.daemon->pid) + "/" + std::to_string(starter);
  ASSERT_TRUE(fs::exists(grp + "/freezer.state")) << grp << c.everything();
  // The starter put the task into its group, where the step's processes
  // belong.
  ASSERT_TRUE(contains(slurp(grp + "/tasks"), std::to_string(task))) << slurp(grp + "/tasks");

  ASSERT_EQ(c.order(JobPreemptCmd, sid), 0);
  EXPECT_TRUE(waitFor([&] { return slurp(grp + "/freezer.state") == "FROZEN\n"; })) << c.everything();
  EXPECT_FALSE(PolicyCluster::cpuGrows(task, 1500ms)) << "a frozen task does not run";
  std::string log = slurp(c.log());
  EXPECT_TRUE(contains(log, "JOB_PREEMPT: received preemption order for " + sid)) << log;
  EXPECT_TRUE(contains(log, "Operation successful for step " + sid));
  EXPECT_TRUE(contains(log, "Sending preempt trans to starter"));
  // The starter takes the order and reports the step preempted; the node
  // daemon passes it on.
  const std::string preempted = "Step " + sid + " status PREEMPTED from its starter.";
  EXPECT_TRUE(waitFor([&] { return contains(slurp(c.log()), preempted); })) << c.everything();
  EXPECT_TRUE(contains(c.starterLogs(), sid + " Received PREEMPT JOB command."));
  EXPECT_TRUE(waitFor([&] { return c.scheddCount(sid, "PREEMPTED") > 0; })) << c.everything();

  ASSERT_EQ(c.order(JobResumeCmd, sid), 0);
  EXPECT_TRUE(waitFor([&] { return slurp(grp + "/freezer.state") == "THAWED\n"; })) << c.everything();
  EXPECT_TRUE(PolicyCluster::cpuGrows(task, 20000ms)) << c.everything();
  EXPECT_TRUE(contains(slurp(c.log()), "JOB_RESUME: received resume order for " + sid));
  EXPECT_TRUE(contains(slurp(c.log()), "Sending unpreempt trans to starter"));
  // The starter puts back the state the step had and reports it.
  EXPECT_TRUE(waitFor([&] { return contains(c.starterLogs(), sid + " Received UNPREEMPT JOB command."); }))
      << c.everything();
  EXPECT_TRUE(waitFor([&] { return c.scheddCount(sid, "RUNNING") > 1; })) << c.everything();
  // An order for a step the node does not hold.
  ASSERT_EQ(c.order(JobPreemptCmd, sid + "9"), 0);
  EXPECT_TRUE(waitFor([&] {
    return contains(slurp(c.log()), "JOB_PREEMPT: Unable to locate job data for step " + sid + "9.");
  }));
}

// With process tracking node suspend (48) stops every process of the step,
// also one that left the task's session by a double fork and burns CPU on
// its own; resume (46) lets it run again.
TEST(RunPolicyEndToEnd, NodeSuspendWithTrackingStopsAProcessThatLeftItsSession) {
  ASSERT_TRUE(harness::mungeRunning());
  const std::string freezer = realFreezer();
  if (freezer.empty()) GTEST_SKIP() << "no freezer control group on this machine";
  PolicyCluster c({"PROCESS_TRACKING=true"});
  ASSERT_TRUE(c.start()) << c.everything();
  std::string sid = c.submit("left", "",
                             "if [ -e left.ran ]; then exit 0; fi\ntouch left.ran\necho $$ > left.pid\n"
                             "( setsid sh -c 'echo $$ > left.orphan.pid; while :; do :; done' "
                             "< /dev/null > /dev/null 2>&1 & )\n"
                             "while :; do sleep 1; done\n");
  ASSERT_FALSE(sid.empty()) << c.everything();
  ASSERT_TRUE(waitFor([&] { return c.pidFile("left.orphan.pid") > 0; }, 60000ms)) << c.everything();
  const int orphan = c.pidFile("left.orphan.pid");
  ASSERT_TRUE(waitFor([&] { return c.scheddCount(sid, "RUNNING") > 0; })) << c.everything();
  ASSERT_TRUE(PolicyCluster::cpuGrows(orphan, 20000ms));

  ASSERT_EQ(c.control(SuspendCmd), 0);
  EXPECT_TRUE(waitFor([&] { return procState(orphan) == "T"; })) << c.everything();
  EXPECT_FALSE(PolicyCluster::cpuGrows(orphan, 1500ms)) << "a suspended process does not run";

  ASSERT_EQ(c.control(ResumeCmd), 0);
  EXPECT_TRUE(waitFor([&] { return procState(orphan) != "T"; })) << c.everything();
  EXPECT_TRUE(PolicyCluster::cpuGrows(orphan, 20000ms)) << c.everything();
}

// The pids a control group file lists.
std::set<int> groupPids(const std::string& file) {
  std::set<int> out;
  std::istringstream in(slurp(file));
  int pid;
  while (in >> pid) out.insert(pid);
  return out;
}

// With process tracking on, the starter is in its node daemon's group with
// every one of its threads, and every process of the step in the step's
// group: the task, and a process that left its session by a double fork.
// A cancel ends them all.
TEST(RunPolicyEndToEnd, TrackingHoldsEveryThreadAndChildOfTheStepAndACancelEndsThem) {
  ASSERT_TRUE(harness::mungeRunning());
  const std::string freezer = realFreezer();
  if (freezer.empty()) GTEST_SKIP() << "no freezer control group on this machine";
  PolicyCluster c({"PROCESS_TRACKING=true"});
  ASSERT_TRUE(c.start()) << c.everything();
  std::string sid = c.submit("tracked", "",
                             "echo $$ > tracked.pid\n"
                             "( setsid sh -c 'echo $$ > tracked.orphan.pid; exec sleep 600' & )\n"
                             "while :; do sleep 1; done\n");
  ASSERT_FALSE(sid.empty()) << c.everything();
  ASSERT_TRUE(c.running("tracked")) << c.everything();
  ASSERT_TRUE(waitFor([&] { return c.pidFile("tracked.orphan.pid") > 0; })) << c.everything();
  const int task = c.pidFile("tracked.pid"), orphan = c.pidFile("tracked.orphan.pid");
  ASSERT_TRUE(waitFor([&] { return c.scheddCount(sid, "RUNNING") > 0; })) << c.everything();
  const int starter = c.starterPid(sid);
  ASSERT_GT(starter, 0);
  const std::string daemon_grp = freezer + "/" + c.group + "/" + std::to_string(c.daemon->pid);
  const std::string step_grp = daemon_grp + "/" + std::to_string(starter);

  // Every thread of the starter, in its node daemon's group.
  std::set<int> threads;
  std::error_code ec;
  for (auto& e : fs::directory_iterator("/proc/" + std::to_string(starter) + "/task", ec))
    threads.insert(std::atoi(e.path().filename().c_str()));
  ASSERT_GT(threads.size(), 1u);
  EXPECT_TRUE(groupPids(daemon_grp + "/cgroup.procs").count(starter)) << slurp(daemon_grp + "/cgroup.procs");
  const std::set<int> listed = groupPids(daemon_grp + "/tasks");
  for (int t : threads) EXPECT_TRUE(listed.count(t)) << "thread " << t << " of starter " << starter;
  // The step's processes, in the step's group, and the starter not.
  const std::set<int> step_procs = groupPids(step_grp + "/cgroup.procs");
  EXPECT_TRUE(step_procs.count(task)) << slurp(step_grp + "/cgroup.procs");
  EXPECT_TRUE(step_procs.count(orphan)) << slurp(step_grp + "/cgroup.procs");
  EXPECT_FALSE(step_procs.count(starter));
  EXPECT_NE(getsid(orphan), getsid(task));

  std::string out;
  const std::string jid = sid.substr(0, sid.rfind('.'));
  EXPECT_EQ(harness::run({"/usr/sbin/runuser", "-u", "varnuser1", "--", "/usr/bin/env",
                          "VARN_CONFIG_FILE=" + c.v.at("VARN_CONFIG_FILE"),
                          std::string(VARN_BUILD_DIR) + "/platform/submit/vnrcancel", jid},
                         out, 60000),
            0)
      << out;
  EXPECT_TRUE(waitFor([&] { return gone(task); }, 60000ms)) << c.everything();
  EXPECT_TRUE(waitFor([&] { return gone(orphan); }, 60000ms)) << c.everything();
  EXPECT_TRUE(waitFor([&] { return c.scheddCount(sid, "REMOVED") > 0; }, 60000ms)) << c.everything();
}

}  // namespace
