// The process table over fixture /proc trees (names, reallocation, the
// direct children and every process below a starter), the user-name cache,
// the kill and vacate mapping (status, signal value -> signal to the
// starter or an order) and the shutdown count that never goes below 0.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>

#include "lib/trans/AllCommands.h"
#include "startd/usage/ProcessTable.h"
#include "startd/core/StartdStep.h"
#include "startd/starters/StarterTable.h"
#include "startd/tests/MetricsFixture.h"

using namespace startd;

namespace {

std::string statLine(int pid, const std::string& comm, int ppid, char state = 'S', int start = 0) {
  std::string s = std::to_string(pid) + " (" + comm + ") " + state + " " + std::to_string(ppid);
  for (int k = 4; k < 52; ++k) s += " " + std::to_string(k == 21 ? start : k * 10);
  return s + "\n";
}

void proc(KernelTree& t, int pid, int ppid, const std::string& comm = "p", char state = 'S') {
  t.write("/proc/" + std::to_string(pid) + "/stat", statLine(pid, comm, ppid, state, 1000 + pid));
}

TEST(ProcessTable, LabelsZombiesAndTheIdleProcess) {
  KernelTree t;
  proc(t, 0, 0, "swapper");
  proc(t, 7, 1, "gone", 'Z');
  proc(t, 8, 1, "a-rather-long-command-name");
  ProcessTable pt;
  ASSERT_EQ(pt.walk_tree(), 1);
  EXPECT_STREQ(pt.entry(0)->label, "*kernel*");
  EXPECT_STREQ(pt.entry(7)->label, "*zombie*");
  EXPECT_STREQ(pt.entry(8)->label, "a-rather-long-co");
}

TEST(ProcessTable, ReallocatesOnlyOutsideTheBand) {
  const struct {
    int procs, size;
  } cases[] = {{300, 301}, {600, 1024}, {1500, 1501}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.procs);
    KernelTree t;
    for (int pid = 2; pid < c.procs + 2; ++pid) proc(t, pid, 1);
    ProcessTable pt;
    ASSERT_EQ(pt.size, 1024);
    ASSERT_EQ(pt.walk_tree(), 1);
    EXPECT_EQ(pt.size, c.size);
    EXPECT_EQ(pt.usedEntries(), c.procs);
  }
}

// A starter (100) with children, grandchildren and a process that left its
// process group but is still below it; another starter's tree beside it.
TEST(ProcessTable, FindsChildrenAndEveryProcessBelowAStarter) {
  KernelTree t;
  proc(t, 1, 0, "init");
  proc(t, 100, 1, "Varn_starter");
  for (int c : {101, 102, 103, 104, 105}) proc(t, c, 100, "task");
  proc(t, 110, 101, "grandchild");
  proc(t, 111, 110, "setsid-child");
  proc(t, 200, 1, "Varn_starter");
  proc(t, 201, 200, "other");
  ProcessTable pt;
  ASSERT_EQ(pt.walk_tree(), 1);
  int pids[8] = {};
  EXPECT_EQ(pt.get_child_pids(100, 8, pids), 5);
  EXPECT_EQ(std::set<int>(pids, pids + 5), (std::set<int>{101, 102, 103, 104, 105}));
  EXPECT_EQ(pt.get_child_pids(100, 4, pids), 0) << "five children do not fit in four";
  std::set<int> below;
  for (const ProcessTable::Seen& s : pt.descendants(100)) {
    below.insert(s.pid);
    EXPECT_EQ(s.start, 1000u + unsigned(s.pid));
  }
  EXPECT_EQ(below, (std::set<int>{101, 102, 103, 104, 105, 110, 111}));
  EXPECT_TRUE(pt.descendants(999).empty());
}

TEST(ProcessTable, StillRunningComparesTheStartTime) {
  KernelTree t;
  proc(t, 300, 1, "task");
  EXPECT_TRUE(ProcessTable::stillRunning({300, 1300}));
  EXPECT_FALSE(ProcessTable::stillRunning({300, 1299})) << "the pid was reused";
  EXPECT_FALSE(ProcessTable::stillRunning({301, 1301})) << "gone";
  proc(t, 302, 1, "task", 'Z');
  EXPECT_FALSE(ProcessTable::stillRunning({302, 1302})) << "a zombie has ended";
}

TEST(ProcessTable, UserNamesComeFromTheCache) {
  EXPECT_EQ(ProcessTableEntry::idtouser(0), "root");
  EXPECT_EQ(ProcessTableEntry::idtouser(4000000000u), "");
  std::string own = ProcessTableEntry::idtouser(getuid());
  EXPECT_FALSE(own.empty());
  if (getpwnam("nobody")) {
    unsigned nobody = getpwnam("nobody")->pw_uid;
    EXPECT_EQ(ProcessTableEntry::idtouser(nobody), "nobody");
    EXPECT_EQ(ProcessTableEntry::idtouser(nobody), "nobody");
  }
}

TEST(JobControl, KillAndVacateMapping) {
  using A = StartdStep::KillAction;
  const struct {
    const char* what;
    bool vacate;
    int status, value, pid;
    int signal, command, kill_OK;
    bool reject, vacated;
  } cases[] = {
      {"removal", false, 1, -1, 123, SIGINT, 0, 0, false, false},
      {"abnormal kill", false, 0, -1, 123, SIGQUIT, 0, 0, false, false},
      {"removal with a signal value", false, 1, 9, 123, 0, KillJobCmd, 2, false, false},
      {"abnormal kill with a signal value", false, 0, 9, 123, 0, KillJobCmd, 3, false, false},
      {"vacate", true, 1, -1, 123, SIGTSTP, 0, 0, false, false},
      {"vacate with a signal value", true, 1, 15, 123, 0, VacateJobCmd, 2, false, false},
      {"kill before the starter", false, 1, -1, 0, 0, 0, 0, true, false},
      {"vacate before the starter", true, 1, 15, 0, 0, 0, 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    A a = StartdStep::killAction(c.vacate, c.status, c.value, c.pid, SIGTSTP);
    EXPECT_EQ(a.signal, c.signal);
    EXPECT_EQ(a.command, c.command);
    EXPECT_EQ(a.kill_OK, c.kill_OK);
    EXPECT_EQ(a.reject, c.reject);
    EXPECT_EQ(a.vacated, c.vacated);
  }
}

TEST(JobControl, ShutdownCountNeverGoesBelowZero) {
  const struct {
    const char* ops;
    int count;
  } cases[] = {{"-", 0}, {"+-", 0}, {"+--", 0}, {"++-", 1}, {"--++", 2}, {"+-+-+", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ops);
    StarterTable t;
    for (const char* o = c.ops; *o; ++o) {
      if (*o == '+')
        t.incrShutdownActiveCount();
      else
        t.decrShutdownActiveCount();
      EXPECT_GE(t.shutdownActiveCount(), 0);
    }
    EXPECT_EQ(t.shutdownActiveCount(), c.count);
  }
}

}  // namespace
