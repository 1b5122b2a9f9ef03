// The region manager's heartbeat watch on machines of several subnets, in
// network namespaces: machine 0 holds the real resource manager and the
// stand-in central manager; machine 1 is the region manager's (subnet A
// twice: eth0 and eth1, and subnet D: eth2), machine 2 a node on A (eth0)
// and B (eth1); each runs under a master of its own.  The node is sent its
// heartbeat map with exactly its two pairs on A; its heartbeats bring it up
// (206 to both managers); its interface on B, never heard, goes down after
// the retries, and so does the whole subnet B (one mail); one of the region
// manager's own interfaces going down is mailed once; the node's A
// interface going down takes the machine down ("Down", VN001001, a 228 and
// another 206).  Datagrams that are no heartbeat are logged escaped.
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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

constexpr const char* kPort = "9694";

struct Subnets {
  explicit Subnets(const std::string& mails) : t(2, false, false, true), mails_(mails) {
    t.masters = true;
    // A: the set's own bridge (eth0 of every machine), and a second
    // interface of the region manager's machine on it.
    a1 = t.net.addInterface(1, "eth1");
    d = t.net.addSubnet({1}, "eth2");
    b = t.net.addSubnet({2}, "eth1");
    const std::string script = mails + ".sh";
    std::ofstream(script) << "#!/bin/sh\n{ cat; echo '=== end of mail'; } >> " << mails << "\n";
    ::chmod(script.c_str(), 0755);
    t.keywords = NodeTreeCluster::regionKeywords();
    t.keywords.insert(t.keywords.end(),
                      {"REGION_MGR_DEBUG=D_FULLDEBUG D_MACHINE D_DAEMON", "STARTD_DEBUG=D_FULLDEBUG D_ADAPTER",
                       std::string("ADAPTER_HEARTBEAT_PORT=") + kPort, "ADAPTER_HEARTBEAT_INTERVAL=2",
                       "ADAPTER_HEARTBEAT_RETRIES=2", "VARN_ADMIN=root", "MAIL=" + script});
    const std::string h1 = t.host(1), h2 = t.host(2);
    const std::string m1 = t.net[1].address, m2 = t.net[2].address;
    const std::string a1_ = a1, d_ = d.empty() ? "" : d[0], b_ = b.empty() ? "" : b[0];
    t.edit_config = [h1, h2, m1, m2, a1_, d_, b_](const std::string& in) {
      std::string cfg = in;
      NodeTreeCluster::groupInRegion(cfg, "r1");
      NodeTreeCluster::machineInRegion(cfg, h1, "r1", "group1", "    adapter_stanzas = r_a0 r_a1 r_d\n");
      NodeTreeCluster::machineInRegion(cfg, h2, "r1", "group1", "    adapter_stanzas = n_a n_b\n");
      auto adapter = [](const std::string& name, const std::string& dev, const std::string& address) {
        return name + ": type = adapter\n    adapter_name = " + dev + "\n    interface_address = " + address +
               "\n    interface_netmask = 255.255.255.0\n    network_type = ethernet\n\n";
      };
      cfg += NodeTreeCluster::regionStanza("r1", h1) + "\n" + adapter("r_a0", "eth0", m1) +
             adapter("r_a1", "eth1", a1_) + adapter("r_d", "eth2", d_) + adapter("n_a", "eth0", m2) +
             adapter("n_b", "eth1", b_);
      return cfg;
    };
  }
  std::string regLog() const { return readFile(t.nodeDir(1) + "/log/RegionMgrLog"); }
  std::string nodeLog() const { return readFile(t.nodeLog(2)); }
  std::string rmLog() const { return readFile(t.c->v.at("LOG") + "/ResourceMgrLog"); }
  std::string cmLog() const { return readFile(t.c->v.at("LOG") + "/NegotiatorLog"); }
  std::string ras() const { return readFile(t.nodeDir(1) + "/log/RegionMgr.RAS"); }
  int mails(const std::string& text) const {
    int n = 0;
    const std::string all = readFile(mails_);
    size_t from = 0;
    for (size_t end; (end = all.find("=== end of mail", from)) != std::string::npos; from = end + 1) {
      const std::string one = all.substr(from, end - from);
      if (one.find("Subject: Varn Region Notification") != std::string::npos && one.find(text) != std::string::npos)
        ++n;
    }
    return n;
  }
  std::string all() const {
    return t.everything() + "\n--- RegionMgrLog\n" + regLog() + "\n--- CM\n" + cmLog() + "\n--- mails\n" +
           readFile(mails_);
  }
  NodeTreeCluster t;
  std::string mails_;
  std::string a1;
  std::vector<std::string> d, b;
};

std::string subnet24(const std::string& address) { return address.substr(0, address.rfind('.')) + ".0"; }

}  // namespace

TEST(HeartbeatNetns, MapsHeartbeatsDownInterfacesMachinesAndSubnetsAndTheirReports) {
  std::string why;
  if (!harness::NetNamespaces::usableWith({"varnuser1"}, why)) GTEST_SKIP() << why;
  char dir[] = "/tmp/varn-hbtest-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  ::chmod(dir, 0755);
  Subnets s(std::string(dir) + "/mails");
  NodeTreeCluster& t = s.t;
  ASSERT_TRUE(t.net.ok()) << t.net.error();
  ASSERT_FALSE(s.a1.empty()) << t.net.error();
  ASSERT_EQ(s.d.size(), 1u) << t.net.error();
  ASSERT_EQ(s.b.size(), 1u) << t.net.error();
  ASSERT_TRUE(t.start()) << s.all();
  const int kWait = 120000;
  const std::string h2 = t.host(2), node_a = t.net[2].address;

  // The node's map: its A interface with each of the region manager's two
  // A interfaces, in the region manager's order; nothing for B.
  // (The node's log shows the map on one line.)
  const std::string map = "heartbeat map: interval 2, port " + std::string(kPort) + ", 2 pair(s)\\nHB:   " + node_a +
                          " -> " + t.net[1].address + "\\nHB:   " + node_a + " -> " + s.a1 + "\n";
  EXPECT_TRUE(waitFor([&] { return count(s.nodeLog(), map) >= 1; }, kWait)) << map << "\n" << s.nodeLog();
  EXPECT_EQ(count(s.nodeLog(), "HB:   " + s.b[0] + " -> "), 0) << s.nodeLog();

  // Its heartbeats bring it up: both managers are told of it.
  const std::string cm_report = "heartbeat status of 1 machine(s) from " + t.host(1) + ": " + h2 + "\n";
  EXPECT_TRUE(waitFor([&] { return count(s.cmLog(), cm_report) >= 1; }, kWait)) << s.all();
  EXPECT_TRUE(waitFor([&] {
    return count(s.rmLog(), "HeartbeatStatusLocalTransaction: Routed machine context for " + h2) >= 1;
  }, kWait)) << s.all();

  // B is never heard: down after the retries; the whole subnet B with it,
  // mailed once.  The machine stays up on A.
  EXPECT_TRUE(waitFor([&] { return count(s.regLog(), "HB: " + s.b[0] + " missed heartbeat; missed 2; max 2") >= 1; },
                      kWait))
      << s.regLog();
  const std::string subnet_b = "The subnet " + subnet24(s.b[0]) + " is down.";
  EXPECT_TRUE(waitFor([&] { return s.mails(subnet_b) == 1; }, kWait)) << s.all();
  EXPECT_EQ(count(s.regLog(), "HB: Setting machine " + h2 + " to HB_DOWN state"), 0) << s.regLog();

  // Unknown datagrams: logged with their bytes escaped; at most once a
  // minute for one source.
  const std::string junk = "printf 'VN_HB' > /dev/udp/" + t.net[1].address + "/" + kPort +
                           "; printf 'x\\001\\377y' > /dev/udp/" + t.net[1].address + "/" + kPort;
  std::string out;
  harness::run(t.on(2, t.nodeDir(2) + "/Varn.cfg", {"/bin/bash", "-c", junk}), out, 60000);
  EXPECT_TRUE(waitFor([&] { return count(s.regLog(), "Unknown string \"VN_HB\" from " + node_a) == 1; }, kWait))
      << s.regLog();
  EXPECT_EQ(count(s.regLog(), "x\\x01\\xffy"), 0) << "the second within the minute is only counted";

  // One of the region manager's own interfaces goes down: one mail.
  ASSERT_TRUE(t.net.setInterface(1, "eth2", false)) << t.net.error();
  const std::string own = "The region manager interface eth2 with IP address " + s.d[0];
  // The check runs with the next status change: the node's A interface
  // going down below makes one at the latest.
  const int forwards = count(s.rmLog(), "Receive forward startd transaction from " + t.host(1) + " for startd " + h2 + ".");
  ASSERT_TRUE(t.net.setInterface(2, "eth0", false)) << t.net.error();
  EXPECT_TRUE(waitFor([&] { return count(s.regLog(), "HB: Setting machine " + h2 + " to HB_DOWN state") == 1; },
                      kWait))
      << s.regLog();
  EXPECT_TRUE(waitFor([&] { return count(s.regLog(), "Startd on machine " + h2 + " is down") == 1; }, kWait))
      << s.regLog();
  EXPECT_TRUE(waitFor([&] { return s.ras().find("VN001001") != std::string::npos; }, kWait)) << s.ras();
  EXPECT_TRUE(waitFor([&] {
    return count(s.rmLog(), "Receive forward startd transaction from " + t.host(1) + " for startd " + h2 + ".") >
           forwards;
  }, kWait)) << s.all();
  EXPECT_TRUE(waitFor([&] {
    return count(s.rmLog(), "HeartbeatStatusLocalTransaction: Routed machine context for " + h2) >= 2;
  }, kWait)) << s.all();
  EXPECT_TRUE(waitFor([&] { return s.mails(own) == 1; }, kWait)) << s.all();
  // Later ticks mail nothing again.
  const std::string tick = "HB: Checking status of " + t.net[1].address + ".";
  const int ticks = count(s.regLog(), tick);
  EXPECT_TRUE(waitFor([&] { return count(s.regLog(), tick) >= ticks + 3; }, kWait)) << s.regLog();
  EXPECT_EQ(s.mails(subnet_b), 1) << s.all();
  EXPECT_EQ(s.mails(own), 1) << s.all();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
