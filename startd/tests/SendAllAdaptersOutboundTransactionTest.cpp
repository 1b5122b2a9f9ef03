// The full adapter list (120): the machine with every adapter and all their
// values goes over a real machine queue to vnpeer playing the resource
// manager, whatever the change bits say; the machine report (20) of the same
// machine carries no adapters when nothing changed.
#include "startd/machine/SendAllAdaptersOutboundTransaction.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "lib/trans/MachineQueue.h"
#include "startd/tests/FakeManager.h"

using namespace startd;

namespace {

using namespace std::chrono_literals;

// The build has to define VARN_BUILD_DIR and have vnpeer built below it; otherwise execl fails and
// no port ever appears in the log.
const std::string kVnpeer = std::string(VARN_BUILD_DIR) + "/platform/vnpeer/vnpeer";

// Gives an empty string for a file that cannot be opened, so the polling loops may read the log
// before vnpeer has created it.
std::string slurp(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// vnpeer listening on a free loopback port, reading one datum per 120.
struct Peer {
  std::string dir, log;
  pid_t pid = -1;
  int port = 0;
  // Starts vnpeer and waits for it to listen. Port 0 lets the kernel choose, so the number is
  // known only from the log. The wait is at most about 10 s (1000 rounds of 10 ms); after that
  // port stays 0, which the test has to check.
  Peer() {
    // mkdtemp writes the final name into its argument, so this must be a writable array and not a
    // string literal.
    char t[] = "/tmp/varn_120_XXXXXX";
    dir = mkdtemp(t);
    log = dir + "/peer.log";
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before the child starts.
    std::ofstream(dir + "/script") << "120: ?d\n";
    pid = fork();
    if (pid == 0) {
      execl(kVnpeer.c_str(), kVnpeer.c_str(), "listen", "-a", "127.0.0.1", "-p", "0", "-l", log.c_str(), "-s",
            (dir + "/script").c_str(), static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit keeps the forked copy of the test from running exit
      // handlers or flushing inherited buffers.
      _exit(127);
    }
    for (int i = 0; i < 1000 && port == 0; ++i) {
      std::string l = slurp(log);
      size_t at = l.find("LISTENING ");
      // 10 is the length of "LISTENING "; atoi stops at the first character after the digits.
      if (at != std::string::npos) port = std::atoi(l.c_str() + at + 10);
      if (port == 0) std::this_thread::sleep_for(10ms);
    }
  }
  ~Peer() {
    // The peer is killed and reaped before its directory goes, so it cannot write to the log
    // during the removal.
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    std::string cmd = "rm -rf " + dir;
    if (system(cmd.c_str()) != 0) {}
  }
  // The bytes of the first datum received (waits, bounded).
  std::string datumBytes() {
    // Up to 1500 rounds of 20 ms, about 30 s; an empty result means no datum came.
    for (int i = 0; i < 1500; ++i) {
      std::string l = slurp(log);
      size_t at = l.find("RECV datum ");
      if (at != std::string::npos) {
        std::string hex = l.substr(at + 11, l.find('\n', at) - at - 11), bytes;
        // Two hex digits make one byte: "4c00" becomes 0x4c and 0x00. Zero bytes survive because
        // the string carries its own length.
        for (size_t k = 0; k + 1 < hex.size(); k += 2) bytes += static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16));
        return bytes;
      }
      std::this_thread::sleep_for(20ms);
    }
    return "";
  }
};

// A machine with a plain adapter and a switch adapter, nothing marked.
struct AdapterMachine {
  StartdMachine m{"node7.example"};
  AdapterMachine() {
    auto* eth = new VnAdapter();
    eth->adapter_name = "eth0";
    eth->interface_address = "127.0.0.1";
    eth->interface_netmask = "255.0.0.0";
    eth->network_type = "ethernet";
    auto* ib = new VnSwitchAdapter();
    ib->adapter_name = "ib0";
    ib->interface_address = "127.0.0.2";
    ib->fabric_connectivity.insert(1);
    ib->fabric_connectivity.insert(0);
    ib->min_window_size = 4096;
    ib->max_window_size = 65536;
    ib->adapter_memory = 1L << 30;
    // Ids with gaps: the decoded list must hold these values, with 8 at index 2, and not merely a
    // count of three.
    for (int w : {3, 5, 8}) ib->window_ids.insert(w);
    m.setAdapters({eth, ib});
    m.setMaxStarters(2);
    // Has to stay last, so that whatever the setup above marked is cleared and the machine counts
    // as unchanged.
    m.resetChangeBits();
  }
};

TEST(SendAllAdaptersOutboundTransaction, CarriesTheWholeAdapterListToThePeer) {
  AdapterMachine a;
  Peer peer;
  ASSERT_GT(peer.port, 0) << slurp(peer.log);

  // The report of the unchanged machine carries no adapters.
  DecodedReport report;
  // Sets the baseline: with no bits marked the report leaves the adapters out, so their arrival
  // below cannot come from change bits.
  ASSERT_TRUE(buildAndDecode(a.m, report));
  EXPECT_TRUE(report.adapters.empty());

  auto* t = new SendAllAdaptersOutboundTransaction(VN_XactResd, a.m);
  // The test's own reference keeps t valid through the checks and the enqueue; t is not to be
  // touched after the matching rel_ref.
  t->get_ref("test");
  EXPECT_TRUE(t->built());
  // The low byte 0x78 is 120, the command number that the peer's log shows below.
  EXPECT_EQ(t->routeFlag(), 0x4C000078u);
  EXPECT_STREQ(t->destinationName(), "Resource Manager");
  EXPECT_TRUE(a.m.changedSpecs().empty()) << "the change bits are the report's, left alone";
  auto* q = new MachineQueue("127.0.0.1", peer.port, SockStream);
  q->get_ref("test");
  ASSERT_EQ(q->enqueue(t), 1);
  t->rel_ref("test");
  // Waits for the datum before the queue is let go, so the transfer is not cut short by the
  // release.
  std::string bytes = peer.datumBytes();
  q->rel_ref("test");
  ASSERT_FALSE(bytes.empty()) << slurp(peer.log);
  EXPECT_NE(slurp(peer.log).find("CONNECTION command=120 "), std::string::npos);

  // Decoded as the resource manager does: the whole machine.
  datum d(bytes.data(), static_cast<int>(bytes.size()));
  VnStream in(d, XDR_DECODE);
  // Decoding runs under the same route word the transaction was built with.
  in.routeFlag(0x4C000078u);
  Element* e = nullptr;
  ASSERT_TRUE(Element::route_decode(in, e));
  auto* got = dynamic_cast<VnMachine*>(e);
  ASSERT_NE(got, nullptr);
  // Held until the last check: eth and ib below point into this machine's list and must not be
  // used after its rel_ref.
  got->get_ref("test");
  EXPECT_STREQ(got->name.c_str(), "node7.example");
  ASSERT_NE(got->runpolicy, nullptr) << "the whole machine, its run policy too";
  EXPECT_EQ(got->runpolicy->max_starters, 2);
  ASSERT_EQ(got->adapter_list.size(), 2);
  VnAdapter* eth = got->adapter_list[0];
  EXPECT_STREQ(eth->adapter_name.c_str(), "eth0");
  EXPECT_STREQ(eth->interface_netmask.c_str(), "255.0.0.0");
  EXPECT_STREQ(eth->network_type.c_str(), "ethernet");
  auto* ib = dynamic_cast<VnSwitchAdapter*>(got->adapter_list[1]);
  ASSERT_NE(ib, nullptr) << "a switch adapter stays one";
  EXPECT_STREQ(ib->interface_address.c_str(), "127.0.0.2");
  EXPECT_EQ(ib->max_window_size, 65536);
  EXPECT_EQ(ib->adapter_memory, 1L << 30);
  ASSERT_EQ(ib->window_ids.count, 3);
  EXPECT_EQ(ib->window_ids.rep[2], 8);
  ASSERT_EQ(ib->fabric_connectivity.count, 2);
  EXPECT_EQ(ib->connectionState(), 1);
  got->rel_ref("test");
}

TEST(SendAllAdaptersOutboundTransaction, DestinationsRetriesAndStateTexts) {
  AdapterMachine a;
  const struct {
    unsigned dest;
    unsigned word;
    const char* name;
  } cases[] = {{VN_XactCM, 0x43000078u, "Central Manager"},
               {VN_XactRegMgr, 0x4B000078u, "Region Manager"},
               {VN_XactResd, 0x4C000078u, "Resource Manager"}};
  for (const auto& c : cases) {
    // Never enqueued, so the test itself plays the queue and passes reInit the attempt numbers.
    // The three words differ only in the top byte; the low byte stays 0x78.
    auto* t = new SendAllAdaptersOutboundTransaction(c.dest, a.m);
    t->get_ref("test");
    EXPECT_EQ(t->routeFlag(), c.word);
    EXPECT_STREQ(t->destinationName(), c.name);
    // Three retries, then it gives up.
    EXPECT_EQ(t->reInit(1), OutboundTransAction::RETRY);
    EXPECT_EQ(t->reInit(2), OutboundTransAction::RETRY);
    EXPECT_EQ(t->reInit(3), OutboundTransAction::RETRY);
    EXPECT_EQ(t->reInit(4), OutboundTransAction::DEQUEUE);
    t->rel_ref("test");
  }
  // 16 lies in a gap between named states and 40 beyond the highest one listed, so both kinds of
  // unknown number are shown to give "NOT READY".
  const struct {
    int state;
    const char* text;
  } texts[] = {{0, "READY"},      {1, "ErrNotConnected"}, {4, "ErrNTBL"},   {12, "ErrAdapter"},
               {13, "ErrInternal"}, {18, "ErrYMK"},       {20, "ErrDown"},   {21, "ErrNotConfigured"},
               {16, "NOT READY"}, {40, "NOT READY"}};
  for (const auto& x : texts) EXPECT_STREQ(adapterConnectionStateText(x.state), x.text) << x.state;
}

}  // namespace
