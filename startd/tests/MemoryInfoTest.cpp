// Memory, paging and load figures from fixture proc trees and the real machine.
#include "startd/machine/MemoryInfo.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "startd/tests/MetricsFixture.h"

using namespace startd;

namespace {

struct RootGuard {
  explicit RootGuard(const std::string& dir) { KernelRoot::setRoot(dir); }
  ~RootGuard() { KernelRoot::setRoot(""); }
};

TEST(MemoryInfo, FiguresFromMeminfo) {
  RootGuard g(fixtureDir() + "/sample-a");
  MemoryInfo m;
  ASSERT_EQ(m.read_proc_fs(100, 0), 0);
  EXPECT_EQ(m.calc_total_regular_real_mem(), 16384000);
  EXPECT_EQ(m.calc_total_nonpinned_real_mem(), 16384000);
  EXPECT_EQ(m.calc_total_config_real_mem(), 16000);
  EXPECT_EQ(m.calc_free_real_mem(), 8000512);
  EXPECT_EQ(m.calc_total_virt_mem(), 2097148);
  EXPECT_EQ(m.calc_free_virt_mem(), 2000000);
  EXPECT_EQ(m.calc_large_page_size(), 2048 * 1024);
  EXPECT_EQ(m.calc_large_page_count(), 16);
  EXPECT_EQ(m.calc_large_page_free(), 8);
  EXPECT_EQ(m.calc_total_large_page_real_mem(), 32);
  EXPECT_EQ(m.calc_pages_freed(), 0u);
  EXPECT_EQ(m.calc_pages_scanned(), 0u);
}

TEST(MemoryInfo, TotalMemoryRoundsToNearestMegabyte) {
  const struct {
    long long kb, mb;
  } cases[] = {{1536, 2}, {1535, 1}, {1024, 1}, {511, 0}, {512, 1}, {0, 0}, {16384000, 16000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kb);
    KernelTree t;
    t.write("/proc/meminfo", "MemTotal:  " + std::to_string(c.kb) + " kB\nMemFree: 10 kB\n");
    t.write("/proc/vmstat", "pswpin 0\npswpout 0\n");
    MemoryInfo m;
    ASSERT_EQ(m.read_proc_fs(10, 0), 0);
    EXPECT_EQ(m.calc_total_config_real_mem(), c.mb);
  }
}

TEST(MemoryInfo, PagingRatesFromTwoVmstatSamples) {
  MemoryInfo m;
  KernelRoot::setRoot(fixtureDir() + "/sample-a");
  ASSERT_EQ(m.read_proc_fs(100, 0), 0);
  EXPECT_EQ(m.calc_pages_paged_in(), 0u) << "the first call of each rate is 0";
  EXPECT_EQ(m.calc_pages_paged_out(), 0u);
  KernelRoot::setRoot(fixtureDir() + "/sample-b");
  ASSERT_EQ(m.read_proc_fs(102, 500000), 0);
  KernelRoot::setRoot("");
  EXPECT_EQ(m.calc_pages_paged_in(), 800u);   // 2000 pages in 2.5 s
  EXPECT_EQ(m.calc_pages_paged_out(), 480u);  // 1200 pages in 2.5 s
  EXPECT_EQ(m.calc_free_real_mem(), 7999999);
  EXPECT_EQ(m.calc_large_page_free(), 6);
}

TEST(MemoryInfo, LongIntervalUsesWholeSeconds) {
  KernelTree t;
  MemoryInfo m;
  t.write("/proc/meminfo", "MemTotal: 1024 kB\n");
  t.write("/proc/vmstat", "pswpin 0\npswpout 0\n");
  ASSERT_EQ(m.read_proc_fs(1000, 0), 0);
  m.calc_pages_paged_in();
  m.calc_pages_paged_out();
  t.write("/proc/vmstat", "pswpin 20000\npswpout 3000\n");
  ASSERT_EQ(m.read_proc_fs(3000, 900000), 0);
  EXPECT_EQ(m.calc_pages_paged_in(), 10u);
  EXPECT_EQ(m.calc_pages_paged_out(), 1u);
}

TEST(MemoryInfo, OlderKernelsSwapLineInProcStat) {
  KernelTree t;
  MemoryInfo m;
  t.write("/proc/meminfo", "MemTotal: 2048 kB\n");
  t.write("/proc/stat", "cpu 1 2 3 4\nswap 40 200\n");
  ASSERT_EQ(m.read_proc_fs(50, 0), 0);
  m.calc_pages_paged_in();
  m.calc_pages_paged_out();
  EXPECT_EQ(m.newest().pages_paged_in, 40u);
  t.write("/proc/stat", "cpu 1 2 3 4\nswap 140 400\n");
  ASSERT_EQ(m.read_proc_fs(51, 0), 0);
  EXPECT_EQ(m.calc_pages_paged_in(), 100u);
  EXPECT_EQ(m.calc_pages_paged_out(), 200u);

  // Neither vmstat counters nor a swap line: the rates stay 0.
  t.write("/proc/stat", "cpu 1 2 3 4\n");
  ASSERT_EQ(m.read_proc_fs(52, 0), 0);
  EXPECT_EQ(m.calc_pages_paged_in(), 0u);
  ASSERT_EQ(m.read_proc_fs(53, 0), 0);
  EXPECT_EQ(m.calc_pages_paged_out(), 0u);
}

TEST(MemoryInfo, SnapshotsWithinHalfASecondAreReused) {
  KernelTree t;
  MemoryInfo m;
  t.write("/proc/meminfo", "MemTotal: 4096 kB\nMemFree: 100 kB\n");
  t.write("/proc/vmstat", "pswpin 1\npswpout 1\n");
  ASSERT_EQ(m.read_proc_fs(100, 0), 0);
  t.write("/proc/meminfo", "MemTotal: 4096 kB\nMemFree: 200 kB\n");
  ASSERT_EQ(m.read_proc_fs(100, 200000), 0);
  EXPECT_EQ(m.calc_free_real_mem(), 100) << "nothing read 0.2 s later";
  EXPECT_EQ(m.newest().time_usec, 0);
  ASSERT_EQ(m.read_proc_fs(100, 500000), 0);
  EXPECT_EQ(m.calc_free_real_mem(), 200);
}

TEST(MemoryInfo, ClockStepBackwardsGivesAllOnes) {
  KernelTree t;
  MemoryInfo m;
  t.write("/proc/meminfo", "MemTotal: 4096 kB\n");
  t.write("/proc/vmstat", "pswpin 1\npswpout 1\n");
  ASSERT_EQ(m.read_proc_fs(200, 0), 0);
  m.calc_pages_paged_in();
  m.calc_pages_paged_out();
  ASSERT_EQ(m.read_proc_fs(100, 0), 0);
  EXPECT_EQ(m.calc_pages_paged_in(), ~0ULL);
  EXPECT_EQ(m.calc_pages_paged_out(), ~0ULL);
}

TEST(MemoryInfo, FailedReadKeepsLastCompleteSnapshot) {
  MemoryInfo m;
  KernelRoot::setRoot(fixtureDir() + "/sample-a");
  ASSERT_EQ(m.read_proc_fs(100, 0), 0);
  {
    KernelTree empty;  // no proc files at all
    EXPECT_EQ(m.read_proc_fs(101, 0), -1);
    EXPECT_EQ(m.calc_total_regular_real_mem(), 16384000) << "memory is not reported as 0 after a failed read";
    EXPECT_EQ(m.calc_pages_paged_in(), 0u);
  }
  {
    KernelTree bad;
    bad.write("/proc/vmstat", "pswpin 1\npswpout 1\n");
    bad.write("/proc/meminfo", "MemTotal: lots\n");
    EXPECT_EQ(m.read_proc_fs(102, 0), -1);
    EXPECT_EQ(m.calc_free_real_mem(), 8000512);
  }
}

TEST(MemoryInfo, LoadAverage) {
  {
    RootGuard g(fixtureDir() + "/sample-a");
    EXPECT_FLOAT_EQ(calc_load_avg(), 0.52f);
  }
  {
    KernelTree t;
    EXPECT_FLOAT_EQ(get_linux_load_avg(), -1.0f) << "no /proc/loadavg";
    t.write("/proc/loadavg", "0.5 0.1\n");
    EXPECT_FLOAT_EQ(get_linux_load_avg(), -1.0f) << "fewer than three numbers";
  }
  EXPECT_GE(calc_load_avg(), 0.0f);
}

TEST(MemoryInfo, RealMachineMatchesProcMeminfo) {
  long long kb = -1;
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("MemTotal:", 0) == 0) std::istringstream(line.substr(9)) >> kb;
  ASSERT_GT(kb, 0);
  MemoryInfo& m = MemoryInfo::local();
  ASSERT_EQ(m.read_proc_fs(), 0);
  EXPECT_EQ(m.calc_total_regular_real_mem(), kb);
  EXPECT_EQ(m.calc_total_config_real_mem(), (kb >> 10) + ((kb >> 9) & 1));
  EXPECT_GT(m.calc_free_real_mem(), 0);
}

}  // namespace
