#include "regmgr/ForwardFlags.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "regmgr/MachineMonitor.h"

namespace varn::regmgr {
namespace {

// One step of a timeline: 'u' an update, 'n' a flag raised without an update
// (monitoring, shutdown notice), 't' a timer tick.  `forwards` lists, for each
// tick in order, whether that tick starts a forwarding.
struct Timeline {
  const char* name;
  std::string steps;
  std::vector<bool> forwards;
};

void PrintTo(const Timeline& tl, std::ostream* os) { *os << tl.name << " " << tl.steps; }

class ForwardTiming : public ::testing::TestWithParam<Timeline> {};

TEST_P(ForwardTiming, ForwardsOnlyAfterAQuietTick) {
  const Timeline& tl = GetParam();
  ForwardFlags flags;
  std::vector<bool> seen;
  for (char c : tl.steps) {
    if (c == 'u') flags.noteUpdate();
    if (c == 'n') flags.raiseNeedUpdate();
    if (c == 't') seen.push_back(flags.tick());
  }
  EXPECT_EQ(seen, tl.forwards) << tl.steps;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ForwardTiming,
    ::testing::Values(
        Timeline{"NothingWaiting", "ttt", {false, false, false}},
        // An update, one quiet tick, and the tick after forwards, once.
        Timeline{"OneUpdate", "uttt", {false, true, false}},
        // Updates every half tick hold the forwarding until they stop.
        Timeline{"SteadyStream", "ututututtt", {false, false, false, false, true, false}},
        // A flag raised after a quiet tick forwards at the very next tick.
        Timeline{"MonitorAfterQuiet", "ttnt", {false, false, true}},
        // The same flag while an update's quiet period runs waits for it.
        Timeline{"MonitorDuringQuiet", "untt", {false, true}},
        // An update after a forwarding starts a new quiet period.
        Timeline{"UpdateAfterForward", "uttuttt", {false, true, false, true, false}}),
    [](const ::testing::TestParamInfo<Timeline>& i) { return std::string(i.param.name); });

TEST(ForwardFlags, ForwardingLeavesCanUpdateSet) {
  ForwardFlags flags;
  flags.noteUpdate();
  EXPECT_TRUE(flags.needUpdate());
  EXPECT_FALSE(flags.canUpdate());
  EXPECT_FALSE(flags.tick());
  EXPECT_TRUE(flags.canUpdate());
  EXPECT_TRUE(flags.tick());
  EXPECT_FALSE(flags.needUpdate());
  EXPECT_TRUE(flags.canUpdate());
}

// Updates arrive on transaction threads while the timer ticks on its own:
// whatever the interleaving, once the updates stop two ticks claim what waits.
TEST(ForwardFlags, UpdatesRacingTheTimerAreNeverLost) {
  ForwardFlags flags;
  std::atomic<bool> done{false};
  std::thread timer([&] {
    while (!done.load()) flags.tick();
  });
  std::thread updater([&] {
    for (int i = 0; i < 20000; ++i) {
      flags.noteUpdate();
      if (i % 7 == 0) flags.raiseNeedUpdate();
    }
    done.store(true);
  });
  updater.join();
  timer.join();
  flags.tick();
  flags.tick();
  EXPECT_FALSE(flags.needUpdate());
}

struct Boundary {
  time_t age;
  int interval;
  bool down;
};

TEST(MachineMonitor, DownOnlyPastTheInterval) {
  const Boundary cases[] = {
      {0, 300, false}, {299, 300, false}, {300, 300, false}, {301, 300, true},
      {1, 1, false},   {2, 1, true},      {-5, 300, false},
  };
  const time_t now = 1'000'000;
  for (const Boundary& c : cases)
    EXPECT_EQ(startdOverdue(now, now - c.age, c.interval), c.down)
        << "age " << c.age << " interval " << c.interval;
}

TEST(MachineMonitor, IntervalBelowOneTakesTheDefault) {
  EXPECT_EQ(monitorIntervalSeconds(0), 300);
  EXPECT_EQ(monitorIntervalSeconds(-4), 300);
  EXPECT_EQ(monitorIntervalSeconds(1), 1);
  EXPECT_EQ(monitorIntervalSeconds(600), 600);
}

}  // namespace
}  // namespace varn::regmgr
