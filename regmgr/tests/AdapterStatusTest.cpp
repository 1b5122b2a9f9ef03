// The region manager's interface watch on its own: the subnet counts as
// interfaces are added, removed and change status; the silence timing of
// the status management; the heartbeat pairs of a node; which datagrams are
// heartbeats, and how the others are logged.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "lib/log/dprintfx.h"
#include "lib/model/VnMachine.h"
#include "regmgr/AdapterStatus.h"

using namespace varn::regmgr;

namespace {

// Checks the interface watch with plain numbers for times, so no test has to wait for a clock. The
// subnet test runs one list of steps against a single AdapterStatusPath and its SubnetMap, so
// every step starts from the state the one before left. The silence test builds a new map and path
// for each case instead. Status moves come back through a vector of SubnetEvent that the caller
// passes in, while the counts are read from the map through countsOf().
struct Counts {
  int total, unknown, up, down;
  bool subnet_up;
};

// A subnet without a tracker gives -1 in every count, which keeps it apart from a tracker whose
// counts have dropped to 0.
Counts countsOf(const SubnetMap& m, const std::string& subnet) {
  SubnetCounts c;
  if (!m.find(subnet, c)) return {-1, -1, -1, -1, false};
  return {c.total, c.unknown, c.up, c.down, c.subnet_up};
}

// EXPECT_EQ finds this operator and the one below through the namespace of Counts; the second
// makes a failed comparison readable.
bool operator==(const Counts& a, const Counts& b) {
  return a.total == b.total && a.unknown == b.unknown && a.up == b.up && a.down == b.down &&
         a.subnet_up == b.subnet_up;
}

std::ostream& operator<<(std::ostream& o, const Counts& c) {
  return o << "{total " << c.total << ", unknown " << c.unknown << ", up " << c.up << ", down " << c.down
           << (c.subnet_up ? ", up}" : ", DOWN}");
}

// Only the addresses of these two matter: add() is given one as the machine's identity and
// removeMachine() is given the same one. Their values are not used.
const int kMachineA = 1, kMachineB = 2;

}  // namespace

// Each step acts on the path and is followed by the counts of subnet
// 10.1.0.0 and the subnet moves it made.
TEST(SubnetTrackerTest, CountsFollowAddsRemovalsAndStatusMoves) {
  // Declared before the path that is built on it, so it is also destroyed after it.
  SubnetMap subnets;
  AdapterStatusPath path(subnets);
  const std::string A = "10.1.0.0";
  struct Step {
    const char* what;
    std::function<void(std::vector<SubnetEvent>&)> act;
    Counts want;
    std::vector<std::string> moves;  // "down" / "up"
  };
  // Builds a step to be run later, so address and time are captured by value; only the path is
  // shared.
  auto hb = [&path](const char* addr, time_t t) {
    return [&path, addr, t](std::vector<SubnetEvent>& ev) {
      std::string host;
      path.heartbeat(addr, t, host, ev);
    };
  };
  // Interval 10 and retries 0: the first missed interval already takes an interface down.
  auto silence = [&path](time_t now) {
    return [&path, now](std::vector<SubnetEvent>& ev) { path.checkSilence(now, 10, 0, ev); };
  };
  const std::vector<Step> steps = {
      {"three interfaces of A",
       [&](std::vector<SubnetEvent>&) {
         EXPECT_TRUE(path.add("e0", "n1", "10.1.0.1", "255.255.0.0", AF_INET, &kMachineA, "n1", 100));
         EXPECT_TRUE(path.add("e0", "n2", "10.1.0.2", "255.255.0.0", AF_INET, &kMachineB, "n2", 100));
         EXPECT_TRUE(path.add("e1", "n2", "10.1.0.3", "255.255.0.0", AF_INET, &kMachineB, "n2", 100));
       },
       {3, 3, 0, 0, true},
       {}},
      {"a duplicate address is refused and counted nowhere",
       [&](std::vector<SubnetEvent>&) {
         // Interface and node names differ from those of the earlier entry; the address alone
         // makes it a duplicate.
         EXPECT_FALSE(path.add("e9", "n3", "10.1.0.2", "255.255.0.0", AF_INET, &kMachineB, "n3", 100));
       },
       {3, 3, 0, 0, true},
       {}},
      {"an address 0.0.0.0 is watched in no subnet",
       [&](std::vector<SubnetEvent>&) {
         // Both calls return true: the interfaces are held by the path although no subnet counts
         // them, one for its address and the other for its netmask.
         EXPECT_TRUE(path.add("e2", "n1", "0.0.0.0", "255.255.0.0", AF_INET, &kMachineA, "n1", 100));
         EXPECT_TRUE(path.add("e3", "n1", "10.9.0.1", "0.0.0.0", AF_INET, &kMachineA, "n1", 100));
       },
       {3, 3, 0, 0, true},
       {}},
      {"first heartbeats: unknown to up", [&](std::vector<SubnetEvent>& ev) {
         hb("10.1.0.1", 105)(ev);
         hb("10.1.0.2", 105)(ev);
         hb("10.1.0.3", 105)(ev);
       },
       {3, 0, 3, 0, true}, {}},
      {"a heartbeat of an interface already up changes no count", hb("10.1.0.1", 106), {3, 0, 3, 0, true}, {}},
      {"two go silent: down, the subnet stays up",
       [&](std::vector<SubnetEvent>& ev) {
         hb("10.1.0.3", 200)(ev);
         silence(200)(ev);
       },
       {3, 0, 1, 2, true},
       {}},
      {"the last goes silent: the subnet goes down once", silence(220), {3, 0, 0, 3, false}, {"down"}},
      {"a later tick moves nothing", silence(300), {3, 0, 0, 3, false}, {}},
      {"a heartbeat of a down interface: the subnet is up again", hb("10.1.0.2", 301), {3, 0, 1, 2, true}, {"up"}},
      {"a reset (a new resource manager) counts every interface unknown again",
       [&](std::vector<SubnetEvent>&) { path.reset(); },
       {3, 3, 0, 0, true},
       {}},
      {"heartbeats after the reset count each interface up once", [&](std::vector<SubnetEvent>& ev) {
         hb("10.1.0.1", 302)(ev);
         hb("10.1.0.2", 302)(ev);
       },
       {3, 1, 2, 0, true}, {}},
      {"removing a machine uncounts its interfaces by their status",
       [&](std::vector<SubnetEvent>&) { EXPECT_EQ(path.removeMachine(&kMachineB), 2); },
       {1, 0, 1, 0, true},
       {}},
      {"the tracker of an emptied subnet stays, all 0",
       [&](std::vector<SubnetEvent>&) { EXPECT_EQ(path.removeMachine(&kMachineA), 3); },
       {0, 0, 0, 0, true},
       {}},
  };
  for (const Step& s : steps) {
    // A new vector for each step, so that the moves compared are that step's own.
    std::vector<SubnetEvent> ev;
    s.act(ev);
    EXPECT_EQ(countsOf(subnets, A), s.want) << s.what;
    std::vector<std::string> moves;
    for (const SubnetEvent& e : ev) {
      EXPECT_EQ(e.subnet, A) << s.what;
      moves.push_back(e.down ? "down" : "up");
    }
    EXPECT_EQ(moves, s.moves) << s.what;
  }
  EXPECT_EQ(path.size(), 0u);
  EXPECT_EQ(countsOf(subnets, "10.9.0.0").total, -1) << "no tracker for an interface without a netmask";
  EXPECT_EQ(countsOf(subnets, "0.0.0.0").total, -1);
}

TEST(SubnetTrackerTest, AStatusMoveOfAnUnknownSubnetChangesNothing) {
  SubnetMap subnets;
  std::vector<SubnetEvent> ev;
  // A change never creates a tracker; the snapshot below would show one.
  subnets.change("10.7.0.0", HB_UNKNOWN, HB_DOWN, ev);
  EXPECT_TRUE(ev.empty());
  EXPECT_TRUE(subnets.snapshot().empty());
}

// Last heard at 100; the tick times at which it is counted missed, and the
// one at which it goes down.
TEST(SilenceTimingTest, MissedIntervalsAndTheDownTick) {
  struct Case {
    const char* what;
    int interval, retries;
    std::vector<time_t> heartbeats;  // after the creation at 100
    std::vector<time_t> ticks;
    std::vector<int> missed;  // after each tick
    time_t down_at;           // 0: never
  };
  // In the first case, tick 111 is 11 seconds after creation and counts one miss. Tick 130 is
  // exactly 30 seconds after it and still shows 2, since an interval counts only once it is
  // exceeded; 131 brings the third miss and the down state. Retries 0 and 1 both end at 111, after
  // a single miss.
  const std::vector<Case> cases = {
      {"retries 3: missed after 110, 120, down after 130", 10, 3, {}, {105, 111, 121, 130, 131, 141},
       {0, 1, 2, 2, 3, 3}, 131},
      {"a heartbeat at 125 resets the count", 10, 3, {125}, {111, 121, 126, 136, 146, 156}, {1, 2, 0, 1, 2, 3},
       156},
      {"retries 0: down at the first missed interval", 10, 0, {}, {110, 111}, {0, 1}, 111},
      {"retries 1", 10, 1, {}, {111, 121}, {1, 1}, 111},
  };
  for (const Case& c : cases) {
    SubnetMap subnets;
    AdapterStatusPath path(subnets);
    ASSERT_TRUE(path.add("e0", "n1", "10.1.0.1", "255.255.0.0", AF_INET, &kMachineA, "n1", 100));
    time_t down_at = 0;
    size_t next_hb = 0;
    for (size_t i = 0; i < c.ticks.size(); ++i) {
      std::vector<SubnetEvent> ev;
      // Heartbeats earlier than the tick are delivered first: the one at 125 comes after tick 121
      // and before 126, where the count is back at 0.
      while (next_hb < c.heartbeats.size() && c.heartbeats[next_hb] < c.ticks[i]) {
        std::string host;
        path.heartbeat("10.1.0.1", c.heartbeats[next_hb++], host, ev);
      }
      const auto down = path.checkSilence(c.ticks[i], c.interval, c.retries, ev);
      // 0 stands for not down yet, so only the first tick that reports the interface is recorded.
      if (!down.empty() && !down_at) {
        down_at = c.ticks[i];
        EXPECT_EQ(down[0], (StatusChange{"n1", "10.1.0.1"})) << c.what;
      }
      // Counts are compared up to and including the down tick; in the first case the entry for 141
      // is not looked at.
      if (!down_at || down_at == c.ticks[i]) {
        EXPECT_EQ(path.find("10.1.0.1")->missed, c.missed[i]) << c.what << ", tick " << c.ticks[i];
      }
    }
    EXPECT_EQ(down_at, c.down_at) << c.what;
    EXPECT_EQ(path.find("10.1.0.1")->status, HB_DOWN) << c.what;
    std::vector<SubnetEvent> ev;
    // Even a silence longer by 100 seconds gives an empty list, because only the move to down is
    // reported.
    EXPECT_TRUE(path.checkSilence(c.ticks.back() + 100, c.interval, c.retries, ev).empty())
        << c.what << ": an interface already down is not reported again";
  }
}

TEST(HeartbeatPairingTest, NodeInterfacesPairWithTheLocalOnesOfTheirSubnet) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The region manager: two interfaces on A (10.1/16), one on D (10.4/24).
  const std::vector<Interface> local = {
      {"10.1.0.10", "255.255.0.0"}, {"10.4.0.10", "255.255.255.0"}, {"10.1.0.11", "255.255.0.0"}};
  struct Case {
    const char* what;
    std::vector<Interface> node;
    std::vector<Interface> local;
    Pairs want;
    int rc;
    bool named;
  };
  const std::vector<Case> cases = {
      {"a node on A and B: its A interface with both A interfaces, in the local order",
       {{"10.1.5.5", "255.255.0.0"}, {"10.2.0.5", "255.255.0.0"}},
       local,
       {{"10.1.5.5", "10.1.0.10"}, {"10.1.5.5", "10.1.0.11"}},
       0,
       true},
      {"the mask decides the subnet: 10.4.0.77/24 is D, 10.4.1.77/24 is not",
       {{"10.4.1.77", "255.255.255.0"}, {"10.4.0.77", "255.255.255.0"}},
       local,
       {{"10.4.0.77", "10.4.0.10"}},
       0,
       true},
      {"a node address on A under a wider mask is another subnet", {{"10.1.0.5", "255.0.0.0"}}, local, {}, 0, true},
      {"0.0.0.0 and empty texts are skipped on both sides",
       {{"0.0.0.0", "255.255.0.0"}, {"10.1.0.6", ""}, {"10.1.0.7", "255.255.0.0"}},
       {{"10.1.0.10", "0.0.0.0"}, {"", "255.255.0.0"}, {"10.1.0.11", "255.255.0.0"}},
       {{"10.1.0.7", "10.1.0.11"}},
       0,
       true},
      {"a node interface that does not parse gets no pair; the others do",
       {{"node-a", "255.255.0.0"}, {"10.1.0.8", "255.255.0.0"}},
       local,
       {{"10.1.0.8", "10.1.0.10"}, {"10.1.0.8", "10.1.0.11"}},
       -1,
       true},
      {"a local interface that does not parse ends the pairing of that node interface",
       {{"10.1.0.9", "255.255.0.0"}},
       {{"10.1.0.10", "255.255.0.0"}, {"10.1.0.12", "bad"}, {"10.1.0.11", "255.255.0.0"}},
       {{"10.1.0.9", "10.1.0.10"}},
       -1,
       false},
      {"an empty adapter list: no pairs, the node not named", {}, local, {}, 0, false},
  };
  for (const Case& c : cases) {
    Pairs got;
    bool named = false;
    EXPECT_EQ(pairInterfaces(c.node, c.local, AF_INET, got, &named), c.rc) << c.what;
    // The vectors are compared in order, so this also holds the pairs to the order of the local
    // interfaces.
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_EQ(named, c.named) << c.what;
  }
}

TEST(HeartbeatDatagramTest, OnlyTheHeartbeatTextIsTaken) {
  struct Case {
    std::string bytes;
    bool heartbeat;
  };
  // The text has to stand at the very start, in upper case and with its newline; whatever follows
  // is ignored. The third entry gives its length, 6 + 3 = 9 bytes, because a plain literal would
  // end at the first zero byte.
  const std::vector<Case> cases = {
      {"VN_HB\n", true},
      {"VN_HB\nanything after", true},
      {std::string("VN_HB\n\0\0\xff", 9), true},
      {"VN_HB", false},
      {"VN_HB ", false},
      {"vn_hb\n", false},
      {"", false},
      {"XVN_HB\n", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(isHeartbeatDatagram(c.bytes.data(), c.bytes.size()), c.heartbeat) << "\"" << c.bytes << "\"";
}

TEST(HeartbeatDatagramTest, JunkIsLoggedEscapedOnceAMinutePerSource) {
  UnknownDatagramLog log;
  std::string junk(128, '\0');
  // The first five bytes are 1, 8, 15, 22 and 29, which the expected text shows as
  // \x01\x08\x0f\x16\x1d. Index 18 gives 127, the raw byte that a later check looks for.
  for (int i = 0; i < 128; ++i) junk[i] = static_cast<char>(i * 7 + 1);
  // A raw newline would split the log entry and a zero byte would end a C string, so both are
  // placed where the expected text covers them.
  junk[5] = '\n';
  junk[6] = '\0';
  dprintf_capture_begin();
  EXPECT_TRUE(log.note("10.1.0.5", junk.data(), junk.size(), 1000));
  const std::string first = dprintf_capture_end();
  EXPECT_NE(first.find("Unknown string \"\\x01\\x08\\x0f\\x16\\x1d\\x0a\\x00"), std::string::npos) << first;
  EXPECT_NE(first.find("from 10.1.0.5"), std::string::npos) << first;
  EXPECT_EQ(first.find('\x7f'), std::string::npos) << "no raw byte reaches the log";
  // The junk holds a newline of its own, so a single one in the output means that it was escaped
  // and only the entry's end remains.
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 1) << "one line: " << first;
  dprintf_capture_begin();
  EXPECT_FALSE(log.note("10.1.0.5", junk.data(), junk.size(), 1001));
  // 59 seconds after the logged datagram is still within the minute; 1060, a full 60 seconds after
  // it, is logged again.
  EXPECT_FALSE(log.note("10.1.0.5", junk.data(), junk.size(), 1059));
  EXPECT_TRUE(log.note("10.1.0.6", junk.data(), junk.size(), 1001)) << "another source has its own minute";
  EXPECT_TRUE(log.note("10.1.0.5", junk.data(), junk.size(), 1060));
  const std::string later = dprintf_capture_end();
  EXPECT_NE(later.find("from 10.1.0.5 (3 datagrams"), std::string::npos) << later;
}
