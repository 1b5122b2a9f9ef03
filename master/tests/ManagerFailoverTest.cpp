// The manager roles' state machine on a fake clock: the candidate lists'
// builds and the moves of a role between alpha (the primary), beta and
// gamma, as scripts of timer actions, heartbeats, notices and retiring
// messages, each with what the machine must have done to the world.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "master/ManagerFailover.h"

using master::CM_ENTRY;
using master::FailoverHooks;
using master::FailoverRole;
using master::ManagerRole;

namespace {

// Notes every effect as one word ("start", "hb:gamma", "retire:alpha", ...).
class Recorder : public FailoverHooks {
 public:
  std::vector<std::string> done;
  void startDaemon(ManagerRole) override { done.push_back("start"); }
  void stopDaemon(ManagerRole) override { done.push_back("stop"); }
  void sendHeartbeats(ManagerRole, const std::vector<std::string>& to) override {
    for (const std::string& t : to) done.push_back("hb:" + t);
  }
  void sendRetiring(ManagerRole, const std::string& to) override { done.push_back("retire:" + to); }
  void recordHolder(ManagerRole, const std::string& name) override { done.push_back("holder:" + name); }
  void takeOverBegins(ManagerRole) override { done.push_back("taking"); }
  void takeOverDone(ManagerRole, const std::string& silent) override { done.push_back("took:" + silent); }
  void handBackBegins(ManagerRole) override { done.push_back("returning"); }
  void handBackDone(ManagerRole) override { done.push_back("returned"); }
  void setPeriod(ManagerRole, int seconds) override { done.push_back("period:" + std::to_string(seconds)); }
  void holderSilent(ManagerRole, const std::string& name) override { done.push_back("silent:" + name); }
};

bool same(const std::string& a, const std::string& b) { return a == b; }

const std::vector<std::string> kCandidates = {"alpha", "beta", "gamma"};
constexpr int kH = 2, kT = 4;

// A role built on machine `me` at time 0 with heartbeat 2 s and time-out 4 s.
void build(FailoverRole& r, const std::string& me, bool can_serve = true) {
  r.build(
      kCandidates, [&](const std::string& n) { return n == me; }, [&] { return can_serve; }, 0);
  r.heartbeat_interval = kH;
  r.timeout = kT;
  r.interval = r.periodAfterBuild();
}

// One step of a script: at `at`, a timer action ("tick"), a heartbeat from
// `who` ("hb"), a notice of `who` ("notify"), a retiring message ("retiring").
struct Step {
  time_t at;
  std::string what, who;
};

struct Script {
  const char* name;
  std::string me;
  std::vector<Step> steps;
  int state, active;               // after the script
  std::vector<std::string> done;   // every effect, in order
  bool restart = false;            // the last retiring message restarts the daemon
};

void run(FailoverRole& r, Recorder& rec, const Script& s, bool& restart) {
  for (const Step& st : s.steps) {
    if (st.what == "tick") r.timerAction(st.at, rec);
    if (st.what == "hb" && r.heartbeat(st.who, st.at, same)) r.notify(st.who, st.at, same, rec);
    if (st.what == "notify") r.notify(st.who, st.at, same, rec);
    if (st.what == "retiring") restart = r.retiring(st.at);
  }
}

const Script kScripts[] = {
    {"PrimaryHeartbeatsEveryIntervalToThoseBelow", "alpha",
     {{2, "tick", ""}, {3, "tick", ""}, {4, "tick", ""}},
     2, 0, {"hb:beta", "hb:gamma", "hb:beta", "hb:gamma"}},
    {"BetaTakesOverASilentPrimaryAtItsCheck", "beta",
     {{4, "tick", ""}},
     2, 1, {"silent:alpha", "taking", "start", "holder:beta", "period:2", "hb:gamma", "took:alpha", "hb:gamma"}},
    {"AHolderThatResumesBeforeTheCheckIsKept", "beta",
     {{3, "hb", "alpha"}, {4, "tick", ""}, {6, "tick", ""}},
     1, 0, {}},
    {"ATickSoonerThanTheTimeOutAfterTheLastCheckDoesNothing", "beta",
     {{1, "hb", "alpha"}, {4, "tick", ""}, {6, "tick", ""}},
     1, 0, {}},
    {"GammaFirstMovesToBetaThenTakesOverWhenBetaStaysSilent", "gamma",
     {{4, "tick", ""}, {8, "tick", ""}},
     2, 2, {"silent:alpha", "silent:beta", "taking", "start", "holder:gamma", "period:2", "took:beta"}},
    {"GammaFollowsBetasFirstHeartbeatAsNews", "gamma",
     {{4, "tick", ""}, {5, "hb", "beta"}, {8, "tick", ""}, {9, "hb", "beta"}},
     1, 1, {"silent:alpha", "holder:beta"}},
    {"BetaHandsBackWhenThePrimaryReturns", "beta",
     {{4, "tick", ""}, {20, "hb", "alpha"}},
     1, 0,
     {"silent:alpha", "taking", "start", "holder:beta", "period:2", "hb:gamma", "took:alpha", "hb:gamma", "returning",
      "retire:alpha", "stop", "period:4", "returned", "holder:alpha"}},
    {"ANewHoldersHeartbeatSoonAfterTheBuildIsNewsAlthoughItsEntryIsAlive", "gamma",
     {{1, "hb", "beta"}, {2, "hb", "beta"}},
     1, 0, {"holder:beta"}},
    {"ANoticeOfALowerCandidateLeavesTheHolder", "beta",
     {{4, "tick", ""}, {5, "notify", "gamma"}},
     2, 1, {"silent:alpha", "taking", "start", "holder:beta", "period:2", "hb:gamma", "took:alpha", "hb:gamma"}},
    {"ThePrimaryIgnoresNoticesOfOtherHolders", "alpha",
     {{1, "notify", "beta"}, {1, "hb", "beta"}},
     2, 0, {}},
    {"AHeartbeatFromNoCandidateChangesNothing", "beta",
     {{3, "hb", "delta"}, {4, "tick", ""}},
     2, 1, {"silent:alpha", "taking", "start", "holder:beta", "period:2", "hb:gamma", "took:alpha", "hb:gamma"}},
    {"ANoticeOfANameOnNoEntryIsRefused", "gamma",
     {{1, "notify", "delta"}},
     1, 0, {}},
    {"RetiringWithinOneIntervalOfTheTakeOverChangesNothing", "beta",
     {{4, "tick", ""}, {6, "retiring", "alpha"}},
     2, 1, {"silent:alpha", "taking", "start", "holder:beta", "period:2", "hb:gamma", "took:alpha", "hb:gamma"},
     false},
    {"RetiringLaterRestartsTheHoldersDaemon", "beta",
     {{4, "tick", ""}, {7, "retiring", "gamma"}},
     2, 1, {"silent:alpha", "taking", "start", "holder:beta", "period:2", "hb:gamma", "took:alpha", "hb:gamma"},
     true},
    {"RetiringToAStandByChangesNothing", "beta",
     {{100, "retiring", "gamma"}},
     1, 0, {}, false},
};

class FailoverScript : public testing::TestWithParam<Script> {};

TEST_P(FailoverScript, MovesTheRoleAsTheTableSays) {
  const Script& s = GetParam();
  FailoverRole r(ManagerRole::Central);
  build(r, s.me);
  Recorder rec;
  bool restart = false;
  run(r, rec, s, restart);
  EXPECT_EQ(r.state, s.state);
  EXPECT_EQ(r.active_index, s.active);
  EXPECT_EQ(rec.done, s.done);
  EXPECT_EQ(restart, s.restart);
}

INSTANTIATE_TEST_SUITE_P(Roles, FailoverScript, testing::ValuesIn(kScripts),
                         [](const testing::TestParamInfo<Script>& i) { return std::string(i.param.name); });

// The hand-back stops this machine's daemon in the same step that hears the
// returning holder: the two never run side by side longer than that.
TEST(FailoverRoleTest, TheHandBackStopsTheDaemonWhenTheFirstHeartbeatOfTheReturningHolderArrives) {
  FailoverRole r(ManagerRole::Central);
  build(r, "beta");
  Recorder rec;
  r.timerAction(4, rec);
  ASSERT_EQ(r.state, 2);
  rec.done.clear();
  // Alpha's first heartbeat after its return.
  ASSERT_TRUE(r.heartbeat("alpha", 30, same));
  r.notify("alpha", 30, same, rec);
  ASSERT_FALSE(rec.done.empty());
  EXPECT_NE(std::find(rec.done.begin(), rec.done.end(), "stop"), rec.done.end());
  // Its second heartbeat is no news.
  EXPECT_FALSE(r.heartbeat("alpha", 32, same));
  EXPECT_EQ(r.state, 1);
  EXPECT_EQ(r.interval, kT);
}

struct BuildCase {
  const char* name;
  std::vector<std::string> names;
  std::string me;
  bool can_serve;
  int result, state, my_index, count;
  std::string holder;
};

const BuildCase kBuilds[] = {
    {"Primary", {"alpha", "beta"}, "alpha", true, 2, 2, 0, 2, "alpha"},
    {"Alternate", {"alpha", "beta", "gamma"}, "gamma", true, 1, 1, 2, 3, "alpha"},
    {"NamedTwiceTakesTheLaterPosition", {"alpha", "beta", "gamma", "beta"}, "beta", true, 1, 1, 3, 4, "alpha"},
    {"NotListed", {"alpha", "beta"}, "gamma", true, 0, 0, 0, 2, "alpha"},
    {"AlternateWhoseDaemonCannotRun", {"alpha", "beta"}, "beta", false, -1, 0, 1, 2, "alpha"},
    {"EmptyList", {}, "alpha", true, 0, 0, 0, 0, ""},
};

class FailoverBuild : public testing::TestWithParam<BuildCase> {};

TEST_P(FailoverBuild, BuildsTheListAndTheRole) {
  const BuildCase& b = GetParam();
  FailoverRole r(ManagerRole::Resource);
  // A rebuild resets whatever the role was.
  r.state = 2;
  r.active_index = 1;
  bool asked = false;
  int result = r.build(
      b.names, [&](const std::string& n) { return n == b.me; },
      [&] {
        asked = true;
        return b.can_serve;
      },
      42);
  EXPECT_EQ(result, b.result);
  EXPECT_EQ(r.state, b.state);
  EXPECT_EQ(r.my_index, b.my_index);
  EXPECT_EQ(r.active_index, 0);
  EXPECT_EQ(static_cast<int>(r.list.size()), b.count);
  EXPECT_EQ(r.holder, b.holder);
  // Only an alternate's daemon is validated.
  EXPECT_EQ(asked, b.result == 1 || b.result == -1);
  for (const CM_ENTRY& e : r.list) {
    EXPECT_EQ(e.state, 1);
    EXPECT_EQ(e.time_of_last_heartbeat, 42);
  }
}

INSTANTIATE_TEST_SUITE_P(Lists, FailoverBuild, testing::ValuesIn(kBuilds),
                         [](const testing::TestParamInfo<BuildCase>& i) { return std::string(i.param.name); });

}  // namespace
