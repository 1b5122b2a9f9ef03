// A running job whose node daemon is lost, through the whole road: a
// one-machine cluster under its master (the real Varn_schedd, Varn_startd,
// Varn_starter, the stand-in central manager and Varn_resource_mgr).
//   - A job cancelled while its node daemon is killed is removed without
//     it; the node daemon that comes back and reports the rebuilt step is
//     ordered to remove it, and the task ends.
//   - A job cancelled while its node daemon is stopped (it takes the order
//     and never answers) is sent the order again, then removed as if the
//     node were unreachable: the step does not stay REMOVE_PENDING, and
//     the central manager hears the removal once.
//   - A job-queue daemon that restarts while the node daemon of its
//     running step is dead hears of the dead machine from the central
//     manager, which has it from the resource manager, once, and the step
//     leaves the machine.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "lib/trans/AllCommands.h"
#include "tests/harness/Harness.h"
#include "tests/harness/RunningCluster.h"

using harness::RunningCluster;
using harness::waitFor;

namespace {

// Lines of `file` holding every one of `parts`.
int linesWith(const std::string& file, const std::vector<std::string>& parts) {
  std::istringstream in(harness::readFile(file));
  std::string l;
  int n = 0;
  while (std::getline(in, l)) {
    bool all = true;
    for (const std::string& p : parts) all = all && l.find(p) != std::string::npos;
    if (all) ++n;
  }
  return n;
}

bool endedRemoved(const RunningCluster& c, const std::string& sid) {
  auto h = c.history();
  return h.count(sid) && h[sid].back().rfind("REMOVED", 0) == 0;
}

// The central manager's hearings of the removal of `sid`.
int removalsHeard(const RunningCluster& c, const std::string& sid) {
  return linesWith(c.log("NegotiatorLog"),
                   {"NEGOTIATOR: Report " + std::to_string(JobRemovedCmd) + " (", " for step " + sid + " "});
}

// A long job of the cluster's user, running: its task's pid.
struct RunningJob {
  std::string jid, sid;
  int task = 0;
};

bool startLongJob(RunningCluster& c, RunningJob& j, std::string& why) {
  j.jid = c.startSleeper("long", j.task, why);
  if (j.jid.empty()) return false;
  j.sid = j.jid + ".0";
  // The job-queue daemon has the step running.
  std::string state;
  if (!waitFor([&] { return (state = c.listedState(j.sid)) == "R"; }, 120000)) {
    why = "the step is not listed running, but \"" + state + "\":";
    for (const auto& [id, st] : c.queued()) why += " [" + id + "|" + st + "]";

    return false;
  }
  return true;
}

int onlyPid(const RunningCluster& c, const std::string& exe) {
  std::vector<int> p = c.pidsOf(exe);
  return p.size() == 1 ? p[0] : -1;
}

}  // namespace

TEST(LostNode, CancelWhileTheNodeDaemonIsDownEndsTheRebuiltStepWhenItComesBack) {
  RunningCluster c({"SCHEDD_DEBUG=D_DAEMON D_HIERARCHY", "STARTD_DEBUG=D_DAEMON"});
  ASSERT_TRUE(c.ok());
  std::string why;
  ASSERT_TRUE(c.start(why)) << why;
  RunningJob j;
  ASSERT_TRUE(startLongJob(c, j, why)) << why << c.logs();
  int startd = onlyPid(c, "Varn_startd");
  ASSERT_GT(startd, 0);

  // The master waits (stopped) while the node daemon is gone.
  ::kill(c.master(), SIGSTOP);
  ::kill(startd, SIGKILL);
  std::string out;
  int rc = c.runAs("varnuser1", "vnrcancel", {j.jid}, out);
  bool removed = waitFor([&] { return endedRemoved(c, j.sid); }, 120000);
  bool task_alive = harness::alive(j.task);
  ::kill(c.master(), SIGCONT);
  ASSERT_EQ(rc, 0) << out << c.logs();
  ASSERT_TRUE(removed) << c.logs();
  EXPECT_TRUE(task_alive) << "the task ended without its node daemon";

  // The node daemon comes back, rebuilds the step and reports it: it is
  // told to remove it, and the task ends.
  EXPECT_TRUE(waitFor([&] { return !harness::alive(j.task); }, 120000)) << c.logs();
  EXPECT_GE(linesWith(c.log("SchedLog"), {"Ordering removal of step " + j.sid + " "}), 1) << c.logs();
  EXPECT_EQ(removalsHeard(c, j.sid), 1) << c.logs();
  if (harness::alive(j.task)) ::kill(j.task, SIGKILL);
}

TEST(LostNode, CancelWhileTheNodeDaemonIsStoppedEndsWithinTheOrdersBudget) {
  RunningCluster c({"SCHEDD_DEBUG=D_DAEMON D_HIERARCHY", "STARTD_DEBUG=D_DAEMON"});
  ASSERT_TRUE(c.ok());
  std::string why;
  ASSERT_TRUE(c.start(why)) << why;
  RunningJob j;
  ASSERT_TRUE(startLongJob(c, j, why)) << why << c.logs();
  int startd = onlyPid(c, "Varn_startd");
  ASSERT_GT(startd, 0);

  // Stopped: the node daemon's port takes the order, nobody answers.
  ::kill(startd, SIGSTOP);
  std::string out;
  int rc = c.runAs("varnuser1", "vnrcancel", {j.jid}, out);
  // Two deliveries of a minute each, and what the machine is loaded with.
  bool removed = waitFor([&] { return endedRemoved(c, j.sid); }, 200000);
  ::kill(startd, SIGCONT);
  ASSERT_EQ(rc, 0) << out << c.logs();
  EXPECT_TRUE(removed) << c.logs();
  EXPECT_EQ(linesWith(c.log("SchedLog"), {"timed out at machine", "sending it again (1 of 1)", j.sid}), 1)
      << c.logs();
  EXPECT_EQ(linesWith(c.log("SchedLog"), {"timed out at machine", "taken as unreachable", j.sid}), 1)
      << c.logs();
  EXPECT_TRUE(waitFor([&] { return removalsHeard(c, j.sid) >= 1; }, 30000)) << c.logs();
  // The node daemon, running again, takes the orders it was sent and
  // ends the task; nothing is reported twice.
  EXPECT_TRUE(waitFor([&] { return !harness::alive(j.task); }, 120000)) << c.logs();
  EXPECT_EQ(removalsHeard(c, j.sid), 1) << c.logs();
  if (harness::alive(j.task)) ::kill(j.task, SIGKILL);
}

TEST(LostNode, AJobQueueDaemonRestartingAfterItsNodeDiedHearsOfTheDeadMachine) {
  // The resource manager finds a node daemon dead after ten silent
  // seconds.
  RunningCluster c({"SCHEDD_DEBUG=D_DAEMON", "STARTD_DEBUG=D_DAEMON", "MACHINE_UPDATE_INTERVAL=10"});
  ASSERT_TRUE(c.ok());
  std::string why;
  ASSERT_TRUE(c.start(why)) << why;
  RunningJob j;
  ASSERT_TRUE(startLongJob(c, j, why)) << why << c.logs();
  int startd = onlyPid(c, "Varn_startd"), schedd = onlyPid(c, "Varn_schedd");
  ASSERT_GT(startd, 0);
  ASSERT_GT(schedd, 0);

  // The master, stopped, restarts neither.
  ::kill(c.master(), SIGSTOP);
  ::kill(schedd, SIGKILL);
  ::kill(startd, SIGKILL);
  EXPECT_TRUE(waitFor([&] { return !harness::alive(schedd) && !harness::alive(startd); }, 30000));
  EXPECT_TRUE(waitFor([&] {
    return linesWith(c.log("NegotiatorLog"), {"reports the node daemon of machine", "down"}) >= 1;
  }, 90000)) << c.logs();

  // The job-queue daemon starts again (as its master starts it) and takes
  // its running step back from its spool.
  harness::Process again({"/usr/bin/env", "VARN_CONFIG_FILE=" + c.var("VARN_CONFIG_FILE"),
                          harness::built("schedd/Varn_schedd"), "-f", "-c", c.var("COMM")},
                         c.log("schedd-again.out"));
  EXPECT_TRUE(waitFor([&] {
    return linesWith(c.log("SchedLog"), {"MACH_FAILURE: Received step id " + j.sid + " "}) >= 1;
  }, 60000)) << c.logs();
  // The step leaves its dead machine: it is no longer running.
  std::string state;
  EXPECT_TRUE(waitFor([&] {
    state = c.listedState(j.sid);
    return !state.empty() && state != "R";
  }, 60000)) << state << c.logs();
  EXPECT_EQ(linesWith(c.log("NegotiatorLog"), {"NEGOTIATOR: Machine ", " of step " + j.sid + " is down; telling"}),
            1)
      << c.logs();
  again.stop();
  if (harness::alive(j.task)) ::kill(j.task, SIGKILL);
  ::kill(c.master(), SIGCONT);
}
