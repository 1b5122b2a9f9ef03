// Who may send the resource manager each of its commands: every number of
// its list from each kind of sender, checked against the row's rule; and
// the daemons' notices forged by an ordinary user change nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/trans/AllCommands.h"
#include "lib/trans/CommandRow.h"
#include "resmgr/tests/ResMgrCluster.h"

using rmtest::ResMgrCluster;

namespace {

#define NEED_MUNGE() \
  if (!harness::mungeRunning()) GTEST_SKIP() << "munged is not running"

struct Row {
  int number;
  const char* name;
  unsigned rule;
};
const Row kRows[] = {
#define VN_COMMAND(command, name, cls, rule, lock) {command, (name)[0] ? (name) : #command, (rule)},
#include "resmgr/ResMgrCommands.def"
#undef VN_COMMAND
};

// A sender: the user it runs as ("" root) and the address it sends from.
struct Sender {
  const char* what;
  const char* user;
  const char* source;
  unsigned passes;  // the kinds of rule this sender passes
};

// The cluster: this machine runs both daemons, 127.0.0.2 is a configured
// machine with a node daemon only, and the region manager of region r1;
// 127.0.0.3 is no machine of it.  The daemon user is root; varn is an
// administrator.
const char* const kStanzas =
    "127.0.0.2: type = machine\n    schedd_runs_here = false\n    startd_runs_here = true\n"
    "r1: type = region\n    region_mgr_list = 127.0.0.2\n";

int sendFrom(ResMgrCluster& c, const Sender& s, int cmd, std::string& out) {
  std::vector<std::string> argv;
  if (s.user[0]) argv = {"/usr/sbin/runuser", "-u", s.user, "--"};
  argv.insert(argv.end(), {harness::program("vnpeer"), "send", "-h", "127.0.0.1", "-p", c.var("RESMGR_PORT")});
  if (s.source[0]) argv.insert(argv.end(), {"-b", s.source});
  argv.insert(argv.end(), {std::to_string(cmd), "eor"});
  return harness::run(argv, out, 30000);
}

}  // namespace

TEST(ResMgrSenders, EveryCommandFromEveryKindOfSender) {
  NEED_MUNGE();
  ResMgrCluster c({"VARN_ADMIN=root varn"}, kStanzas);
  ASSERT_TRUE(c.ok());
  c.startResMgr();
  ASSERT_TRUE(c.resmgrListening()) << c.output();
  const unsigned daemon_kinds = sender::NodeDaemon | sender::QueueDaemon | sender::ClusterDaemon;
  const Sender senders[] = {
      {"an ordinary user here", "varnuser1", "", sender::AnyUser},
      {"an administrator here", "varn", "", sender::AnyUser | sender::Administrator},
      {"the daemon user here", "", "", sender::AnyUser | sender::LocalMaster | daemon_kinds},
      {"the daemon user on a node-daemon machine that is a region manager", "", "127.0.0.2",
       sender::AnyUser | sender::NodeDaemon | sender::ClusterDaemon | sender::RegionManager},
      {"the daemon user on an unconfigured machine", "", "127.0.0.3", sender::AnyUser},
  };
  EXPECT_EQ(sizeof kRows / sizeof kRows[0], 29u);
  for (const Row& r : kRows) {
    for (const Sender& s : senders) {
      SCOPED_TRACE(std::string(r.name) + " from " + s.what);
      const bool want = (r.rule & s.passes) != 0;
      const std::string prefix = "Command " + std::to_string(r.number) + " (" + r.name + ") from user " +
                                 (s.user[0] ? s.user : "root") + " (uid ";
      const int passed = harness::countLines(c.rmLog(), " passes its sender rule.");
      const int refused = harness::countLines(c.rmLog(), " refused: the sender is not ");
      std::string out;
      sendFrom(c, s, r.number, out);
      // The driver decides before the transaction reads anything: one of
      // its two lines follows every connection.
      ASSERT_TRUE(harness::waitFor([&] {
        return harness::countLines(c.rmLog(), " passes its sender rule.") > passed ||
               harness::countLines(c.rmLog(), " refused: the sender is not ") > refused;
      })) << c.output();
      const std::string log = harness::readFile(c.rmLog());
      const auto last = log.rfind(prefix);
      ASSERT_NE(last, std::string::npos) << prefix << "\n" << c.output();
      const std::string line = log.substr(last, log.find('\n', last) - last);
      EXPECT_EQ(line.find(" passes its sender rule.") != std::string::npos, want) << line;
    }
  }
}

// The daemons' notices as an ordinary user of a cluster machine: each is
// refused before it is read, and nothing it asks for happens.
TEST(ResMgrSenders, ForgedDaemonNoticesFromAnOrdinaryUserChangeNothing) {
  NEED_MUNGE();
  ResMgrCluster c;
  ASSERT_TRUE(c.ok());
  c.startResMgr();
  ASSERT_TRUE(c.resmgrListening()) << c.output();
  struct Forgery {
    int command;
    std::vector<std::string> steps;
    const char* effect;  // what the resource manager logs once it acts on it
  };
  const Forgery forgeries[] = {
      {StartdShutdownCmd, {"eor"}, "@@@ StartdShutdown machine"},
      {ScheddShutdownCmd, {"eor"}, "@@@ ScheddShutdown machine"},
      {ScheddResetCmd, {"eor", "?i"}, "Got ScheddReset command from"},
      {RmApiEventCmd, {"i:1", "eor"}, "Receiving RM API event"},
  };
  int refusals = 0;
  for (const Forgery& f : forgeries) {
    SCOPED_TRACE(transaction_name(f.command));
    std::string out;
    EXPECT_NE(c.sendAs("varnuser2", f.command, f.steps, out) == 0 && out.find("int ") != std::string::npos, true)
        << out;
    ++refusals;
    ASSERT_TRUE(harness::waitFor([&] {
      return harness::countLines(c.rmLog(), " refused: the sender is not ") >= refusals;
    })) << c.output();
    EXPECT_FALSE(harness::fileContains(c.rmLog(), f.effect)) << c.output();
  }
  // The same notices from the daemon user of this machine are taken.
  std::string out;
  ASSERT_EQ(c.send(StartdShutdownCmd, {"eor"}, out), 0) << out;
  EXPECT_TRUE(c.logHas("@@@ StartdShutdown machine")) << c.output();
}

// A command the resource manager does not serve is logged once per sender
// and command, not at every connection.
TEST(ResMgrSenders, AnUnservedCommandIsLoggedOncePerSender) {
  NEED_MUNGE();
  ResMgrCluster c;
  ASSERT_TRUE(c.ok());
  c.startResMgr();
  ASSERT_TRUE(c.resmgrListening()) << c.output();
  const std::string line = " is not served here.";
  for (int i = 0; i < 3; ++i) {
    std::string out;
    c.send(ControlCmd, {"eor"}, out);
  }
  ASSERT_TRUE(c.logHas("Command " + std::to_string(ControlCmd) + " (")) << c.output();
  std::string out;
  c.send(JobStatusCmd, {"eor"}, out);
  ASSERT_TRUE(harness::waitFor([&] { return harness::countLines(c.rmLog(), line) >= 2; })) << c.output();
  // The third connection of the first command has been read by now.
  c.send(ControlCmd, {"eor"}, out);
  c.send(JobStatusCmd, {"eor"}, out);
  std::string again;
  c.send(ScheddResetCmd, {"eor", "?i"}, again);  // served: the daemon has read what came before
  EXPECT_EQ(harness::countLines(c.rmLog(), line), 2) << c.output();
}
