// Steps on three machines, each a network namespace of its own with its own
// address and host name: three real node daemons with their starters, the
// real job-queue daemon and the stand-in central manager on a fourth
// (harness::NodeTreeCluster).  The jobs (parallel, three nodes) are
// submitted with vnrsubmit and started down the tree of node daemons: the
// first machine is the root, the other two are its children.  The tests
// speak as the parallel launcher would (vnpeer as the owner): 76 and 130 to
// each node daemon, which passes the connection to its starter.
// Each node records its level and parent; the root sends the tree's
// statuses to the job-queue daemon; a step completes by a complete order
// down the tree, also one node at a time.  For a step whose tasks hold
// each machine's end, a kill sent down the tree reaches every starter
// once, a repeated kill is passed on but not carried out again; a child's
// accounting goes to the root; with the root's daemon killed, the other
// child's next status and accounting go straight to the job-queue daemon.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "lib/trans/AllCommands.h"
#include "tests/harness/NetNamespaces.h"
#include "tests/harness/NodeTreeCluster.h"
#include "tests/harness/StartdProgramFixture.h"

namespace fs = std::filesystem;
using namespace startd_program;

namespace {

using TreeCluster = harness::NodeTreeCluster;

// Why the namespaced cluster cannot run here ("" when it can): no network
// namespaces, munged not running, or a test user missing.
std::string cannotRun(bool second_user = false) {
  std::string why;
  std::vector<std::string> users = {"varnuser1"};
  if (second_user) users.push_back("varnuser2");
  return harness::NetNamespaces::usableWith(users, why) ? "" : why;
}

// The pids of machine i's starters whose logs name the step `sid`.
std::vector<int> starterLogPids(const TreeCluster& t, int i, const std::string& sid) {
  std::vector<int> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(t.nodeDir(i) + "/log", ec)) {
    const std::string n = e.path().filename().string();
    if (n.rfind("StarterLog.", 0) == 0 && contains(slurp(e.path().string()), sid + " "))
      out.push_back(std::atoi(n.substr(11).c_str()));
  }
  return out;
}

// The log of machine i's (last) starter of `sid`.
std::string starterLogOf(const TreeCluster& t, int i, const std::string& sid) {
  std::vector<int> pids = starterLogPids(t, i, sid);
  return pids.empty() ? "" : slurp(t.nodeDir(i) + "/log/StarterLog." + std::to_string(pids.back()));
}

// A launcher's command as vnpeer sends it: a text, its blanks escaped.
std::string commandArg(const std::string& text) {
  std::string out = "s:";
  for (char ch : text) out += ch == ' ' ? std::string("%20") : std::string(1, ch);
  return out;
}

// Submits a parallel step of varnuser1 on the three machines, a task each,
// its master task /bin/sleep 300, and waits for that to start on the
// first machine; "" when it did not.
std::string runningParallelStep(TreeCluster& t) {
  std::string sid = t.submit("parallel", 3, 1, "/bin/sleep", "300");
  if (sid.empty() ||
      !waitFor([&] { return contains(t.starterLogs(1), sid + " Main task program started"); }, 120000ms))
    return "";
  return sid;
}

// Starts task i-1 on machine i (every machine) by 76, as the launcher
// varnuser1 on the first machine: `text(i, f)` is its command, which
// writes its pid to the file f; answers the tasks' pids, fewer when one
// did not start.
std::vector<int> oneTaskPerMachine(const TreeCluster& t, const std::string& sid, const std::string& dir,
                                   const std::function<std::string(int, const std::string&)>& text) {
  std::vector<int> pids;
  for (int i = 1; i <= 3; ++i) {
    const std::string f = dir + "/pid." + std::to_string(i);
    const std::string got = t.launch(1, "varnuser1", i, PassOpenSocketCmd,
                                     {"s:" + sid, "eor", "?i", "i:" + std::to_string(i - 1),
                                      commandArg(text(i, f)), "eor", "skip", "?i"});
    if (got != "int 1\nint 0\n") {
      ADD_FAILURE() << t.host(i) << ": " << got << "\n" << t.everything();
      break;
    }
    int pid = 0;
    if (!waitFor([&] { return (pid = std::atoi(slurp(f).c_str())) > 0; })) {
      ADD_FAILURE() << "no task on " << t.host(i);
      break;
    }
    pids.push_back(pid);
  }
  return pids;
}

TEST(NodeTreeNetns, ThreeNodeStepDownAndUpTheTree) {
  if (std::string why = cannotRun(); !why.empty()) GTEST_SKIP() << why;
  TreeCluster t(3, true);
  ASSERT_TRUE(t.net.ok()) << t.net.error();
  ASSERT_TRUE(t.start()) << t.everything();
  const std::string dir = t.sharedFolder("launch");
  std::string sid = runningParallelStep(t);
  ASSERT_FALSE(sid.empty()) << t.everything();

  // Down the tree: every node has the step, with its place in the tree:
  // the first machine is the root below the job-queue daemon, the other
  // two are its children.
  for (int i = 1; i <= 3; ++i)
    ASSERT_TRUE(waitFor([&] { return contains(slurp(t.nodeLog(i)), "My current level in Hierarchical Tree is ("); },
                        60000ms))
        << t.everything();
  std::string l1 = slurp(t.nodeLog(1)), l2 = slurp(t.nodeLog(2)), l3 = slurp(t.nodeLog(3));
  EXPECT_TRUE(contains(l1, "My current level in Hierarchical Tree is (0)."));
  EXPECT_TRUE(contains(l1, "The Step is received from node (" + t.host(0) + ") Hierarchically."));
  EXPECT_TRUE(contains(l1, "The Job is sent to  (2) children  Hierarchically."));
  for (const std::string* l : {&l2, &l3}) {
    EXPECT_TRUE(contains(*l, "My current level in Hierarchical Tree is (1)."));
    EXPECT_TRUE(contains(*l, "The Step is received from node (" + t.host(1) + ") Hierarchically."));
    EXPECT_TRUE(contains(*l, "The Job is sent to  (0) children  Hierarchically."));
  }

  // Up the tree: the children's READY go to the root, which sends them on
  // to the job-queue daemon in its reports; the children send none there.
  ASSERT_TRUE(waitFor([&] { return t.reports("H_STATUS_UPDATE", sid, t.host(1)) >= 1; }, 60000ms)) << t.everything();
  for (int i = 2; i <= 3; ++i) {
    EXPECT_TRUE(waitFor([&] {
      return contains(slurp(t.scheddLog()),
                      "Step " + sid + " receiving status READY from Startd on machine " + t.host(i));
    })) << t.everything();
    EXPECT_TRUE(contains(slurp(t.nodeLog(i)), "H_STATUS_SEND: Status update to parent Startd at (" + t.host(1) + ")."));
    EXPECT_EQ(t.reports("H_STATUS_UPDATE", sid, t.host(i)), 0);
    EXPECT_EQ(t.reports("STATUS_UPDATE", sid, t.host(i)), 0);
  }

  // The step completes (a complete order down the tree, as its job's end
  // sends one).
  ASSERT_TRUE(t.sendDown(CompleteJobCmd, sid, 0));
  EXPECT_TRUE(waitFor([&] { return t.stepEnded(sid, "COMPLETED"); }, 60000ms)) << t.everything();

  // A late complete order changes nothing.  The third machine's step
  // completes first: its COMPLETED has reached the job-queue daemon and the
  // step has left that node daemon's table.  A complete order that
  // comes now rebuilds the ended step from its status file: it reports
  // COMPLETED again, never another state, and starts no starter; the step
  // completes once the others do.
  std::string lid = runningParallelStep(t);
  ASSERT_FALSE(lid.empty()) << t.everything();
  for (int i = 2; i <= 3; ++i)
    ASSERT_TRUE(waitFor([&] { return contains(t.starterLogs(i), lid + " Step status changed from PENDING to READY."); },
                        60000ms))
        << t.everything();
  ASSERT_TRUE(t.sendDown(CompleteJobCmd, lid, 0, {3}));
  ASSERT_TRUE(waitFor([&] {
    return std::regex_search(slurp(t.scheddLog()), std::regex("JOB_STATUS: Step " + TreeCluster::quoted(lid) +
                                                            " has current state \\([A-Z_]+\\)\\.  Server \\(" +
                                                            t.host(3) + "\\) is being updated to new state \\(COMPLETED\\)"));
  }, 60000ms)) << t.everything();
  ASSERT_TRUE(waitFor([&] { return fs::exists(t.nodeDir(3) + "/execute/terminated/job_status." + lid); }, 60000ms))
      << t.everything();
  ASSERT_TRUE(waitFor([&] { return contains(starterLogOf(t, 3, lid), "STARTER exiting"); }, 60000ms))
      << t.everything();
  const size_t starters_before = starterLogPids(t, 3, lid).size();
  ASSERT_TRUE(t.sendDown(CompleteJobCmd, lid, 0, {3}));
  EXPECT_TRUE(waitFor([&] {
    return contains(slurp(t.nodeLog(3)), "H_COMPLETE_JOB: Step " + lid + " has already terminated.");
  }, 60000ms)) << t.everything();
  // (The first COMPLETED went up the tree or straight to the job-queue
  // daemon, as the timing had it; the late order's answer is the rebuilt
  // step's own.)
  EXPECT_TRUE(waitFor([&] {
    return contains(slurp(t.nodeLog(3)), "A request was received for a reconstructed terminated step state. "
                                         "The local Status::STATE_COMPLETED");
  }, 60000ms)) << t.everything();
  EXPECT_EQ(starterLogPids(t, 3, lid).size(), starters_before) << "the late order started a starter" << t.everything();
  ASSERT_TRUE(t.sendDown(CompleteJobCmd, lid, 0, {1, 2}));
  EXPECT_TRUE(waitFor([&] { return t.stepEnded(lid, "COMPLETED"); }, 60000ms)) << t.everything();
  const std::string others = "(VACATED|REMOVED|REJECTED|CANCELED|MACHINE_DOWN)";
  EXPECT_FALSE(std::regex_search(slurp(t.nodeLog(3)), std::regex("The local Status::STATE_" + others + " will be sent")))
      << t.everything();
  EXPECT_FALSE(std::regex_search(slurp(t.scheddLog()),
                                 std::regex("Step " + TreeCluster::quoted(lid) + " receiving status " + others)))
      << t.everything();
  EXPECT_FALSE(std::regex_search(slurp(t.scheddLog()),
                                 std::regex("VN: Step " + TreeCluster::quoted(lid) + ": state change [A-Z_]+\\(old\\)->COMPLETED")))
      << "the completed step changed state again" << t.everything();

  // A third step, a task on every machine that outlasts the end of its
  // step until the test lets it go (it ignores SIGTERM and waits for a
  // file release.<machine>): each machine's end is held.  A kill down the
  // tree reaches every starter; a second one is passed on but not carried
  // out again.
  std::string kid = runningParallelStep(t);
  ASSERT_FALSE(kid.empty()) << t.everything();
  const std::vector<int> held = oneTaskPerMachine(t, kid, dir, [&](int i, const std::string& f) {
    return "trap '' TERM; echo $$ > " + f + "; while [ ! -e " + dir + "/release." + std::to_string(i) +
           " ]; do sleep 0.2; done";
  });
  ASSERT_EQ(held.size(), 3u);
  ASSERT_TRUE(waitFor([&] { return t.reports("H_STATUS_UPDATE", kid, t.host(1)) >= 1; }, 60000ms)) << t.everything();
  const int dispatch = 0;  // a kill holds for any dispatch
  const std::string told = kid + " Varn_starter: Received remove order, step will be terminated.";
  ASSERT_TRUE(t.sendDown(KillJobCmd, kid, dispatch));
  for (int i = 1; i <= 3; ++i)
    ASSERT_TRUE(waitFor([&] { return contains(t.starterLogs(i), told); }, 30000ms)) << t.host(i) << "\n" << t.everything();
  ASSERT_TRUE(t.sendDown(KillJobCmd, kid, dispatch));
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(waitFor([&] { return count(slurp(t.nodeLog(i)), "H_KILL: received transaction from schedd for step " + kid) == 2; },
                        60000ms))
        << t.everything();
    EXPECT_EQ(count(slurp(t.nodeLog(i)), "H_KILL_JOB: Received remove order for step " + kid), 1) << t.host(i);
  }
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(count(t.starterLogs(i), told), 1) << t.host(i);
  auto release = [&](int i) { std::ofstream(dir + "/release." + std::to_string(i)) << ""; };

  // The third machine's REMOVED and its accounting go to the root.
  release(3);
  EXPECT_TRUE(waitFor([&] {
    return contains(slurp(t.nodeLog(1)), "H_ACCT_RECEIVE: Accounting update for step(" + kid + ") received from (" +
                                             t.host(3) + ").");
  }, 60000ms)) << t.everything();
  EXPECT_TRUE(contains(slurp(t.nodeLog(3)), "H_ACCT_SEND: Sending accounting update to parent startd at (" +
                                                t.host(1) + ")."));

  // The root's daemon is gone: the second machine's REMOVED and its
  // accounting cannot reach it and go straight to the job-queue daemon.
  t.startds[1].signal(SIGKILL);
  t.startds[1].wait(20000);
  release(2);
  EXPECT_TRUE(waitFor([&] {
    return contains(slurp(t.nodeLog(2)), "H_STATUS_SEND: Could not connect to startd(" + t.host(1) +
                                             ") Status will be sent to schedd(" + t.host(0) + ")");
  }, 60000ms)) << t.everything();
  EXPECT_TRUE(waitFor([&] { return t.reports("H_STATUS_UPDATE", kid, t.host(2)) >= 1; }, 60000ms)) << t.everything();
  // The second machine's REMOVED: from its status, or, when its accounting
  // got there first and the daemon's remove order found the step already
  // gone there, from that order's failure; either way the step's server on
  // that machine is REMOVED.
  EXPECT_TRUE(waitFor([&] {
    return std::regex_search(slurp(t.scheddLog()),
                             std::regex("JOB_STATUS: Step " + TreeCluster::quoted(kid) +
                                        " has current state \\([A-Z_]+\\)\\.  Server \\(" +
                                        TreeCluster::quoted(t.host(2)) + "\\) is being updated to new state \\(REMOVED\\)\\."));
  }, 60000ms)) << t.everything();
  EXPECT_TRUE(waitFor([&] {
    return contains(slurp(t.nodeLog(2)), "H_ACCT_SEND: Failed to send accting to startd(" + t.host(1) +
                                             ") will send to schedd(" + t.host(0) + ")");
  }, 60000ms)) << t.everything();
  EXPECT_TRUE(waitFor([&] {
    return contains(slurp(t.scheddLog()), "H_ACCT_UPDATE: Step " + kid + " received usage from Startd for " + t.host(2));
  }, 60000ms)) << t.everything();
}

// A parallel step through the real starters, as a user's parallel job
// runs: vnrsubmit gives it its master task (the launcher) and the central
// manager its task instances, two on each of the three machines.  Each
// node's starter sets up as the owner and reports READY; once all three
// are READY the job-queue daemon orders the master task on the first
// node, once; that machine writes the machine file from the whole job,
// a line per task.  The launcher (vnpeer as the owner, as the outside
// launcher speaks) starts a task on each node by 76 and the node's task
// manager by 130, which reports its pids (122, bounded by the count);
// the tasks run as the owner.  Refused with their codes, and the next
// connection served: a request from another user, for an unknown step,
// for a task that runs or is not there, a task manager with no task
// READY, a request for the ended step.  The master task ends: the step is
// COMPLETED with every machine's usage and no machine file is left.
TEST(NodeTreeNetns, ParallelStepRunsThroughTheRealStarters) {
  if (std::string why = cannotRun(true); !why.empty()) GTEST_SKIP() << why;
  TreeCluster t(3, true);
  ASSERT_TRUE(t.net.ok()) << t.net.error();
  ASSERT_TRUE(t.start()) << t.everything();
  const std::string dir = t.sharedFolder("launch");
  const std::string launcher = dir + "/launcher.sh";
  std::ofstream(launcher) << "#!/bin/sh\nid -un > " << dir << "/master.user\nwhile [ ! -e " << dir
                          << "/done ]; do sleep 0.2; done\n";
  fs::permissions(launcher, fs::perms::all);
  std::string sid = t.submit("parallel", 3, 2, launcher);
  ASSERT_FALSE(sid.empty()) << t.everything();
  auto starterLogs = [&](int i) { return t.starterLogs(i); };
  const std::string initiated = sid + " Received INITIATE EXECUTABLE command.";
  ASSERT_TRUE(waitFor([&] { return contains(starterLogs(1), sid + " Main task program started"); }, 120000ms))
      << t.everything();

  // Every node's starter reported READY, and the master task was ordered
  // only after the last of them, once, to the first machine.
  const std::string sched = slurp(t.scheddLog());
  size_t order = sched.find("START_EXEC: Step " + sid + " InitiateExecOutbound sent to Startd on " + t.host(1));
  ASSERT_NE(order, std::string::npos) << t.everything();
  EXPECT_EQ(count(sched, "START_EXEC: Step " + sid + " InitiateExecOutbound sent"), 1);
  for (int i = 1; i <= 3; ++i) {
    std::string ready = "Step " + sid + " receiving status READY from Startd on machine " + t.host(i);
    size_t at = sched.find(ready);
    EXPECT_NE(at, std::string::npos) << ready << "\n" << t.everything();
    EXPECT_LT(at, order) << t.host(i);
    EXPECT_TRUE(contains(starterLogs(i), sid + " Step status changed from PENDING to READY.")) << t.host(i);
  }
  EXPECT_EQ(count(starterLogs(2) + starterLogs(3), initiated), 0);
  EXPECT_TRUE(contains(starterLogs(1), initiated));
  // The first machine asked for the whole job and wrote its machine file:
  // a line per task, the hosts of tasks 0 to 5 in order.
  EXPECT_TRUE(contains(starterLogs(1), sid + " Received the whole job.")) << t.everything();
  const std::string machine_file = t.nodeDir(1) + "/execute/" + sid + ".machinefile";
  EXPECT_EQ(slurp(machine_file), t.host(1) + "\n" + t.host(1) + "\n" + t.host(2) + "\n" + t.host(2) + "\n" +
                                     t.host(3) + "\n" + t.host(3) + "\n");
  EXPECT_TRUE(waitFor([&] { return slurp(dir + "/master.user") == "varnuser1\n"; })) << t.everything();

  const auto cmd = commandArg;
  const std::string user = "varnuser1";
  // Another user's request names the step: refused, nothing passed.
  EXPECT_EQ(t.launch(0, "varnuser2", 2, PassOpenSocketCmd,
                     {"s:" + sid, "eor", "?i", "skip", "?i"}),
            "int 1\nint -14\n")
      << t.everything();
  EXPECT_EQ(t.launch(0, "varnuser2", 2, SpawnParallelTaskManagerCmd, {"s:" + sid, "eor", "?i"}), "int -14\n");
  // An unknown step.
  const std::string unknown = sid.substr(0, sid.size() - 1) + "7";
  EXPECT_EQ(t.launch(0, user, 2, PassOpenSocketCmd, {"s:" + unknown, "eor", "?i", "skip", "?i"}), "int 1\nint -8\n");
  // Node i runs tasks 2(i-1) and 2(i-1)+1: the first by 76, the other by
  // the node's task manager (130).
  for (int i = 1; i <= 3; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(t.launch(1, user, i, PassOpenSocketCmd,
                       {"s:" + sid, "eor", "?i", "i:" + std::to_string(2 * (i - 1)),
                        cmd("id -un > " + dir + "/task." + n + "; exec sleep 300"), "eor", "skip", "?i"}),
              "int 1\nint 0\n")
        << t.host(i) << "\n" << t.everything();
    EXPECT_EQ(t.launch(1, user, i, SpawnParallelTaskManagerCmd,
                       {"s:" + sid, "eor", "?i", cmd("id -un > " + dir + "/manager." + n + "; exec sleep 300"), "eor",
                        "skip", "?i"}),
              "int 0\nint 0\n")
        << t.host(i) << "\n" << t.everything();
  }
  // Task 2 runs; task 9 is on no machine; no task is READY for a second
  // task manager.
  EXPECT_EQ(t.launch(1, user, 2, PassOpenSocketCmd, {"s:" + sid, "eor", "?i", "i:2", cmd("true"), "eor", "skip", "?i"}),
            "int 1\nint -2\n");
  EXPECT_EQ(t.launch(1, user, 2, PassOpenSocketCmd, {"s:" + sid, "eor", "?i", "i:9", cmd("true"), "eor", "skip", "?i"}),
            "int 1\nint -1\n");
  EXPECT_EQ(t.launch(1, user, 3, SpawnParallelTaskManagerCmd, {"s:" + sid, "eor", "?i", cmd("true"), "eor", "skip", "?i"}),
            "int 0\nint -2\n");
  for (int i = 1; i <= 3; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_TRUE(waitFor([&] { return slurp(dir + "/task." + n) == "varnuser1\n"; })) << t.host(i);
    EXPECT_TRUE(waitFor([&] { return slurp(dir + "/manager." + n) == "varnuser1\n"; })) << t.host(i);
    EXPECT_TRUE(contains(starterLogs(i), sid + " All parallel task started, command = id -un > ")) << t.host(i);
    EXPECT_TRUE(waitFor([&] { return contains(starterLogs(i), " to RUNNING."); })) << t.host(i);
  }
  // The task manager's pids: one per task of its machine, or refused.
  const std::string child = t.nodeDir(2) + "/comm/." + sid + "_child_sun";
  EXPECT_EQ(t.toStarter(2, user, child, TaskInstancePidsUpdateCmd, {"i:2", "i:4242", "i:4243", "eor", "?i"}),
            "int 1\n")
      << t.everything();
  EXPECT_EQ(t.toStarter(2, user, child, TaskInstancePidsUpdateCmd, {"i:1", "i:4242", "eor", "?i"}), "int 0\n");
  EXPECT_EQ(t.toStarter(2, user, child, TaskInstancePidsUpdateCmd, {"i:100000", "eor", "?i"}), "int 0\n");
  EXPECT_TRUE(contains(starterLogs(2), sid + " Received the pids of 2 tasks.")) << t.everything();
  EXPECT_TRUE(contains(starterLogs(2), sid + " The task pid update is refused: it names 1 pids for 2 task instances."));

  // The launcher ends: the step is COMPLETED on every node.
  std::ofstream(dir + "/done") << "";
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(waitFor([&] { return contains(starterLogs(i), "STARTER exiting"); }, 60000ms)) << t.host(i);
    EXPECT_TRUE(waitFor([&] { return contains(slurp(t.nodeLog(i)), "Step " + sid + " status COMPLETED from its starter."); },
                        60000ms))
        << t.host(i) << "\n" << t.everything();
    EXPECT_FALSE(fs::exists(t.nodeDir(i) + "/execute/" + sid + ".machinefile")) << t.host(i);
  }
  EXPECT_TRUE(waitFor([&] { return t.stepEnded(sid, "COMPLETED"); }, 60000ms)) << t.everything();
  for (int i = 1; i <= 3; ++i)
    EXPECT_TRUE(waitFor([&] {
      const std::string l = slurp(t.scheddLog());
      return contains(l, "H_ACCT_UPDATE: Step " + sid + " received usage from Startd for " + t.host(i)) ||
             contains(l, "STATUS_UPDATE: Received cumulative step usage for step(" + sid + ") from Startd(" +
                             t.host(i) + ")");
    }, 60000ms)) << t.host(i) << "\n" << t.everything();
  // The ended step takes no more requests.
  EXPECT_EQ(t.launch(0, user, 2, PassOpenSocketCmd, {"s:" + sid, "eor", "?i", "skip", "?i"}), "int 1\nint -8\n");
}

// A parallel step whose executable the job-queue daemon spooled (the job
// command file itself, without the execute bit): the machine of the master
// task alone fetches it (59) into the step's run folder, the owner's copy
// with mode 0775, and runs the master task from there; only that machine
// asks for the whole job and writes the machine file.  The next step's
// run folder holds a longer file of the copy's name (left by an earlier
// run): the copy replaces it whole.
TEST(NodeTreeNetns, ParallelStepsSpooledExecutableArrivesOnTheMasterTasksMachine) {
  if (std::string why = cannotRun(); !why.empty()) GTEST_SKIP() << why;
  TreeCluster t(3, true);
  ASSERT_TRUE(t.net.ok()) << t.net.error();
  ASSERT_TRUE(t.start()) << t.everything();
  const std::string dir = t.sharedFolder("launch");
  auto body = [&](const std::string& n) {
    return "echo \"$0\" > " + dir + "/where." + n + "\nwhile [ ! -e " + dir + "/done." + n +
           " ]; do sleep 0.2; done\n";
  };
  auto whereRan = [&](const std::string& n) {
    std::string w = slurp(dir + "/where." + n);
    while (!w.empty() && w.back() == '\n') w.pop_back();
    return w;
  };
  const std::string sid = t.submit("parallel", 3, 1, "", "", body("1"));
  ASSERT_FALSE(sid.empty()) << t.everything();
  ASSERT_TRUE(waitFor([&] { return !whereRan("1").empty(); }, 120000ms)) << t.everything();
  const std::string staged = t.nodeDir(1) + "/execute/" + sid + "/tree.cmd";
  EXPECT_EQ(whereRan("1"), staged) << t.everything();
  struct stat st;
  ASSERT_EQ(::stat(staged.c_str(), &st), 0) << staged;
  EXPECT_EQ(st.st_uid, getpwnam("varnuser1")->pw_uid);
  EXPECT_EQ(st.st_mode & 07777, 0775u);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(slurp(staged), slurp(t.work + "/tree.cmd"));
  const std::string fetched = sid + " Sending request for executable to Schedd";
  const std::string whole = sid + " Received the whole job.";
  EXPECT_TRUE(contains(t.starterLogs(1), fetched)) << t.starterLogs(1);
  EXPECT_TRUE(contains(t.starterLogs(1), whole)) << t.starterLogs(1);
  EXPECT_EQ(slurp(t.nodeDir(1) + "/execute/" + sid + ".machinefile"),
            t.host(1) + "\n" + t.host(2) + "\n" + t.host(3) + "\n");
  for (int i = 2; i <= 3; ++i) {
    EXPECT_TRUE(contains(t.starterLogs(i), sid + " Step status changed from PENDING to READY.")) << t.host(i);
    EXPECT_FALSE(contains(t.starterLogs(i), fetched)) << t.host(i);
    EXPECT_FALSE(contains(t.starterLogs(i), whole)) << t.host(i);
    EXPECT_FALSE(fs::exists(t.nodeDir(i) + "/execute/" + sid + ".machinefile")) << t.host(i);
    EXPECT_FALSE(fs::exists(t.nodeDir(i) + "/execute/" + sid + "/tree.cmd")) << t.host(i);
  }
  std::ofstream(dir + "/done.1") << "";
  EXPECT_TRUE(waitFor([&] { return t.stepEnded(sid, "COMPLETED"); }, 60000ms)) << t.everything();

  // The next step's run folder on the master task's machine already holds
  // a longer file of the copy's name.
  const std::string job = sid.substr(0, sid.rfind('.'));
  const std::string next =
      job.substr(0, job.rfind('.') + 1) + std::to_string(std::atoi(job.substr(job.rfind('.') + 1).c_str()) + 1) + ".0";
  const std::string run = t.nodeDir(1) + "/execute/" + next;
  ASSERT_EQ(::mkdir(run.c_str(), 0700), 0) << run;
  ASSERT_EQ(::chown(run.c_str(), getpwnam("varnuser1")->pw_uid, static_cast<gid_t>(-1)), 0);
  const std::string stale = run + "/tree.cmd";
  std::ofstream(stale) << "#!/bin/sh\necho stale\n" << std::string(100000, '#') << "\n";
  ASSERT_EQ(::chown(stale.c_str(), getpwnam("varnuser1")->pw_uid, static_cast<gid_t>(-1)), 0);
  const std::string sid2 = t.submit("parallel", 3, 1, "", "", body("2"));
  ASSERT_EQ(sid2, next) << t.everything();
  ASSERT_TRUE(waitFor([&] { return !whereRan("2").empty(); }, 120000ms)) << t.everything();
  EXPECT_EQ(whereRan("2"), stale);
  EXPECT_EQ(slurp(stale), slurp(t.work + "/tree.cmd"));
  std::ofstream(dir + "/done.2") << "";
  EXPECT_TRUE(waitFor([&] { return t.stepEnded(sid2, "COMPLETED"); }, 60000ms)) << t.everything();
}

// vnrcancel of a running parallel step ends every task on every node, also
// one that left its session and process group; the step ends REMOVED.
TEST(NodeTreeNetns, CancelEndsEveryTaskOfAParallelStepOnEveryNode) {
  if (std::string why = cannotRun(); !why.empty()) GTEST_SKIP() << why;
  TreeCluster t(3, true);
  ASSERT_TRUE(t.net.ok()) << t.net.error();
  ASSERT_TRUE(t.start()) << t.everything();
  const std::string dir = t.sharedFolder("launch");
  const std::string sid = runningParallelStep(t);
  ASSERT_FALSE(sid.empty()) << t.everything();
  // The third machine's task leaves its session and process group.
  const std::vector<int> pids = oneTaskPerMachine(t, sid, dir, [](int i, const std::string& f) {
    return i == 3 ? "setsid sh -c 'echo $$ > " + f + "; exec sleep 300' < /dev/null; exec sleep 300"
                  : "echo $$ > " + f + "; exec sleep 300";
  });
  ASSERT_EQ(pids.size(), 3u);
  std::string out;
  ASSERT_EQ(t.cancelAsOwner(sid, out), 0) << out;
  EXPECT_TRUE(waitFor([&] { return t.stepEnded(sid, "REMOVED"); }, 60000ms)) << t.everything();
  for (size_t k = 0; k < pids.size(); ++k)
    EXPECT_TRUE(waitFor([&] { return ::kill(pids[k], 0) != 0; }, 30000ms)) << "task of " << t.host(int(k) + 1);
}

// SIGKILL of one node's starter of a running parallel step: the node
// daemon finds its starter gone, the step is vacated once (one VACATED
// from that machine, one state change to it), and the tasks of every node
// end, the killed starter's own included.
TEST(NodeTreeNetns, KilledStarterOfAParallelStepVacatesItOnce) {
  if (std::string why = cannotRun(); !why.empty()) GTEST_SKIP() << why;
  TreeCluster t(3, true);
  ASSERT_TRUE(t.net.ok()) << t.net.error();
  ASSERT_TRUE(t.start()) << t.everything();
  const std::string dir = t.sharedFolder("launch");
  const std::string sid = runningParallelStep(t);
  ASSERT_FALSE(sid.empty()) << t.everything();
  const std::vector<int> pids =
      oneTaskPerMachine(t, sid, dir, [](int, const std::string& f) { return "echo $$ > " + f + "; exec sleep 300"; });
  ASSERT_EQ(pids.size(), 3u);
  // The second node's starter: the one whose log names the step.
  const std::vector<int> starters = starterLogPids(t, 2, sid);
  ASSERT_EQ(starters.size(), 1u) << t.everything();
  const int starter = starters.front();
  ASSERT_EQ(::kill(starter, SIGKILL), 0);
  for (size_t k = 0; k < pids.size(); ++k)
    EXPECT_TRUE(waitFor([&] { return ::kill(pids[k], 0) != 0; }, 60000ms)) << "task of " << t.host(int(k) + 1) << "\n"
                                                                        << t.everything();
  EXPECT_TRUE(waitFor([&] { return t.stepEnded(sid, "VACATED") || t.stepEnded(sid, "IDLE"); }, 60000ms))
      << t.everything();
  // Let the other nodes' ends arrive, then count.
  for (int i : {1, 3})
    EXPECT_TRUE(waitFor([&] { return contains(t.starterLogs(i), "STARTER exiting"); }, 60000ms)) << t.host(i);
  // The killed starter's machine reports VACATED once, by either road;
  // the step goes to VACATE_PENDING once and back to IDLE once.
  const std::string sched = slurp(t.scheddLog());
  EXPECT_EQ(count(sched, "Step " + sid + " receiving status VACATED from Startd on machine " + t.host(2) + ".") +
                count(sched, "Received status(VACATED) for step(" + sid + ") from Startd(" + t.host(2) + ")"),
            1)
      << t.everything();
  EXPECT_EQ(count(sched, "VN: Step " + sid + ": state change STARTING(old)->RUNNING(cur)->VACATE_PENDING(new)"), 1)
      << t.everything();
  EXPECT_EQ(count(sched, "VN: Step " + sid + ": state change RUNNING(old)->VACATE_PENDING(cur)->IDLE(new)"), 1)
      << t.everything();
  EXPECT_FALSE(t.stepEnded(sid, "COMPLETED")) << t.everything();
}

// The tree of node daemons with the real starters: the step comes down the
// tree (the first machine the root, the others its children); the
// children's READY go to the root, which sends all three to the job-queue
// daemon in one report; a kill sent down the tree twice reaches every
// node twice and is carried out once by each starter, which reports
// REMOVED and ends; the step ends REMOVED with every machine's usage.
TEST(NodeTreeNetns, ThreeNodeStepDownAndUpTheTreeThroughTheRealStarters) {
  if (std::string why = cannotRun(); !why.empty()) GTEST_SKIP() << why;
  TreeCluster t(3, true);
  ASSERT_TRUE(t.net.ok()) << t.net.error();
  ASSERT_TRUE(t.start()) << t.everything();
  std::string sid = t.submit("parallel", 3, 1, "/bin/sleep", "300");
  ASSERT_FALSE(sid.empty()) << t.everything();

  // Down the tree.
  for (int i = 1; i <= 3; ++i)
    ASSERT_TRUE(waitFor([&] { return contains(slurp(t.nodeLog(i)), "My current level in Hierarchical Tree is ("); },
                        60000ms))
        << t.everything();
  EXPECT_TRUE(contains(slurp(t.nodeLog(1)), "My current level in Hierarchical Tree is (0)."));
  EXPECT_TRUE(contains(slurp(t.nodeLog(1)), "The Job is sent to  (2) children  Hierarchically."));
  for (int i = 2; i <= 3; ++i) {
    EXPECT_TRUE(contains(slurp(t.nodeLog(i)), "My current level in Hierarchical Tree is (1).")) << t.host(i);
    EXPECT_TRUE(contains(slurp(t.nodeLog(i)), "The Step is received from node (" + t.host(1) + ") Hierarchically."))
        << t.host(i);
  }

  // Up the tree: every READY reaches the job-queue daemon in the root's
  // report; the children sent theirs to the root.
  for (int i = 1; i <= 3; ++i)
    ASSERT_TRUE(waitFor([&] {
      return contains(slurp(t.scheddLog()), "Step " + sid + " receiving status READY from Startd on machine " + t.host(i));
    }, 120000ms)) << t.host(i) << "\n" << t.everything();
  EXPECT_GE(t.reports("H_STATUS_UPDATE", sid, t.host(1)), 1) << t.everything();
  for (int i = 2; i <= 3; ++i) {
    EXPECT_TRUE(contains(slurp(t.nodeLog(i)), "H_STATUS_SEND: Status update to parent Startd at (" + t.host(1) + ")."))
        << t.host(i);
    EXPECT_EQ(t.reports("H_STATUS_UPDATE", sid, t.host(i)), 0) << t.host(i);
    EXPECT_EQ(t.reports("STATUS_UPDATE", sid, t.host(i)), 0) << t.host(i);
  }
  ASSERT_TRUE(waitFor([&] { return contains(t.starterLogs(1), sid + " Received INITIATE EXECUTABLE command."); },
                      60000ms))
      << t.everything();

  // A kill down the tree, twice: it reaches every node twice (the second
  // may find the step gone) and every starter carries it out once: it
  // reports REMOVED and ends.
  ASSERT_TRUE(t.sendDown(KillJobCmd, sid, 0));
  ASSERT_TRUE(t.sendDown(KillJobCmd, sid, 0));
  const std::string told = sid + " Varn_starter: Received remove order, step will be terminated.";
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(waitFor([&] {
      return count(slurp(t.nodeLog(i)), "H_KILL: received transaction from schedd for step " + sid) >= 2;
    }, 60000ms)) << t.host(i) << "\n" << t.everything();
    EXPECT_TRUE(waitFor([&] { return contains(slurp(t.nodeLog(i)), "Step " + sid + " status REMOVED from its starter."); },
                        60000ms))
        << t.host(i) << "\n" << t.everything();
    EXPECT_TRUE(waitFor([&] { return contains(t.starterLogs(i), "STARTER exiting"); }, 60000ms)) << t.host(i);
    EXPECT_EQ(count(t.starterLogs(i), told), 1) << t.host(i);
  }
  // The step ends REMOVED with every machine's usage (a child's goes to the
  // root, or straight to the job-queue daemon once the root's step is gone).
  EXPECT_TRUE(waitFor([&] { return t.stepEnded(sid, "REMOVED"); }, 60000ms)) << t.everything();
  for (int i = 1; i <= 3; ++i)
    EXPECT_TRUE(waitFor([&] {
      return contains(slurp(t.scheddLog()), "H_ACCT_UPDATE: Step " + sid + " received usage from Startd for " + t.host(i));
    }, 60000ms)) << t.host(i) << "\n" << t.everything();
}

// MPICH steps through the real starters on three machines.  The first
// machine runs the master task (the launcher, which writes its pid and
// waits for a file): its starter listens and tells the job-queue daemon
// its port (164), which reaches every node's starter down the tree (163).
// The launcher (vnpeer as the owner, speaking 167 as an outside launcher
// does) starts each node's task: the master's starter asks for the
// manager's pid first; a task with IO flag 0 appends to the step's output
// file, with another flag the connection is its standard input.  A second
// request while the node's task runs finds no task READY (-7), another
// user's is refused.  The manager pid the launcher gives here is a process
// outside the step (a node daemon): when every end has reached the master
// (168 from the others), it is not signalled.  The launcher ends: the step
// is COMPLETED.  In a second job one task dies by SIGSEGV: the master asks
// the job-queue daemon to end the step (166) with the task's message;
// vnspawn.stdio runs a task of it and copies the task's output.  A task's
// end from a machine outside the step is refused.  vnrunproxy runs a command in the running step's environment as its
// owner; another user's gets nothing.
TEST(NodeTreeNetns, MpichStepRunsThroughTheRealStarters) {
  std::string why;
  if (!harness::NetNamespaces::usableWith({"varnuser1", "varnuser2"}, why)) GTEST_SKIP() << why;
  TreeCluster t;
  t.real_starter = true;
  ASSERT_TRUE(t.net.ok()) << t.net.error();
  ASSERT_TRUE(t.start()) << t.everything();
  const std::string dir = t.work + "/mpich";
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::all);
  const std::string launcher = dir + "/launcher.sh";
  std::ofstream(launcher) << "#!/bin/sh\necho $$ > " << dir << "/launcher.pid\nwhile [ ! -e " << dir
                          << "/done ]; do sleep 0.2; done\n";
  fs::permissions(launcher, fs::perms::all);
  const std::string out_file = dir + "/step.out";
  std::ofstream(out_file) << "left from an earlier run\n";
  ASSERT_EQ(::chown(out_file.c_str(), getpwnam("varnuser1")->pw_uid, getpwnam("varnuser1")->pw_gid), 0);
  auto cmd = [&](const std::string& text) {
    std::string o = "s:";
    for (char ch : text) o += ch == ' ' ? std::string("%20") : ch == '%' ? std::string("%25") : std::string(1, ch);
    return o;
  };
  const std::string user = "varnuser1";
  auto starterLogs = [&](int i) { return t.starterLogs(i); };

  std::string sid = t.submit("mpich", 3, 1, launcher, "", "#VNR output = " + out_file + "\n#VNR initialdir = " + dir + "\n");
  ASSERT_FALSE(sid.empty()) << t.everything();
  ASSERT_TRUE(waitFor([&] { return fs::exists(dir + "/launcher.pid"); }, 120000ms)) << t.everything();
  // The master's port went to the job-queue daemon and down to every node.
  std::smatch m;
  std::string sched;
  ASSERT_TRUE(waitFor([&] {
    sched = slurp(t.scheddLog());
    return std::regex_search(sched, m, std::regex("MPICH_READY: Received port ([0-9]+) for step " + TreeCluster::quoted(sid)));
  }, 60000ms)) << t.everything();
  const std::string port = m[1];
  for (int i = 1; i <= 3; ++i)
    EXPECT_TRUE(waitFor([&] {
      return contains(starterLogs(i), "Mpich Master Host Name is " + t.host(1) + " , master_port number " + port + ".");
    }, 60000ms)) << t.host(i) << "\n" << t.everything();
  EXPECT_TRUE(contains(starterLogs(1), "Mpich Master Port is " + port + "."));
  // The old output file was removed at set-up.
  EXPECT_FALSE(contains(slurp(out_file), "left from an earlier run"));
  // A master port named by anybody but a starter of the step (here its
  // owner, from the master's machine) is refused and changes nothing.
  {
    std::string out;
    harness::run(t.on(1, t.nodeDir(1) + "/Varn.cfg",
                      {"/usr/sbin/runuser", "-u", user, "--", harness::program("vnpeer"), "send", "-h",
                       t.net[0].address, "-p", t.c->v.at("SCHEDD_PORT"), "-b", t.net[1].address, "-M", t.munge[1],
                       "-t", "20000", "164", "s:" + sid, "i:1", "eor"}),
                 out, 60000);
    EXPECT_TRUE(waitFor([&] {
      return contains(slurp(t.scheddLog()),
                      "MPICH_READY: The port of step " + sid + " does not come from a starter of the step; refused.");
    }, 30000ms)) << out << t.everything();
    EXPECT_FALSE(contains(starterLogs(2), "master_port number 1."));
  }

  // Another user's request is refused by the node daemon.
  EXPECT_EQ(t.launch(0, "varnuser2", 2, SpawnMpichParallelTaskCmd, {"s:" + sid, "eor", "?i"}), "int -14\n");
  const std::string go = dir + "/go";
  const std::string wait_go = "; while [ ! -e " + go + " ]; do sleep 0.2; done";
  // The manager pid: node 1's daemon, no process of the step.
  const std::string forged = std::to_string(t.startds[1].pid());
  EXPECT_EQ(t.launch(1, user, 1, SpawnMpichParallelTaskCmd,
                     {"s:" + sid, "eor", "?i", "i:" + forged,
                      cmd("echo task1 $(id -un) $VARN_STEP_ID $VARN_TOTAL_TASKS" + wait_go), "i:0", "eor", "skip", "?i"}),
            "int 1\nint 0\n")
      << t.everything();
  EXPECT_EQ(t.launch(1, user, 2, SpawnMpichParallelTaskCmd,
                     {"s:" + sid, "eor", "?i", cmd("cat > " + dir + "/task2.in; id -un > " + dir + "/task2.user" + wait_go),
                      "i:1", "eor", "skip", "?i", "s:through%20the%20connection", "eor"}),
            "int 0\nint 0\n")
      << t.everything();
  EXPECT_EQ(t.launch(1, user, 3, SpawnMpichParallelTaskCmd,
                     {"s:" + sid, "eor", "?i", cmd("echo task3 $(id -un)" + wait_go), "i:0", "eor", "skip", "?i"}),
            "int 0\nint 0\n")
      << t.everything();
  // The node's one task runs: nothing READY for another.
  EXPECT_EQ(t.launch(1, user, 3, SpawnMpichParallelTaskCmd, {"s:" + sid, "eor", "?i", cmd("true"), "i:0", "eor", "skip", "?i"}),
            "int 0\nint -7\n");
  EXPECT_TRUE(waitFor([&] { return contains(slurp(dir + "/task2.in"), "through the connection"); })) << t.everything();
  EXPECT_TRUE(waitFor([&] { return slurp(dir + "/task2.user") == "varnuser1\n"; })) << t.everything();
  for (int i = 1; i <= 3; ++i)
    EXPECT_TRUE(waitFor([&] { return contains(starterLogs(i), " to RUNNING."); })) << t.host(i);
  // A command inside the running step's environment on the second node:
  // as the owner when root asks, nothing for another user.
  const std::string proxy_cmd = "id -un; echo $VARN_STEP_ID";
  std::string proxied;
  EXPECT_EQ(harness::run(t.on(2, t.nodeDir(2) + "/Varn.cfg", {std::string(VARN_BUILD_DIR) + "/commands/vnrunproxy", "-s", sid, proxy_cmd}),
                         proxied, 60000),
            0)
      << proxied;
  EXPECT_EQ(proxied, "varnuser1\n" + sid + "\n");
  EXPECT_NE(harness::run(t.on(2, t.nodeDir(2) + "/Varn.cfg",
                              {"/usr/sbin/runuser", "-u", "varnuser2", "--", std::string(VARN_BUILD_DIR) + "/commands/vnrunproxy", "-s", sid,
                               proxy_cmd}),
                         proxied, 60000),
            0);
  EXPECT_FALSE(contains(proxied, "varnuser")) << proxied;
  EXPECT_TRUE(contains(proxied, "Failed to fetch job step environment variables to run")) << proxied;
  // A task's end from a machine outside the step (root on the job-queue
  // daemon's machine) is not counted: a signal it names would end the step.
  std::string forged_end;
  harness::run(t.on(0, t.c->v.at("VARN_CONFIG_FILE"),
                    {harness::program("vnpeer"), "send", "-h", t.net[1].address, "-p", port, "-b", t.net[0].address, "-M",
                     t.munge[0], std::to_string(SendTaskStatusCmd), "i:1", "i:11", "i:0", "eor"}),
               forged_end, 60000);
  EXPECT_TRUE(waitFor([&] {
    return contains(starterLogs(1), "A task status from " + t.host(0) + " is refused: it is no machine of the step.");
  })) << forged_end << t.everything();
  std::ofstream(go) << "";
  // Every end reaches the master; the forged manager pid is not signalled.
  EXPECT_TRUE(waitFor([&] { return contains(starterLogs(1), "The MPICH manager pid " + forged +
                                                                 " is not a process of this step: it is not signalled."); },
                      60000ms))
      << t.everything();
  for (int i = 2; i <= 3; ++i)
    EXPECT_TRUE(contains(starterLogs(1), "Task (" + std::to_string(i - 1) + ") exited on (" + t.host(i) + ")"))
        << t.everything();
  // The two other machines' ends and the refused one.
  EXPECT_EQ(count(starterLogs(1), sid + " Received MPICH SEND TASK STATUS command."), 3);
  EXPECT_EQ(count(starterLogs(1), ") exited on ("), 3);
  EXPECT_EQ(::kill(t.startds[1].pid(), 0), 0);
  const std::string written = slurp(out_file);
  EXPECT_TRUE(contains(written, "task1 varnuser1 " + sid + " 3\n")) << written;
  EXPECT_TRUE(contains(written, "task3 varnuser1\n")) << written;
  std::ofstream(dir + "/done") << "";
  EXPECT_TRUE(waitFor([&] { return t.stepEnded(sid, "COMPLETED"); }, 60000ms)) << t.everything();
  // The ended step takes no more requests.
  EXPECT_TRUE(waitFor([&] { return contains(starterLogs(2), "STARTER exiting"); }, 60000ms)) << t.everything();

  // A task killed by SIGSEGV ends the step through the master.
  fs::remove(dir + "/done");
  fs::remove(go);
  std::string sid2 = t.submit("mpich", 3, 1, launcher);
  ASSERT_FALSE(sid2.empty()) << t.everything();
  ASSERT_TRUE(waitFor([&] { return contains(starterLogs(3), "Mpich Master Host Name is " + t.host(1)) &&
                                   count(starterLogs(3), "Mpich Master Host Name is") >= 2; }, 120000ms))
      << t.everything();
  // The launcher's remote shell from inside the step: the third node's
  // task runs as the owner, its output comes back on the connection.
  const std::string stdio = dir + "/vnspawn.stdio";
  fs::create_symlink(std::string(VARN_BUILD_DIR) + "/commands/vnspawn", stdio);
  std::string spawned;
  EXPECT_EQ(harness::run(t.on(1, t.nodeDir(1) + "/Varn.cfg",
                              {"/usr/sbin/runuser", "-u", user, "--", "/usr/bin/env", "VARN_STEP_ID=" + sid2, stdio,
                               "-n", t.host(3), "id -un; echo $VARN_STEP_ID"}),
                         spawned, 60000),
            0);
  EXPECT_EQ(spawned, "varnuser1\n" + sid2 + "\n") << t.everything();
  // The launcher's "kill" through the remote shell starts nothing.
  EXPECT_EQ(harness::run(t.on(1, t.nodeDir(1) + "/Varn.cfg",
                              {"/usr/sbin/runuser", "-u", user, "--", "/usr/bin/env", "VARN_STEP_ID=" + sid2, stdio,
                               t.host(3), "kill", "-9", "1"}),
                         spawned, 60000),
            0);
  EXPECT_EQ(spawned, "");
  EXPECT_EQ(count(starterLogs(3), sid2 + " Mpich  parallel task started"), 1) << t.everything();
  EXPECT_EQ(t.launch(1, user, 2, SpawnMpichParallelTaskCmd,
                     {"s:" + sid2, "eor", "?i", cmd("ulimit -c 0; kill -SEGV $$"), "i:0", "eor", "skip", "?i"}),
            "int 0\nint 0\n")
      << t.everything();
  const std::string text = "The Task, 1,  on node (" + t.host(2) + ") is terminated with a signal 11.";
  EXPECT_TRUE(waitFor([&] { return contains(slurp(t.scheddLog()), sid2 + ": Received MPICH terminate message"); },
                      60000ms))
      << t.everything();
  EXPECT_TRUE(contains(slurp(t.scheddLog()), text)) << t.everything();
  EXPECT_TRUE(waitFor([&] { return t.stepEnded(sid2, "REMOVED"); }, 60000ms)) << t.everything();
}

// The starters of a cluster end with it.  A starter runs in a session of
// its own and outlives its node daemon by design (a restarted daemon takes
// its step up again), so node daemons that end without ending their
// starters (killed, or stopped past their grace under load) leave them
// waiting for the step's end: the cluster ends them.  Here the master task
// runs and the other machines' starters wait READY when the node daemons
// are killed.
TEST(NodeTreeNetns, NoStarterOutlivesItsCluster) {
  std::string why;
  if (!harness::NetNamespaces::usableWith({"varnuser1"}, why)) GTEST_SKIP() << why;
  const std::string exe = std::string(VARN_BUILD_DIR) + "/starter/Varn_starter";
  auto isStarter = [&](int pid) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string() == exe;
  };
  std::vector<int> seen;
  {
    auto t = std::make_unique<TreeCluster>(3, true);
    ASSERT_TRUE(t->net.ok()) << t->net.error();
    ASSERT_TRUE(t->start()) << t->everything();
    std::string sid = t->submit("parallel", 3, 1, "/bin/sleep", "300");
    ASSERT_FALSE(sid.empty()) << t->everything();
    ASSERT_TRUE(waitFor([&] { return contains(t->starterLogs(1), sid + " Received INITIATE EXECUTABLE command."); },
                        120000ms))
        << t->everything();
    ASSERT_TRUE(waitFor([&] {
      seen.clear();
      for (int i = 1; i <= 3; ++i)
        for (int pid : t->net.processes(size_t(i)))
          if (isStarter(pid)) seen.push_back(pid);
      return seen.size() >= 3u;
    }, 60000ms)) << t->everything();
    for (int i = 1; i <= 3; ++i) {
      t->startds[size_t(i)].signal(SIGKILL);
      t->startds[size_t(i)].wait(20000);
    }
    for (int pid : seen) EXPECT_TRUE(isStarter(pid)) << "starter " << pid << " ended with its node daemon";
  }
  for (int pid : seen) EXPECT_FALSE(isStarter(pid)) << "starter " << pid << " outlived its cluster";
}

// A daemon of another cluster of the multicluster (the daemon user on that
// cluster's gateway) passes the node daemon's sender rule for a message
// down the tree, but the node takes from it only the start order of a
// scale-across step: a job command it sends is dropped before it is
// delivered or passed on, while the same from this cluster's job-queue
// daemon is taken.
TEST(NodeTreeNetns, AnotherClustersDaemonSendsOnlyScaleAcrossStartOrders) {
  if (std::string why = cannotRun(); !why.empty()) GTEST_SKIP() << why;
  TreeCluster t(1, false, true);
  ASSERT_TRUE(t.net.ok()) << t.net.error();
  const std::string gateway = t.host(t.second());
  t.edit_config = [&](std::string cfg) {
    // The second job-queue daemon's machine is the gateway of a cluster
    // of its own.
    const std::string stanza = "\n" + gateway + ": type = machine\n    schedd_runs_here = true\n"
                               "    startd_runs_here = false\n";
    const size_t at = cfg.find(stanza);
    if (at != std::string::npos) cfg.erase(at, stanza.size());
    return cfg + "\nhome: type = cluster\n    local = true\n    outbound_hosts = " + t.host(0) +
           "\n\nremote: type = cluster\n    inbound_hosts = " + gateway + "\n    outbound_hosts = " + gateway + "\n";
  };
  ASSERT_TRUE(t.start()) << t.everything();
  const std::string sid = t.host(0) + ".5.0";
  auto count = [&](const std::string& text) {
    const std::string log = slurp(t.nodeLog(1));
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  const std::string refused = "refused: another cluster's daemon sends only the start order of a scale-across step.";
  const std::string taken = ", depth 1, from ";
  ASSERT_TRUE(t.sendDown(CompleteJobCmd, sid, 0, {1}, 0, t.second()));
  EXPECT_TRUE(waitFor([&] { return count(refused) == 1; }, 60000ms)) << t.everything();
  EXPECT_EQ(count(taken), 0u) << slurp(t.nodeLog(1));
  ASSERT_TRUE(t.sendDown(CompleteJobCmd, sid, 0, {1}));
  EXPECT_TRUE(waitFor([&] { return count(taken) == 1; }, 60000ms)) << t.everything();
  EXPECT_EQ(count(refused), 1u);
}

}  // namespace
