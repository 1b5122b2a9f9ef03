// The node daemon and its region manager through the real Varn_startd: the
// current region manager's heartbeat map (190) is acknowledged and starts
// the heartbeat datagrams along its pairs; a map from another machine, or
// one that does not decode, changes nothing; a region manager the reports
// cannot reach is reported to the master of the machine (197).  vnpeer
// plays the region manager and the master.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/harness/StartdProgramFixture.h"

using namespace startd_program;

namespace {

// A cluster whose machine is in region r1, managed from this machine.
struct RegionCluster : Cluster {
  explicit RegionCluster(std::vector<std::string> sets) : Cluster(sets) {
    std::string cfg = slurp(v.at("CONFIG"));
    size_t at = cfg.find("    machine_group = group1");
    if (at != std::string::npos) cfg.insert(at, "    region = r1\n");
    cfg += "r1: type = region\n    region_mgr_list = " + v.at("HOST") + "\n";
    std::ofstream(v.at("CONFIG")) << cfg;
  }
  int port(const std::string& k) const { return std::stoi(v.at(k)); }
};

// A UDP socket on 127.0.0.1 at `port`.
int udpListener(int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The next datagram on `fd` within `ms` ("" when none came).
std::string nextDatagram(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) != 1) return "";
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

std::string vnpeerSend(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {harness::program("vnpeer"), "send"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  harness::run(argv, out, 20000);
  return out;
}

}  // namespace

TEST(RegionManagerProgram, TheRegionManagersHeartbeatMapStartsTheHeartbeats) {
  ASSERT_TRUE(harness::mungeRunning());
  RegionCluster c({"POLLING_FREQUENCY=1", "POLLS_PER_UPDATE=1", "STARTD_DEBUG=D_DAEMON D_FULLDEBUG D_ADAPTER"});
  harness::Process regmgr({harness::program("vnpeer"), "listen", "-a", "127.0.0.1", "-p", c.v.at("REGMGR_PORT"),
                           "-l", c.dir + "/regmgr.log"},
                          c.dir + "/regmgr.out");
  ASSERT_TRUE(harness::waitForPort("127.0.0.1", c.port("REGMGR_PORT")));
  Daemon d(c, "varn_test_hbmap_" + std::to_string(getpid()));
  ASSERT_TRUE(waitFor([&] { return c.started(); })) << slurp(c.log());
  ASSERT_TRUE(harness::waitForPort("127.0.0.1", c.port("STARTD_PORT")));
  const int hb_port = harness::freePort();
  int hb = udpListener(hb_port);
  ASSERT_GE(hb, 0);
  const std::string startd = c.v.at("STARTD_PORT");
  const std::string p = std::to_string(hb_port);

  // Refused or undecodable maps: no acknowledgement, no heartbeat.
  struct Bad {
    const char* what;
    std::vector<std::string> args;
    std::string line;
  } bad[] = {
      {"another machine", {"-b", "127.0.0.2", "-h", "127.0.0.1", "-p", startd, "190", "i:1", "i:" + p, "i:1",
                           "s:127.0.0.1", "s:127.0.0.1", "eor", "?i"},
       "AdapterHeartbeatCmd from "},
      {"an interval of 0", {"-h", "127.0.0.1", "-p", startd, "190", "i:0", "i:" + p, "i:0", "eor", "?i"},
       "HB: Error while decoding AdapterHeartbeatInboundTransaction"},
      {"an address that is no number", {"-h", "127.0.0.1", "-p", startd, "190", "i:1", "i:" + p, "i:1",
                                        "s:127.0.0.1", "s:evil%20host", "eor", "?i"},
       "HB: Error while decoding AdapterHeartbeatInboundTransaction"},
  };
  int decode_errors = 0;
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    std::string out = vnpeerSend(b.args);
    EXPECT_EQ(out.find("int 0"), std::string::npos) << out;
    if (b.line.rfind("HB:", 0) == 0) ++decode_errors;
    int want = b.line.rfind("HB:", 0) == 0 ? decode_errors : 1;
    EXPECT_TRUE(waitFor([&] { return count(slurp(c.log()), b.line) >= want; })) << slurp(c.log());
  }
  EXPECT_EQ(nextDatagram(hb, 1500), "");

  // The region manager's map: acknowledged with 0; heartbeats follow.
  std::string out = vnpeerSend({"-h", "127.0.0.1", "-p", startd, "190", "i:1", "i:" + p, "i:1", "s:127.0.0.1",
                                "s:127.0.0.1", "eor", "?i"});
  EXPECT_NE(out.find("int 0"), std::string::npos) << out << slurp(c.log());
  EXPECT_TRUE(waitFor([&] { return contains(slurp(c.log()), "HB: Starting heartbeat timer with interval 1"); }));
  EXPECT_EQ(nextDatagram(hb, 20000), "VN_HB\n") << slurp(c.log());
  EXPECT_EQ(nextDatagram(hb, 20000), "VN_HB\n") << "one per interval";
  ::close(hb);
  EXPECT_TRUE(d.stop());
}

TEST(RegionManagerProgram, ARegionManagerTheReportsCannotReachIsReportedToTheMaster) {
  ASSERT_TRUE(harness::mungeRunning());
  RegionCluster c({"POLLING_FREQUENCY=1", "POLLS_PER_UPDATE=1", "CENTRAL_MANAGER_HEARTBEAT_INTERVAL=1",
                   "CENTRAL_MANAGER_TIMEOUT=1", "STARTD_DEBUG=D_DAEMON"});
  // Nobody listens on the region manager's port; vnpeer is the master.
  const std::string master_log = c.dir + "/master.log", script = c.dir + "/master.script";
  std::ofstream(script) << "197: ?s\n";
  harness::Process master({harness::program("vnpeer"), "listen", "-a", "127.0.0.1", "-p", c.v.at("MASTER_PORT"),
                           "-l", master_log, "-s", script},
                          c.dir + "/master.out");
  ASSERT_TRUE(harness::waitForPort("127.0.0.1", c.port("MASTER_PORT")));
  Daemon d(c, "varn_test_regmgr_silent_" + std::to_string(getpid()));
  ASSERT_TRUE(waitFor([&] { return c.started(); })) << slurp(c.log());
  const std::string host = c.v.at("HOST");
  EXPECT_TRUE(waitFor([&] {
    return contains(slurp(c.log()), "regmgrRecovery: Region Manager \"" + host + "\" timed out after ");
  })) << slurp(c.log());
  EXPECT_TRUE(waitFor([&] { return contains(slurp(master_log), "CONNECTION command=197"); })) << slurp(master_log);
  EXPECT_TRUE(waitFor([&] { return contains(slurp(master_log), host); })) << slurp(master_log);
  // Nothing was undeliverable to the central manager: it is not reported.
  EXPECT_FALSE(contains(slurp(c.log()), "cmRecovery:"));
  EXPECT_TRUE(d.stop());
}
