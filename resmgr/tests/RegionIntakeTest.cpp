// The resource manager in a cluster with a region: this machine is in
// region r1 and is its region manager.  The test plays the region manager
// (189, 208, 206, 228) against the real resource manager, with the
// stand-in central manager receiving the relayed forwards.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "lib/model/Elements.h"
#include "lib/model/VnRegion.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/VnSocket.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"
#include "resmgr/tests/MachineAnswers.h"
#include "resmgr/tests/ReportBuilder.h"
#include "resmgr/tests/ResMgrCluster.h"

namespace {

using rmtest::Report;
using rmtest::ResMgrCluster;

#define NEED_MUNGE() \
  if (!harness::mungeRunning()) GTEST_SKIP() << "munged is not running"

// Puts this machine into region r1, which it manages; 127.0.0.2 is in
// region r2 of another manager.
bool makeRegion(ResMgrCluster& c) {
  std::string text = harness::readFile(c.var("CONFIG"));
  const std::string from = "machine_group = group1";
  auto at = text.find(from);
  if (at == std::string::npos) return false;
  text.replace(at, from.size(), from + "\n    region = r1");
  text += "\nr1: type = region\n    region_mgr_list = " + c.var("HOST") + "\n";
  text += "127.0.0.2: type = machine\n    machine_group = group2\n    region = r2\n"
          "group2: type = machine_group\nr2: type = region\n    region_mgr_list = 127.0.0.3\n";
  std::ofstream(c.var("CONFIG")) << text;
  return true;
}

// Sends one request of `command` whose body `body` writes; reads an int
// answer when `answer` is given.
template <class Body>
bool sendRequest(ResMgrCluster& c, int command, Body body, int* answer = nullptr) {
  std::string error;
  int fd = VnSocket::connectTcp("127.0.0.1", c.port("RESMGR_PORT"), 10000, error, "");
  if (fd < 0) return false;
  VnStream* s = VnStream::connected(fd);
  s->encode();
  bool ok = connstart::send(*s, command, error) && body(*s) && s->endofrecord(1);
  if (ok && answer) {
    s->decode();
    ok = s->route(*answer);
  }
  delete s;
  return ok;
}

bool sendDatum(ResMgrCluster& c, int command, const datum& d, int* answer = nullptr) {
  return sendRequest(c, command, [&](VnStream& s) { datum copy(d); return s.route(copy) != 0; }, answer);
}

bool sendNotify(ResMgrCluster& c, const char* region, int interval = 0, int retries = 0) {
  return sendRequest(c, RegMgrNotifyCmd, [&](VnStream& s) {
    auto* r = new VnRegion();
    r->get_ref("test");
    r->_name = region;
    r->adapterHeartbeatInterval = interval;
    r->adapterHeartbeatRetries = retries;
    int ok = Element::route_encode(s, r);
    r->rel_ref("test");
    return ok != 0;
  });
}

// Region r1 as the region query answers it.
rmtest::Seen regionR1(ResMgrCluster& c) {
  std::vector<rmtest::Seen> seen;
  rmtest::queryObjects(c.port("RESMGR_PORT"), QueryRegionsCmd, QueryParms::QUERY_ALL, {}, seen);
  for (const rmtest::Seen& s : seen)
    if (s.name == "r1") return s;
  return rmtest::Seen{};
}

bool sendAlive(ResMgrCluster& c) {
  return sendRequest(c, RegmgrInfoTransaction, [](VnStream&) { return true; });
}

}  // namespace

TEST(RegionIntake, NoticesHeartbeatStatusAndForwardsOfTheRegionManager) {
  NEED_MUNGE();
  ResMgrCluster c({"MACHINE_UPDATE_INTERVAL=120"});
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(makeRegion(c));
  const std::string host = c.var("HOST");
  c.startNegotiator();
  ASSERT_TRUE(harness::waitForPort("127.0.0.1", c.port("NEGOTIATOR_PORT")));
  c.startResMgr();
  ASSERT_TRUE(c.resmgrListening()) << c.output();

  // 208 before any 189 is refused and changes nothing.
  ASSERT_TRUE(sendAlive(c));
  EXPECT_TRUE(c.logHas("REGION_MGR_UPDATE: bad state! the machine " + host + " is in REGMGR_DOWN now.")) << c.output();
  // 189 naming a region the configuration lacks: logged.
  ASSERT_TRUE(sendNotify(c, "nosuchregion"));
  EXPECT_TRUE(c.logHas("but there is no region definition for nosuchregion on Resource Manager machine.")) << c.output();
  // 189 for r1 with heartbeat values below 1: the defaults are stored.
  ASSERT_TRUE(sendNotify(c, "r1", -5, -1));
  EXPECT_TRUE(c.logHas("REGION_MGR_NOTIFY: region r1 : adapter_heartbeat_interval is -5, adapter_heartbeat_retries is -1."))
      << c.output();
  ASSERT_TRUE(sendAlive(c));
  EXPECT_TRUE(c.logHas("REGION_MGR_UPDATE: update timestamp for region manager machine " + host)) << c.output();
  // The region: this machine its active manager, the heartbeat values not
  // above 0 stored as 30 and 2; a second notice with 45 and 4 stores those.
  rmtest::Seen r1 = regionR1(c);
  EXPECT_EQ(r1.active, host);
  EXPECT_EQ(r1.heartbeat_interval, 30);
  EXPECT_EQ(r1.heartbeat_retries, 2);
  ASSERT_TRUE(sendNotify(c, "r1", 45, 4));
  ASSERT_TRUE(harness::waitFor([&] { return regionR1(c).heartbeat_interval == 45; })) << c.output();
  EXPECT_EQ(regionR1(c).heartbeat_retries, 4);

  // 228: the machine is applied under this region manager and relayed.
  Report idle;
  idle.named(host.c_str()).state("Idle").cpus(4);
  ASSERT_TRUE(sendDatum(c, ForwardStartdInfoTransaction, rmtest::forwardBuffer({{"group1", {idle}}})));
  EXPECT_TRUE(c.logHas("Machine " + host + " is now under region manager " + host + ".")) << c.output();
  EXPECT_TRUE(c.logHas("Marking startd available in machine object for " + host)) << c.output();
  const std::string neg = c.file("NegotiatorLog");
  EXPECT_TRUE(harness::waitFor([&] { return harness::fileContains(neg, "4 processors"); }, 30000))
      << harness::readFile(neg) << c.output();
  EXPECT_TRUE(c.logHas("Relaying region manager's startd info to CM")) << c.output();
  // A machine of another manager's region is read past; the next is
  // applied.
  Report stranger, busy;
  stranger.named("127.0.0.2").state("Idle").cpus(1);
  busy.named(host.c_str()).state("Busy").cpus(6).configtime(7);
  ASSERT_TRUE(sendDatum(c, ForwardStartdInfoTransaction, rmtest::forwardBuffer({{"group1", {stranger, busy}}})));
  EXPECT_TRUE(c.logHas("ForwardStartdInfo: machine 127.0.0.2 is not a machine of a region of " + host + "; skipped."))
      << c.output();
  EXPECT_TRUE(harness::waitFor([&] { return harness::fileContains(neg, "6 processors"); }, 30000))
      << harness::readFile(neg) << c.output();
  EXPECT_EQ(harness::countLines(c.rmLog(), "is now under region manager"), 1) << c.output();
  // Available already: an update event, though the forward brought a new
  // configuration time.
  EXPECT_TRUE(c.logHas("Send VNR_MACHINE_UPDATE_EVENT for machine " + host)) << c.output();
  EXPECT_EQ(harness::countLines(c.rmLog(), "Send VNR_MACHINE_CONFIG_EVENT for machine " + host), 1) << c.output();

  // A direct node-daemon report of the region is not applied.
  ASSERT_TRUE(sendDatum(c, StartdInfoTransaction, idle.build()));
  EXPECT_TRUE(c.logHas("Startd update from machine " + host +
                       " is ignored because there is region manager configured."))
      << c.output();

  // 206: count 0 is acknowledged; an unknown host is read past; "Down"
  // takes the node daemon down, an adapter change raises its event.
  int ack = 0;
  ASSERT_TRUE(sendDatum(c, SendHeartbeatStatusCmd, rmtest::heartbeatBuffer({}), &ack));
  EXPECT_EQ(ack, 1);
  EXPECT_TRUE(c.logHas("Routed machine count(0) from regional manager at " + host)) << c.output();
  Report unknown, adapters;
  unknown.named("nosuchhost").state("Idle");
  adapters.named(host.c_str()).state("Busy").adapter("eth0", "127.0.0.1", "255.0.0.0", 1);
  ack = 0;
  ASSERT_TRUE(sendDatum(c, SendHeartbeatStatusCmd, rmtest::heartbeatBuffer({unknown, adapters}), &ack));
  EXPECT_EQ(ack, 1);
  EXPECT_TRUE(c.logHas("HeartbeatStatusLocalTransaction: machine nosuchhost is not a machine of a region of " + host))
      << c.output();
  EXPECT_TRUE(c.logHas("HeartbeatStatusLocalTransaction: Routed machine context for " + host + ".")) << c.output();
  EXPECT_TRUE(c.logHas("Send VNR_MACHINE_UPDATE_ADAPTER_EVENT for machine " + host)) << c.output();
  Report down;
  down.named(host.c_str()).state("Down");
  ASSERT_TRUE(sendDatum(c, SendHeartbeatStatusCmd, rmtest::heartbeatBuffer({down}), &ack));
  EXPECT_TRUE(c.logHas("Startd on machine " + host + " is down")) << c.output();
  // A count beyond the entries: the entries there are applied, the fault
  // logged.
  ASSERT_TRUE(sendDatum(c, SendHeartbeatStatusCmd, rmtest::heartbeatBuffer({adapters}, 2), &ack));
  EXPECT_TRUE(c.logHas("Failed to extract machine name(1) from buffer.")) << c.output();
}

TEST(RegionIntake, ASilentRegionManagerTakesItsMachinesDown) {
  NEED_MUNGE();
  ResMgrCluster c({"MACHINE_UPDATE_INTERVAL=2"});
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(makeRegion(c));
  const std::string host = c.var("HOST");
  c.startResMgr();
  ASSERT_TRUE(c.resmgrListening()) << c.output();
  ASSERT_TRUE(sendNotify(c, "r1", 10, 3));
  Report idle;
  idle.named(host.c_str()).state("Idle").cpus(2).adapter("eth0", "127.0.0.1", "255.0.0.0", 1);
  ASSERT_TRUE(sendDatum(c, ForwardStartdInfoTransaction, rmtest::forwardBuffer({{"group1", {idle}}})));
  ASSERT_TRUE(c.logHas("Marking startd available in machine object for " + host)) << c.output();
  // No 208 follows: the region manager is down with its machines.
  ASSERT_TRUE(c.logHas("Region manager " + host + " is down, mark all the machines reported by this region manager as down.",
                       30000))
      << c.output();
  EXPECT_TRUE(c.logHas("Startd on machine " + host + " is down")) << c.output();
  EXPECT_TRUE(c.logHas("Send VNR_MACHINE_UPDATE_ADAPTER_EVENT for machine " + host)) << c.output();
  EXPECT_TRUE(harness::waitFor([&] { return harness::fileContains(c.var("LOG") + "/RM.RAS", "VN001003"); }, 30000))
      << harness::readFile(c.var("LOG") + "/RM.RAS");
  // Its region has no active manager now.
  EXPECT_TRUE(harness::waitFor([&] { return regionR1(c).active == "None"; })) << c.output();
  // Once down, its 208 is refused until a new 189.
  ASSERT_TRUE(sendAlive(c));
  EXPECT_TRUE(c.logHas("REGION_MGR_UPDATE: bad state! the machine " + host + " is in REGMGR_DOWN now.")) << c.output();
}

// The central manager receives a region manager's forward as it was sent.
TEST(RegionIntake, AForwardReachesTheCentralManagerByteForByte) {
  NEED_MUNGE();
  ResMgrCluster c({"MACHINE_UPDATE_INTERVAL=120"});
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(makeRegion(c));
  const std::string host = c.var("HOST");
  ASSERT_TRUE(c.listen("cm", c.port("NEGOTIATOR_PORT"), {"228: ?d"}));
  c.startResMgr();
  ASSERT_TRUE(c.resmgrListening()) << c.output();
  ASSERT_TRUE(sendNotify(c, "r1"));
  Report idle, stranger;
  idle.named(host.c_str()).state("Idle").cpus(3).adapter("eth0", "127.0.0.1", "255.0.0.0", 1);
  stranger.named("127.0.0.2").state("Idle");
  const datum d = rmtest::forwardBuffer({{"group1", {idle}}, {"group2", {stranger}}});
  std::string hex;
  char b[3];
  for (int i = 0; i < d.dsize; ++i) {
    std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(d.dptr[i]));
    hex += b;
  }
  ASSERT_TRUE(sendDatum(c, ForwardStartdInfoTransaction, d));
  EXPECT_TRUE(harness::waitFor([&] { return harness::fileContains(c.file("cm.log"), "datum " + hex); }, 30000))
      << harness::readFile(c.file("cm.log")) << c.output();
  EXPECT_EQ(harness::countLines(c.file("cm.log"), "CONNECTION command=228"), 1);
}
