// Process snapshot from fixture /proc trees and from the real /proc.
#include "startd/usage/ProcessSnapshot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "startd/core/Startd.h"
#include "startd/tests/MetricsFixture.h"

using namespace startd;

namespace {

// A stat line of `items` fields: pid, (comm), state, ppid, then numbers
// where field k holds k * 10 (so parsed fields are easy to check).
std::string statLine(int pid, const std::string& comm, int ppid, int items = 52) {
  std::string s = std::to_string(pid) + " (" + comm + ") S " + std::to_string(ppid);
  for (int k = 4; k < items; ++k) s += " " + std::to_string(k * 10);
  return s + "\n";
}

void writeProcs(KernelTree& t, int count) {
  for (int pid = 1; pid <= count; ++pid)
    t.write("/proc/" + std::to_string(pid) + "/stat", statLine(pid, "p" + std::to_string(pid), pid - 1));
}

TEST(ProcessSnapshot, GrowsPast1024Processes) {
  const struct {
    int procs, max;
  } cases[] = {{1023, 1024}, {1024, 1123}, {1200, 1222}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.procs);
    KernelTree t;
    writeProcs(t, c.procs);
    t.write("/proc/meminfo", "MemTotal: 1 kB\n");  // non-process entries are skipped
    ProcessSnapshot s;
    ASSERT_EQ(s.Initialize(), 1);
    EXPECT_EQ(s.MaxProcs, 1024);
    ASSERT_EQ(s.GetProcInfo(), 1);
    EXPECT_EQ(s.NumProcs, c.procs);
    EXPECT_EQ(s.MaxProcs, c.max);
    std::vector<bool> seen(c.procs + 1, false);
    for (int i = 0; i < s.NumProcs; ++i) {
      const _ProcInfo& p = s.Proc[i];
      ASSERT_GE(p.pi_pid, 1);
      ASSERT_LE(p.pi_pid, c.procs);
      EXPECT_EQ(p.pi_ppid, p.pi_pid - 1);
      seen[p.pi_pid] = true;
    }
    EXPECT_EQ(std::count(seen.begin() + 1, seen.end(), true), c.procs) << "records survive the growth";
    // A second scan reuses the grown array.
    ASSERT_EQ(s.GetProcInfo(), 1);
    EXPECT_EQ(s.NumProcs, c.procs);
  }
}

TEST(ProcessSnapshot, ParsesStatFields) {
  _ProcInfo r;
  ASSERT_TRUE(ProcessSnapshot::setFieldsFromStat(r, statLine(4242, "starter", 17).c_str()));
  EXPECT_EQ(r.pi_pid, 4242);
  EXPECT_STREQ(r.pi_comm, "starter");
  EXPECT_EQ(r.pi_state, 'S');
  EXPECT_EQ(r.pi_ppid, 17);
  EXPECT_EQ(r.pi_pgrp, 40);
  EXPECT_EQ(r.pi_sid, 50);
  EXPECT_EQ(r.pi_flags, 80u);
  EXPECT_EQ(r.minflt, 90u);
  EXPECT_EQ(r.cminflt, 100u);
  EXPECT_EQ(r.majflt, 110u);
  EXPECT_EQ(r.cmajflt, 120u);
  EXPECT_EQ(r.utime, 130);
  EXPECT_EQ(r.stime, 140);
  EXPECT_EQ(r.cutime, 150);
  EXPECT_EQ(r.cstime, 160);
  EXPECT_EQ(r.nswap, 350u);
  EXPECT_EQ(r.cnswap, 360u);

  // Names with spaces and parentheses, and names past 16 characters.
  ASSERT_TRUE(ProcessSnapshot::setFieldsFromStat(r, statLine(5, "my (odd) job", 3).c_str()));
  EXPECT_STREQ(r.pi_comm, "my (odd) job");
  EXPECT_EQ(r.pi_ppid, 3);
  EXPECT_EQ(r.utime, 130);
  ASSERT_TRUE(ProcessSnapshot::setFieldsFromStat(r, statLine(6, "abcdefghijklmnopqrst", 1).c_str()));
  EXPECT_STREQ(r.pi_comm, "abcdefghijklmnop");

  int items = 0;
  EXPECT_FALSE(ProcessSnapshot::setFieldsFromStat(r, statLine(7, "short", 1, 43).c_str(), &items));
  EXPECT_EQ(items, 43);
  EXPECT_TRUE(ProcessSnapshot::setFieldsFromStat(r, statLine(7, "enough", 1, 44).c_str(), &items));
}

TEST(ProcessSnapshot, ShortStatFileFailsTheSnapshot) {
  KernelTree t;
  writeProcs(t, 3);
  t.write("/proc/9/stat", statLine(9, "broken", 1, 43));
  ProcessSnapshot s;
  s.Initialize();
  EXPECT_EQ(s.GetProcInfo(), 0);
}

TEST(ProcessSnapshot, VanishedProcessIsSkipped) {
  KernelTree t;
  writeProcs(t, 3);
  t.write("/proc/12/status", "gone\n");  // directory left, stat already gone
  ProcessSnapshot s;
  s.Initialize();
  EXPECT_EQ(s.GetProcInfo(), 1);
  EXPECT_EQ(s.NumProcs, 3);
}

TEST(ProcessSnapshot, UsageFromClockTicks) {
  _ProcInfo p{};
  p.utime = 250;
  p.stime = 101;
  p.cutime = 7;
  p.cstime = 300;
  p.minflt = 5;
  p.majflt = 6;
  p.nswap = 7;
  p.cminflt = 8;
  rusage64 ru, cru;
  ProcessSnapshot::get_usage(p, 100, ru, cru);
  EXPECT_EQ(ru.ru_utime.tv_sec, 2);
  EXPECT_EQ(ru.ru_utime.tv_usec, 500000);
  EXPECT_EQ(ru.ru_stime.tv_sec, 1);
  EXPECT_EQ(ru.ru_stime.tv_usec, 10000);
  EXPECT_EQ(ru.ru_minflt, 5);
  EXPECT_EQ(ru.ru_majflt, 6);
  EXPECT_EQ(ru.ru_nswap, 7);
  EXPECT_EQ(cru.ru_utime.tv_sec, 0);
  EXPECT_EQ(cru.ru_utime.tv_usec, 70000);
  EXPECT_EQ(cru.ru_stime.tv_sec, 3);
  EXPECT_EQ(cru.ru_minflt, 8);
  EXPECT_EQ(sizeof(rusage64), 144u);
}

TEST(ProcessSnapshot, RealProcFindsThisProcess) {
  ProcessSnapshot s;
  ASSERT_EQ(s.Initialize(), 1);
  ASSERT_EQ(s.GetProcInfo(), 1);
  bool found = false;
  for (int i = 0; i < s.NumProcs; ++i) {
    if (s.Proc[i].pi_pid != getpid()) continue;
    found = true;
    EXPECT_EQ(s.Proc[i].pi_ppid, getppid());
    EXPECT_EQ(s.Proc[i].pi_state, 'R');
  }
  EXPECT_TRUE(found);
}

}  // namespace
