// vnrstatus on a cluster of network namespaces with two regions: machine 0
// holds the real resource manager, central manager and job-queue daemon;
// machines 1 and 3 are region r1 (1 its first manager, 3 its second),
// machine 2 is region r2 (and its manager); each node runs under a master
// of its own, which starts its node daemon and, on 1 and 2, the region
// manager.  Every machine shows with its state and load; a node daemon
// ended (its master gone first) shows Down once its region manager has
// passed its notice on; machine 3 announcing itself as r1's manager shows
// r1 served by an alternate.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lib/model/Elements.h"
#include "lib/model/VnRegion.h"
#include "lib/net/VnStream.h"
#include "lib/net/datum.h"
#include "lib/trans/AllCommands.h"
#include "tests/harness/Harness.h"
#include "tests/harness/NodeTreeCluster.h"

using harness::NodeTreeCluster;
using harness::readFile;
using harness::waitFor;

namespace {

std::string built(const std::string& rel) { return std::string(VARN_BUILD_DIR) + "/" + rel; }

// A region object as vnpeer words (its XDR encoding, four bytes a word).
std::vector<std::string> regionWords(const char* name) {
  datum d;
  {
    VnStream out(d, XDR_ENCODE);
    out.routeFlag(VN_XactRegMgr, VN_XactResd, RegMgrNotifyCmd);
    out.encode();
    auto* r = new VnRegion();
    r->get_ref("regionWords");
    r->_name = name;
    Element::route_encode(out, r);
    r->rel_ref("regionWords");
    out.xdrbuf_flush();
  }
  std::vector<std::string> words;
  const auto* b = reinterpret_cast<const unsigned char*>(d.dptr);
  for (int i = 0; i + 3 < d.dsize; i += 4)
    words.push_back("u:" + std::to_string((unsigned(b[i]) << 24) | (unsigned(b[i + 1]) << 16) |
                                          (unsigned(b[i + 2]) << 8) | unsigned(b[i + 3])));
  return words;
}

struct Regions {
  Regions() : t(3, false, false, true) {
    t.masters = true;
    t.keywords = NodeTreeCluster::regionKeywords();
    const std::string h1 = t.host(1), h2 = t.host(2), h3 = t.host(3);
    t.edit_config = [h1, h2, h3](const std::string& in) {
      std::string cfg = in;
      NodeTreeCluster::groupInRegion(cfg, "r1");
      NodeTreeCluster::machineInRegion(cfg, h1, "r1");
      NodeTreeCluster::machineInRegion(cfg, h3, "r1");
      NodeTreeCluster::machineInRegion(cfg, h2, "r2", "group2");
      return cfg + NodeTreeCluster::regionStanza("r1", h1 + " " + h3) + NodeTreeCluster::regionStanza("r2", h2);
    };
  }
  std::string rmLog() const { return readFile(t.c->v.at("LOG") + "/ResourceMgrLog"); }
  // vnrstatus on machine 0; its output (and its exit code when not 0).
  std::string status(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {built("commands/vnrstatus")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    const int rc = harness::run(t.on(0, t.c->v.at("VARN_CONFIG_FILE"), argv), out, 60000);
    if (rc != 0) out += "exit " + std::to_string(rc) + "\n";
    return out;
  }
  // The -f row of machine `i`: its name, node daemon state and load.
  std::string row(int i) const {
    const std::string out = status({"-r", "%n", "%sts", "%l", "-h", t.host(i)});
    return out.substr(0, out.find('\n'));
  }
  int pidOf(int node, const char* comm) const {
    for (int p : t.net.processes(node))
      if (readFile("/proc/" + std::to_string(p) + "/comm") == std::string(comm) + "\n") return p;
    return -1;
  }
  NodeTreeCluster t;
};

}  // namespace

TEST(VnrstatusNetns, MachinesStatesRegionsDownNodesAndAlternateManagers) {
  std::string why;
  if (!harness::NetNamespaces::usableWith({"varnuser1"}, why)) GTEST_SKIP() << why;
  Regions r;
  NodeTreeCluster& t = r.t;
  ASSERT_TRUE(t.net.ok()) << t.net.error();
  ASSERT_TRUE(t.start()) << t.everything();
  const int kWait = 120000;

  // Both region managers announce themselves; every node's first update
  // comes through its region's manager (a node daemon that started after
  // its master's notice is told again).
  for (const char* region : {"r1", "r2"})
    EXPECT_TRUE(waitFor([&] { return harness::count(r.rmLog(), std::string("REGION_MGR_NOTIFY: region ") + region) >= 1; },
                        kWait))
        << r.rmLog();
  for (auto [from, m] : std::vector<std::pair<int, int>>{{1, 1}, {1, 3}, {2, 2}}) {
    const std::string line = "Receive forward startd transaction from " + t.host(from) + " for startd " + t.host(m) + ".";
    auto forwarded = [&] { return harness::count(r.rmLog(), line) >= 1; };
    for (int k = 0; k < 6 && !waitFor(forwarded, 20000); ++k) {
      std::string out;
      harness::run(t.on(m, t.nodeDir(m) + "/Varn.cfg",
                        {harness::program("vnpeer"), "send", "-h", t.net[size_t(m)].address, "-p",
                         t.c->v.at("STARTD_PORT"), "-M", t.munge[size_t(m)], "189", "s:" + t.host(from), "eor"}),
                   out, 60000);
    }
    ASSERT_TRUE(forwarded()) << line << "\n" << r.rmLog();
  }

  // Every node shows with its state and a load average.
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(t.host(i));
    std::string row;
    EXPECT_TRUE(waitFor([&] {
      row = r.row(i);
      return row.rfind(t.host(i) + "!", 0) == 0 && row.find("!Down!") == std::string::npos;
    }, kWait)) << row;
    EXPECT_EQ(harness::count(row, "!"), 2) << row;
    EXPECT_NE(row.find('.', row.rfind('!')), std::string::npos) << row;
  }
  std::string table = r.status({"-L", "MACHINE"});
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(harness::has(table, t.host(i))) << table;
  EXPECT_TRUE(harness::has(table, "Total Machines")) << table;
  // The regions and their first managers.
  std::string regions = r.status({"-d"});
  EXPECT_TRUE(harness::has(regions, "r1: " + t.host(1) + "\n")) << regions;
  EXPECT_TRUE(harness::has(regions, "r2: " + t.host(2) + "\n")) << regions;
  std::string cluster = r.status({});
  EXPECT_TRUE(harness::has(cluster, "RegionMgr         2/2\n")) << cluster;

  // Machine 3's node daemon ends (its master gone first, so that nothing
  // starts it again): its notice goes through r1's manager, and the
  // resource manager then shows it Down.
  const int master3 = r.pidOf(3, "Varn_master");
  const int startd3 = r.pidOf(3, "Varn_startd");
  ASSERT_GT(master3, 0);
  ASSERT_GT(startd3, 0);
  ::kill(master3, SIGKILL);
  ::kill(startd3, SIGTERM);
  std::string row;
  EXPECT_TRUE(waitFor([&] {
    row = r.row(3);
    return harness::has(row, "!Down!");
  }, kWait)) << row << "\n" << r.rmLog();
  EXPECT_FALSE(harness::has(r.row(1), "!Down!"));
  cluster = r.status({});
  EXPECT_TRUE(harness::has(cluster, "Startd:         Down    Suspend\n                   1")) << cluster;

  // Machine 3, r1's second manager, announces itself: r1 is served by an
  // alternate.
  std::vector<std::string> notify = {harness::program("vnpeer"), "send", "-h", t.net[0].address, "-p",
                                     t.c->v.at("RESMGR_PORT"), "-M", t.munge[3], "189"};
  for (const std::string& w : regionWords("r1")) notify.push_back(w);
  notify.push_back("eor");
  std::string out;
  EXPECT_EQ(harness::run(t.on(3, t.nodeDir(3) + "/Varn.cfg", notify), out, 60000), 0) << out;
  EXPECT_TRUE(waitFor([&] {
    regions = r.status({"-d"});
    return harness::has(regions, "r1: " + t.host(3) + "\n");
  }, kWait)) << regions << "\n" << r.rmLog();
  cluster = r.status({});
  EXPECT_TRUE(harness::has(cluster, "RegionMgr:      Down  Alternate\n                   1          1\n")) << cluster;
  const std::string lng = r.status({"-l"});
  EXPECT_TRUE(harness::has(lng, "The Region Manager for r1 is defined on " + t.host(1) + " but is unusable.\n"
                                "Alternate Region Manager is serving from " + t.host(3) + ".\n"))
      << lng;
}
