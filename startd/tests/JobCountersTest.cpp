// Job counters and the scaling of processor times by the machine factor.
#include <gtest/gtest.h>

#include "startd/core/Startd.h"

using namespace startd;

TEST(JobCounters, EachCountedStateHasItsCounterOthersNone) {
  Startd sd;
  for (int s : std::initializer_list<int>{STATE_PENDING, STATE_PENDING, STATE_SUSPENDED, STATE_COMPLETED, STATE_REJECTED,
                STATE_REMOVED, STATE_VACATED, STATE_RUNNING, 0, 99})
    sd.incrJobCount(s);
  EXPECT_EQ(sd.totalJobsReceived, 2);
  EXPECT_EQ(sd.totalJobsSuspended, 1);
  EXPECT_EQ(sd.totalJobsCompleted, 1);
  EXPECT_EQ(sd.totalJobsRejected, 1);
  EXPECT_EQ(sd.totalJobsRemoved, 1);
  EXPECT_EQ(sd.totalJobsVacated, 1);
}

TEST(CpuScaling, LimitsSaturateAndSpecialValuesPass) {
  Startd sd;
  sd.machine_factor = 2.0f;
  struct Case {
    int in, out;
  } cases[] = {{-1, -1}, {2147483647, 2147483647}, {1073741824, 2147483647}, {100, 200}, {0, 0}};
  for (const Case& c : cases) EXPECT_EQ(sd.limitsUnFactor(c.in), c.out) << c.in;
  // No precision is lost on large values.
  sd.machine_factor = 1.0f;
  EXPECT_EQ(sd.limitsUnFactor((1 << 24) + 1), (1 << 24) + 1);
}

TEST(CpuScaling, TimesAreScaledWholeAndNormalised) {
  Startd sd;
  struct Case {
    float f;
    long sec, usec, want_sec, want_usec;
  } cases[] = {
      {1.5f, 10, 800000, 16, 200000},
      {1.25f, 0, 800000, 1, 0},     // exactly one second is carried
      {3.0f, 0, 800000, 2, 400000},  // more than one second is carried
      {1.0f, 5000000000L, 1, 5000000000L, 1},  // seconds beyond 32 bits stay
  };
  for (const Case& c : cases) {
    sd.machine_factor = c.f;
    struct timeval tv = {c.sec, c.usec};
    sd.cpuscaleTimeval(&tv);
    EXPECT_EQ(tv.tv_sec, c.want_sec) << c.f;
    EXPECT_EQ(tv.tv_usec, c.want_usec) << c.f;
  }
  sd.cpuscaleTimeval(nullptr);
  sd.machine_factor = 2.0f;
  rusage64 ru{};
  ru.ru_utime = {1, 500000};
  ru.ru_stime = {0, 250000};
  sd.cpuscaleRusage(&ru);
  EXPECT_EQ(ru.ru_utime.tv_sec, 3);
  EXPECT_EQ(ru.ru_utime.tv_usec, 0);
  EXPECT_EQ(ru.ru_stime.tv_usec, 500000);
  sd.cpuscaleRusage(nullptr);
}

// A SIGHUP during the shutdown reads nothing again and forces no report: the
// reconfiguration's first change (the adapter discovery switch turned back
// on) and the report's (the poll counter reset) do not happen.
TEST(Reconfiguration, NothingChangesOnceTheShutdownHasBegun) {
  Startd sd;
  sd.shutting_down = 1;
  sd.Polls = 5;
  sd.number_of_networks = 3;
  sd.set_reconfig_adapters_ioctl_only(true);
  sd.handleSighup();
  EXPECT_TRUE(sd.get_reconfig_adapters_ioctl_only());
  EXPECT_EQ(sd.Polls.load(), 5);
  EXPECT_EQ(sd.number_of_networks, -1);  // the network count is asked again in any case
}

TEST(StartdHooks, PortsPathsAndAdapterSwitches) {
  Startd sd;
  sd.settings.startd_stream_port = 19611;  // as the configuration sets them
  sd.settings.startd_dgram_port = 19615;
  EXPECT_EQ(sd.netprocessStreamPort(), 19611);
  EXPECT_EQ(sd.netprocessDgramPort(), 19615);
  sd.comm_directory = "/tmp/comm";
  std::string first = sd.netprocessUnixPath();
  EXPECT_EQ(first, "/tmp/comm/Varn_startd_unix_stream");
  EXPECT_EQ(std::string(sd.netprocessUnixPath()), first);
  EXPECT_NE(std::string(sd.netprocessUnixDgramPath()), first);
  EXPECT_STREQ(sd.myDebugName(), "startd_debug");
  sd.set_reconfig_adapters();
  EXPECT_EQ(sd.get_reconfig_adapters(), 1);
  sd.clear_reconfig_adapters();
  EXPECT_EQ(sd.get_reconfig_adapters(), 0);
  sd.clear_dynamic_adapters();
  EXPECT_EQ(sd.get_dynamic_adapters(), 1);  // always, whatever was set
  sd.setMyEffectiveUid(1234);
  EXPECT_EQ(sd.effective_uid, 0u);
}
