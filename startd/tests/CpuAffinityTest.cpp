// The CPU affinity table on the real machine: rows, reservations, pinning a
// real child process, recovery; physical grouping through package ids.
#include "startd/machine/CpuAffinity.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace startd;

namespace {

// Checks the affinity table on the CPUs this process may use, so expected counts come from its own
// mask. The LOGICAL test takes one table through reserve, pin, clear, recover and exhaust, and
// each step builds on the counts the last one left. Child gives it a real pid to pin, and two
// subclasses replace package discovery so that PHYSICAL grouping does not depend on the processor.
int allowedCpus() {
  cpu_set_t s;
  sched_getaffinity(0, sizeof s, &s);
  return CPU_COUNT(&s);
}

// The child sleeps in pause() until the destructor kills it; waitpid() then reaps it, and until
// that call its pid cannot be reused.
struct Child {
  pid_t pid;
  Child() {
    pid = fork();
    if (pid == 0) {
      pause();
      _exit(0);
    }
  }
  ~Child() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

TEST(CpuAffinity, LogicalTablePinsAndFreesAChild) {
  StartdLinuxCpuAffinity t("LOGICAL");
  EXPECT_EQ(t.cpuCount(), -1);
  cpu_set_t before;
  sched_getaffinity(0, sizeof before, &before);
  int n = allowedCpus();
  // The first reservation also builds the table, and the result is the number of CPUs left: 7 of
  // 8.
  EXPECT_EQ(t.reserveCpu("s.1.0"), n - 1);
  EXPECT_EQ(t.cpuCount(), n);
  cpu_set_t after;
  sched_getaffinity(0, sizeof after, &after);
  EXPECT_TRUE(CPU_EQUAL(&before, &after)) << "the daemon's own mask is restored";
  auto rows = t.rows();
  ASSERT_EQ(static_cast<int>(rows.size()), n);
  for (const auto& r : rows) {
    EXPECT_EQ(CPU_COUNT(&r.current_mask), 1);
    EXPECT_TRUE(CPU_ISSET(r.logical_cpu_id, &r.current_mask));
    EXPECT_EQ(r.running_pid, 0);
  }

  Child c;
  ASSERT_EQ(t.setAffinity("s.1.0", c.pid), 0);
  cpu_set_t got = t.getAffinity("s.1.0", c.pid);
  EXPECT_TRUE(CPU_EQUAL(&got, &rows[0].current_mask));
  EXPECT_EQ(t.rows()[0].running_pid, c.pid);
  // Back to n, so the pin used up the reservation; had it survived, n - 1 would be left.
  EXPECT_EQ(t.clearAffinity("s.1.0", c.pid), n);
  EXPECT_EQ(t.clearAffinity("s.1.0", c.pid), -1) << "a pid that holds no row";
  EXPECT_EQ(t.availableCpuCount(), n);

  // After a restart: the row whose mask the process has goes back to it.
  if (n >= 3) {
    sched_setaffinity(c.pid, sizeof rows[2].current_mask, &rows[2].current_mask);
    EXPECT_EQ(t.recoverCpu("s.1.0", c.pid), n);
    EXPECT_EQ(t.rows()[2].running_pid, c.pid);
  }

  // Every CPU reserved: the next reservation is refused.
  for (int i = 0; i < n; ++i) t.reserveCpu("s.2.0");
  EXPECT_EQ(t.availableCpuCount(), 0);
  EXPECT_EQ(t.reserveCpu("s.3.0"), -1);
  EXPECT_EQ(t.releaseCpu("s.2.0"), 1);
  EXPECT_EQ(t.printCpuMask(rows[0].current_mask).back(), rows[0].logical_cpu_id == 0 ? '1' : '0');
}

TEST(CpuAffinity, OtherSettingReservesNothing) {
  StartdLinuxCpuAffinity t("NONE");
  EXPECT_EQ(t.reserveCpu("s.1.0"), -1);
  EXPECT_EQ(t.availableCpuCount(), -1);
  EXPECT_EQ(t.cpuCount(), allowedCpus());
  Child c;
  EXPECT_EQ(t.setAffinity("s.1.0", c.pid), -2);
  EXPECT_EQ(t.reserveCpu("s.1.0"), -1);
  EXPECT_EQ(t.availableCpuCount(), -1) << "a refused pin does not change the count";
}

// Package ids from a fixed rule instead of CPUID: 4 logical CPUs per package.
struct FourPerPackage : StartdLinuxCpuAffinity {
  using StartdLinuxCpuAffinity::StartdLinuxCpuAffinity;
  // Gives the package of the CPU the thread is on at that moment, so the thread must be bound to
  // the CPU asked about: CPU 3 gives 0, CPU 5 gives 1.
  int discoverPhysicalCpu() override { return sched_getcpu() / 4; }
};
struct UnknownVendor : StartdLinuxCpuAffinity {
  using StartdLinuxCpuAffinity::StartdLinuxCpuAffinity;
  int discoverPhysicalCpu() override { return -1; }
};

TEST(CpuAffinity, PhysicalTableHasOneRowPerPackage) {
  cpu_set_t s;
  sched_getaffinity(0, sizeof s, &s);
  for (int i = 0; i < 8; ++i)
    if (!CPU_ISSET(i, &s)) GTEST_SKIP() << "needs CPUs 0-7";
  cpu_set_t eight;
  CPU_ZERO(&eight);
  for (int i = 0; i < 8; ++i) CPU_SET(i, &eight);
  ASSERT_EQ(sched_setaffinity(0, sizeof eight, &eight), 0);
  FourPerPackage t("PHYSICAL");
  t.initialize();
  // The mask matters only while initialize() runs. It is put back before the checks because a
  // failing ASSERT_EQ returns at once and would leave later tests confined to eight CPUs.
  sched_setaffinity(0, sizeof s, &s);
  EXPECT_EQ(t.cpuCount(), 2);
  EXPECT_EQ(t.availableCpuCount(), 2);
  auto rows = t.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(CPU_COUNT(&rows[0].current_mask), 4);
  EXPECT_EQ(CPU_COUNT(&rows[1].current_mask), 4);
  EXPECT_TRUE(CPU_ISSET(0, &rows[0].current_mask));
  EXPECT_TRUE(CPU_ISSET(7, &rows[1].current_mask));
}

TEST(CpuAffinity, UnknownVendorLeavesPhysicalTableEmpty) {
  UnknownVendor t("PHYSICAL");
  t.initialize();
  // Without package ids both counts stay at -1, as in a table not yet built, rather than 0.
  EXPECT_EQ(t.cpuCount(), -1);
  EXPECT_EQ(t.availableCpuCount(), -1);
  EXPECT_TRUE(t.rows().empty());
  UnknownVendor l("LOGICAL");
  l.initialize();
  EXPECT_EQ(l.cpuCount(), allowedCpus()) << "logical rows do not need package ids";
}

}  // namespace
