// The master with real daemons on a private cluster: each started with its
// command line in its own process group, a daemon killed from outside
// restarted without an obituary, a daemon that keeps exiting restarted
// within the budget until the master mails and shuts down, SIGHUP moves,
// -n, and SIGTERM stopping every daemon.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "master/tests/MasterFixture.h"

using namespace mastertest;
using harness::fileContains;
using harness::waitFor;

namespace {

// The daemons of the machine and the keyword lines that configure them.
// The resource manager runs here only where its program is built.
std::vector<std::string> daemonSets(bool with_cm = true) {
  std::vector<std::string> sets = {
      "SCHEDD=" + built("schedd/Varn_schedd"),
      "STARTD=" + built("startd/Varn_startd"),
      "NEGOTIATOR=" + built("platform/negotiator/Varn_negotiator"),
      "STARTER=" + (builtExists("starter/Varn_starter") ? built("starter/Varn_starter") : std::string("/bin/true")),
  };
  if (builtExists("resmgr/Varn_resource_mgr"))
    sets.push_back("RESOURCE_MGR=" + built("resmgr/Varn_resource_mgr"));
  else
    sets.push_back("RESOURCE_MGR_LIST=otherhost");
  if (!with_cm) sets.push_back("CENTRAL_MANAGER_LIST=otherhost");
  return sets;
}

std::string startedPrefix(const std::string& name) { return name + " started, pid = "; }

// Waits until the master has logged `count` starts of `name`; the pid of
// the last, or -1.
int waitStarted(const MasterCluster& c, const std::string& name, int count = 1) {
  if (!waitFor([&] { return harness::countLines(c.log(), startedPrefix(name)) >= count; }, 60000)) return -1;
  return lastPid(c.log(), startedPrefix(name));
}

bool gone(int pid) {
  return waitFor([&] { return !alive(pid); }, 90000);
}

}  // namespace

TEST(MasterDaemons, StartsDaemonsWithTheirCommandLinesAndRestartsAKilledOne) {
  std::vector<std::string> sets = daemonSets();
  sets.push_back("STARTD_COREDUMP_DIR=/var/tmp");
  sets.push_back("SCHEDD_COREDUMP_DIR=/tmp");
  MasterCluster cluster(sets, true);
  ASSERT_TRUE(cluster.ok());
  const std::string comm = cluster.var("COMM");
  std::string out = cluster.dir().file("master.out");
  harness::Process master({masterProgram(), "-f", "-d"}, out);

  struct Expect {
    std::string name;
    std::vector<std::string> argv;
  };
  std::vector<Expect> expected = {
      {"Varn_schedd", {"Varn_schedd", "-f", "-c", comm, "-C", "/tmp"}},
      {"Varn_startd", {"Varn_startd", "-f", "-d", "-C", "/var/tmp", "-c", comm}},
      {"Varn_negotiator", {"Varn_negotiator", "-f", "-c", comm}},
  };
  if (builtExists("resmgr/Varn_resource_mgr"))
    expected.push_back({"Varn_resource_mgr", {"Varn_resource_mgr", "-f", "-c", comm}});
  std::map<std::string, int> pids;
  for (const Expect& e : expected) {
    int pid = waitStarted(cluster, e.name);
    ASSERT_GT(pid, 0) << e.name << "\n" << harness::readFile(cluster.log());
    pids[e.name] = pid;
    EXPECT_TRUE(waitFor([&] { return cmdline(pid) == e.argv; })) << e.name;
    EXPECT_EQ(processGroup(pid), pid) << e.name << " runs in a process group of its own";
  }
  ASSERT_TRUE(harness::waitForPort("127.0.0.1", cluster.port("SCHEDD_PORT"), 60000));

  // Killed from outside: restarted, no obituary.
  int old = pids["Varn_schedd"];
  ASSERT_EQ(::kill(old, SIGKILL), 0);
  int again = waitStarted(cluster, "Varn_schedd", 2);
  EXPECT_GT(again, 0);
  EXPECT_NE(again, old);
  EXPECT_TRUE(fileContains(cluster.log(), "\"Varn_schedd\" on \"" + cluster.host() + "\" died due to signal 9, attempting to restart"));
  EXPECT_TRUE(cluster.mails().empty()) << cluster.allMail();
  pids["Varn_schedd"] = again;

  // SIGTERM stops every daemon, then the master.
  master.signal(SIGTERM);
  int status = master.wait(120000);
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (auto& [name, pid] : pids) EXPECT_TRUE(gone(pid)) << name << " left running";
  EXPECT_TRUE(cluster.mails().empty()) << cluster.allMail();
}

// A daemon that keeps exiting with a code: restarted twice (the budget),
// one obituary for the first death, the help mail at the third, and the
// master shuts down, stopping its other daemons.
TEST(MasterDaemons, DaemonThatKeepsExitingSpendsTheBudgetAndEndsTheMaster) {
  harness::TempDir bin;
  std::string failing = bin.file("Varn_schedd");
  std::ofstream(failing) << "#!/bin/sh\necho \"failing schedd $*\"\nexit 3\n";
  ::chmod(failing.c_str(), 0755);
  std::vector<std::string> sets = daemonSets(true);
  sets.push_back("SCHEDD=" + failing);
  sets.push_back("RESTARTS_PER_HOUR=2");
  sets.push_back("OBITUARY_LOG_LENGTH=5");
  MasterCluster cluster(sets, true);
  ASSERT_TRUE(cluster.ok());
  std::string out = cluster.dir().file("master.out");
  harness::Process master({masterProgram(), "-f"}, out);
  int negotiator = waitStarted(cluster, "Varn_negotiator");
  ASSERT_GT(negotiator, 0);

  int status = master.wait(120000);
  ASSERT_NE(status, -1) << harness::readFile(cluster.log());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(harness::countLines(cluster.log(), startedPrefix("Varn_schedd")), 3) << harness::readFile(cluster.log());
  EXPECT_EQ(harness::countLines(cluster.log(), "exited with status 3, attempting to restart."), 3);
  EXPECT_TRUE(fileContains(cluster.log(), "Varn_schedd daemon exceeded Restarts_Per_Hour"));
  EXPECT_TRUE(gone(negotiator)) << "the master's shutdown stops its other daemons";

  std::vector<std::string> mails = cluster.mails();
  ASSERT_EQ(mails.size(), 2u) << cluster.allMail();
  int obituaries = 0, help = 0;
  for (const std::string& m : mails) {
    std::string text = harness::readFile(m);
    EXPECT_NE(text.find("Subject: Varnock Problem"), std::string::npos) << text;
    if (text.find("\"Varn_schedd (configured as " + failing + ")\" on \"" + cluster.host() +
                  "\" exited with status 3.\n") != std::string::npos) {
      ++obituaries;
      EXPECT_NE(text.find("***** The last 5 lines of the \"Varn_schedd\" logfile follow: *****"), std::string::npos);
      EXPECT_NE(text.find("***** End of the last 5 lines of the \"Varn_schedd\" logfile *****"), std::string::npos);
    }
    if (text.find("HELP!\n") != std::string::npos) {
      ++help;
      EXPECT_NE(text.find("The Varn_master Daemon on [" + cluster.host() +
                          "] has exceeded 2 restarts/hour for [Varn_schedd]\n"),
                std::string::npos)
          << text;
      EXPECT_NE(text.find("Varnock will be terminated.\n"), std::string::npos);
    }
  }
  EXPECT_EQ(obituaries, 1);
  EXPECT_EQ(help, 1);
}

// SIGHUP: a changed program path only signals the running daemon (it
// re-reads its configuration, same process); a node daemon no longer
// configured on the machine is stopped, without obituary, and the master
// keeps running.
TEST(MasterDaemons, SighupSignalsAChangedDaemonAndStopsARemovedOne) {
  harness::TempDir bin;
  std::string link = bin.file("Varn_schedd");
  ASSERT_EQ(::symlink(built("schedd/Varn_schedd").c_str(), link.c_str()), 0);
  std::vector<std::string> sets = daemonSets(false);
  sets.push_back("SCHEDD_DEBUG=D_DAEMON");
  MasterCluster cluster(sets, true);
  ASSERT_TRUE(cluster.ok());
  std::string out = cluster.dir().file("master.out");
  harness::Process master({masterProgram(), "-f"}, out);
  int schedd = waitStarted(cluster, "Varn_schedd");
  int startd = waitStarted(cluster, "Varn_startd");
  ASSERT_GT(schedd, 0);
  ASSERT_GT(startd, 0);
  ASSERT_TRUE(harness::waitForPort("127.0.0.1", cluster.port("SCHEDD_PORT"), 60000));
  ASSERT_TRUE(harness::waitForPort("127.0.0.1", cluster.port("STARTD_PORT"), 60000));

  ASSERT_TRUE(cluster.replaceInConfig("SCHEDD = " + built("schedd/Varn_schedd"), "SCHEDD = " + link));
  master.signal(SIGHUP);
  EXPECT_TRUE(waitFor([&] { return fileContains(cluster.log("SchedLog"), "SIGHUP occurred."); }, 60000));
  EXPECT_TRUE(alive(schedd));
  EXPECT_EQ(lastPid(cluster.log(), startedPrefix("Varn_schedd")), schedd);

  ASSERT_TRUE(cluster.replaceInConfig("startd_runs_here = true", "startd_runs_here = false"));
  master.signal(SIGHUP);
  EXPECT_TRUE(gone(startd));
  EXPECT_TRUE(master.running());
  EXPECT_TRUE(alive(schedd));
  EXPECT_EQ(harness::countLines(cluster.log(), startedPrefix("Varn_startd")), 1);
  EXPECT_FALSE(fileContains(cluster.log(), "\"Varn_startd\" on"));
  EXPECT_TRUE(cluster.mails().empty()) << cluster.allMail();

  master.signal(SIGTERM);
  EXPECT_NE(master.wait(120000), -1);
  EXPECT_TRUE(gone(schedd));
}

TEST(MasterDaemons, DashNStartsNothingAndSaysWhy) {
  MasterCluster cluster(daemonSets(), true);
  ASSERT_TRUE(cluster.ok());
  std::string out = cluster.dir().file("master.out");
  harness::Process master({masterProgram(), "-f", "-n"}, out);
  ASSERT_TRUE(harness::waitForPort("127.0.0.1", cluster.port("MASTER_PORT"), 60000));
  for (const char* rel : {"schedd/Varn_schedd", "startd/Varn_startd", "platform/negotiator/Varn_negotiator"})
    EXPECT_TRUE(waitFor([&] {
      return fileContains(cluster.log(),
                          "NOT Starting \"" + built(rel) + "\" because the -n option was specified.");
    })) << rel;
  EXPECT_FALSE(fileContains(cluster.log(), " started, pid = "));
  // -n skips the terminal phase: no version line.
  EXPECT_FALSE(fileContains(out, "ResourceManager ="));
  master.signal(SIGTERM);
  int status = master.wait(60000);
  EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A daemon that ignores SIGTERM is waited for within a bound, then its whole
// process group is killed: the master's end leaves no orphan behind.
TEST(MasterDaemons, DaemonIgnoringSigtermIsKilledWithItsGroupAtTheEnd) {
  harness::TempDir bin;
  std::string stubborn = bin.file("Varn_schedd");
  std::string child_pid = bin.file("child.pid");
  std::ofstream(stubborn) << "#!/bin/sh\ntrap '' TERM\nsleep 600 &\necho $! > " << child_pid
                          << "\nwhile :; do sleep 1; done\n";
  ::chmod(stubborn.c_str(), 0755);
  std::vector<std::string> sets = daemonSets(false);
  sets.push_back("SCHEDD=" + stubborn);
  MasterCluster cluster(sets, true);
  ASSERT_TRUE(cluster.ok());
  ASSERT_TRUE(cluster.replaceInConfig("startd_runs_here = true", "startd_runs_here = false"));
  std::string out = cluster.dir().file("master.out");
  harness::Process master({masterProgram(), "-f"}, out);
  int schedd = waitStarted(cluster, "Varn_schedd");
  ASSERT_GT(schedd, 0);
  ASSERT_TRUE(waitFor([&] { return std::atoi(harness::readFile(child_pid).c_str()) > 0; }));
  int grandchild = std::atoi(harness::readFile(child_pid).c_str());
  EXPECT_EQ(processGroup(grandchild), schedd);

  master.signal(SIGTERM);
  int status = master.wait(120000);
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(fileContains(cluster.log(), "did not end after SIGTERM; killing its process group."));
  EXPECT_TRUE(gone(schedd));
  EXPECT_TRUE(gone(grandchild)) << "no orphan of the daemon is left";
}
