// A parallel step's network tables exchanged over its node tree, through
// the real programs: four node daemons, each in a network namespace of its
// own with two switch adapters (networks 7 and 9), the real job-queue
// daemon, central manager and starters (harness::NodeTreeCluster).  With a
// fan-out of two the first machine is the root, the second and third its
// children and the fourth the second's child.  Every node builds its part
// of the two tables, the parts travel up to the root and back down and
// across, and every node loads each complete table once (its switch
// services' log) before its READY goes up; the step completes.  The
// connections the tables travel on follow VN_NTBL_TX_CONNECTIONS.  A table
// from a machine outside the tree is refused, one delivered twice is
// acknowledged and dropped, a step unknown is answered -1, a readiness
// notice from a node other than the parent is refused, and an ordinary
// user's table is refused by the sender rule.  Each node below the root
// opens the connection its reports travel up on ("OpenStream").
#include <gtest/gtest.h>
#include <pwd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/trans/AllCommands.h"
#include "tests/harness/NetNamespaces.h"
#include "tests/harness/NodeTreeCluster.h"
#include "tests/harness/StartdProgramFixture.h"

namespace fs = std::filesystem;
using namespace startd_program;

namespace {

const std::string kAdapters = harness::NodeTreeCluster::switchAdapter("sw0", 7, 11, "8") +
                              harness::NodeTreeCluster::switchAdapter("sw1", 9, 12, "8");

// Per sender: the tables received by a node and the connections they came
// on.
struct Arrivals {
  int tables = 0;
  std::set<std::string> table_ids, connections;
  std::map<std::string, std::set<std::string>> connections_of_table;
};

std::map<std::string, Arrivals> arrivals(const std::string& log, const std::string& step) {
  std::map<std::string, Arrivals> out;
  const std::regex line("NTBL: Network Table (\\([0-9]+,[0-9]+\\)) of step " + step +
                        " from (\\S+) on connection (\\S+)\\.");
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    Arrivals& a = out[(*it)[2]];
    ++a.tables;
    a.table_ids.insert((*it)[1]);
    a.connections.insert((*it)[3]);
    a.connections_of_table[(*it)[1]].insert((*it)[3]);
  }
  return out;
}

class NtblExchangeNetns : public ::testing::TestWithParam<const char*> {};

TEST_P(NtblExchangeNetns, FourNodesLoadEveryTableOnceBeforeReadyAndTheStepCompletes) {
  std::string why;
  if (!harness::NetNamespaces::usableWith({"varnuser1"}, why)) GTEST_SKIP() << why;
  setenv("VN_NTBL_TX_CONNECTIONS", GetParam(), 1);
  harness::NodeTreeCluster t(4, true);
  t.keywords.push_back("STARTD_DEBUG=D_DAEMON D_FULLDEBUG D_HIERARCHY");
  t.edit_config = [&](const std::string& cfg) {
    std::string out = cfg + kAdapters;
    for (int i = 1; i <= 4; ++i) harness::NodeTreeCluster::machineAdapters(out, t.host(i), "sw0 sw1");
    return out;
  };
  ASSERT_TRUE(t.net.ok()) << t.net.error();
  ASSERT_TRUE(t.start()) << t.everything();
  unsetenv("VN_NTBL_TX_CONNECTIONS");
  const std::string dir = t.sharedFolder("launch");
  const std::string launcher = harness::NodeTreeCluster::waitingLauncher(dir);
  const std::string sid =
      t.submit("parallel", 4, 1, launcher, "", "#VNR network = MPI,US,network_id=7; LAPI,US,network_id=9\n");
  ASSERT_FALSE(sid.empty()) << t.everything();
  auto switchLog = [&](int i) { return slurp(t.nodeDir(i) + "/log/SwitchLog"); };
  const std::vector<std::string> loaded = {"load adapter=sw0 step=" + sid + " table=(0,0)",
                                           "load adapter=sw1 step=" + sid + " table=(0,1)"};
  for (int i = 1; i <= 4; ++i)
    ASSERT_TRUE(waitFor([&] { return switchCalls(switchLog(i), sid).size() >= 2; }, 120000ms))
        << t.host(i) << "\n" << t.everything() << "\n--- SwitchLog\n" << switchLog(i);
  ASSERT_TRUE(waitFor([&] { return contains(t.starterLogs(1), sid + " Main task program started"); }, 120000ms))
      << t.everything();
  for (int i = 1; i <= 4; ++i) {
    SCOPED_TRACE(t.host(i));
    const std::string log = slurp(t.nodeLog(i));
    // Each table once, on its network's adapter (in the order they came).
    std::vector<std::string> got = switchCalls(switchLog(i), sid);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, loaded) << switchLog(i);
    EXPECT_TRUE(contains(switchLog(i), "load adapter=sw0 step=" + sid + " table=(0,0) windows=")) << switchLog(i);
    EXPECT_TRUE(contains(log, "All network tables are loaded for step " + sid)) << log;
    // A READY of the starter before the last load was held back until it.
    const size_t all = log.find("All network tables are loaded for step " + sid);
    const size_t held = log.find(sid + ": Local starter reported READY.");
    const size_t ready = log.find(sid + ": Local starter previously reported READY.");
    if (held != std::string::npos) {
      EXPECT_LT(held, all);
      EXPECT_NE(ready, std::string::npos) << log;
      EXPECT_LT(all, ready) << log;
    }
    EXPECT_EQ(count(log, "is duplicated!"), 0);
    // The connections the tables came on, per sender.
    const std::map<std::string, Arrivals> from = arrivals(log, sid);
    EXPECT_FALSE(from.empty()) << log;
    for (const auto& [sender, a] : from) {
      SCOPED_TRACE("from " + sender);
      const std::string mode = GetParam();
      if (mode == "per_transaction") {
        EXPECT_EQ(int(a.connections.size()), a.tables) << "one connection per transaction";
      } else if (mode == "per_node") {
        EXPECT_EQ(a.connections.size(), 1u) << "one connection per target";
      } else {
        EXPECT_EQ(a.connections.size(), a.table_ids.size()) << "one connection per target and table";
        for (const auto& [id, conns] : a.connections_of_table) EXPECT_EQ(conns.size(), 1u) << id;
      }
    }
  }
  // Each node below the root opened the connection its reports go up on.
  for (auto [child, parent] : std::vector<std::pair<int, int>>{{2, 1}, {3, 1}, {4, 2}}) {
    EXPECT_TRUE(contains(slurp(t.nodeLog(child)), "@@@ Send OpenStream to " + t.host(parent) + "."));
    EXPECT_TRUE(waitFor([&] {
      return contains(slurp(t.nodeLog(parent)), "@@@ Received OpenStream from " + t.host(child) + ".");
    })) << slurp(t.nodeLog(parent));
  }
  EXPECT_FALSE(contains(slurp(t.nodeLog(1)), "@@@ Send OpenStream"));
  // Tables went up and down the tree: the grandchild got every table from
  // its parent only.
  EXPECT_TRUE(contains(slurp(t.nodeLog(4)), "NTBL: Received Partial Network Table from " + t.host(2)));
  EXPECT_FALSE(contains(slurp(t.nodeLog(4)), "NTBL: Received Partial Network Table from " + t.host(1)));
  if (std::string(GetParam()) == "per_table") {
    // A table as another node daemon sends it: a plain one, no entries.
    auto table = [&](const std::string& step, int seq) {
      return std::vector<std::string>{"s:VnSwitchTable", "i:" + std::to_string(seq), "s:" + step, "l:7", "i:0",
                                      "i:0", "i:0", "i:0", "s:MPI", "i:0", "i:0", "i:0", "i:1", "i:4", "i:0",
                                      "eor", "?i"};
    };
    // From a machine of the cluster outside the step's tree: refused, the
    // step goes on.
    EXPECT_EQ(t.launch(0, "root", 2, NetworkTableCmd, table(sid, 40)), "int 1\n");
    EXPECT_TRUE(waitFor([&] { return contains(slurp(t.nodeLog(2)), "from " + t.host(0) + " refused (reason 28)"); }))
        << slurp(t.nodeLog(2));
    // The grandchild's first table again (its answer lost): acknowledged
    // and dropped as a duplicate.
    EXPECT_EQ(t.launch(4, "root", 2, NetworkTableCmd, table(sid, 0)), "int 1\n");
    EXPECT_TRUE(waitFor([&] { return contains(slurp(t.nodeLog(2)), "the 0 network table transaction is duplicated!"); }))
        << slurp(t.nodeLog(2));
    EXPECT_TRUE(contains(slurp(t.nodeLog(2)), "NTBL: WARN: The duplicate transaction is dropped!"));
    // A step this node does not know: -1.
    EXPECT_EQ(t.launch(4, "root", 2, NetworkTableCmd, table("nosuch.1.0", 0)), "int -1\n");
    // A readiness notice from a node that is not the parent: refused.
    EXPECT_EQ(t.launch(0, "root", 4, NTBLAlertCmd, {"s:" + sid, "eor"}), "");
    EXPECT_TRUE(waitFor([&] { return contains(slurp(t.nodeLog(4)), "not the parent of this node."); }))
        << slurp(t.nodeLog(4));
    // An ordinary user is no node daemon.
    EXPECT_NE(t.launch(0, "varnuser1", 2, NetworkTableCmd, table(sid, 41)), "int 1\n");
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(switchCalls(switchLog(i), sid).size(), 2u) << "nothing more loaded";
  }
  std::ofstream(dir + "/done") << "";
  ASSERT_TRUE(waitFor([&] { return t.stepEnded(sid, "COMPLETED"); }, 120000ms)) << t.everything();
  for (int i = 1; i <= 4; ++i)
    EXPECT_TRUE(waitFor([&] { return contains(switchLog(i), "free adapter=sw1 step=" + sid); }, 60000ms))
        << t.host(i) << "\n" << switchLog(i);
}

INSTANTIATE_TEST_SUITE_P(Modes, NtblExchangeNetns, ::testing::Values("per_table", "per_node", "per_transaction"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
