// A node daemon's restart and a step's limits through the real programs on
// loopback: vnrsubmit (as varnuser1), Varn_schedd, the stand-in central
// manager, Varn_startd and Varn_starter.  A node daemon killed with SIGKILL
// while a step runs comes back, rebuilds the step from its status file,
// pings its starter and lists it in its starter table, and the step's
// COMPLETED status still reaches the job-queue daemon, and a shutdown of
// the restarted daemon waits for the rebuilt step's final status; a step
// that ends while its node daemon is down ends with its own exit code, one
// taken back with a damaged exit record is a failed recovery; a step
// with a hard task CPU limit of 2 s that burns CPU is removed at the next
// limit tick with the limit's messages; a soft wall-clock limit that
// expires is reported to the central manager and the step goes on running;
// steps that ask for CPUs of their own keep them across a restart.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "lib/model/Status.h"
#include "lib/trans/AllCommands.h"
#include "startd/core/StatusFile.h"
#include "tests/harness/NodeRoad.h"
#include "tests/harness/RunningCluster.h"

using namespace startd;

namespace fs = std::filesystem;
using namespace startd_program;

namespace {

struct NodeCluster : NodeRoad {
  explicit NodeCluster(std::vector<std::string> extra = {})
      : NodeRoad(withTransactions(std::move(extra)), "varn_test_restart_" + std::to_string(getpid())) {}
  static std::vector<std::string> withTransactions(std::vector<std::string> extra) {
    extra.insert(extra.begin(), "STARTD_DEBUG=D_DAEMON D_FULLDEBUG D_TRANSACTION");
    return extra;
  }
  // A step of varnuser1 that runs: starts the cluster, submits `name`,
  // whose script writes the task's pid to <name>.pid and goes on with
  // `body`, and waits until the task runs (and, with `ScheddSawRunning`,
  // until the job-queue daemon saw it RUNNING).
  struct RunningStep {
    std::string sid;
    int task = 0;
    int starter = 0;
  };
  enum class Until { TaskRuns, ScheddSawRunning };
  void startWithStep(const std::string& name, const std::string& keywords, const std::string& body, RunningStep& s,
                     Until until = Until::TaskRuns) {
    ASSERT_TRUE(harness::mungeRunning());
    ASSERT_NE(uidOf("varnuser1"), static_cast<uid_t>(-1));
    ASSERT_TRUE(start()) << everything();
    s.sid = submit(name, keywords, "echo $$ > " + name + ".pid\n" + body);
    ASSERT_FALSE(s.sid.empty()) << everything();
    ASSERT_TRUE(waitFor([&] { return pidFile(name + ".pid") > 0; }, 60000ms)) << everything();
    s.task = pidFile(name + ".pid");
    s.starter = starterPid(s.sid);
    ASSERT_GT(s.starter, 0) << everything();
    if (until == Until::ScheddSawRunning) {
      ASSERT_TRUE(waitFor([&] { return scheddSaw(s.sid, "RUNNING"); })) << everything();
    }
  }
  // Sends one command with `steps` as root (the local master's user) or
  // as `user`; vnpeer's output.
  std::string send(const std::vector<std::string>& steps, const std::string& user = "") const {
    std::vector<std::string> args;
    if (!user.empty()) args = {"/usr/sbin/runuser", "-u", user, "--"};
    std::vector<std::string> peer = {harness::program("vnpeer"), "send", "-h", "127.0.0.1", "-p",
                                     std::to_string(port())};
    args.insert(args.end(), peer.begin(), peer.end());
    args.insert(args.end(), steps.begin(), steps.end());
    std::string out;
    harness::run(args, out, 20000);
    return out;
  }
};

TEST(RestartEndToEnd, KilledNodeDaemonTakesBackItsRunningStep) {
  NodeCluster c;
  // The task runs until the test lets it end.
  NodeCluster::RunningStep s;
  ASSERT_NO_FATAL_FAILURE(c.startWithStep("restarted", "", "while [ ! -e restarted.go ]; do sleep 0.2; done\nexit 0\n",
                                          s, NodeCluster::Until::ScheddSawRunning));
  const std::string& sid = s.sid;
  const int starter = s.starter;

  c.daemon.reset();  // SIGKILL
  ASSERT_FALSE(gone(starter)) << "the starter did not outlive its node daemon";
  size_t before = slurp(c.log()).size();
  ASSERT_TRUE(c.startNode()) << c.everything();
  auto since = [&] { return slurp(c.log()).substr(before); };
  EXPECT_TRUE(waitFor([&] {
    return contains(since(), "Step " + sid + " rebuilt from") &&
           contains(since(), "Ping: The starter " + std::to_string(starter) + " of step " + sid + " answered 1.");
  })) << since();
  // The restarted daemon's starter table lists the old starter, with the
  // rebuilt step's job: its job-queue daemon and its user.
  std::regex listed("StarterPid = " + std::to_string(starter) +
                    ", ClientMachine = (?!None,)[^,\n]+, user = varnuser1, [^\n]*sid = " + reEscaped(sid));
  EXPECT_TRUE(waitFor([&] {
    std::string t = since();
    return std::regex_search(t, listed);
  })) << since();

  std::ofstream(c.work + "/restarted.go") << "go\n";
  EXPECT_TRUE(waitFor([&] { return c.scheddSaw(sid, "COMPLETED"); }, 60000ms)) << c.everything();
  EXPECT_TRUE(waitFor([&] { return gone(starter); })) << c.everything();
  // Its files went to the terminated directory once the step ended.
  EXPECT_TRUE(waitFor([&] { return !fs::exists(c.v.at("EXECUTE") + "/job_status." + sid); })) << c.everything();
  EXPECT_FALSE(c.scheddSaw(sid, "VACATED")) << c.everything();
  EXPECT_EQ(count(slurp(c.log()), "Starting Varn_starter in recovery mode"), 0);
}

// The machine gives steps CPUs of their own (before start).
bool givesCpus(NodeCluster& c) {
  std::string cfg = slurp(c.v.at("CONFIG"));
  const std::string anchor = "    max_starters = 4\n";
  size_t at = cfg.find(anchor);
  if (at == std::string::npos) return false;
  cfg.insert(at + anchor.size(), "    rset_support = RSET_MCM_AFFINITY\n");
  std::ofstream(c.v.at("CONFIG")) << cfg;
  return true;
}

// Steps that ask for CPUs of their own on a machine that gives them: each
// task runs on one CPU no other step has, also across a restart of the
// node daemon (the rebuilt steps keep theirs; a step started afterwards
// gets another), inside a CPU set of its own where the machine has a
// cpuset hierarchy, which is gone once the step has completed.
TEST(RestartEndToEnd, EachStepsTaskRunsOnItsOwnCpuAlsoAfterARestart) {
  cpu_set_t here;
  CPU_ZERO(&here);
  ASSERT_EQ(sched_getaffinity(0, sizeof here, &here), 0);
  if (CPU_COUNT(&here) < 3) GTEST_SKIP() << "needs three CPUs";
  NodeCluster c;
  ASSERT_TRUE(givesCpus(c));
  ASSERT_TRUE(harness::mungeRunning());
  ASSERT_TRUE(c.start()) << c.everything();
  // The task's allowed CPUs, then it waits for <name>.go.
  auto submit = [&](const std::string& name) {
    return c.submit(name, "#VNR rset = rset_mcm_affinity\n",
                    "echo $$ > " + name + ".pid\ncat /proc/self/cgroup > " + name +
                        ".cgroup\nsed -n 's/^Cpus_allowed_list:\\t//p' /proc/self/status > " + name + ".cpus.tmp && mv " +
                        name + ".cpus.tmp " + name + ".cpus\nwhile [ ! -e " + name +
                        ".go ]; do sleep 0.2; done\n");
  };
  auto cpus = [&](const std::string& name) {
    std::string t = slurp(c.work + "/" + name + ".cpus");
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
    return t;
  };
  auto single = [](const std::string& list) {
    return !list.empty() && list.find_first_not_of("0123456789") == std::string::npos;
  };
  std::vector<std::string> sids;
  for (const char* name : {"cpu_a", "cpu_b"}) {
    sids.push_back(submit(name));
    ASSERT_FALSE(sids.back().empty()) << c.everything();
    ASSERT_TRUE(waitFor([&] { return single(cpus(name)); }, 60000ms)) << cpus(name) << c.everything();
  }
  EXPECT_NE(cpus("cpu_a"), cpus("cpu_b"));

  c.daemon.reset();  // SIGKILL
  size_t before = slurp(c.log()).size();
  ASSERT_TRUE(c.startNode()) << c.everything();
  for (const std::string& sid : sids)
    ASSERT_TRUE(waitFor([&] { return contains(slurp(c.log()).substr(before), "Step " + sid + " rebuilt from"); }))
        << c.everything();
  sids.push_back(submit("cpu_c"));
  ASSERT_FALSE(sids.back().empty()) << c.everything();
  ASSERT_TRUE(waitFor([&] { return single(cpus("cpu_c")); }, 60000ms)) << c.everything();
  EXPECT_NE(cpus("cpu_c"), cpus("cpu_a")) << c.everything();
  EXPECT_NE(cpus("cpu_c"), cpus("cpu_b"));
  // Each task's CPU set, by its control group (of the version 1 cpuset
  // hierarchy, or of the unified one).
  const bool v1 = fs::exists("/sys/fs/cgroup/cpuset/cpuset.cpus");
  const bool sets = v1 || contains(slurp("/sys/fs/cgroup/cgroup.controllers"), "cpuset");
  std::vector<std::string> dirs;
  if (sets)
    for (const char* name : {"cpu_a", "cpu_b", "cpu_c"}) {
      std::smatch m;
      const std::string text = slurp(c.work + "/" + name + ".cgroup");
      ASSERT_TRUE(std::regex_search(text, m, std::regex(v1 ? ":cpuset:(/varn/varn\\.[^\n]+)\n" : "^0::(/varn/varn\\.[^\n]+)\n")))
          << name << ": " << text;
      dirs.push_back((v1 ? "/sys/fs/cgroup/cpuset" : "/sys/fs/cgroup") + m[1].str());
      EXPECT_TRUE(fs::exists(dirs.back())) << dirs.back();
    }
  for (const char* name : {"cpu_a", "cpu_b", "cpu_c"}) std::ofstream(c.work + "/" + name + ".go") << "go\n";
  for (const std::string& sid : sids)
    EXPECT_TRUE(waitFor([&] { return c.scheddSaw(sid, "COMPLETED"); }, 60000ms)) << c.everything();
  for (const std::string& d : dirs) EXPECT_TRUE(waitFor([&] { return !fs::exists(d); })) << d << c.everything();
}

// A starter killed outright leaves its task's CPU set; the recovery
// starter the node daemon runs for the step frees it from the set list in
// the step's status file.
TEST(RestartEndToEnd, TheRecoveryStarterFreesTheCpuSetAKilledStarterLeft) {
  const bool v1 = fs::exists("/sys/fs/cgroup/cpuset/cpuset.cpus");
  if (!v1 && !contains(slurp("/sys/fs/cgroup/cgroup.controllers"), "cpuset")) GTEST_SKIP() << "no cpuset hierarchy";
  NodeCluster c;
  ASSERT_TRUE(givesCpus(c));
  ASSERT_TRUE(harness::mungeRunning());
  ASSERT_TRUE(c.start()) << c.everything();
  const std::string sid = c.submit("orphan", "#VNR rset = rset_mcm_affinity\n",
                                   "cat /proc/self/cgroup > orphan.cgroup.tmp && mv orphan.cgroup.tmp orphan.cgroup\n"
                                   "exec sleep 600\n");
  ASSERT_FALSE(sid.empty()) << c.everything();
  std::smatch m;
  std::string text;
  ASSERT_TRUE(waitFor([&] {
    text = slurp(c.work + "/orphan.cgroup");
    return std::regex_search(text, m, std::regex(v1 ? ":cpuset:(/varn/varn\\.[^\n]+)\n" : "^0::(/varn/varn\\.[^\n]+)\n"));
  }, 60000ms)) << text << c.everything();
  const std::string dir = (v1 ? "/sys/fs/cgroup/cpuset" : "/sys/fs/cgroup") + m[1].str();
  ASSERT_TRUE(fs::exists(dir)) << dir;
  ASSERT_TRUE(waitFor([&] { return c.scheddSaw(sid, "RUNNING"); })) << c.everything();
  const int starter = c.starterPid(sid);
  ASSERT_GT(starter, 0);
  ASSERT_EQ(kill(starter, SIGKILL), 0);
  EXPECT_TRUE(waitFor([&] { return c.scheddSaw(sid, "VACATED"); }, 60000ms)) << c.everything();
  EXPECT_TRUE(waitFor([&] { return !fs::exists(dir); }, 60000ms)) << dir << "\n" << c.starterLogs();
}

TEST(RestartEndToEnd, AStepThatEndsWhileItsNodeDaemonIsDownKeepsItsExitCode) {
  // With accounting on, an ended step is written to the history file.
  NodeCluster c({"ACCT=A_ON"});
  NodeCluster::RunningStep s;
  ASSERT_NO_FATAL_FAILURE(c.startWithStep("ended", "", "while [ ! -e ended.go ]; do sleep 0.2; done\nexit 3\n", s,
                                          NodeCluster::Until::ScheddSawRunning));
  const std::string& sid = s.sid;
  const int starter = s.starter;

  // The task ends while no node daemon runs: the starter records the end
  // in the status file, cannot report it and gives up.
  c.daemon.reset();  // SIGKILL
  std::ofstream(c.work + "/ended.go") << "go\n";
  const std::string file = c.v.at("EXECUTE") + "/job_status." + sid;
  EXPECT_TRUE(waitFor(
      [&] {
        int32_t state = 0;
        return StatusFile(file.c_str()).restore(StatusFile::STATE, state) == StatusFile::STATUS_FILE_OK &&
               state == Status::STATE_COMPLETED;
      },
      60000ms))
      << c.starterLogs();
  ASSERT_TRUE(waitFor([&] { return gone(starter); }, 60000ms)) << c.starterLogs();
  ASSERT_TRUE(contains(c.starterLogs(), sid + " Status outbound transaction failed")) << c.starterLogs();

  // The restarted daemon finds the ended step and sends its final status:
  // the job ends with the exit code its script gave.
  size_t before = slurp(c.log()).size();
  ASSERT_TRUE(c.startNode()) << c.everything();
  EXPECT_TRUE(waitFor([&] {
    return contains(slurp(c.log()).substr(before), "Step " + sid + " ended while the node daemon was down.");
  })) << c.everything();
  std::map<std::string, std::vector<std::string>> history;
  EXPECT_TRUE(waitFor(
      [&] {
        history = harness::historyRecords(c.v.at("HOST"), c.v.at("SPOOL"));
        return history.count(sid) > 0;
      },
      60000ms))
      << c.everything();
  EXPECT_EQ(history[sid], std::vector<std::string>{"COMPLETED " + std::to_string(3 << 8)}) << c.everything();
  // Its final status went once: the rebuilt step reported its end, and the
  // sweep of the terminated steps at the start left it alone.  (The job-queue
  // daemon answers a status once its stores are on disk, which can be after
  // the history record is there.)
  const std::string routed = "Status COMPLETED routed successfully to schedd at " + c.v.at("HOST") + " for step " + sid;
  EXPECT_TRUE(waitFor([&] { return count(slurp(c.log()).substr(before), routed) >= 1; }, 60000ms)) << c.everything();
  EXPECT_EQ(count(slurp(c.log()).substr(before), routed), 1) << c.everything();
}

TEST(RestartEndToEnd, StepWhoseStatusFileCannotBeReadWholeIsFetchedFromItsStarter) {
  NodeCluster c;
  NodeCluster::RunningStep s;
  ASSERT_NO_FATAL_FAILURE(c.startWithStep("fetched", "", "while [ ! -e fetched.go ]; do sleep 0.2; done\nexit 0\n", s,
                                          NodeCluster::Until::ScheddSawRunning));
  const std::string& sid = s.sid;
  const int starter = s.starter;

  c.daemon.reset();  // SIGKILL
  // One record the daemon needs can no longer be read.
  const std::string file = c.v.at("EXECUTE") + "/job_status." + sid;
  ASSERT_EQ(StatusFile(file.c_str()).save(StatusFile::TASKCOUNT, std::string("bad")), StatusFile::STATUS_FILE_OK);
  size_t before = slurp(c.log()).size();
  ASSERT_TRUE(c.startNode()) << c.everything();
  auto since = [&] { return slurp(c.log()).substr(before); };
  EXPECT_TRUE(waitFor([&] {
    return contains(since(), "could not be read whole; asking its starter") &&
           contains(since(), "SendJob: The starter " + std::to_string(starter) + " sent step " + sid + ".") &&
           contains(since(), "Step " + sid + " taken back from its starter " + std::to_string(starter) + ".");
  })) << since();
  EXPECT_TRUE(contains(c.starterLogs(), sid + " Received SEND JOB command.")) << c.starterLogs();
  std::regex listed("StarterPid = " + std::to_string(starter) +
                    ", ClientMachine = (?!None,)[^,\n]+, user = varnuser1, [^\n]*sid = " + reEscaped(sid));
  EXPECT_TRUE(waitFor([&] {
    std::string t = since();
    return std::regex_search(t, listed);
  })) << since();

  std::ofstream(c.work + "/fetched.go") << "go\n";
  EXPECT_TRUE(waitFor([&] { return c.scheddSaw(sid, "COMPLETED"); }, 60000ms)) << c.everything();
  EXPECT_TRUE(waitFor([&] { return gone(starter); })) << c.everything();
  EXPECT_FALSE(c.scheddSaw(sid, "VACATED")) << c.everything();
  EXPECT_FALSE(contains(since(), "Startd could not read Job Status File or reach the Starter.")) << since();
}

// The same road, and the step's exit record is damaged as well (two bytes
// of its four): the step taken back from its starter has no end to trust,
// so it is given up as a failed recovery (VACATED, to run again), never
// taken as COMPLETED with code 0.
TEST(RestartEndToEnd, StepTakenBackWithADamagedExitRecordIsAFailedRecovery) {
  NodeCluster c;
  NodeCluster::RunningStep s;
  ASSERT_NO_FATAL_FAILURE(c.startWithStep("damaged", "", "while [ ! -e damaged.go ]; do sleep 0.2; done\nexit 0\n", s,
                                          NodeCluster::Until::ScheddSawRunning));
  const std::string& sid = s.sid;
  c.daemon.reset();  // SIGKILL
  const std::string file = c.v.at("EXECUTE") + "/job_status." + sid;
  {
    StatusFile sf(file.c_str());
    ASSERT_EQ(sf.save(StatusFile::TASKCOUNT, std::string("bad")), StatusFile::STATUS_FILE_OK);
    const char two[2] = {0, 3};
    ASSERT_EQ(sf.save(StatusFile::MASTER_EXIT_STATUS, two, 2), StatusFile::STATUS_FILE_OK);
  }
  size_t before = slurp(c.log()).size();
  ASSERT_TRUE(c.startNode()) << c.everything();
  auto since = [&] { return slurp(c.log()).substr(before); };
  EXPECT_TRUE(waitFor([&] {
    return contains(since(), "SendJob: The starter " + std::to_string(s.starter) + " sent step " + sid + ".") &&
           contains(since(), "The exit record of step " + sid + " cannot be read; the step is not taken back.");
  })) << since();
  EXPECT_TRUE(waitFor([&] { return c.scheddSaw(sid, "VACATED"); }, 60000ms)) << c.everything();
  EXPECT_FALSE(c.scheddSaw(sid, "COMPLETED")) << c.everything();
  std::ofstream(c.work + "/damaged.go") << "go\n";
}

TEST(RestartEndToEnd, ShutdownWaitsForTheFinalStatusOfARebuiltStep) {
  NodeCluster c;
  NodeCluster::RunningStep s;
  ASSERT_NO_FATAL_FAILURE(c.startWithStep("waited", "", "exec sleep 300\n", s, NodeCluster::Until::ScheddSawRunning));
  const std::string& sid = s.sid;
  const int starter = s.starter, task = s.task;

  c.daemon.reset();  // SIGKILL
  size_t before = slurp(c.log()).size();
  ASSERT_TRUE(c.startNode()) << c.everything();
  auto since = [&] { return slurp(c.log()).substr(before); };
  ASSERT_TRUE(waitFor([&] {
    return contains(since(), "Ping: The starter " + std::to_string(starter) + " of step " + sid + " answered 1.");
  })) << since();

  // The shutdown ends the rebuilt step's starter and waits for its final
  // status, as for a starter of its own.
  kill(c.daemon->pid, SIGTERM);
  EXPECT_TRUE(c.daemon->ended(90000ms)) << since();
  std::string t = since();
  EXPECT_TRUE(contains(t, "Attempt to shut down with 1 active starters.")) << t;
  EXPECT_TRUE(contains(t, "shutdown_active_count decreased from 1 to 0")) << t;
  EXPECT_TRUE(contains(t, "Queued work completed. Exiting now.")) << t;
  EXPECT_FALSE(contains(t, "Shutting down with 1 active starters")) << t;
  EXPECT_TRUE(waitFor([&] { return gone(starter) && gone(task); })) << c.everything();
}

TEST(LimitsEndToEnd, HardTaskCpuLimitRemovesTheStepAtTheNextLimitTick) {
  // The limit tick every second; accounting stays at its own period.
  NodeCluster c({"JOB_LIMIT_POLICY=1", "JOB_ACCT_Q_POLICY=300"});
  NodeCluster::RunningStep s;
  ASSERT_NO_FATAL_FAILURE(c.startWithStep("burner", "#VNR job_cpu_limit = 2\n", "while :; do :; done\n", s));
  const std::string& sid = s.sid;
  const int starter = s.starter, task = s.task;
  EXPECT_TRUE(waitFor(
      [&] {
        return contains(slurp(c.log()), "startd: Children of starter " + std::to_string(starter) +
                                            " exceeded the task cpu hard limit of 2");
      },
      60000ms))
      << c.everything();
  EXPECT_TRUE(waitFor([&] { return c.scheddSaw(sid, "REMOVED"); }, 60000ms)) << c.everything();
  EXPECT_TRUE(waitFor([&] { return gone(task); })) << c.everything();
  // The starter logs the limit after it has changed the step's state, which
  // is what reaches the job-queue daemon: wait for it.
  EXPECT_TRUE(waitFor([&] {
    return contains(c.starterLogs(), "Varn_starter: Hard task_cpu limit exceeded. Soft limit 2, Hard limit 2");
  })) << c.everything();
  EXPECT_TRUE(contains(c.starterLogs(), sid + " Received JOB LIMIT command.")) << c.everything();
  // The soft limit, reached in the same tick, is not sent: one order only.
  EXPECT_EQ(count(c.starterLogs(), "Received JOB LIMIT command."), 1) << c.starterLogs();
  EXPECT_FALSE(contains(c.starterLogs(), "Soft task_cpu limit exceeded")) << c.starterLogs();
  // The hard limit is raised once.
  EXPECT_EQ(count(slurp(c.log()), "exceeded the task cpu hard limit"), 1);
  EXPECT_FALSE(c.scheddSaw(sid, "COMPLETED"));
}

TEST(LimitsEndToEnd, SoftWallClockLimitIsReportedAndTheStepGoesOn) {
  NodeCluster c;
  NodeCluster::RunningStep s;
  // The task ignores the soft limit's signal.
  ASSERT_NO_FATAL_FAILURE(
      c.startWithStep("walltime", "#VNR wall_clock_limit = 600,2\n", "trap '' XCPU\nexec sleep 300\n", s));
  const std::string& sid = s.sid;
  const int task = s.task;
  EXPECT_TRUE(waitFor(
      [&] { return contains(slurp(c.log()), ": WALL_CLOCK_LIMIT_SOFT exceeded for step " + sid); }, 60000ms))
      << c.everything();
  EXPECT_TRUE(waitFor([&] {
    return contains(slurp(c.log()), "Sent STEP_LIMIT (90) for Soft Wall Clock limit for step " + sid + " to ");
  })) << c.everything();
  EXPECT_TRUE(contains(slurp(c.log()), "Waiting on soft limit"));
  // A soft limit only warns: the step still runs.
  EXPECT_FALSE(gone(task));
  EXPECT_FALSE(c.scheddSaw(sid, "REMOVED"));
  EXPECT_EQ(c.order(KillJobCmd, sid), "1");
  EXPECT_TRUE(waitFor([&] { return gone(task); })) << c.everything();
}

TEST(AccountingEndToEnd, AdministratorsEventIsRecordedForTheActiveSteps) {
  NodeCluster c({"STARTD_DEBUG=D_DAEMON D_FULLDEBUG D_TRANSACTION D_USAGE"});
  NodeCluster::RunningStep s;
  ASSERT_NO_FATAL_FAILURE(c.startWithStep("measured", "", "exec sleep 300\n", s));
  const std::string& sid = s.sid;
  const int task = s.task;
  const std::string ctl = std::to_string(AcctEventCmd);
  struct Case {
    const char* what;
    std::vector<std::string> steps;
    const char* user;
    const char* logged;  // the line it leads to
  } cases[] = {
      {"not the master", {ctl, "o:258{53002=sa:capture2}", "eor"}, "varnuser1",
       "Varn_startd: Filter prevented transaction from executing."},
      {"no event", {ctl, "o:258{}", "eor"}, "", "Startd: No event specified, command not executed."},
      {"no parameters", {ctl, "i:5", "eor"}, "", "Startd: Cannot receive event parameters, command not executed."},
      {"an event", {ctl, "o:258{53002=sa:capture1;ignored}", "eor"}, "",
       "Startd: Accounting event capture1 for the active steps."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    size_t before = slurp(c.log()).size();
    auto since = [&] { return slurp(c.log()).substr(before); };
    std::string out = c.send(k.steps, k.user);
    EXPECT_TRUE(waitFor([&] { return contains(since(), k.logged); })) << out << "\n" << since();
  }
  // The event is in the step's usage under its name (the first string).
  EXPECT_TRUE(waitFor([&] { return contains(slurp(c.log()), "Accounting event capture1 (2) recorded for step " + sid); }))
      << c.everything();
  EXPECT_FALSE(contains(slurp(c.log()), "capture2"));
  EXPECT_FALSE(contains(slurp(c.log()), "ignored"));
  EXPECT_EQ(c.order(KillJobCmd, sid), "1");
  EXPECT_TRUE(waitFor([&] { return gone(task); })) << c.everything();
}

}  // namespace
