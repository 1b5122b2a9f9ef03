// Two regions, each under the master of its region manager's machine, in
// network namespaces: machine 0 holds the real resource manager, central
// manager and job-queue daemon; machines 1 and 3 are region r1 (1 its
// region manager), machine 2 is region r2 (and its region manager); each
// node runs under a master of its own, which starts its node daemon and,
// on 1 and 2, the region manager.  Each region manager announces itself to
// its master (189), which tells its own region's other machines, and to the
// resource manager (189, 208); the node
// daemons' updates reach the resource manager through their region's
// manager; a shutdown notice of machine 3 makes one forward (228) that
// holds machine 3 and not machine 1; notices every 0.4 s hold the forward
// until they stop; a resource manager that stops answering holds neither
// the region manager's other work nor its later forwards; the Unix socket
// serves the local node daemon only; SIGUSR2 dumps the region's machines;
// a job runs and vnrq lists it.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/harness/Harness.h"
#include "tests/harness/NodeTreeCluster.h"

using harness::NodeTreeCluster;
using harness::readFile;
using harness::waitFor;

namespace {

using harness::count;

using harness::built;

struct TwoRegions {
  TwoRegions() : t(3, false, false, true) {
    t.masters = true;
    t.keywords = NodeTreeCluster::regionKeywords();
    // What the resource manager hears after the nodes' first reports is the
    // test's.
    t.keywords.push_back("REGION_MGR_DEBUG=D_FULLDEBUG D_MACHINE");
    const std::string h1 = t.host(1), h2 = t.host(2), h3 = t.host(3);
    t.edit_config = [h1, h2, h3](const std::string& in) {
      std::string cfg = in;
      NodeTreeCluster::groupInRegion(cfg, "r1");
      NodeTreeCluster::machineInRegion(cfg, h1, "r1");
      NodeTreeCluster::machineInRegion(cfg, h3, "r1");
      NodeTreeCluster::machineInRegion(cfg, h2, "r2", "group2");
      return cfg + NodeTreeCluster::regionStanza("r1", h1) + NodeTreeCluster::regionStanza("r2", h2);
    };
  }
  std::string regLog(int i) const { return readFile(t.nodeDir(i) + "/log/RegionMgrLog"); }
  std::string rmLog() const { return readFile(t.c->v.at("LOG") + "/ResourceMgrLog"); }
  std::string all() const {
    std::string text = t.everything();
    for (int i : {1, 2})
      text += "\n--- RegionMgrLog of " + t.host(i) + "\n" + regLog(i) + "\n--- MasterLog of " + t.host(i) + "\n" +
              readFile(t.masterLog(i));
    return text;
  }
  // The resource manager's line for machine `m` forwarded by `from`.
  std::string forwarded(int from, int m) const {
    return "Receive forward startd transaction from " + t.host(from) + " for startd " + t.host(m) + ".";
  }
  // vnpeer on machine `from` (its own credential) to machine `to`'s region
  // manager; its output.
  std::string send(int from, int to, const std::vector<std::string>& steps) const {
    std::vector<std::string> argv = {harness::program("vnpeer"), "send", "-h", t.net[size_t(to)].address, "-p",
                                     t.c->v.at("REGMGR_PORT"), "-M", t.munge[size_t(from)]};
    argv.insert(argv.end(), steps.begin(), steps.end());
    std::string out;
    const int rc = harness::run(t.on(from, t.nodeDir(from) + "/Varn.cfg", argv), out, 120000);
    if (rc != 0) out += "exit " + std::to_string(rc) + "\n";
    return out;
  }
  NodeTreeCluster t;
};

}  // namespace

TEST(TwoRegionsNetns, EachRegionManagerAnnouncesItselfAndForwardsOnlyItsChangedMachinesOnceTheyPause) {
  std::string why;
  if (!harness::NetNamespaces::usableWith({"varnuser1"}, why)) GTEST_SKIP() << why;
  TwoRegions r;
  NodeTreeCluster& t = r.t;
  ASSERT_TRUE(t.net.ok()) << t.net.error();
  ASSERT_TRUE(t.start()) << r.all();
  const int kWait = 120000;

  // Each region manager is started by its master, which takes its 189; the
  // resource manager takes each one's 189 and 208.
  for (int i : {1, 2}) {
    SCOPED_TRACE(t.host(i));
    const std::string region = i == 1 ? "r1" : "r2";
    EXPECT_TRUE(waitFor([&] {
      return count(readFile(t.masterLog(i)), "REGMGR_NOTIFY: Notification received from local RegMgr.") >= 1;
    }, kWait)) << r.all();
    EXPECT_TRUE(waitFor([&] { return count(r.rmLog(), "REGION_MGR_NOTIFY: region " + region + " :") >= 1; }, kWait))
        << r.all();
    EXPECT_TRUE(waitFor([&] {
      return count(r.rmLog(), "REGION_MGR_UPDATE: update timestamp for region manager machine " + t.host(i)) >= 1;
    }, kWait)) << r.all();
  }
  // Each master spreads its region manager to its own region only.
  const std::string named = "REGMGR_NOTIFY: Received new region manager: ";
  EXPECT_TRUE(waitFor([&] { return count(readFile(t.masterLog(3)), named + t.host(1)) >= 1; }, kWait)) << r.all();
  EXPECT_EQ(count(readFile(t.masterLog(3)), named + t.host(2)), 0);
  EXPECT_EQ(count(readFile(t.masterLog(2)), named + t.host(1)), 0);
  EXPECT_EQ(count(readFile(t.masterLog(1)), named + t.host(2)), 0);

  // The node daemons' first updates come through their own region's
  // manager, never the other's.  A node daemon reports when its master
  // names its region manager (it polls seldom here); one that started after
  // its master's notice is told again the way its master tells it.
  for (auto [from, m] : std::vector<std::pair<int, int>>{{1, 1}, {1, 3}, {2, 2}}) {
    auto forwarded = [&, from = from, m = m] { return count(r.rmLog(), r.forwarded(from, m)) >= 1; };
    for (int k = 0; k < 6 && !waitFor(forwarded, 20000); ++k) {
      std::string out;
      harness::run(t.on(m, t.nodeDir(m) + "/Varn.cfg",
                        {harness::program("vnpeer"), "send", "-h", t.net[size_t(m)].address, "-p",
                         t.c->v.at("STARTD_PORT"), "-M", t.munge[size_t(m)], "189", "s:" + t.host(from), "eor"}),
                   out, 60000);
    }
    EXPECT_TRUE(forwarded()) << r.forwarded(from, m) << r.all();
  }
  EXPECT_EQ(count(r.rmLog(), r.forwarded(2, 1)) + count(r.rmLog(), r.forwarded(2, 3)) +
                count(r.rmLog(), r.forwarded(1, 2)),
            0);

  // The Unix stream socket of machine 1's region manager: the local node
  // daemon's question is answered (-1: the resource manager has no energy
  // data), an ordinary user's new resource manager goes nowhere.
  const std::string socket = t.nodeDir(1) + "/comm/regional_mgr_stream";
  auto local = [&](const std::string& user, const std::vector<std::string>& steps) {
    std::vector<std::string> argv = {"/usr/sbin/runuser", "-u", user, "--", harness::program("vnpeer"), "send", "-u",
                                     socket, "-M", t.munge[1]};
    argv.insert(argv.end(), steps.begin(), steps.end());
    std::string out;
    const int rc = harness::run(t.on(1, t.nodeDir(1) + "/Varn.cfg", argv), out, 60000);
    if (rc != 0) out += "exit " + std::to_string(rc) + "\n";
    return out;
  };
  // Energy management is off in the resource manager (no configuration
  // database): the node hears 0 once the region manager has its answer.
  std::string asked;
  EXPECT_TRUE(harness::waitFor([&] {
    asked = local("root", {"249", "eor", "?i"});
    return asked.find("int 0") != std::string::npos;
  }, 30000)) << asked << r.all();
  // The socket is root's: an ordinary user does not reach the daemon.
  const std::string applied = "RESDnotifyStartd resmgr";
  const int before = count(r.regLog(1), applied);
  const std::string user = local("varnuser1", {"193", "s:" + t.host(0), "eor"});
  EXPECT_NE(user.find("exit"), std::string::npos) << user;
  const std::string again = local("root", {"249", "eor", "?i"});
  EXPECT_NE(again.find("int 0"), std::string::npos) << again;
  EXPECT_EQ(count(r.regLog(1), applied), before) << r.regLog(1);

  // SIGUSR2: the region manager writes its configuration and its region's
  // machines into its log.
  int pid = -1;
  for (int p : t.net.processes(1))
    if (readFile("/proc/" + std::to_string(p) + "/comm") == "Varn_region_mgr\n") pid = p;
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGUSR2);
  EXPECT_TRUE(waitFor([&] { return count(r.regLog(1), "HB:dump: <<<<< Region Machines <<<<<") == 1; }, 30000))
      << r.regLog(1);
  const std::string dump = r.regLog(1);
  EXPECT_EQ(count(dump, "HB:dump: machine["), 2) << dump;
  EXPECT_EQ(count(dump, "]=" + t.host(1) + "\n"), 1) << dump;
  EXPECT_EQ(count(dump, "]=" + t.host(3) + "\n"), 1) << dump;
  EXPECT_EQ(count(dump, "~*~*~*~*~*~*~*~*~*~ SIGUSR2"), 2) << dump;

  // One shutdown notice of machine 3: once things are quiet, one forward
  // holding machine 3 and not machine 1, whose values did not change.
  std::string text = r.rmLog();
  int three = count(text, r.forwarded(1, 3)), one = count(text, r.forwarded(1, 1));
  const std::string down3 = "Startd on machine " + t.host(3) + " is down";
  const int downs = count(text, down3);
  EXPECT_EQ(r.send(3, 1, {"27", "eor"}).find("exit"), std::string::npos);
  EXPECT_TRUE(waitFor([&] { return count(r.rmLog(), r.forwarded(1, 3)) == three + 1; }, kWait)) << r.all();
  EXPECT_TRUE(waitFor([&] { return count(r.rmLog(), down3) == downs + 1; }, kWait)) << r.all();
  EXPECT_EQ(count(r.rmLog(), r.forwarded(1, 1)), one) << r.all();

  // Notices every 0.4 s (on one connection, one transaction after the
  // other) hold the forward: it goes once they stop, far fewer times than
  // there were notices.
  text = r.rmLog();
  three = count(text, r.forwarded(1, 3));
  const int kBurst = 12;
  std::vector<std::string> burst = {"27", "eor"};
  for (int k = 1; k < kBurst; ++k) burst.insert(burst.end(), {"sleep:400", "next:27", "eor"});
  const std::string burst_out = r.send(3, 1, burst);
  EXPECT_EQ(burst_out.find("exit"), std::string::npos) << burst_out;
  EXPECT_TRUE(waitFor([&] {
    return count(r.regLog(1), "@@@ StartdShutdownLocal machine " + t.host(3)) >= 1 + kBurst;
  }, kWait)) << r.all();
  EXPECT_TRUE(waitFor([&] { return count(r.rmLog(), r.forwarded(1, 3)) > three; }, kWait)) << r.all();
  EXPECT_LT(count(r.rmLog(), r.forwarded(1, 3)) - three, kBurst / 2) << r.all();

  // A resource manager that stops answering: the forward it holds does not
  // hold the region manager's other work (an energy question is answered,
  // another region's region manager forwards later once it is back), and
  // the forwards go on once it answers again.
  const std::string forwarding = "Forwarding startd update info to resource manager daemon.";
  const int forwards = count(r.regLog(1), forwarding);
  t.rm.signal(SIGSTOP);
  three = count(r.rmLog(), r.forwarded(1, 3));
  EXPECT_EQ(r.send(3, 1, {"27", "eor"}).find("exit"), std::string::npos);
  EXPECT_TRUE(waitFor([&] { return count(r.regLog(1), forwarding) > forwards; }, kWait)) << r.all();
  // The region manager answers from what the resource manager told it.
  const std::string energy = r.send(3, 1, {"249", "eor", "?i"});
  EXPECT_NE(energy.find("int 0"), std::string::npos) << energy << r.all();
  t.rm.signal(SIGCONT);
  EXPECT_TRUE(waitFor([&] { return count(r.rmLog(), r.forwarded(1, 3)) > three; }, kWait)) << r.all();
  const int two = count(r.rmLog(), r.forwarded(2, 2));
  EXPECT_EQ(r.send(2, 2, {"27", "eor"}).find("exit"), std::string::npos);
  EXPECT_TRUE(waitFor([&] { return count(r.rmLog(), r.forwarded(2, 2)) > two; }, kWait)) << r.all();

  // Jobs run and vnrq lists them as before (last: a node that runs one
  // reports, and is forwarded with whatever else changed).
  const std::string sid = t.submit("serial", 1);
  ASSERT_FALSE(sid.empty()) << r.all();
  auto listing = [&] {
    std::string out;
    harness::run(t.on(0, t.c->v.at("VARN_CONFIG_FILE"), {built("commands/vnrq"), "-l"}), out, 60000);
    return out;
  };
  EXPECT_TRUE(waitFor([&] { return listing().find(sid) != std::string::npos; }, kWait)) << listing() << r.all();
  EXPECT_TRUE(waitFor([&] { return !t.starterPids(sid).empty(); }, kWait)) << r.all();
  t.complete(sid);
  EXPECT_TRUE(waitFor([&] { return t.stepEnded(sid, "COMPLETED"); }, kWait)) << r.all();
}
