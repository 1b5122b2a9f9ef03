// The Varn_startd program end to end: its command line, start-up on a
// mkcluster configuration (banner, configuration lines, freezer group,
// execute-directory clean-up), SIGHUP, SIGTERM with the shutdown notice to a
// fake resource manager, a second SIGTERM, and the orphaned daemon.
#include "tests/harness/Harness.h"
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/thread/ControlLock.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/VnStream.h"
#include "lib/net/VnSocket.h"
#include "startd/core/Startd.h"
#include "startd/core/StatusFile.h"
#include "startd/tests/FakeManager.h"
#include "tests/harness/StartdProgramFixture.h"

using namespace startd;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using namespace startd_program;

namespace {

struct Result {
  int status = -1;
  std::string out, err;
};

// Runs the program to its end (bounded: it is killed after 20 s).
Result runToEnd(const std::vector<std::string>& args, const std::string& dir) {
  std::string out = dir + "/out", err = dir + "/err";
  // Made before the fork: the child of a threaded process only opens,
  // duplicates and executes.
  std::vector<char*> av;
  for (const std::string& a : args) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    execv(kStartd.c_str(), av.data());
    _exit(127);
  }
  Result r;
  for (int i = 0; i < 2000; ++i) {
    if (waitpid(pid, &r.status, WNOHANG) == pid) break;
    std::this_thread::sleep_for(10ms);
    if (i == 1999) {
      kill(pid, SIGKILL);
      waitpid(pid, &r.status, 0);
    }
  }
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

void writeStatus(const std::string& path, int state) {
  StatusFile sf(path.c_str());
  sf.create();
  sf.save(StatusFile::CLASS_NAME, std::string("small"));
  sf.save(StatusFile::SCHEDD_HOST, std::string("jqhost"));
  sf.save(StatusFile::USERID, int32_t(0));
  // The node daemon's other records of an accepted start order.
  sf.save(StatusFile::PARENT_NODE_NAME, std::string(""));
  sf.save(StatusFile::STEP_SOFT_CPU_LIMIT, int64_t(-1));
  sf.save(StatusFile::STEP_HARD_CPU_LIMIT, int64_t(-1));
  sf.save(StatusFile::TASKCOUNT, int32_t(1));
  sf.save(StatusFile::JOB_KEY, int32_t(-1));
  sf.save(StatusFile::STARTER_PID, int32_t(0));
  sf.save(StatusFile::DISPATCH_TIME, int64_t(1700000000));
  sf.save(StatusFile::STATE, int32_t(state));
  sf.save(StatusFile::CHILDREN_LIST, std::string(""));
}

std::string freezerMount() {
  std::ifstream in("/proc/mounts");
  std::string dev, dir, type, opts, rest, found;
  while (in >> dev >> dir >> type >> opts) {
    std::getline(in, rest);
    if (type == "cgroup" && contains(opts, "freezer")) found = dir;
  }
  return found;
}


}  // namespace

TEST(StartdProgram, VersionLineAndUsageErrors) {
  char t[] = "/tmp/varn_startd_cl_XXXXXX";
  std::string dir = mkdtemp(t);
  Result v = runToEnd({kStartd, "-v"}, dir);
  ASSERT_TRUE(WIFEXITED(v.status));
  EXPECT_EQ(WEXITSTATUS(v.status), 0);
  EXPECT_EQ(v.out, "Varn_startd      5.1.0.6  varnock  2012/04/20  RHEL  6.2  231\n");
  // A plain word is skipped.
  Result w2 = runToEnd({kStartd, "word", "-v"}, dir);
  EXPECT_EQ(WEXITSTATUS(w2.status), 0);
  EXPECT_EQ(w2.out, v.out);
  // An option needing an argument may come last: it is taken with nothing
  // assigned, and the options before it count (the scan itself, since the
  // program would go on to start).
  {
    Startd sd;
    char a0[] = "Varn_startd", a1[] = "word", a2[] = "-f", a3[] = "-c";
    char* args[] = {a0, a1, a2, a3, nullptr};
    sd.scanOptions(4, args);
    EXPECT_EQ(sd.foreground, 1);
    EXPECT_TRUE(sd.comm_directory.empty());
  }
  struct Case {
    std::vector<std::string> args;
  } bad[] = {{{kStartd, "-fd"}}, {{kStartd, "-x"}}, {{kStartd, "-f", "--"}}};
  for (const Case& c : bad) {
    Result r = runToEnd(c.args, dir);
    ASSERT_TRUE(WIFEXITED(r.status)) << c.args[1];
    EXPECT_EQ(WEXITSTATUS(r.status), 1) << c.args[1];
    EXPECT_TRUE(contains(r.err, "Varn_startd: Usage: Varn_startd [-f] [-v] [-d] [-c <directory>]"))
        << r.err;
    EXPECT_TRUE(r.out.empty());
  }
  fs::remove_all(dir);
}

TEST(StartdProgram, StartsCleansReconfiguresAndShutsDownInOrder) {
  FakeManager rm;
  ASSERT_GT(rm.port(), 0);
  // A long polling period: the only report is the one SIGHUP forces.
  Cluster c({"PROCESS_TRACKING=true", "STARTD_DEBUG=D_DAEMON", "POLLING_FREQUENCY=300",
             "RESOURCE_MGR_LIST=localhost", "RESOURCE_MGR_STREAM_PORT=" + std::to_string(rm.port())});
  const std::string freezer = freezerMount();
  const bool real_freezer = !freezer.empty() && geteuid() == 0;
  if (!real_freezer) GTEST_SKIP() << "no v1 freezer hierarchy or not root";
  const std::string group = "VarnTestStartd_" + std::to_string(getpid());
  // Whatever happens, the test's freezer groups (empty once the daemon is
  // gone) do not outlive it.
  struct GroupCleanup {
    std::string dir;
    ~GroupCleanup() {
      std::error_code ec;
      if (!fs::exists(dir, ec)) return;
      for (auto& e : fs::directory_iterator(dir, ec))
        if (e.is_directory()) rmdir(e.path().c_str());
      rmdir(dir.c_str());
    }
  } cleanup{freezer + "/" + group};

  // The execute directory a crashed daemon left.
  const std::string e = c.v.at("EXECUTE");
  fs::create_directories(e + "/terminated");
  std::ofstream(e + "/core").close();
  std::ofstream(e + "/job_usage.jqhost.3.0").close();
  fs::create_directories(e + "/jqhost.4.0/sub");
  std::ofstream(e + "/job_status..").close();
  writeStatus(e + "/terminated/job_status.jqhost.20.1", 11);
  std::ofstream(e + "/terminated/job_usage.jqhost.20.1").close();

  Daemon d(c, group, {"-d"});
  ASSERT_TRUE(waitFor([&] { return contains(slurp(c.log()), "JOB_LIMIT_POLICY is being set to"); }))
      << slurp(c.dir + "/stderr");
  std::string log = slurp(c.log());
  EXPECT_TRUE(contains(log, "**          VARN_STARTD STARTING UP          **"));
  EXPECT_TRUE(contains(log, "ACTION_ON_SWITCH_TABLE_ERROR = "));
  EXPECT_TRUE(contains(log, "Setting changebits for this machine."));
  EXPECT_TRUE(contains(log, "Setting changebits for this machine group instance."));
  EXPECT_TRUE(contains(log, "Configuration keyword: POLLING_FREQENCY = 300 seconds"));
  EXPECT_TRUE(contains(log, "Configuration keyword: POLLS_PER_UPDATE = 1"));
  EXPECT_TRUE(contains(log, "Configuration keyword: JOB_ACCT_Q_POLICY = 5 seconds"));
  EXPECT_TRUE(contains(log, "Configuration keyword: JOB_LIMIT_POLICY is being set to 5"));
  // -d drained the node before the configuration was read.
  EXPECT_TRUE(contains(slurp(c.dir + "/stderr"), "Got DRAIN command."));
  EXPECT_TRUE(contains(log, "WARN: The energy function is disabled because of can't load kernel module."));
  // The freezer group of the system and the daemon's group.
  const std::string dgroup = freezer + "/" + group + "/" + std::to_string(d.pid);
  EXPECT_TRUE(fs::exists(dgroup + "/tasks"));
  // The execute directory.
  EXPECT_TRUE(fs::exists(e + "/core"));
  EXPECT_FALSE(fs::exists(e + "/job_usage.jqhost.3.0"));
  EXPECT_FALSE(fs::exists(e + "/jqhost.4.0"));
  EXPECT_FALSE(fs::exists(e + "/job_status.."));
  EXPECT_TRUE(contains(log, "status 11 of step jqhost.20.1 for jqhost"));

  EXPECT_TRUE(rm.reports().empty());
  kill(d.pid, SIGHUP);
  ASSERT_TRUE(waitFor([&] { return contains(slurp(c.log()), "SIGHUP occurred."); }));
  ASSERT_TRUE(waitFor([&] { return contains(slurp(c.log()), "Rereading configuration files."); }));
  // The forced report carries the whole machine, its state text first.
  ASSERT_TRUE(rm.waitReports(1));
  DecodedReport r = rm.reports().front();
  EXPECT_GT(r.values.size(), 10u);
  ASSERT_FALSE(r.values.empty());
  EXPECT_EQ(r.values.front().second, "Drain");

  // Two SIGTERMs: one shutdown.
  kill(d.pid, SIGTERM);
  kill(d.pid, SIGTERM);
  ASSERT_TRUE(d.ended());
  ASSERT_TRUE(WIFEXITED(d.status));
  EXPECT_EQ(WEXITSTATUS(d.status), 0);
  log = slurp(c.log());
  EXPECT_TRUE(contains(log, "Received SIGTERM, killing child processes."));
  EXPECT_EQ(count(log, "Varn_startd shutting down now."), 1);
  EXPECT_TRUE(contains(log, "Shutdown completed. Exiting now."));
  ASSERT_TRUE(waitFor([&] { return rm.commands().size() >= 2; }, 5000ms));
  EXPECT_EQ(rm.commands(), (std::vector<int>{20, 27}));
  EXPECT_FALSE(fs::exists(freezer + "/" + group));
}

TEST(StartdProgram, OrphanedDaemonShutsDownOnItsNextTick) {
  Cluster c({"STARTD_DEBUG=D_DAEMON", "POLLING_FREQUENCY=1"});
  // The daemon's parent: a process that starts it and ends.
  int pfd[2];
  ASSERT_EQ(pipe(pfd), 0);
  pid_t mid = fork();
  ASSERT_GE(mid, 0);
  if (mid == 0) {
    pid_t p = fork();
    if (p == 0) {
      close(pfd[0]);
      close(pfd[1]);
      setenv("VARN_CONFIG_FILE", c.v.at("VARN_CONFIG_FILE").c_str(), 1);
      execl(kStartd.c_str(), kStartd.c_str(), "-f", "-c", c.v.at("COMM").c_str(), nullptr);
      _exit(127);
    }
    dprintf(pfd[1], "%d\n", p);
    // Stay until the daemon has started, then leave it orphaned.
    for (int i = 0; i < 1000; ++i) {
      if (contains(slurp(c.log()), "JOB_LIMIT_POLICY is being set to")) break;
      usleep(20000);
    }
    _exit(0);
  }
  close(pfd[1]);
  char buf[32] = {0};
  ASSERT_GT(read(pfd[0], buf, sizeof buf - 1), 0);
  close(pfd[0]);
  pid_t daemon = atoi(buf);
  int st = 0;
  waitpid(mid, &st, 0);
  bool done = waitFor([&] { return contains(slurp(c.log()), "Shutdown completed. Exiting now."); });
  if (!done) kill(daemon, SIGKILL);
  ASSERT_TRUE(done) << slurp(c.log());
  EXPECT_TRUE(contains(slurp(c.log()), "Varn_startd has been orphaned! startd will shutdown."));
}

namespace {

// One connection to the daemon's stream port that writes `bytes` and closes.
void sendRaw(int port, const std::string& bytes) {
  std::string error;
  int fd = VnSocket::connectTcp("127.0.0.1", port, 5000, error);
  ASSERT_GE(fd, 0) << error;
  if (!bytes.empty()) {
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  close(fd);
}

// A connection that starts `command` properly (this process's credential)
// and then writes `rest` raw.
void sendCommand(int port, int command, const std::string& rest = "") {
  std::string error;
  int fd = VnSocket::connectTcp("127.0.0.1", port, 5000, error);
  ASSERT_GE(fd, 0) << error;
  VnStream* s = VnStream::connected(fd);
  ASSERT_EQ(connstart::send(*s, command, error), 1) << error;
  if (!rest.empty()) {
    ASSERT_EQ(write(s->get_fd(), rest.data(), rest.size()), ssize_t(rest.size()));
  }
  delete s;
}

}  // namespace

TEST(StartdProgram, MalformedConnectionsEndOnlyTheirTransaction) {
  // The central manager is another machine: this one may not ask for 50.
  // (0x8 shows the driver's refusals.)
  Cluster c({"STARTD_DEBUG=D_DAEMON 0x8", "POLLING_FREQUENCY=300",
             "CENTRAL_MANAGER_LIST=cm.invalid"});
  const int port = std::stoi(c.v.at("STARTD_PORT"));
  Daemon d(c, "VarnTestUnused");
  ASSERT_TRUE(waitFor([&] { return contains(slurp(c.log()), "JOB_LIMIT_POLICY is being set to"); }))
      << slurp(c.dir + "/stderr");
  ASSERT_TRUE(waitFor([&] {
    std::string error;
    int fd = VnSocket::connectTcp("127.0.0.1", port, 1000, error);
    if (fd >= 0) close(fd);
    return fd >= 0;
  }));
  sendRaw(port, "");                                          // connects, says nothing
  sendRaw(port, std::string("\x80\x00\x00\x04garbage-garbage", 19));  // no connection start
  sendRaw(port, std::string("\xff\xff\xff\xff", 4));        // a record mark of 2 GB
  sendCommand(port, 2);                                       // a command it has no entry for
  sendCommand(port, 46, "\x00\x00");                          // cut short after its start
  sendCommand(port, 50);                                      // not from the central manager
  // The daemon still serves: a drain from this machine's root is carried out.
  sendCommand(port, 45);
  ASSERT_TRUE(waitFor([&] { return contains(slurp(c.log()), "Got DRAIN command."); }))
      << slurp(c.log());
  EXPECT_TRUE(waitFor(
      [&] { return contains(slurp(c.log()), "Filter prevented transaction from executing."); }));
  EXPECT_FALSE(contains(slurp(c.log()), "VERIFY_ACTIVE"));
  EXPECT_FALSE(d.ended(100ms));
  kill(d.pid, SIGTERM);
  ASSERT_TRUE(d.ended());
  ASSERT_TRUE(WIFEXITED(d.status));
  EXPECT_EQ(WEXITSTATUS(d.status), 0);
}

TEST(StartdProgram, FatalConfigurationErrorsEndTheDaemonWithOne) {
  struct Case {
    std::string set;
    std::string text;
    // Without a release directory the starter's default path is empty too:
    // a starter is named so that the release directory's own error shows.
    std::string also = "STARTER_LOG=$(LOG)/StarterLog";
  } cases[] = {
      {"JOB_PROLOG=/nonexistent/prolog",
       "Access error for prolog program, /nonexistent/prolog. errno = 2: No such file or "
       "directory, aborting."},
      {"JOB_EPILOG=/nonexistent/epilog",
       "Access error for epilog program, /nonexistent/epilog. errno = 2: No such file or "
       "directory, aborting"},
      {"STARTER=", "No Starter executable specified in config file, aborting"},
      {"RELEASEDIR=", "RELEASEDIR not specified in config file, aborting", "STARTER=/bin/true"},
      {"BIN=", "No Starter executable specified in config file, aborting"},
  };
  for (const Case& k : cases) {
    Cluster c({k.set, k.also});
    Daemon d(c, "VarnTestUnused");
    ASSERT_TRUE(d.ended()) << k.set;
    ASSERT_TRUE(WIFEXITED(d.status)) << k.set;
    EXPECT_EQ(WEXITSTATUS(d.status), 1) << k.set;
    std::string all = slurp(c.log()) + slurp(c.dir + "/stderr");
    EXPECT_TRUE(contains(all, k.text)) << k.set << "\n" << all;
    EXPECT_FALSE(contains(all, "VARN_STARTD STARTING UP")) << k.set;
  }
}
