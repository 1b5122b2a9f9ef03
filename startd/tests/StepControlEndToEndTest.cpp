// Job control of a running serial step through the real programs on
// loopback: vnrsubmit (as varnuser1), Varn_schedd, the stand-in central
// manager, Varn_startd and Varn_starter.  The job-queue daemon's direct
// orders to the node daemon are sent by vnpeer (as the cluster's daemon
// user): a removal ends a long step within seconds with every one of its
// processes (also one that left the task's process group) and REMOVED with
// the starter's message, and a second removal finds nothing; a vacate order
// ends the step VACATED; a starter killed with SIGKILL gets exactly one
// recovery starter, which ends the step VACATED with its message; SIGTERM to
// the node daemon with a step running vacates it and the daemon exits once
// its starter has ended, after the line that says so.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "lib/trans/AllCommands.h"
#include "tests/harness/NodeRoad.h"

namespace fs = std::filesystem;
using namespace startd_program;

namespace {

struct RoadCluster : NodeRoad {
  RoadCluster() : NodeRoad({}, "varn_test_control_" + std::to_string(getpid())) {}
  // A long step: the task writes its pid, starts a process that leaves its
  // process group (its pid too) and sleeps; once it ran, a new run of the
  // same job ends at once.
  std::string submitLong(const std::string& name) {
    return submit(name, "",
                  "if [ -e " + name + ".ran ]; then exit 0; fi\ntouch " + name + ".ran\necho $$ > " + name +
                      ".pid\nsetsid sleep 300 < /dev/null > /dev/null 2>&1 &\necho $! > " + name +
                      ".escaped.pid\nexec sleep 300\n");
  }
  // Waits until the step's task and its escaped process run; false else.
  bool running(const std::string& name) const {
    return waitFor([&] { return pidFile(name + ".pid") > 0 && pidFile(name + ".escaped.pid") > 0; }, 60000ms);
  }
};

TEST(StepControlEndToEnd, RemovalEndsTheStepAndEveryProcessOfIt) {
  ASSERT_TRUE(harness::mungeRunning());
  ASSERT_NE(uidOf("varnuser1"), static_cast<uid_t>(-1));
  RoadCluster c;
  ASSERT_TRUE(c.start()) << c.everything();
  std::string sid = c.submitLong("removed");
  ASSERT_FALSE(sid.empty()) << c.everything();
  ASSERT_TRUE(c.running("removed")) << c.everything();
  int task = c.pidFile("removed.pid"), escaped = c.pidFile("removed.escaped.pid");
  ASSERT_TRUE(waitFor([&] { return c.scheddSaw(sid, "RUNNING"); })) << c.everything();

  EXPECT_EQ(c.order(KillJobCmd, sid), "1");
  EXPECT_TRUE(waitFor([&] { return gone(task) && gone(escaped); })) << c.everything();
  EXPECT_TRUE(waitFor([&] { return c.scheddSaw(sid, "REMOVED"); })) << c.everything();
  EXPECT_TRUE(contains(c.starterLogs(), sid + " Varn_starter: Received remove order, step will be terminated."));
  // The second removal: the node no longer holds the step.
  EXPECT_EQ(c.order(KillJobCmd, sid), "0");
  EXPECT_TRUE(waitFor([&] {
    return contains(slurp(c.log()), "TERMINATE_JOB: Job " + sid +
                                        " can not be found in the Starters table or startd step list.");
  })) << c.everything();
  EXPECT_FALSE(c.scheddSaw(sid, "COMPLETED"));
}

// A step that ends by itself leaves nothing behind: a process its task
// left by a double fork (its parent gone, still in the task's process
// group and session) is ended by the node daemon once the step is over.
TEST(StepControlEndToEnd, StepThatEndsLeavesNoDoubleForkedProcess) {
  ASSERT_TRUE(harness::mungeRunning());
  RoadCluster c;
  ASSERT_TRUE(c.start()) << c.everything();
  std::string sid =
      c.submit("forked", "", "( sleep 300 < /dev/null > /dev/null 2>&1 & echo $! > forked.forked.pid )\nexit 0\n");
  ASSERT_FALSE(sid.empty()) << c.everything();
  ASSERT_TRUE(waitFor([&] { return c.scheddSaw(sid, "COMPLETED"); }, 60000ms)) << c.everything();
  const int forked = c.pidFile("forked.forked.pid");
  ASSERT_GT(forked, 1) << c.everything();
  EXPECT_TRUE(waitFor([&] { return gone(forked); }, 60000ms)) << "process " << forked << "\n" << c.everything();
}

TEST(StepControlEndToEnd, VacateOrderEndsTheStepVacated) {
  ASSERT_TRUE(harness::mungeRunning());
  RoadCluster c;
  ASSERT_TRUE(c.start()) << c.everything();
  std::string sid = c.submitLong("vacated");
  ASSERT_FALSE(sid.empty()) << c.everything();
  ASSERT_TRUE(c.running("vacated")) << c.everything();
  int task = c.pidFile("vacated.pid");
  ASSERT_TRUE(waitFor([&] { return c.scheddSaw(sid, "RUNNING"); })) << c.everything();
  EXPECT_EQ(c.order(VacateJobCmd, sid), "1");
  EXPECT_TRUE(waitFor([&] { return gone(task); })) << c.everything();
  EXPECT_TRUE(waitFor([&] { return c.scheddSaw(sid, "VACATED"); })) << c.everything();
  EXPECT_TRUE(contains(c.starterLogs(), sid + " Varn_starter: Received vacate order, step will be terminated."));
}

TEST(StepControlEndToEnd, KilledStarterGetsOneRecoveryStarter) {
  ASSERT_TRUE(harness::mungeRunning());
  RoadCluster c;
  ASSERT_TRUE(c.start()) << c.everything();
  std::string sid = c.submitLong("recovered");
  ASSERT_FALSE(sid.empty()) << c.everything();
  ASSERT_TRUE(c.running("recovered")) << c.everything();
  ASSERT_TRUE(waitFor([&] { return c.scheddSaw(sid, "RUNNING"); })) << c.everything();
  int starter = c.starterPid(sid);
  ASSERT_GT(starter, 0);
  ASSERT_EQ(kill(starter, SIGKILL), 0);
  EXPECT_TRUE(waitFor([&] { return c.scheddSaw(sid, "VACATED"); }, 60000ms)) << c.everything();
  EXPECT_TRUE(contains(c.starterLogs(), sid + " Varn_starter: The Varn_starter process terminated before the job "
                                               "step completed. The job step is vacated."))
      << c.everything();
  std::string log = slurp(c.log());
  EXPECT_EQ(count(log, "Step " + sid + ": Starting Varn_starter in recovery mode"), 1) << c.everything();
  EXPECT_TRUE(contains(log, "Starter " + std::to_string(starter) + " died on signal 9"));
  EXPECT_TRUE(contains(c.starterLogs(), "Starter is running in recovery mode."));
  // The recovery starter has ended too, without a second one (its reaper
  // finds the step gone from the table or still there, terminated).
  std::smatch m;
  const std::string text = slurp(c.log());
  ASSERT_TRUE(std::regex_search(text, m,
                                std::regex("JOB_RECOVERY: Step " + reEscaped(sid) +
                                           ": Starting in recover mode\\. Starter process id = ([0-9]+)")))
      << c.everything();
  const std::string recovery = m[1].str();
  EXPECT_TRUE(waitFor([&] {
    const std::string t = slurp(c.log());
    return contains(t, "Starter pid " + recovery + " not found in starter table") ||
           contains(t, "Starter " + recovery + " exited with status");
  })) << c.everything();
  EXPECT_EQ(count(slurp(c.log()), "Starting Varn_starter in recovery mode"), 1);
}

// The freezer hierarchy of this machine, "" when it has none.
std::string freezerMount() {
  std::ifstream in("/proc/mounts");
  std::string dev, dir, type, opts, rest;
  while (in >> dev >> dir >> type >> opts && std::getline(in, rest))
    if (type == "cgroup" && opts.find("freezer") != std::string::npos) return dir;
  return "";
}

// A starter killed with SIGKILL leaves nothing of its step running: its
// task, a process that left the task's session (setsid), one left behind by
// a double fork in the task's process group and, with process tracking, one
// that left the session by a double fork, are all gone before the step
// is reported off the node; the job is dispatched again and its output
// shows that the two runs never met.
TEST(StepControlEndToEnd, KilledStarterLeavesNothingOfItsStepAndTheJobRunsOnce) {
  ASSERT_TRUE(harness::mungeRunning());
  struct Case {
    bool tracking;
  } cases[] = {{false}, {true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.tracking ? "with process tracking" : "without process tracking");
    if (k.tracking && (freezerMount().empty() || geteuid() != 0)) {
      std::printf("[  SKIPPED ] process tracking: no freezer control group on this machine\n");
      continue;
    }
    std::vector<std::string> more;
    if (k.tracking) more.push_back("PROCESS_TRACKING=true");
    NodeRoad c(more, "varn_test_killed_" + std::to_string(getpid()) + (k.tracking ? "_t" : ""));
    ASSERT_TRUE(c.start()) << c.everything();
    const std::string n = "once";
    // Every run says so; a later run says "twice" for each process of an
    // earlier one that still runs (a zombie runs no more).
    std::string body = "echo run >> " + n + ".runs\nif [ -e " + n + ".ran ]; then\n  for f in " + n + ".pid " + n +
                       ".escaped.pid " + n + ".forked.pid " + n +
                       ".orphan.pid; do p=$(cat $f 2>/dev/null); [ -n \"$p\" ] && grep -q ') [^Z]' /proc/$p/stat "
                       "2>/dev/null && echo \"twice $f\" >> " +
                       n + ".runs; done\n  exit 0\nfi\ntouch " + n + ".ran\necho $$ > " + n +
                       ".pid\nsetsid sleep 300 < /dev/null > /dev/null 2>&1 &\necho $! > " + n + ".escaped.pid\n" +
                       "( sleep 300 < /dev/null > /dev/null 2>&1 & echo $! > " + n + ".forked.pid )\n";
    if (k.tracking)
      body += "( setsid sh -c 'echo $$ > " + n + ".orphan.pid; exec sleep 300' < /dev/null > /dev/null 2>&1 & )\n";
    body += "exec sleep 300\n";
    std::string sid = c.submit(n, "", body);
    ASSERT_FALSE(sid.empty()) << c.everything();
    ASSERT_TRUE(waitFor([&] {
      return c.pidFile(n + ".pid") > 0 && c.pidFile(n + ".escaped.pid") > 0 && c.pidFile(n + ".forked.pid") > 0 &&
             (!k.tracking || c.pidFile(n + ".orphan.pid") > 0);
    }, 60000ms))
        << c.everything();
    std::vector<int> step_procs = {c.pidFile(n + ".pid"), c.pidFile(n + ".escaped.pid"), c.pidFile(n + ".forked.pid")};
    if (k.tracking) step_procs.push_back(c.pidFile(n + ".orphan.pid"));
    ASSERT_TRUE(waitFor([&] { return c.scheddSaw(sid, "RUNNING"); })) << c.everything();
    const int starter = c.starterPid(sid);
    ASSERT_GT(starter, 0);
    ASSERT_EQ(kill(starter, SIGKILL), 0);
    // The recovery starter reports the step off the node only after the
    // dead starter's processes were ended.
    const std::string recovery = "Step " + sid + ": Starting Varn_starter in recovery mode";
    ASSERT_TRUE(waitFor([&] { return contains(slurp(c.log()), recovery); }, 60000ms)) << c.everything();
    for (int pid : step_procs) EXPECT_TRUE(gone(pid)) << "process " << pid << " of the killed starter\n" << c.everything();
    EXPECT_TRUE(waitFor([&] { return c.scheddSaw(sid, "VACATED"); }, 60000ms)) << c.everything();
    // Dispatched again, the job finds nothing of its first run.
    EXPECT_TRUE(waitFor([&] { return count(slurp(c.work + "/" + n + ".runs"), "run") >= 2; }, 180000ms))
        << c.everything();
    EXPECT_TRUE(waitFor([&] { return c.scheddSaw(sid, "COMPLETED"); }, 60000ms)) << c.everything();
    const std::string runs = slurp(c.work + "/" + n + ".runs");
    EXPECT_FALSE(contains(runs, "twice")) << runs;
    EXPECT_EQ(count(runs, "run"), 2) << runs;
  }
}

// A step that its job-queue daemon no longer knows is ended on the node as
// for a removal: the job-queue daemon is replaced by vnpeer, which answers
// every status with "unknown", and the next status of the step (a preempt
// order makes one) ends its task and the process that left its session.
TEST(StepControlEndToEnd, StepTheJobQueueDaemonDoesNotKnowIsEnded) {
  ASSERT_TRUE(harness::mungeRunning());
  RoadCluster c;
  ASSERT_TRUE(c.start()) << c.everything();
  std::string sid = c.submitLong("unknown");
  ASSERT_FALSE(sid.empty()) << c.everything();
  ASSERT_TRUE(c.running("unknown")) << c.everything();
  int task = c.pidFile("unknown.pid"), escaped = c.pidFile("unknown.escaped.pid");
  ASSERT_TRUE(waitFor([&] { return c.scheddSaw(sid, "RUNNING"); })) << c.everything();

  c.schedd.stop(5000);
  const std::string script = c.dir + "/unknown.script";
  std::ofstream(script) << "63: ?raw i:-1 eor\n";
  std::vector<harness::Process> peers;
  for (const char* p : {"SCHEDD_PORT", "SCHEDD_STATUS_PORT"})
    peers.emplace_back(std::vector<std::string>{harness::program("vnpeer"), "listen", "-a", "127.0.0.1", "-p",
                                                c.v.at(p), "-l", c.dir + "/" + p + ".peer.log", "-s", script},
                       c.dir + "/" + p + ".peer.out");
  for (const char* p : {"SCHEDD_PORT", "SCHEDD_STATUS_PORT"})
    ASSERT_TRUE(harness::waitForPort("127.0.0.1", std::atoi(c.v.at(p).c_str()))) << p;
  std::string out;
  ASSERT_EQ(harness::run({harness::program("vnpeer"), "send", "-h", "127.0.0.1", "-p", std::to_string(c.port()),
                          std::to_string(JobPreemptCmd), "s:" + sid, "eor"},
                         out, 20000),
            0)
      << out;
  EXPECT_TRUE(waitFor([&] {
    return contains(slurp(c.log()), "does not recognize job step " + sid + ". The job step will be removed from this node.");
  }, 60000ms)) << c.everything();
  EXPECT_TRUE(waitFor([&] { return gone(task) && gone(escaped); }, 60000ms)) << c.everything();
  EXPECT_TRUE(waitFor([&] {
    return contains(slurp(c.log()), "terminate_job: termination ordered for step " + sid + ".");
  })) << c.everything();
}

TEST(StepControlEndToEnd, NodeDaemonShutdownWaitsForItsStep) {
  ASSERT_TRUE(harness::mungeRunning());
  RoadCluster c;
  ASSERT_TRUE(c.start()) << c.everything();
  std::string sid = c.submitLong("shutdown");
  ASSERT_FALSE(sid.empty()) << c.everything();
  ASSERT_TRUE(c.running("shutdown")) << c.everything();
  int task = c.pidFile("shutdown.pid");
  ASSERT_TRUE(waitFor([&] { return c.scheddSaw(sid, "RUNNING"); })) << c.everything();
  EXPECT_TRUE(c.daemon->stop()) << c.everything();
  std::string log = slurp(c.log());
  size_t wait = log.find("Attempt to shut down with 1 active starters. Will wait up to 60 seconds.");
  size_t done = log.find("Queued work completed. Exiting now.");
  ASSERT_NE(wait, std::string::npos) << c.everything();
  ASSERT_NE(done, std::string::npos) << c.everything();
  EXPECT_LT(wait, done);
  EXPECT_LT(done, log.find("Shutdown completed. Exiting now."));
  EXPECT_TRUE(gone(task));
  EXPECT_TRUE(waitFor([&] { return c.scheddSaw(sid, "VACATED"); })) << c.everything();
}

}  // namespace
