// vnrcancel and vnrhold as users meet them: each asks the stand-in central
// manager (authenticated), which serves only the job's owner or an
// administrator and orders the job-queue daemon; the node daemons are fakes
// (vnpeer) whose reports the test sends.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/model/Credential.h"
#include "lib/model/StepVars.h"
#include "lib/store/JobQueue.h"
#include "lib/trans/AllCommands.h"
#include "schedd/tests/DispatchCluster.h"
#include "schedd/tests/StoredSteps.h"

using namespace schedd;

using harness::fileContains;
using harness::waitFor;
using testutil::DispatchCluster;
using testutil::kNodes;
using testutil::reached;
using testutil::storeStep;
using S = Status;
using St = Step;

namespace {

// The cluster's configuration readable by the users who run the commands.
void shareConfiguration(DispatchCluster& c) {
  namespace fs = std::filesystem;
  for (const std::string& f : {c.var("VARN_CONFIG_FILE"), c.var("CONFIG")}) {
    chmod(f.c_str(), 0644);
    for (fs::path p = fs::path(f).parent_path(); p.has_parent_path() && p != "/tmp" && p != "/"; p = p.parent_path())
      chmod(p.c_str(), 0755);
  }
}

// Runs a command of platform/submit as `user`; answers its exit code.
int runAs(DispatchCluster& c, const std::string& user, const std::string& program,
          const std::vector<std::string>& args, std::string& out) {
  std::vector<std::string> argv = {"/usr/sbin/runuser", "-u", user, "--", "/usr/bin/env",
                                   "VARN_CONFIG_FILE=" + c.var("VARN_CONFIG_FILE"),
                                   std::string(VARN_BUILD_DIR) + "/platform/submit/" + program};
  argv.insert(argv.end(), args.begin(), args.end());
  return harness::run(argv, out, 30000);
}

// The process below `pid` (its child or grandchild) whose program is
// `program`; -1 when none.
pid_t descendant(pid_t pid, const std::string& program) {
  for (int depth = 0; depth < 3; ++depth) {
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child = -1;
    if (!(children >> child)) return -1;
    std::ifstream cmd("/proc/" + std::to_string(child) + "/cmdline");
    std::string argv0;
    std::getline(cmd, argv0, '\0');
    if (argv0.size() >= program.size() && argv0.compare(argv0.size() - program.size(), program.size(), program) == 0)
      return child;
    pid = child;
  }
  return -1;
}

// The TCP port `pid` listens on; -1 when none.
int listeningPort(pid_t pid) {
  std::vector<std::string> sockets;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = ::opendir(fds.c_str())) {
    while (dirent* e = ::readdir(d)) {
      char link[256];
      const ssize_t n = ::readlink((fds + "/" + e->d_name).c_str(), link, sizeof link - 1);
      if (n > 0 && std::string(link, n).rfind("socket:[", 0) == 0) sockets.push_back(std::string(link + 8, n - 9));
    }
    ::closedir(d);
  }
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (state != "0A") continue;
    for (const std::string& s : sockets)
      if (s == inode) return std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
  }
  return -1;
}

// varnuser2's job 1 runs on both node machines, so varnuser1's job 2 waits;
// then the node daemons, the central and resource managers and the
// job-queue daemon.
::testing::AssertionResult startWithAWaitingJob(DispatchCluster& c) {
  if (!storeStep(c, 1, "varnuser2", St::STATE_RUNNING, {kNodes[0], kNodes[1]}) ||
      !storeStep(c, 2, "varnuser1", St::STATE_IDLE, {}))
    return ::testing::AssertionFailure() << "the steps cannot be stored";
  shareConfiguration(c);
  if (!c.startNodes("103: ?raw i:0 eor\n") || !c.startNegotiator() || !c.startResourceManager() || !c.startSchedd())
    return ::testing::AssertionFailure() << c.everything();
  return ::testing::AssertionSuccess();
}

}  // namespace

// An idle job of varnuser1 waits while another job holds every machine:
// varnuser2 can neither hold, release nor cancel it; varnuser1 holds it, so
// the machines freed by the other job's end are not given to it; once
// released it is started; varnuser1's cancel then removes it on its machine
// and the central manager hears of the removal.
TEST(UserJobControl, HoldReleaseAndCancelByTheOwnerOnly) {
  DispatchCluster c;
  ASSERT_TRUE(startWithAWaitingJob(c));
  std::string j2 = c.var("HOST") + ".2", s1 = c.stepId(1, 0), s2 = c.stepId(2, 0), out;

  // Once the central manager knows the jobs, varnuser2 is refused.
  ASSERT_TRUE(waitFor([&] {
    return runAs(c, "varnuser2", "vnrhold", {j2}, out) == 1 && out.find("you may not hold") != std::string::npos;
  })) << out << c.everything();
  EXPECT_EQ(runAs(c, "varnuser2", "vnrhold", {"-r", j2}, out), 1) << out;
  EXPECT_EQ(runAs(c, "varnuser2", "vnrcancel", {j2}, out), 1) << out;
  EXPECT_NE(out.find("you may not cancel"), std::string::npos) << out;
  EXPECT_EQ(runAs(c, "varnuser1", "vnrcancel", {c.var("HOST") + ".99"}, out), 1) << out;
  EXPECT_NE(out.find("is not known"), std::string::npos) << out;

  // The owner holds it: the daemon takes the hold flag.
  ASSERT_EQ(runAs(c, "varnuser1", "vnrhold", {j2}, out), 0) << out << c.everything();
  EXPECT_NE(out.find("hold of \"" + j2 + "\" ordered"), std::string::npos) << out;
  ASSERT_TRUE(waitFor([&] { return fileContains(c.log(), "JOB_FLAGS: Step " + s2 + " new flags 16."); }))
      << c.everything();
  // The other job ends; its machines are free, and the held job stays idle.
  for (const std::string& n : kNodes) c.report(n, s1, 1700000005, S::STATE_COMPLETED);
  ASSERT_TRUE(waitFor([&] { return fileContains(c.cmLog(), "Report 10 (JobCompletedCmd) for step " + s1); }))
      << c.everything();
  EXPECT_FALSE(fileContains(c.cmLog(), "Step " + s2 + " matched"));
  EXPECT_FALSE(reached(c, s2, "PENDING"));

  // Released, it is started.
  ASSERT_EQ(runAs(c, "varnuser1", "vnrhold", {"-r", s2}, out), 0) << out << c.everything();
  ASSERT_TRUE(waitFor([&] { return fileContains(c.log(), "JOB_FLAGS: Step " + s2 + " new flags 0."); }))
      << c.everything();
  ASSERT_TRUE(waitFor([&] { return reached(c, s2, "PENDING"); })) << c.everything();
  std::vector<std::string> on = c.matched(s2);
  ASSERT_FALSE(on.empty()) << c.everything();

  // The owner cancels it: the central manager orders it terminated, the
  // daemon has its machine remove it, and the machine's report ends it.
  ASSERT_EQ(runAs(c, "varnuser1", "vnrcancel", {j2}, out), 0) << out << c.everything();
  ASSERT_TRUE(waitFor([&] {
    return fileContains(c.log(), "TERMINATE_STEP: Step " + s2 + " will be terminated by TERMINATE_BY_REMOVE.");
  })) << c.everything();
  ASSERT_TRUE(waitFor([&] { return reached(c, s2, "REMOVE_PENDING") || reached(c, s2, "REMOVED"); }))
      << c.everything();
  c.report(on[0], s2, c.dispatchTime(s2), S::STATE_REMOVED);
  EXPECT_TRUE(waitFor([&] { return reached(c, s2, "REMOVED"); })) << c.everything();
  EXPECT_TRUE(waitFor([&] { return fileContains(c.cmLog(), "Report 8 (JobRemovedCmd) for step " + s2); }))
      << c.everything();
}

// vnmovejob as users meet it: the central manager orders only the owner's
// move (or an administrator's) to the job's daemon, holding the job
// meanwhile.  A move this cluster cannot make (it has no outbound daemon
// for the cluster named: it is in no multicluster) is refused by the
// daemon, which releases the hold and tells the waiting command, so the
// command ends with the refusal and the job starts here once machines are
// free.
TEST(UserJobControl, AMoveIsOrderedOnlyForTheOwnerAndOneThatCannotBeMadeLeavesTheJobToRunHere) {
  DispatchCluster c;
  ASSERT_TRUE(startWithAWaitingJob(c));
  std::string j2 = c.var("HOST") + ".2", s1 = c.stepId(1, 0), s2 = c.stepId(2, 0), out;

  ASSERT_TRUE(waitFor([&] {
    return runAs(c, "varnuser2", "vnmovejob", {j2, "beta"}, out) == 1 && out.find("you may not move") != std::string::npos;
  })) << out << c.everything();
  EXPECT_EQ(runAs(c, "varnuser1", "vnmovejob", {c.var("HOST") + ".99", "beta"}, out), 1) << out;
  EXPECT_NE(out.find("is not known"), std::string::npos) << out;
  EXPECT_EQ(runAs(c, "varnuser1", "vnmovejob", {s2, "beta"}, out), 2) << out;
  EXPECT_FALSE(fileContains(c.log(), "Move of job")) << c.everything();

  // The command waits for the outcome: the daemon's refusal, and its code.
  ASSERT_EQ(runAs(c, "varnuser1", "vnmovejob", {j2, "beta"}, out), 4) << out << c.everything();
  EXPECT_NE(out.find("move of \"" + j2 + "\" ordered"), std::string::npos) << out;
  EXPECT_NE(out.find("Varn_schedd: 6381-256 An outbound schedd for cluster beta is not configured."),
            std::string::npos)
      << out;
  ASSERT_TRUE(waitFor([&] {
    return fileContains(c.log(), "Varn_schedd: 6381-256 An outbound schedd for cluster beta is not configured.");
  })) << c.everything();
  ASSERT_TRUE(waitFor([&] { return fileContains(c.cmLog(), "Step " + s2 + " released for its job-queue daemon."); }))
      << c.everything();
  // The other job ends; the job that stayed is started on its machines.
  for (const std::string& n : kNodes) c.report(n, s1, 1700000005, S::STATE_COMPLETED);
  EXPECT_TRUE(waitFor([&] { return reached(c, s2, "PENDING"); })) << c.everything();
}

// vnmovejob waits for its move's outcome on a port of its own: a reply
// there from an ordinary user, or from a daemon for another job, is not
// taken; the daemon's refusal is, and the command ends with it.
TEST(UserJobControl, TheWaitingMoveCommandHearsOnlyItsClustersDaemonsAndOnlyForItsJob) {
  DispatchCluster c;
  // Another job holds every machine: the job stays idle.
  ASSERT_TRUE(startWithAWaitingJob(c));
  const std::string j2 = c.var("HOST") + ".2";
  std::string out;
  // The central manager knows the job once it refuses another user.
  ASSERT_TRUE(waitFor([&] {
    return runAs(c, "varnuser2", "vnmovejob", {j2, "beta"}, out) == 1 && out.find("you may not move") != std::string::npos;
  })) << out << c.everything();
  // The daemon waits while the command does: the order reaches it later.
  c.schedd().signal(SIGSTOP);
  harness::TempDir dir;
  const std::string output = dir.file("vnmovejob.out");
  harness::Process mover({"/usr/sbin/runuser", "-u", "varnuser1", "--", "/usr/bin/env",
                          "VARN_CONFIG_FILE=" + c.var("VARN_CONFIG_FILE"),
                          std::string(VARN_BUILD_DIR) + "/platform/submit/vnmovejob", j2, "beta"},
                         output);
  int port = -1;
  ASSERT_TRUE(waitFor([&] { return fileContains(output, "ordered"); }, 120000)) << harness::readFile(output);
  ASSERT_TRUE(waitFor([&] {
    const pid_t p = descendant(mover.pid(), "vnmovejob");
    return p > 0 && (port = listeningPort(p)) > 0;
  }));
  // A forged success: from varnuser2, and from root for another job.
  const std::vector<std::string> forged = {std::to_string(RemoteReturnCmd), "s:" + j2, "i:1", "i:143", "i:0",
                                           "s:forged by a user", "eor"};
  std::vector<std::string> argv = {"/usr/sbin/runuser", "-u", "varnuser2", "--", harness::program("vnpeer"), "send",
                                   "-h", "127.0.0.1", "-p", std::to_string(port)};
  argv.insert(argv.end(), forged.begin(), forged.end());
  harness::run(argv, out, 20000);
  c.sendTo(port, RemoteReturnCmd, {"s:" + c.var("HOST") + ".9", "i:1", "i:143", "i:0", "s:another job's", "eor"}, out);
  c.schedd().signal(SIGCONT);
  EXPECT_EQ(WEXITSTATUS(mover.wait(240000)), 4) << harness::readFile(output) << c.everything();
  const std::string said = harness::readFile(output);
  EXPECT_NE(said.find("Varn_schedd: 6381-256 An outbound schedd for cluster beta is not configured."),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("forged by a user"), std::string::npos) << said;
  EXPECT_EQ(said.find("another job's"), std::string::npos) << said;
}
