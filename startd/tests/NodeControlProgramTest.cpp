// The node daemon's control commands with the real Varn_startd on loopback
// and a resource manager that decodes its reports: drain, flush and suspend
// change the state text of the next report and resume brings it back;
// draining and resuming a class changes the class's flags and the
// configuration time in a report sent at once; a new resource manager named
// by the master gets the whole machine; commands that change the node are
// refused from anyone but the master of the machine; the log keeps to
// MAX_STARTD_LOG.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "lib/model/CtlParms.h"
#include "lib/model/Element.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"
#include "startd/tests/FakeManager.h"
#include "tests/harness/StartdProgramFixture.h"

using namespace startd;

namespace fs = std::filesystem;
using namespace startd_program;

namespace {

constexpr int kState = 25091;       // VN_VarStartdState
constexpr int kConfigTime = 25083;  // VN_VarStartdConfigTime
constexpr int kRealMemory = 25059;  // VN_VarRealMemory (sent after a full marking only)
constexpr int kRefreshMachine = 25191;

struct NodeCluster : Cluster {
  explicit NodeCluster(std::vector<std::string> more = {}) : Cluster(sets(std::move(more))) {
    std::string cfg = slurp(v.at("CONFIG"));
    std::string anchor = "    max_starters = 4\n";
    size_t at = cfg.find(anchor);
    if (at != std::string::npos) cfg.insert(at + anchor.size(), "    class = small big\n");
    cfg += "big: type = class\n    max_jobs = 2\n";
    std::ofstream(v.at("CONFIG")) << cfg;
  }
  static std::vector<std::string> sets(std::vector<std::string> more) {
    // The test's own lines come last and win.
    more.insert(more.begin(), {"STARTD_DEBUG=D_DAEMON D_FULLDEBUG", "RESOURCE_MGR_LIST=127.0.0.1"});
    return more;
  }
  int port() const { return std::stoi(v.at("STARTD_PORT")); }
  // A command with an empty record from vnpeer (root on this machine, as
  // the master is), or from `user` when one is given.
  int send(int cmd, const std::vector<std::string>& steps = {}, const std::string& user = "") const {
    std::vector<std::string> argv;
    if (!user.empty()) argv = {"/usr/sbin/runuser", "-u", user, "--"};
    for (const std::string& a :
         {harness::program("vnpeer"), std::string("send"), std::string("-h"), std::string("127.0.0.1"),
          std::string("-p"), std::to_string(port()), std::to_string(cmd)})
      argv.push_back(a);
    argv.insert(argv.end(), steps.begin(), steps.end());
    std::string out;
    return harness::run(argv, out, 20000);
  }
  // A command whose record is one CtlParms with `words`.
  bool sendCtl(int cmd, const std::vector<std::string>& words) const {
    std::string why;
    std::unique_ptr<VnStream> s(connstart::open("127.0.0.1", port(), cmd, 10000, 20000, why));
    if (!s) return false;
    auto* p = new CtlParms();
    p->get_ref("sendCtl");
    for (const std::string& w : words) p->command_list.insert(string(w.c_str()));
    s->routeFlag((9u << 28) | (4u << 24) | unsigned(cmd));
    s->encode();
    bool ok = Element::route_encode(*s, p) && s->endofrecord(1);
    p->rel_ref("sendCtl");
    return ok;
  }
};

std::string stateOf(const DecodedReport& r) {
  const std::string* s = r.find(kState);
  return s ? *s : "";
}

// Waits for a report after the first `from` whose state text is `state`.
bool reportsState(FakeManager& rm, size_t from, const std::string& state, size_t* at = nullptr) {
  return waitFor([&] {
    auto all = rm.reports();
    for (size_t i = from; i < all.size(); ++i)
      if (stateOf(all[i]) == state) {
        if (at) *at = i + 1;
        return true;
      }
    return false;
  });
}

}  // namespace

TEST(NodeControlProgram, DrainFlushAndSuspendChangeTheReportedStateAndResumeBringsItBack) {
  ASSERT_TRUE(harness::mungeRunning());
  NodeCluster c;
  FakeManager rm(std::stoi(c.v.at("RESMGR_PORT")), "127.0.0.1");
  ASSERT_GT(rm.port(), 0);
  Daemon d(c, "");
  size_t at = 0;
  ASSERT_TRUE(reportsState(rm, 0, "Idle", &at)) << slurp(c.log());
  struct Case {
    int command;
    const char* state;
  } cases[] = {{DrainCmd, "Drain"}, {FlushCmd, "Flush"}, {SuspendCmd, "Suspend"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.state);
    ASSERT_EQ(c.send(k.command), 0);
    EXPECT_TRUE(reportsState(rm, at, k.state, &at)) << slurp(c.log());
    ASSERT_EQ(c.send(ResumeCmd), 0);
    EXPECT_TRUE(reportsState(rm, at, "Idle", &at)) << slurp(c.log());
  }
  EXPECT_TRUE(d.stop());
}

TEST(NodeControlProgram, ClassDrainAndResumeChangeTheClassFlagsInAReportSentAtOnce) {
  ASSERT_TRUE(harness::mungeRunning());
  // The first tick reports, then only forced reports come.
  NodeCluster c({"POLLING_FREQUENCY=1", "POLLS_PER_UPDATE=100000"});
  FakeManager rm(std::stoi(c.v.at("RESMGR_PORT")), "127.0.0.1");
  Daemon d(c, "");
  ASSERT_TRUE(rm.waitReports(1, 30000ms)) << slurp(c.log());
  std::string time0 = rm.reports().back().find(kConfigTime) ? *rm.reports().back().find(kConfigTime) : "";

  ASSERT_TRUE(c.sendCtl(DrainClassCmd, {"big", "nosuchclass"}));
  ASSERT_TRUE(rm.waitReports(2)) << slurp(c.log());
  DecodedReport r = rm.reports()[1];
  ASSERT_TRUE(r.has_policy) << "the run policy goes with its changed class";
  EXPECT_EQ(r.class_flags["big"], 2) << "big is drained";
  EXPECT_NE(r.class_flags.count("small") ? r.class_flags["small"] : 0, 2) << "small is not";
  ASSERT_NE(r.find(kConfigTime), nullptr);
  EXPECT_NE(*r.find(kConfigTime), time0) << "a new configuration time";
  EXPECT_TRUE(contains(slurp(c.log()), "Got DRAIN_CLASS command."));

  // "allclasses" first resumes every class, whatever follows.
  ASSERT_TRUE(c.sendCtl(ResumeClassCmd, {"allclasses", "small"}));
  ASSERT_TRUE(rm.waitReports(3)) << slurp(c.log());
  r = rm.reports()[2];
  ASSERT_TRUE(r.has_policy);
  EXPECT_EQ(r.class_flags["big"], 0);

  // An empty list is refused with its message; nothing is reported.
  ASSERT_TRUE(c.sendCtl(DrainClassCmd, {}));
  EXPECT_TRUE(waitFor([&] {
    return contains(slurp(c.log()), "Startd: No drain class list specified, command not executed.");
  }));
  EXPECT_TRUE(d.stop());
}

TEST(NodeControlProgram, ANewResourceManagerGetsTheWholeMachine) {
  ASSERT_TRUE(harness::mungeRunning());
  NodeCluster c({"POLLING_FREQUENCY=1", "POLLS_PER_UPDATE=100000"});
  int port = std::stoi(c.v.at("RESMGR_PORT"));
  FakeManager first(port, "127.0.0.1");
  FakeManager second(port, "127.0.0.2");
  ASSERT_GT(second.port(), 0);
  Daemon d(c, "");
  ASSERT_TRUE(first.waitReports(1, 30000ms)) << slurp(c.log());
  ASSERT_EQ(c.send(CMnotifyCmd, {"s:127.0.0.1", "eor"}), 0);
  ASSERT_TRUE(first.waitReports(2)) << "a central-manager notice forces a full report";
  EXPECT_NE(first.reports()[1].find(kRealMemory), nullptr);
  EXPECT_NE(first.reports()[1].find(kRefreshMachine), nullptr);

  ASSERT_EQ(c.send(RESDnotifyCmd, {"s:127.0.0.2", "eor"}), 0);
  ASSERT_TRUE(second.waitReports(1)) << slurp(c.log());
  DecodedReport r = second.reports()[0];
  EXPECT_EQ(stateOf(r), "Idle");
  EXPECT_NE(r.find(kRealMemory), nullptr) << "the whole machine, not only what changed";
  ASSERT_NE(r.find(kRefreshMachine), nullptr);
  EXPECT_EQ(*r.find(kRefreshMachine), "1");
  EXPECT_EQ(r.group_name, "group1");
  std::string log = slurp(c.log());
  EXPECT_TRUE(contains(log, "CM_NOTIFY: Received new central manager 127.0.0.1."));
  EXPECT_TRUE(contains(log, "RESD_NOTIFY: Received new resource manager 127.0.0.2."));
  EXPECT_TRUE(d.stop());
}

TEST(NodeControlProgram, CommandsThatChangeTheNodeComeOnlyFromTheMaster) {
  ASSERT_TRUE(harness::mungeRunning());
  ASSERT_NE(getpwnam("varnuser1"), nullptr);
  // The refusals are logged with the transactions.
  NodeCluster c({"POLLING_FREQUENCY=1", "POLLS_PER_UPDATE=100000", "STARTD_DEBUG=D_DAEMON D_TRANSACTION"});
  FakeManager rm(std::stoi(c.v.at("RESMGR_PORT")), "127.0.0.1");
  Daemon d(c, "");
  ASSERT_TRUE(rm.waitReports(1, 30000ms)) << slurp(c.log());
  struct Case {
    int command;
    std::vector<std::string> steps;
    const char* name;
  } cases[] = {
      {DrainCmd, {}, "DrainStartd"},
      {RESDnotifyCmd, {"s:127.0.0.2", "eor"}, "RESDnotifyStartd"},
      {CMnotifyCmd, {"s:127.0.0.2", "eor"}, "CMnotifyStartd"},
      {RegMgrNotifyCmd, {"s:127.0.0.2", "eor"}, "RegMgrNotifyStartd"},
  };
  int refused = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    c.send(k.command, k.steps, "varnuser1");
    ++refused;
    EXPECT_TRUE(waitFor([&] {
      return count(slurp(c.log()), "Filter prevented transaction from executing.") == refused;
    })) << slurp(c.log());
  }
  std::string log = slurp(c.log());
  EXPECT_FALSE(contains(log, "Received new resource manager"));
  EXPECT_FALSE(contains(log, "Received new central manager"));
  EXPECT_EQ(rm.reports().size(), 1u) << "nothing changed, nothing was reported";
  EXPECT_TRUE(d.stop());
}

TEST(NodeControlProgram, TheLogKeepsToItsConfiguredSize) {
  ASSERT_TRUE(harness::mungeRunning());
  // Every lock trace and a tick every second fill the log quickly.
  NodeCluster c({"MAX_STARTD_LOG=20K", "POLLING_FREQUENCY=1", "STARTD_DEBUG=D_DAEMON D_FULLDEBUG D_LOCKS"});
  FakeManager rm(std::stoi(c.v.at("RESMGR_PORT")), "127.0.0.1");
  Daemon d(c, "");
  std::string old = c.log() + ".old";
  ASSERT_TRUE(waitFor([&] { return fs::exists(old); }, 60000ms)) << fs::file_size(c.log());
  ASSERT_TRUE(rm.waitReports(2, 30000ms));
  for (int i = 0; i < 3; ++i) {
    // Reports keep coming while the log turns over.
    size_t n = rm.reports().size();
    ASSERT_TRUE(rm.waitReports(n + 1, 30000ms));
    EXPECT_LE(fs::file_size(c.log()), 20u * 1024u);
    EXPECT_LE(fs::file_size(old), 20u * 1024u);
  }
  EXPECT_TRUE(d.stop());
}

// The master's log orders: logging off and on again, log saving off, the
// lock trace; from anyone but the master they are refused.
TEST(NodeControlProgram, TheMastersLogOrdersReachTheLog) {
  ASSERT_TRUE(harness::mungeRunning());
  ASSERT_NE(getpwnam("varnuser1"), nullptr);
  NodeCluster c({"STARTD_DEBUG=D_DAEMON D_TRANSACTION"});
  FakeManager rm(std::stoi(c.v.at("RESMGR_PORT")), "127.0.0.1");
  Daemon d(c, "");
  ASSERT_TRUE(rm.waitReports(1, 30000ms)) << slurp(c.log());
  c.send(ControlLogCmd, {"ei:0", "eor", "?i"}, "varnuser1");
  EXPECT_TRUE(waitFor([&] { return contains(slurp(c.log()), "Filter prevented transaction from executing."); }))
      << slurp(c.log());
  EXPECT_FALSE(contains(slurp(c.log()), "Logs being turned off"));
  ASSERT_EQ(c.send(ControlLogCmd, {"ei:0", "eor", "?i"}), 0);
  ASSERT_EQ(c.send(ControlSavelogCmd, {"ei:0", "eor", "?i"}), 0);  // not logged: the log is off
  ASSERT_EQ(c.send(ControlLogCmd, {"ei:1", "eor", "?i"}), 0);
  ASSERT_EQ(c.send(DumplocksCmd, {"eor"}), 0);
  EXPECT_TRUE(waitFor([&] { return contains(slurp(c.log()), "The locking dump is disabled."); })) << slurp(c.log());
  std::string log = slurp(c.log());
  size_t off = log.find("Logs being turned off"), on = log.find("Resuming logs");
  ASSERT_NE(off, std::string::npos) << log;
  ASSERT_NE(on, std::string::npos) << log;
  EXPECT_LT(off, on);
  EXPECT_EQ(log.find("Request received to disable save logs"), std::string::npos) << "written while the log was off";
  EXPECT_TRUE(d.stop());
}
