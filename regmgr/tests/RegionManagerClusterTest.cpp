// The region manager on a one-machine cluster of the real daemons: the
// master starts Varn_region_mgr for the region this machine manages; the
// master takes its 189, the resource manager its 189 and 208; the node
// daemon's updates reach the resource manager as forwards (228); a
// shutdown notice and a node daemon that falls silent go on as "Down", the
// silent one with its record in RegionMgr.RAS; SIGHUP repeats the notices;
// after kill -9 the master starts it again and the forwards go on.  A table
// of malformed and foreign requests: each leaves one line and no crash.
// 127.0.0.2 is a machine of another region, 127.0.0.3 no machine at all.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/harness/Harness.h"
#include "tests/harness/RunningCluster.h"

using harness::countLines;
using harness::readFile;
using harness::RunningCluster;
using harness::waitFor;

namespace {

struct RegionCluster {
  // `foreign`: 127.0.0.2 is a node-daemon machine of region r2 (which no
  // job may be matched to: nothing runs there).
  explicit RegionCluster(std::vector<std::string> sets, bool foreign = true)
      : c(withRegionManager(std::move(sets))) {
    if (!c.ok()) return;
    const std::string host = c.var("HOST");
    ok = c.replaceInConfig("    machine_group = group1", "    machine_group = group1\n    region = r1") &&
         c.replaceInConfig("group1: type = machine_group\n", "group1: type = machine_group\n    region = r1\n");
    std::string text = readFile(c.config());
    text += "\nr1: type = region\n    region_mgr_list = " + host + "\n";
    if (foreign)
      text += "\nr2: type = region\n    region_mgr_list = 127.0.0.2\n"
              "\ngroup2: type = machine_group\n    region = r2\n"
              "\n127.0.0.2: type = machine\n    startd_runs_here = true\n    machine_group = group2\n"
              "    region = r2\n";
    std::ofstream(c.config()) << text;
  }
  static std::vector<std::string> withRegionManager(std::vector<std::string> sets) {
    sets.insert(sets.end(), {"REGION_MGR=" + harness::built("regmgr/Varn_region_mgr"),
                             "REGION_MGR_DEBUG=D_FULLDEBUG", "RESOURCE_MGR_DEBUG=D_FULLDEBUG"});
    return sets;
  }
  std::string regLog() const { return c.log("RegionMgrLog"); }
  std::string rmLog() const { return c.log("ResourceMgrLog"); }
  std::string masterLog() const { return c.log("MasterLog"); }
  std::string logs() const {
    std::string t;
    for (const char* f : {"RegionMgrLog", "ResourceMgrLog", "MasterLog", "StartLog"})
      t += std::string("--- ") + f + "\n" + readFile(c.log(f)) + "\n";
    return t;
  }
  int regmgr() const {
    std::vector<int> p = c.pidsOf("Varn_region_mgr");
    return p.size() == 1 ? p[0] : -1;
  }
  // vnpeer as root (or `user`) from `source` to the region manager.
  std::string send(const std::string& user, const std::string& source, std::vector<std::string> steps) const {
    std::vector<std::string> argv;
    if (!user.empty()) argv = {"/usr/sbin/runuser", "-u", user, "--"};
    argv.insert(argv.end(), {harness::program("vnpeer"), "send", "-h", "127.0.0.1", "-p", c.var("REGMGR_PORT")});
    if (!source.empty()) argv.insert(argv.end(), {"-b", source});
    argv.insert(argv.end(), steps.begin(), steps.end());
    std::string out;
    harness::run(argv, out, 30000);
    return out;
  }
  RunningCluster c;
  bool ok = false;
};

const char* const kForward = "Receive forward startd transaction from ";
const char* const kNotify = "REGION_MGR_NOTIFY: region r1 : adapter_heartbeat_interval is 30, adapter_heartbeat_retries is 2.";
const char* const kAlive = "REGION_MGR_UPDATE: update timestamp for region manager machine ";
const char* const kLocal = "REGMGR_NOTIFY: Notification received from local RegMgr.";

}  // namespace

TEST(RegionManagerCluster, NoticesForwardsDownNodesAndRestarts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (the master and its daemons)";
  if (!harness::mungeRunning()) GTEST_SKIP() << "munged does not run";
  RegionCluster r({"POLLING_FREQUENCY=2", "POLLS_PER_UPDATE=1", "MACHINE_UPDATE_INTERVAL=8"});
  ASSERT_TRUE(r.ok);
  std::string why;
  ASSERT_TRUE(r.c.start(why)) << why;
  const std::string host = r.c.var("HOST");
  const int kWait = 120000;

  // Started by the master; its notices are taken.
  ASSERT_TRUE(waitFor([&] { return r.regmgr() > 0; }, kWait)) << r.logs();
  ASSERT_TRUE(harness::waitForPort("127.0.0.1", r.c.port("REGMGR_PORT"), kWait)) << r.logs();
  ASSERT_TRUE(waitFor([&] { return countLines(r.masterLog(), kLocal) >= 1; }, kWait)) << r.logs();
  ASSERT_TRUE(waitFor([&] { return countLines(r.rmLog(), kNotify) >= 1; }, kWait)) << r.logs();
  ASSERT_TRUE(waitFor([&] { return countLines(r.rmLog(), kAlive) >= 1; }, kWait)) << r.logs();

  // The node daemon's updates come to the resource manager forwarded.
  const std::string forward = std::string(kForward) + host + " for startd " + host + ".";
  ASSERT_TRUE(waitFor([&] { return countLines(r.rmLog(), forward) >= 1; }, kWait)) << r.logs();

  // Malformed and foreign requests: one line each, the daemon goes on.
  struct Case {
    const char* what;
    const char* user;
    const char* source;
    std::vector<std::string> steps;
    std::string line;  // in the region manager's log
  };
  const std::vector<Case> cases = {
      {"an update from a machine of another region", "", "127.0.0.2", {"20", "d:00", "eor"},
       "StartdInfo from 127.0.0.2 dropped: not a machine of region r1."},
      {"an energy question from a machine of another region", "", "127.0.0.2", {"249", "eor"},
       "GetNodeCoEfficients from 127.0.0.2 dropped: not a machine of region r1."},
      {"a shutdown notice from a machine of another region", "", "127.0.0.2", {"27", "eor"},
       "StartdShutdown from 127.0.0.2 dropped: not a machine of region r1."},
      {"an update from no machine of the cluster", "", "127.0.0.3", {"20", "d:00", "eor"},
       "refused: the sender is not"},
      {"a new resource manager from an ordinary user", "varnuser1", "", {"193", "s:" + host, "eor"},
       "refused: the sender is not"},
      {"a new resource manager from another machine", "", "127.0.0.2", {"193", "s:" + host, "eor"},
       "refused: the sender is not"},
      {"an update whose buffer is no group instance", "", "", {"20", "d:0000000500000000", "eor"},
       "Cannot receive VnMachineGroupInstance update info from startd at "},
      {"an update without its buffer", "", "", {"20", "eor"}, "Cannot receive context buffer from startd at "},
      {"a new resource manager without a name", "", "", {"193", "s:", "eor"},
       "RESD_NOTIFY: Can't receive RESD name from master."},
      {"a new resource manager that is no machine", "", "", {"193", "s:nosuch\\x1b[31m", "eor"},
       "is not a machine of the configuration; ignored."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const int before = countLines(r.regLog(), k.line);
    r.send(k.user, k.source, k.steps);
    EXPECT_TRUE(waitFor([&] { return countLines(r.regLog(), k.line) == before + 1; }, 30000)) << readFile(r.regLog());
  }
  EXPECT_EQ(countLines(r.regLog(), "\x1b"), 0) << "peer text reaches the log unescaped";
  // The node daemon of this machine hears 0 once the resource manager (no
  // configuration database: energy management off) has answered the
  // region manager; -1 ("try later") before.
  std::string heard;
  EXPECT_TRUE(waitFor([&] {
    heard = r.send("", "", {"249", "eor", "?i"});
    return heard.find("int 0") != std::string::npos;
  }, 30000)) << heard << readFile(r.regLog());
  EXPECT_EQ(heard.find("int 1"), std::string::npos) << heard;

  // A node daemon that falls silent: marked down with its record, and the
  // resource manager hears "Down".
  const std::string down = "Startd on machine " + host + " is down";
  const std::string available = "Marking startd available in machine object for " + host;
  std::vector<int> startd = r.c.pidsOf("Varn_startd");
  ASSERT_EQ(startd.size(), 1u);
  const std::string ras = r.c.var("LOG") + "/RegionMgr.RAS";
  const std::string silent = "reg_machine " + host + " down";
  int downs = countLines(r.rmLog(), down);
  int marks = countLines(r.rmLog(), available);
  ::kill(startd[0], SIGSTOP);
  EXPECT_TRUE(waitFor([&] { return countLines(r.regLog(), silent) >= 1; }, kWait)) << r.logs();
  EXPECT_TRUE(waitFor([&] { return harness::fileContains(ras, "VN001001"); }, kWait)) << readFile(ras);
  EXPECT_TRUE(waitFor([&] { return countLines(r.rmLog(), down) > downs; }, kWait)) << r.logs();
  ::kill(startd[0], SIGCONT);
  // Back with its next update, at the resource manager too.
  EXPECT_TRUE(waitFor([&] { return countLines(r.rmLog(), available) > marks; }, kWait)) << r.logs();

  // A shutdown notice (the node daemon held still, as one that ends): the
  // next forward says "Down" at the resource manager.
  downs = countLines(r.rmLog(), down);
  marks = countLines(r.rmLog(), available);
  ::kill(startd[0], SIGSTOP);
  r.send("", "", {"27", "eor"});
  EXPECT_TRUE(waitFor([&] { return countLines(r.rmLog(), down) > downs; }, kWait)) << r.logs();
  // Down already: the monitoring does not mark it again.
  const int silents = countLines(r.regLog(), silent);
  ::sleep(10);
  EXPECT_EQ(countLines(r.regLog(), silent), silents);
  ::kill(startd[0], SIGCONT);
  EXPECT_TRUE(waitFor([&] { return countLines(r.rmLog(), available) > marks; }, kWait)) << r.logs();

  // SIGHUP repeats the notices.
  const int pid = r.regmgr();
  ASSERT_GT(pid, 0);
  const int local = countLines(r.masterLog(), kLocal), notices = countLines(r.rmLog(), kNotify);
  const int alive = countLines(r.rmLog(), kAlive);
  ::kill(pid, SIGHUP);
  EXPECT_TRUE(waitFor([&] { return countLines(r.masterLog(), kLocal) > local; }, kWait)) << r.logs();
  EXPECT_TRUE(waitFor([&] { return countLines(r.rmLog(), kNotify) > notices; }, kWait)) << r.logs();
  EXPECT_TRUE(waitFor([&] { return countLines(r.rmLog(), kAlive) > alive; }, kWait)) << r.logs();

  // kill -9: the master starts it again; its notices and forwards go on.
  const int forwards = countLines(r.rmLog(), forward);
  const int notices2 = countLines(r.rmLog(), kNotify);
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(waitFor([&] { return r.regmgr() > 0 && r.regmgr() != pid; }, kWait)) << r.logs();
  EXPECT_TRUE(waitFor([&] { return countLines(r.rmLog(), kNotify) > notices2; }, kWait)) << r.logs();
  EXPECT_TRUE(waitFor([&] { return countLines(r.rmLog(), forward) > forwards; }, kWait)) << r.logs();

  // SIGTERM ends it in order.
  const int again = r.regmgr();
  ASSERT_GT(again, 0);
  ::kill(again, SIGTERM);
  EXPECT_TRUE(waitFor([&] { return !harness::alive(again); }, kWait)) << r.logs();
  EXPECT_TRUE(harness::fileContains(r.regLog(), "Killed by SIGTERM"));
  EXPECT_TRUE(harness::fileContains(r.regLog(), "Varn_region_mgr: shutting down."));
  r.c.stop();
}

TEST(RegionManagerCluster, JobsRunInARegion) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (the master and its daemons)";
  if (!harness::mungeRunning()) GTEST_SKIP() << "munged does not run";
  RegionCluster r({"POLLING_FREQUENCY=2", "POLLS_PER_UPDATE=1"}, false);
  ASSERT_TRUE(r.ok);
  std::string why;
  ASSERT_TRUE(r.c.start(why)) << why;
  const int kWait = 120000;
  // Jobs run and vnrq lists them as before.
  const std::string file = r.c.writeJob("region.cmd", "#!/bin/sh\n#VNR job_name = region\n#VNR output = region.out\n"
                                                      "#VNR error = region.err\n#VNR notification = never\n"
                                                      "while [ ! -e region.go ]; do sleep 1; done\nexit 0\n");
  std::string id, err;
  ASSERT_TRUE(waitFor([&] { return !(id = r.c.submit(file, &err)).empty(); }, kWait)) << err;
  const std::string step = id + ".0", listed = step + "@" + r.c.var("HOST");
  auto listing = [&] {
    std::string t = "submitted " + id + "; vnrq:";
    for (auto& [k, v] : r.c.queued()) t += " " + k + "=" + v;
    return t;
  };
  EXPECT_TRUE(waitFor([&] { return r.c.queued().count(listed) == 1; }, kWait)) << listing();
  std::ofstream(r.c.jobs() + "/region.go") << "";
  EXPECT_TRUE(waitFor([&] { return r.c.history().count(step) == 1; }, kWait)) << listing() << r.logs();

  r.c.stop();
}

// A region manager whose stream port is taken ends its start with 1.
TEST(RegionManagerCluster, APortThatCannotBeOpenedEndsTheStartWithOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (the daemon's folders)";
  RegionCluster r({});
  ASSERT_TRUE(r.ok);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(r.c.port("REGMGR_PORT")));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  std::string out;
  const int rc = harness::run({"/usr/bin/env", "VARN_CONFIG_FILE=" + r.c.var("VARN_CONFIG_FILE"),
                               harness::built("regmgr/Varn_region_mgr"), "-f"},
                              out, 120000);
  ::close(fd);
  EXPECT_EQ(rc, 1) << out << readFile(r.regLog());
  EXPECT_TRUE(harness::fileContains(r.regLog(), "cannot listen on port")) << readFile(r.regLog());
}

// The region manager asks the resource manager (here a vnpeer listener
// playing it) for the energy coefficients after its 189 and answers its
// node daemons by what it heard: 0 after "disabled"; -1 after an answer it
// cannot use (no coefficients after a 1, a value of no meaning, no answer
// at all), which leaves the state as it was.  Each case is a start of its
// own: nothing resets the state.
TEST(RegionManagerProgram, NodeDaemonsHearTheEnergyStateTheResourceManagerGave) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (the daemon's folders)";
  if (!harness::mungeRunning()) GTEST_SKIP() << "munged does not run";
  struct Case {
    const char* what;
    const char* answer;  // the listener's steps after reading the 249
    const char* heard;   // what a node daemon hears then
  };
  const std::vector<Case> cases = {
      {"the energy function is disabled", "i:0 eor", "int 0"},
      {"a 1 without its coefficients", "i:1 eor", "int -1"},
      {"a value of no meaning", "i:7 eor", "int -1"},
      {"no answer", "close", "int -1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    RegionCluster r({"REGION_MGR_DEBUG=D_FULLDEBUG"}, false);
    ASSERT_TRUE(r.ok);
    const std::string dir = r.c.var("LOG");
    const std::string script = dir + "/rm.script", rmlog = dir + "/rm.log";
    std::ofstream(script) << "189: ?raw\n208: ?raw\n249: ?raw " << k.answer << "\n";
    harness::Process rm({harness::program("vnpeer"), "listen", "-p", r.c.var("RESMGR_PORT"), "-l", rmlog, "-s", script},
                        dir + "/rm.out");
    ASSERT_TRUE(harness::waitForPort("127.0.0.1", r.c.port("RESMGR_PORT"), 60000)) << readFile(dir + "/rm.out");
    harness::Process regmgr({"/usr/bin/env", "VARN_CONFIG_FILE=" + r.c.var("VARN_CONFIG_FILE"),
                             harness::built("regmgr/Varn_region_mgr"), "-f"},
                            dir + "/regmgr.out");
    ASSERT_TRUE(harness::waitForPort("127.0.0.1", r.c.port("REGMGR_PORT"), 60000)) << readFile(r.regLog());
    // Asked once its 189 went.
    ASSERT_TRUE(waitFor([&] { return harness::fileContains(rmlog, "command=249"); }, 60000))
        << readFile(rmlog) << readFile(r.regLog());
    ASSERT_TRUE(waitFor([&] { return harness::fileContains(r.regLog(), "Leave virtual void GetEnergyCoefficients"); },
                        60000))
        << readFile(r.regLog());
    const std::string heard = r.send("", "", {"249", "eor", "?i"});
    EXPECT_NE(heard.find(k.heard), std::string::npos) << heard << readFile(r.regLog());
    regmgr.stop(10000);
    rm.stop(2000);
  }
}
