// Master start-up: the command line, the checks on the terminal, the detached
// master with its ports and log, a second start, fatal configuration values,
// and SIGTERM.  The real Varn_master on a private mkcluster cluster.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "lib/model/VnCluster.h"
#include "master/Master.h"
#include "master/tests/MasterFixture.h"

using namespace master;

using namespace mastertest;
using harness::fileContains;
using harness::waitFor;

namespace {

const char* const kVersionLine = "Varn_master      5.1.0.6  varnock-0.1  2012/04/20  RHEL  6.2  231\n";

// Whether a UDP bind to `port` is refused because someone holds it.
bool udpPortHeld(int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  bool held = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return held;
}

// Waits for the end of `pid`, a child of this process (directly or as the
// subreaper of an orphan); its wait status, or -1.
int waitExit(int pid, int timeout_ms = 60000) {
  int status = -1;
  bool ended = waitFor(
      [&] {
        int st;
        pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid) status = st;
        return r == pid || (r < 0 && errno == ECHILD);
      },
      timeout_ms);
  return ended ? status : -1;
}

}  // namespace

// Argument vectors without a configuration: (arguments, exit code, text on
// the output).
TEST(MasterCommandLine, ArgumentVectorsGiveTheirEffectAndExitCode) {
  ::setenv("VARN_CONFIG_FILE", "/nonexistent/Varn.cfg", 1);
  struct Case {
    std::vector<std::string> args;
    int rc;
    const char* text;
  };
  const Case cases[] = {
      {{"-v"}, 0, kVersionLine},
      {{"-fx", "-v"}, 0, kVersionLine},  // only the letter after "-" counts
      {{"-f", "-q", "-v"}, 0, kVersionLine},
      {{"-x"}, 1, "Usage: Varn_master [-f] [-n] [-t] [-d] [-q] [-v] [-V]\n"},
      {{"-"}, 1, "Usage: Varn_master"},
      {{"plain"}, 1, "Usage: Varn_master"},
      {{"-f", "-C"}, 1, "Usage: Varn_master"},
      // Six arguments after the program name: usage before any option.
      {{"-f", "-n", "-t", "-d", "-q", "-v"}, 1, "Usage: Varn_master"},
      // Five are accepted (-C and its directory count as two).
      {{"-f", "-C", "/tmp", "-n", "-v"}, 0, kVersionLine},
      // Without a readable configuration the start fails.
      {{"-f"}, 1, ""},
      {{}, 1, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {masterProgram()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string out;
    int rc = harness::run(argv, out);
    std::string what = argv.size() > 1 ? argv[1] : "(none)";
    EXPECT_EQ(rc, c.rc) << what << " " << out;
    EXPECT_NE(out.find(c.text), std::string::npos) << what << ": " << out;
    if (c.rc == 0) {
      EXPECT_EQ(out, kVersionLine) << "one line only for " << what;
    }
  }
}

TEST(MasterCommandLine, VersionLineNamesTheProgramAsStarted) {
  harness::TempDir d;
  std::string link = d.file("my_master");
  ASSERT_EQ(::symlink(masterProgram().c_str(), link.c_str()), 0);
  std::string out;
  EXPECT_EQ(harness::run({link, "-v"}, out), 0);
  EXPECT_EQ(out, "my_master        5.1.0.6  varnock-0.1  2012/04/20  RHEL  6.2  231\n");
}

TEST(MasterParams, ValuesComputedFromTheConfiguration) {
  struct Case {
    int restarts, heartbeat, retries;
    int rph, interval, hb, timeout;
  };
  const Case cases[] = {
      {0, 300, 6, 0, 32767, 300, 1800},  {121, 300, 6, 120, 30000, 300, 1800}, {7, 300, 6, 7, 514285, 300, 1800},
      {120, 10, 4, 120, 30000, 10, 40},  {12, 0, 0, 12, 300000, 300, 1800},    {12, 0, 2, 12, 300000, 300, 600},
      {12, 20, 0, 12, 300000, 20, 120},  {-3, 300, 6, 0, 32767, 300, 1800},
  };
  for (const Case& c : cases) {
    VnCluster cl;
    cl.restarts_per_hour = c.restarts;
    cl.failover_heartbeat_interval = c.heartbeat;
    cl.failover_heartbeat_retries = c.retries;
    MasterParamValues v = Master::computeParams(&cl);
    SCOPED_TRACE("restarts " + std::to_string(c.restarts) + " heartbeat " + std::to_string(c.heartbeat) +
                 " retries " + std::to_string(c.retries));
    EXPECT_EQ(v.restarts_per_hour, c.rph);
    EXPECT_EQ(v.restart_interval, c.interval);
    for (int hb : {v.cm_heartbeat, v.resd_heartbeat, v.regmgr_heartbeat}) EXPECT_EQ(hb, c.hb);
    for (int to : {v.cm_timeout, v.resd_timeout, v.regmgr_timeout}) EXPECT_EQ(to, c.timeout);
  }
}

// A fatal configuration value prints its text and ends the start with a
// non-zero code; the command that started the master gets that code.
TEST(MasterStartup, FatalConfigurationValuesEndTheStartWithTheirText) {
  struct Case {
    std::vector<std::string> sets;
    const char* env;  // NAME=value set for the start, or null
    const char* text;
  };
  const Case cases[] = {
      {{"VARN_ADMIN="}, nullptr, "VARN_ADMIN not specified in config file\n"},
      {{"MASTER=/nonexistent/Varn_master"}, nullptr, "MASTER=/nonexistent/Varn_master: cannot execute"},
      {{"SEC_MECHANISM=DCE"}, nullptr, "does not support DCE security.\n"},
      {{"RESOURCE_MGR_LIST="}, nullptr, "Cannot get name of Primary Resource Manager. Cannot continue.\n"},
      {{}, "MALLOCTYPE=buckets", "Varnock daemons cannot be run with environment variable MALLOCTYPE set."},
      {{}, "LDR_CNTRL=LARGE_page_data=M", "Varnock daemons cannot be run with large pages enabled."},
  };
  for (const Case& c : cases) {
    std::vector<std::string> sets = {"CENTRAL_MANAGER_LIST=otherhost", "RESOURCE_MGR_LIST=otherhost"};
    sets.insert(sets.end(), c.sets.begin(), c.sets.end());
    MasterCluster cluster(sets);
    ASSERT_TRUE(cluster.ok());
    std::string name, value;
    if (c.env) {
      name = std::string(c.env).substr(0, std::strchr(c.env, '=') - c.env);
      ::setenv(name.c_str(), std::strchr(c.env, '=') + 1, 1);
    }
    std::string out;
    int rc = harness::run({masterProgram()}, out);
    if (c.env) ::unsetenv(name.c_str());
    EXPECT_EQ(rc, 1) << c.text << "\n" << out;
    EXPECT_NE(out.find(c.text), std::string::npos) << out;
    EXPECT_EQ(out.find("ResourceManager ="), std::string::npos) << out;
    EXPECT_FALSE(harness::waitForPort("127.0.0.1", cluster.port("MASTER_PORT"), 200));
    endDetachedMaster(cluster);
  }
}

// The master runs its daemons as root: a program in a folder others may
// write, or one others may write themselves, is not run, and the start ends
// naming the file.
TEST(MasterStartup, ADaemonProgramOthersCouldChangeIsNotRun) {
  char tmpl[] = "/tmp/varn-untrusted-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string top = tmpl;
  ASSERT_EQ(::chmod(top.c_str(), 0755), 0);
  const std::string open_dir = top + "/open";
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
  const std::string in_open = open_dir + "/Varn_master";
  const std::string writable = top + "/Varn_master";
  std::string out;
  for (const std::string& copy : {in_open, writable})
    ASSERT_EQ(harness::run({"/bin/cp", masterProgram(), copy}, out), 0) << out;
  ASSERT_EQ(::chmod(writable.c_str(), 0777), 0);
  struct Case {
    std::string path;
    std::string named;  // the file the message names
  } cases[] = {{in_open, open_dir}, {writable, writable}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    MasterCluster cluster({"CENTRAL_MANAGER_LIST=otherhost", "RESOURCE_MGR_LIST=otherhost", "MASTER=" + c.path});
    ASSERT_TRUE(cluster.ok());
    EXPECT_EQ(harness::run({masterProgram()}, out), 1) << out;
    EXPECT_NE(out.find("MASTER=" + c.path + " is not run: "), std::string::npos) << out;
    EXPECT_NE(out.find(c.named), std::string::npos) << out;
    EXPECT_FALSE(harness::waitForPort("127.0.0.1", cluster.port("MASTER_PORT"), 200));
    endDetachedMaster(cluster);
  }
  std::filesystem::remove_all(top);
}

TEST(MasterStartup, StartDaemonsFalseEndsAfterTheChecks) {
  MasterCluster cluster({"CENTRAL_MANAGER_LIST=otherhost", "RESOURCE_MGR_LIST=otherhost", "START_DAEMONS=false"});
  ASSERT_TRUE(cluster.ok());
  std::string out;
  EXPECT_EQ(harness::run({masterProgram(), "-f", "-t"}, out), 1);
  EXPECT_NE(out.find("START_DAEMONS flag was set to False.  Exiting.\n"), std::string::npos) << out;
}

// The main road: the start returns after the checks with the version line
// and the resource-manager line; the master runs detached with its ports
// open and its log written; a second start reports the ports in use; SIGTERM
// (twice) ends it once.
TEST(MasterStartup, DetachedMasterServesItsPortsAndRefusesASecondStart) {
  // The detached master is reparented to this process, which can then
  // wait for it.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  MasterCluster cluster({"CENTRAL_MANAGER_LIST=otherhost", "RESOURCE_MGR_LIST=otherhost"});
  ASSERT_TRUE(cluster.ok());
  std::string out;
  ASSERT_EQ(harness::run({masterProgram()}, out), 0) << out;
  EXPECT_EQ(out, std::string(kVersionLine) + "ResourceManager = otherhost\n");

  ASSERT_TRUE(waitFor([&] { return lastPid(cluster.log(), "Varn_master started on ") >= 0 ||
                                   fileContains(cluster.log(), "pid = "); }));
  int pid = lastPid(cluster.log(), "pid = ");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(alive(pid));
  ASSERT_TRUE(harness::waitForPort("127.0.0.1", cluster.port("MASTER_PORT")));
  EXPECT_TRUE(waitFor([&] { return udpPortHeld(cluster.port("MASTER_DGRAM_PORT")); }));

  std::string second;
  EXPECT_EQ(harness::run({masterProgram()}, second), 1);
  EXPECT_NE(second.find("Varnock daemons are already running on this machine or the ports they require are already "
                        "in use.\n"),
            std::string::npos)
      << second;
  EXPECT_NE(second.find("\tVarn_master, port " + cluster.var("MASTER_PORT") + "\n"), std::string::npos) << second;
  EXPECT_NE(second.find("Varnock not started.\n"), std::string::npos) << second;
  EXPECT_EQ(second.find("ResourceManager ="), std::string::npos) << second;
  EXPECT_TRUE(alive(pid));
  EXPECT_TRUE(harness::waitForPort("127.0.0.1", cluster.port("MASTER_PORT")));

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ::kill(pid, SIGTERM);
  int status = waitExit(pid);
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_GE(harness::countLines(cluster.log(), "Received SIGTERM, shutting down master..."), 1);
  EXPECT_EQ(harness::countLines(cluster.log(), "is ending, exit code 0."), 1);
}

// Started with -f the master does not fork; with -t its log stays on the
// terminal; a second SIGTERM during the shutdown has no further effect.
TEST(MasterStartup, ForegroundMasterLogsOnTheTerminalAndEndsOnceOnSigterm) {
  MasterCluster cluster({"CENTRAL_MANAGER_LIST=otherhost", "RESOURCE_MGR_LIST=otherhost"});
  ASSERT_TRUE(cluster.ok());
  std::string out = cluster.dir().file("master.out");
  harness::Process m({masterProgram(), "-f", "-t", "-q"}, out);
  ASSERT_TRUE(harness::waitForPort("127.0.0.1", cluster.port("MASTER_PORT")));
  EXPECT_TRUE(waitFor([&] { return fileContains(out, "Varn_master started on"); }));
  EXPECT_FALSE(fileContains(out, "ResourceManager ="));
  m.signal(SIGTERM);
  m.signal(SIGTERM);
  int status = m.wait(60000);
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(harness::countLines(out, "is ending, exit code 0."), 1);
}

// -V runs every program of the family with -v (missing ones leave their
// line out); -E needs the resource manager commands' folder; -V needs BIN.
TEST(MasterVersionListing, FullListingsRunTheFamilysPrograms) {
  struct Case {
    const char* option;
    std::vector<std::string> sets;
    int rc;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"-V",
       {"SCHEDD=" + built("schedd/Varn_schedd")},
       0,
       {"***********************************************\n", std::string(kVersionLine),
        "Varn_schedd      5.1.0.6  "}},
      {"-V", {"BIN="}, 1, {"BIN not specified in config file; version option cannot complete.\n"}},
      {"-E", {}, 1, {"/opt/halvikvn/Varn/resmgr/full/bin does not exist; version option cannot complete.\n"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> sets = {"CENTRAL_MANAGER_LIST=otherhost", "RESOURCE_MGR_LIST=otherhost"};
    sets.insert(sets.end(), c.sets.begin(), c.sets.end());
    MasterCluster cluster(sets);
    ASSERT_TRUE(cluster.ok());
    std::string out;
    EXPECT_EQ(harness::run({masterProgram(), "-f", c.option}, out), c.rc) << out;
    for (const std::string& t : c.texts) EXPECT_NE(out.find(t), std::string::npos) << c.option << ": " << t << "\n" << out;
    EXPECT_EQ(out.find("ResourceManager ="), std::string::npos) << out;
  }
}

TEST(MasterStartup, RefusesToRunWithoutRoot) {
  if (::access("/usr/bin/setpriv", X_OK) != 0 || ::geteuid() != 0) GTEST_SKIP() << "needs root and setpriv";
  MasterCluster cluster({"CENTRAL_MANAGER_LIST=otherhost", "RESOURCE_MGR_LIST=otherhost"});
  ASSERT_TRUE(cluster.ok());
  for (const char* first : {"-f", "-q"}) {
    std::string out;
    EXPECT_EQ(harness::run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", masterProgram(),
                            first},
                           out),
              1)
        << out;
    EXPECT_NE(out.find("The Varn_master binary must be owned by root and have its set-user-id bit set.\n"),
              std::string::npos)
        << out;
  }
}

// The communication folder must be usable by every user; -c checks the
// configuration and ends.
TEST(MasterStartup, CommunicationFolderAndConfigurationCheck) {
  MasterCluster cluster({"CENTRAL_MANAGER_LIST=otherhost", "RESOURCE_MGR_LIST=otherhost"});
  ASSERT_TRUE(cluster.ok());
  std::string out;
  EXPECT_EQ(harness::run({masterProgram(), "-c"}, out), 0) << out;
  ::chmod(cluster.var("COMM").c_str(), 0700);
  EXPECT_EQ(harness::run({masterProgram()}, out), 1) << out;
  EXPECT_NE(out.find("Access is not permitted for all users to the communication directory " + cluster.var("COMM") +
                     " specified by the COMM configuration keyword."),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Reporting communication directory access problem to administrators.\n"), std::string::npos);
  EXPECT_FALSE(harness::waitForPort("127.0.0.1", cluster.port("MASTER_PORT"), 200));
  endDetachedMaster(cluster);
  ::setenv("VARN_CONFIG_FILE", "/nonexistent/Varn.cfg", 1);
  EXPECT_EQ(harness::run({masterProgram(), "-c"}, out), 1) << out;
}
