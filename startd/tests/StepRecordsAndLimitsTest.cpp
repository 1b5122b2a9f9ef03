// The node daemon's arithmetic and records for restarts, usage and limits:
// the timer intervals for the configured periods, the step CPU limit
// arithmetic (saturation), the CPU check's once-per-step signalling, the
// best usage at the end of a run, the last event's name, the process
// table's resize band, the round trip of every node record of a step's
// status file (and the files that cannot be read whole), the usage file,
// and the failed recovery's VACATED state.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <climits>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "lib/model/Job.h"
#include "lib/model/Status.h"
#include "lib/model/StepVars.h"
#include "startd/core/ContextTimer.h"
#include "startd/usage/ProcessTable.h"
#include "startd/core/Startd.h"
#include "startd/core/StartdStep.h"
#include "startd/starters/StarterTable.h"
#include "startd/core/StatusFile.h"
#include "tests/harness/Harness.h"

using namespace startd;

namespace {

// A step of the test with one reference, given back at the end.
struct TestStep {
  StartdStep* s;
  TestStep() : s(new StartdStep(0)) { StarterTable::stepRef(s, "test"); }
  // A rebuilt step's reference is on its job.
  ~TestStep() { StarterTable::stepUnref(s, "test"); }
  StartdStep* operator->() const { return s; }
};

// Captures the statuses a step sends on.
struct Captured {
  std::vector<int> states;
  std::vector<std::string> messages;
  Captured() {
    StartdStep::statusSender = [this](StartdStep& st) {
      states.push_back(st.status_state);
      messages.push_back(st.message);
    };
  }
  ~Captured() { StartdStep::statusSender = nullptr; }
};

Rusage usage(long usec_user_sec, long user_usec, long sys_sec = 0, long sys_usec = 0) {
  Rusage r;
  r.ru_utime_sec = usec_user_sec;
  r.ru_utime_usec = user_usec;
  r.ru_stime_sec = sys_sec;
  r.ru_stime_usec = sys_usec;
  return r;
}

TEST(StartdTimerIntervals, TableOfConfiguredPeriods) {
  struct Case {
    int polling, polls, acct, limit;
    int context, acct_limit, acct_only, limit_only;
  } cases[] = {
      // All 0: 300 s, one report per tick, one timer for both.
      {0, 0, 0, 0, 300000, 300000, 0, 0},
      // L = min(60 s x 2, 900 s) = 120 s; A = 600 s > L: two timers.
      {60, 2, 600, 900, 60000, 0, 600000, 120000},
      // A equal to L selects the combined timer.
      {60, 2, 120, 900, 60000, 120000, 0, 0},
      // The limit period shorter than the report cycle.
      {30, 4, 300, 10, 30000, 0, 300000, 10000},
      // Negative periods count as unset; huge ones saturate, never wrap.
      {-5, -1, INT_MAX, INT_MAX, 300000, 0, INT_MAX, 300000},
  };
  for (const Case& c : cases) {
    StartdTimerIntervals t = StartdTimerIntervals::compute(c.polling, c.polls, c.acct, c.limit);
    SCOPED_TRACE(testing::Message() << c.polling << "," << c.polls << "," << c.acct << "," << c.limit);
    EXPECT_EQ(t.context, c.context);
    EXPECT_EQ(t.acct_limit, c.acct_limit);
    EXPECT_EQ(t.acct, c.acct_only);
    EXPECT_EQ(t.limit, c.limit_only);
    EXPECT_EQ(t.terminated, 3600000);
    EXPECT_GE(t.N, 1);
    // Exactly one of the combined and the separate limit timers runs.
    EXPECT_NE(t.acct_limit > 0, t.limit > 0);
  }
}

TEST(StartdLimits, LimitsFactorSaturates) {
  struct Case {
    int64_t limit;
    int tasks;
    int64_t want;
  } cases[] = {
      {100, 4, 400},
      {100, 1, 100},
      {INT64_MAX, 4, INT64_MAX},
      {-1, 4, -1},
      {-7, 3, -7},
      {0, 5, 0},
      {INT64_MAX / 2 + 1, 2, INT64_MAX},
      {INT64_MAX / 3, 3, (INT64_MAX / 3) * 3},
      {INT64_MAX / 3 + 1, 3, INT64_MAX},
      {INT64_MAX - 1, 2, INT64_MAX},
      {50, 0, 50},
  };
  for (const Case& c : cases)
    EXPECT_EQ(StartdStep::limitsFactor(c.limit, c.tasks), c.want) << c.limit << " x " << c.tasks;
}

TEST(StartdLimits, WhichValuesAreLimitsAndWhatCpuTimeCounts) {
  EXPECT_FALSE(StartdStep::limitSet(0));
  EXPECT_FALSE(StartdStep::limitSet(-1));
  EXPECT_FALSE(StartdStep::limitSet(INT64_MAX));
  EXPECT_TRUE(StartdStep::limitSet(1));
  EXPECT_TRUE(StartdStep::limitSet(INT64_MAX - 1));
  struct Case {
    Rusage r;
    int64_t want;
  } cases[] = {
      {usage(3, 0, 1, 0), 4},
      {usage(3, 500000, 1, 499999), 4},  // 999999 microseconds: no carry
      {usage(3, 500000, 1, 500000), 5},  // past 999999: one more second
      {usage(0, 999999, 0, 999999), 1},
      {usage(LONG_MAX, 0, LONG_MAX, 999999), INT64_MAX},
  };
  for (const Case& c : cases) EXPECT_EQ(StartdStep::cpuSeconds(c.r), c.want);
}

TEST(StartdLimits, CpuCheckSignalsEachLimitOncePerStepAtLeastTheLimit) {
  Captured sent;
  TestStep st;
  st->step_id = "node.example.com.1.0";
  st->StarterPid = 0;  // no starter: a limit finishes the step here
  st->status_state = Status::STATE_RUNNING;
  st->hard_cpu_step_limit = 10;
  st->soft_cpu_step_limit = 5;
  auto check = [&](Rusage r) {
    st->_dispatch_usage->step_rusage = r;
    std::unique_lock<std::shared_mutex> kl(st->_stepLock);
    st->job_limit_check();
  };
  check(usage(4, 999999));
  EXPECT_EQ(st->Flags & 0x60, 0);
  EXPECT_TRUE(sent.states.empty());
  // Exactly the soft limit: signalled.
  check(usage(5, 0));
  EXPECT_EQ(st->Flags & 0x60, 0x20);
  ASSERT_EQ(sent.states.size(), 1u);
  EXPECT_EQ(sent.states[0], Status::STATE_REMOVED);
  check(usage(9, 0));
  EXPECT_EQ(sent.states.size(), 1u);
  check(usage(10, 0));
  EXPECT_EQ(st->Flags & 0x60, 0x60);
  EXPECT_EQ(sent.states.size(), 2u);
  check(usage(100, 0));
  EXPECT_EQ(sent.states.size(), 2u);

  // Both at once in one check.
  Captured again;
  TestStep both;
  both->step_id = "node.example.com.2.0";
  both->status_state = Status::STATE_RUNNING;
  both->hard_cpu_step_limit = 2;
  both->soft_cpu_step_limit = 2;
  both->_dispatch_usage->step_rusage = usage(1, 600000, 0, 500000);
  {
    std::unique_lock<std::shared_mutex> kl(both->_stepLock);
    both->job_limit_check();
  }
  EXPECT_EQ(both->Flags & 0x60, 0x60);
  EXPECT_EQ(again.states.size(), 2u);

  // With a starter: orders.  A soft limit reached in the same check as the
  // hard one is not sent: the hard order ends the step.
  struct Orders {
    std::vector<int> types;
    Orders() {
      StartdStep::limitOrderSender = [this](StartdStep&, int t) { types.push_back(t); };
    }
    ~Orders() { StartdStep::limitOrderSender = nullptr; }
  };
  struct OrderCase {
    Rusage used;
    std::vector<int> sent;
  } order_cases[] = {
      {usage(2, 0), {0}},     // both at once: the hard one alone
      {usage(1, 0), {}},      // neither
  };
  for (const OrderCase& oc : order_cases) {
    Orders orders;
    TestStep run;
    run->step_id = "node.example.com.3.0";
    run->StarterPid = int(getpid());
    run->status_state = Status::STATE_RUNNING;
    run->hard_cpu_step_limit = 2;
    run->soft_cpu_step_limit = 2;
    run->_dispatch_usage->step_rusage = oc.used;
    {
      std::unique_lock<std::shared_mutex> kl(run->_stepLock);
      run->job_limit_check();
    }
    EXPECT_EQ(orders.types, oc.sent);
  }
  {
    // The soft limit first, the hard one in a later check: both sent.
    Orders orders;
    TestStep run;
    run->step_id = "node.example.com.4.0";
    run->StarterPid = int(getpid());
    run->status_state = Status::STATE_RUNNING;
    run->hard_cpu_step_limit = 4;
    run->soft_cpu_step_limit = 2;
    for (long sec : {2L, 3L, 4L, 5L}) {
      run->_dispatch_usage->step_rusage = usage(sec, 0);
      std::unique_lock<std::shared_mutex> kl(run->_stepLock);
      run->job_limit_check();
    }
    EXPECT_EQ(orders.types, (std::vector<int>{1, 0}));
    EXPECT_NE(run->Flags & 0x100, 0);
  }

  // No limit set: never signalled.
  TestStep none;
  none->status_state = Status::STATE_RUNNING;
  none->_dispatch_usage->step_rusage = usage(1000000, 0);
  {
    std::unique_lock<std::shared_mutex> kl(none->_stepLock);
    none->job_limit_check();
  }
  EXPECT_EQ(none->Flags & 0x60, 0);
  EXPECT_FALSE(none->jobLimits());
}

TEST(StartdLimits, WallClockExtensionSaturatesAndActsOnlyOnThePrimaryNode) {
  TestStep st;
  st->_level = 0;  // the primary node
  st->step_vars = new StepVars();
  st->step_vars->wall_clock_limit.hard_limit = INT_MAX - 5;
  st->step_vars->wall_clock_limit.soft_limit = 100;
  st->adjustWallClock(100, 1, 1);
  // A long extension never turns into a negative limit.
  EXPECT_EQ(st->step_vars->wall_clock_limit.hard_limit, INT_MAX);
  EXPECT_EQ(st->step_vars->wall_clock_limit.soft_limit, 200);
  st->adjustWallClock(INT64_MAX, 0, 1);
  EXPECT_EQ(st->step_vars->wall_clock_limit.soft_limit, INT_MAX);
  // Not the primary node: nothing changes.
  st->_level = 1;
  st->is_primary_node = 0;
  st->adjustWallClock(-50, 1, 1);
  EXPECT_EQ(st->step_vars->wall_clock_limit.hard_limit, INT_MAX);
  delete st->step_vars;
  st->step_vars = nullptr;
}

TEST(StartdLimits, StoppedStepsWallClockStandsStillAndReportsTheUsedPart) {
  struct Case {
    long hard, soft;
    long long gone_by;  // seconds the hard (else soft) timer has run
    bool primary;
    int used;  // what ignoreWallClock answers (about)
  } cases[] = {
      {3600, 1800, 600, true, 600},   // the hard timer's used part
      {-1, 1800, 300, true, 300},     // only a soft timer
      {3600, 1800, 600, false, 0},    // not the primary node: nothing
      {-1, -1, 0, true, 0},           // no wall clock at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.hard) + "/" + std::to_string(c.soft) + (c.primary ? " primary" : " other"));
    TestStep st;
    st->_level = 0;
    st->step_vars = new StepVars();
    st->step_vars->wall_clock_limit.hard_limit = c.hard;
    st->step_vars->wall_clock_limit.soft_limit = c.soft;
    st->setupWallClock();
    EXPECT_EQ(st->_hard_wall_clock_timer != nullptr, c.hard != -1);
    EXPECT_EQ(st->_soft_wall_clock_timer != nullptr, c.soft != -1);
    // The time that has run, as the timer sees it.
    Timer* lead = st->_hard_wall_clock_timer ? st->_hard_wall_clock_timer : st->_soft_wall_clock_timer;
    if (lead) lead->adjust(-c.gone_by);
    if (!c.primary) {
      st->_level = 1;
      st->is_primary_node = -1;  // the answer is kept: ask again at the new level
    }
    int used = st->ignoreWallClock();
    EXPECT_GE(used, c.used);
    EXPECT_LE(used, c.used + 2);
    for (Timer* t : {st->_hard_wall_clock_timer, st->_soft_wall_clock_timer}) {
      if (!t) continue;
      // Stopped, the timers keep their time; elsewhere they were left alone.
      EXPECT_EQ(t->isEnabled(), c.primary ? 0 : 1);
      EXPECT_EQ(t->flag, c.primary ? Timer::SUSPENDED : Timer::TIMER_ACTIVE);
    }
    int again = st->monitorWallClock();
    EXPECT_GE(again, c.used);
    EXPECT_LE(again, c.used + 2);
    for (Timer* t : {st->_hard_wall_clock_timer, st->_soft_wall_clock_timer}) {
      if (t) {
        EXPECT_EQ(t->flag, Timer::TIMER_ACTIVE);
      }
    }
    // The step's end ends the waiting threads, which free the timers.
    delete st->step_vars;
    st->step_vars = nullptr;
  }
}

// A serial step's wall clock runs from its entry into the starter table; a
// parallel step's from its READY (or, taken back later, from its entry).
TEST(StartdLimits, AParallelStepsWallClockStartsAtReady) {
  struct Case {
    const char* name;
    Step::parallel_mode type;
    int state_at_entry;
    bool primary;
    long hard, soft;
    bool at_entry, after_pending, after_ready;
  } cases[] = {
      {"serial", Step::SERIAL, Status::STATE_PENDING, true, 3600, 1800, true, true, true},
      {"parallel", Step::PARALLEL, Status::STATE_PENDING, true, 3600, 1800, false, false, true},
      {"parallel, soft only", Step::PARALLEL, Status::STATE_PENDING, true, -1, 1800, false, false, true},
      {"parallel taken back running", Step::PARALLEL, Status::STATE_RUNNING, true, 3600, 1800, true, true, true},
      {"parallel, other node", Step::PARALLEL, Status::STATE_PENDING, false, 3600, 1800, false, false, false},
      {"parallel, no limit", Step::PARALLEL, Status::STATE_PENDING, true, -1, -1, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness::TempDir dir;
    Startd sd;
    sd.execute_dir = dir.path();
    sd.Starters.execute_dir = dir.path();
    Captured sent;
    TestStep st;
    st->step_id = "h.30.0";
    st->parallel_type = c.type;
    st->_level = 0;
    st->is_primary_node = c.primary ? 1 : 0;
    st->step_vars = new StepVars();
    st->step_vars->wall_clock_limit.hard_limit = c.hard;
    st->step_vars->wall_clock_limit.soft_limit = c.soft;
    st->startd_enforce_wall_clock = c.hard != -1 || c.soft != -1 ? 1 : 0;
    st->status_state = c.state_at_entry;
    auto armed = [&] { return st->_hard_wall_clock_timer != nullptr || st->_soft_wall_clock_timer != nullptr; };
    ASSERT_EQ(sd.Starters.addEntry(st.s), 1);
    EXPECT_EQ(armed(), c.at_entry);
    Status report;
    if (c.state_at_entry == Status::STATE_PENDING) {
      report.state = Status::STATE_PENDING;
      {
        std::unique_lock<std::shared_mutex> g(st->_statusLock);
        st->receive_status(report);
      }
      EXPECT_EQ(armed(), c.after_pending);
    }
    Timer* hard_before = st->_hard_wall_clock_timer;
    report.state = Status::STATE_READY;
    {
      std::unique_lock<std::shared_mutex> g(st->_statusLock);
      st->receive_status(report);
    }
    EXPECT_EQ(armed(), c.after_ready);
    if (c.after_ready) {
      EXPECT_EQ(st->_hard_wall_clock_timer != nullptr, c.hard != -1);
      EXPECT_EQ(st->_soft_wall_clock_timer != nullptr, c.soft != -1);
    }
    // Later reports keep the timers that run.
    report.state = Status::STATE_RUNNING;
    {
      std::unique_lock<std::shared_mutex> g(st->_statusLock);
      st->receive_status(report);
    }
    if (hard_before) {
      EXPECT_EQ(st->_hard_wall_clock_timer, hard_before);
    }
    sd.Starters.removeEntry(st.s);
    delete st->step_vars;
    st->step_vars = nullptr;
  }
}

// A parallel step that must stand still when its starter reports READY
// (it was stopped while it was being set up) stops there, and its wall
// clock, just set at READY, stands still with it; a serial step's READY
// changes nothing, and a step that need not stand still keeps its clock
// running.  A preempt order that came while the step was pending is
// carried out at its READY, once.
TEST(StartdLimits, AParallelStepThatMustStandStillStopsItsWallClockAtReady) {
  struct Case {
    const char* name;
    Step::parallel_mode type;
    int needs_to_be_stopped;
    bool pending_preempt;
    bool suspended;   // the wall-clock timers after READY
    int still_needs;  // _needs_to_be_stopped after READY
  } cases[] = {
      {"parallel, must stand still", Step::PARALLEL, 1, false, true, 0},
      {"parallel, runs", Step::PARALLEL, 0, false, false, 0},
      {"serial, must stand still", Step::SERIAL, 1, false, false, 1},
      {"parallel, preempted while pending", Step::PARALLEL, 0, true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness::TempDir dir;
    Startd sd;
    sd.execute_dir = dir.path();
    sd.Starters.execute_dir = dir.path();
    Captured sent;
    TestStep st;
    st->step_id = "h.31.0";
    st->parallel_type = c.type;
    st->_level = 0;
    st->is_primary_node = 1;
    st->step_vars = new StepVars();
    st->step_vars->wall_clock_limit.hard_limit = 3600;
    st->step_vars->wall_clock_limit.soft_limit = 1800;
    st->startd_enforce_wall_clock = 1;
    st->status_state = Status::STATE_PENDING;
    ASSERT_EQ(sd.Starters.addEntry(st.s), 1);
    st->_needs_to_be_stopped = c.needs_to_be_stopped;
    if (c.pending_preempt) {
      std::unique_lock<std::shared_mutex> kl(st->_stepLock);
      EXPECT_EQ(st->preempt(), 0);
      EXPECT_TRUE(st->_pending_preempt);
      EXPECT_EQ(st->_stopped, 0);
    }
    Status report;
    report.state = Status::STATE_READY;
    {
      std::unique_lock<std::shared_mutex> g(st->_statusLock);
      st->receive_status(report);
    }
    ASSERT_NE(st->_hard_wall_clock_timer, nullptr);
    ASSERT_NE(st->_soft_wall_clock_timer, nullptr);
    for (Timer* t : {st->_hard_wall_clock_timer, st->_soft_wall_clock_timer})
      EXPECT_EQ(t->flag, c.suspended ? Timer::SUSPENDED : Timer::TIMER_ACTIVE);
    EXPECT_EQ(st->_needs_to_be_stopped, c.still_needs);
    EXPECT_FALSE(st->_pending_preempt);
    EXPECT_EQ(st->_stopped, c.suspended ? 1 : 0);
    // A later READY (a task of the step ended) stops nothing again.
    {
      std::unique_lock<std::shared_mutex> g(st->_statusLock);
      st->receive_status(report);
    }
    EXPECT_EQ(st->_stopped, c.suspended ? 1 : 0);
    sd.Starters.removeEntry(st.s);
    delete st->step_vars;
    st->step_vars = nullptr;
  }
}

TEST(StartdUsage, BestUsageKeepsTheMostUserTime) {
  struct Case {
    const char* what;
    bool snapshot;
    Rusage snap, dispatch, cumulative;
    long want_sec, want_usec;
  } cases[] = {
      {"measurement wins", false, {}, usage(7, 0), usage(5, 0), 7, 0},
      {"cumulative wins", false, {}, usage(5, 0), usage(7, 0), 7, 0},
      {"microseconds decide", false, {}, usage(5, 10), usage(5, 20), 5, 20},
      {"snapshot wins", true, usage(9, 0), usage(3, 0), usage(4, 0), 9, 0},
      {"snapshot loses to the cumulative", true, usage(6, 0), usage(3, 0), usage(8, 0), 8, 0},
      {"equal keeps the measurement", false, {}, usage(5, 5), usage(5, 5), 5, 5},
  };
  for (const Case& c : cases) {
    TestStep st;
    st->_dispatch_usage->step_rusage = c.dispatch;
    st->_dispatch_usage->starter_rusage = usage(0, 1);
    st->step_rusage_w() = c.cumulative;
    if (c.snapshot) {
      DispatchUsage* keep = st->_dispatch_usage.release();
      st->_dispatch_usage.reset(new DispatchUsage());
      st->_dispatch_usage->step_rusage = c.snap;
      st->save_usage();
      st->_dispatch_usage.reset(keep);
    }
    st->set_best_usage();
    SCOPED_TRACE(c.what);
    EXPECT_EQ(st->_dispatch_usage->step_rusage.ru_utime_sec, c.want_sec);
    EXPECT_EQ(st->_dispatch_usage->step_rusage.ru_utime_usec, c.want_usec);
    // Both end the same.
    EXPECT_EQ(st->step_rusage().ru_utime_sec, c.want_sec);
    EXPECT_EQ(st->step_rusage().ru_utime_usec, c.want_usec);
  }
}

TEST(StartdUsage, LastEventNamesAndEventsWithoutUsage) {
  EXPECT_EQ(StartdStep::lastEventName(Status::STATE_COMPLETED), "completed");
  EXPECT_EQ(StartdStep::lastEventName(Status::STATE_REJECTED), "rejected");
  EXPECT_EQ(StartdStep::lastEventName(Status::STATE_REMOVED), "removed");
  EXPECT_EQ(StartdStep::lastEventName(Status::STATE_VACATED), "vacated");
  EXPECT_EQ(StartdStep::lastEventName(16), "16");
  TestStep st;
  st->status_state = Status::STATE_COMPLETED;
  st->_dispatch_usage->step_rusage = usage(3, 0);
  st->last_acct_event();
  ASSERT_EQ(st->_dispatch_usage->event_usages.size(), 1);
  EXPECT_STREQ(st->_dispatch_usage->event_usages[0]->event_name.c_str(), "completed");
  EXPECT_EQ(st->_dispatch_usage->event_usages[0]->event, 1);
  EXPECT_EQ(st->_dispatch_usage->event_usages[0]->step_rusage.ru_utime_sec, 0);
  // A step told to end keeps its last measurement.
  st->Flags |= 0x100;
  st->calc_job_usage(0, "", usage(0, 0), usage(99, 0));
  EXPECT_EQ(st->_dispatch_usage->step_rusage.ru_utime_sec, 3);
  // Accounting detail: from the step for new nodes, from the node for old.
  st->oldest_vn_version = 231;
  st->accting_bits = 0;
  EXPECT_FALSE(st->detailedAccounting(2));
  st->accting_bits = Step::ACCTING_DETAIL;
  EXPECT_TRUE(st->detailedAccounting(0));
  st->oldest_vn_version = 219;
  EXPECT_FALSE(st->detailedAccounting(0));
  EXPECT_TRUE(st->detailedAccounting(2));
}

TEST(ProcessTableResize, GrowsPastTheCountAndShrinksBelowHalf) {
  struct Case {
    int procs, size, want;
  } cases[] = {
      {100, 1024, 101},   // fewer than half used: shrinks
      {512, 1024, 1024},  // exactly half: kept
      {511, 1024, 512},
      {1023, 1024, 1024},
      {1024, 1024, 1025},  // as many as entries: grows
      {5000, 1024, 5001},
      {0, 1024, 1},
      {0, 1, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(ProcessTable::resizedSize(c.procs, c.size), c.want) << c.procs << "/" << c.size;
}

// ---------------------------------------------------------------- status file

// A step with a distinct value in every node record.
void fill(StartdStep& s) {
  s.class_name = "long_class";
  s.schedd_host = "submit.example.com";
  s._parent_node = "parent.example.com";
  s._children = 3;
  s._level = 2;
  s.uid = 4242;
  s.soft_cpu_step_limit = INT64_MAX - 5;
  s.hard_cpu_step_limit = 40000000000LL;
  s._taskcount = 7;
  s.job_key = 65537;
  s.dispatch_time = 1800000123;
  s.is_primary_node = 0;
  s._hstate = 9;
  s.startd_enforce_wall_clock = 1;
  s.adapter_preemptable = 1;
  s.accting_bits = Step::ACCTING_ON | Step::ACCTING_DETAIL;
  s.oldest_vn_version = 220;
  s.all_children = {"c1.example.com", "c2.example.com", "c3.example.com"};
}

// Writes the file a running step has: the node daemon's records, the state
// and the starter's pid; `held`: the node daemon's records through one open
// file, as a new step's file is written, the rest each on its own.
std::string writeFile(const harness::TempDir& d, const std::string& id, StartdStep& s, bool held = false) {
  std::string path = d.file("job_status." + id);
  StatusFile sf(path.c_str());
  EXPECT_EQ(sf.create(), StatusFile::STATUS_FILE_OK);
  if (held) {
    EXPECT_EQ(sf.holdOpen(), StatusFile::STATUS_FILE_OK);
  }
  EXPECT_NE(s.saveToFile(sf), StatusFile::STATUS_FILE_FAILURE);
  EXPECT_EQ(sf.save(StatusFile::STATE, int32_t(Status::STATE_RUNNING)), StatusFile::STATUS_FILE_OK);
  if (held) {
    EXPECT_EQ(sf.sync(), StatusFile::STATUS_FILE_OK);
    EXPECT_EQ(sf.release(), StatusFile::STATUS_FILE_OK);
    // Released: a second release has nothing to close, a sync nothing to
    // flush.
    EXPECT_EQ(sf.release(), StatusFile::STATUS_FILE_FAILURE);
    EXPECT_EQ(sf.sync(), StatusFile::STATUS_FILE_FAILURE);
  }
  EXPECT_EQ(sf.save(StatusFile::STARTER_PID, int32_t(31337)), StatusFile::STATUS_FILE_OK);
  return path;
}

TEST(StatusFileRecords, EveryNodeRecordRestoresToTheSameValue) {
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "written through one open file" : "each record on its own");
    harness::TempDir d;
    const std::string id = "submit.example.com.12.0";
    TestStep a;
    fill(*a.s);
    std::string path = writeFile(d, id, *a.s, held);
    TestStep b;
    ASSERT_TRUE(b->reconstruct(("job_status." + id).c_str(), d.path().c_str()));
    EXPECT_EQ(b->stepId(), id);
    EXPECT_EQ(b->_number, 0);
    EXPECT_EQ(b->class_name, a->class_name);
    EXPECT_EQ(b->schedd_host, a->schedd_host);
    EXPECT_EQ(b->_parent_node, a->_parent_node);
    EXPECT_EQ(b->_children, a->_children);
    EXPECT_EQ(b->_level, a->_level);
    EXPECT_EQ(b->uid, a->uid);
    // The rebuilt step has a job of its own, named from its id.
    ASSERT_NE(b->job(), nullptr);
    EXPECT_EQ(std::string(b->job()->job_id.c_str()), "submit.example.com.12");
    EXPECT_EQ(b->job()->job_number, 12);
    EXPECT_EQ(std::string(b->job()->schedd_host.c_str()), a->schedd_host);
    ASSERT_NE(b->job()->credential(), nullptr);
    EXPECT_EQ(b->job()->credential()->uid, a->uid);
    ASSERT_EQ(b->job()->steps.size(), 1);
    EXPECT_EQ(b->job()->steps[0], b.s);
    EXPECT_NE(b->step_vars, nullptr);
    EXPECT_EQ(b->soft_cpu_step_limit, a->soft_cpu_step_limit);
    EXPECT_EQ(b->hard_cpu_step_limit, a->hard_cpu_step_limit);
    EXPECT_EQ(b->_taskcount, a->_taskcount);
    EXPECT_EQ(b->job_key, a->job_key);
    EXPECT_EQ(b->dispatch_time, a->dispatch_time);
    EXPECT_EQ(b->is_primary_node, a->is_primary_node);
    EXPECT_EQ(b->_hstate, a->_hstate);
    EXPECT_EQ(b->startd_enforce_wall_clock, a->startd_enforce_wall_clock);
    EXPECT_EQ(b->adapter_preemptable, a->adapter_preemptable);
    EXPECT_EQ(b->accting_bits, a->accting_bits);
    EXPECT_EQ(b->oldest_vn_version, a->oldest_vn_version);
    EXPECT_EQ(b->all_children, a->all_children);
    EXPECT_EQ(b->status_state, Status::STATE_RUNNING);
    EXPECT_EQ(b->StarterPid, 31337);
    EXPECT_EQ(b->checkpointing, 0);
    // The rebuilt step writes into the same file.
    ASSERT_NE(b->_status_file, nullptr);
    EXPECT_EQ(b->_status_file->fileName(), path);
  }
}

TEST(StatusFileRecords, AFileThatIsNotThereCannotBeHeldOpen) {
  harness::TempDir d;
  const std::string path = d.file("job_status.none.1.0");
  StatusFile sf(path.c_str());
  EXPECT_EQ(sf.holdOpen(), StatusFile::STATUS_FILE_FAILURE);
  EXPECT_EQ(sf.sync(), StatusFile::STATUS_FILE_FAILURE);
  EXPECT_EQ(sf.release(), StatusFile::STATUS_FILE_FAILURE);
  // A save without a held file still makes the file first.
  EXPECT_EQ(sf.save(StatusFile::STATE, int32_t(Status::STATE_PENDING)), StatusFile::STATUS_FILE_OK);
  int32_t state = -1;
  EXPECT_EQ(sf.restore(StatusFile::STATE, state), StatusFile::STATUS_FILE_OK);
  EXPECT_EQ(state, int32_t(Status::STATE_PENDING));
}

TEST(StatusFileRecords, FilesThatCannotBeReadWholeAreNotRebuilt) {
  const std::string id = "submit.example.com.13.0";
  enum Damage { NONE, TORN_LAST_RECORD, NEWER_FORMAT, NO_CHILDREN_LIST, NO_STATE, OLDER_DAEMON, GARBAGE, EMPTY };
  struct Case {
    const char* what;
    Damage damage;
    bool rebuilt;
  } cases[] = {
      {"whole", NONE, true},
      {"cut in its last record", TORN_LAST_RECORD, false},
      {"written by a newer format only", NEWER_FORMAT, false},
      {"without the subtree list", NO_CHILDREN_LIST, false},
      {"without a state", NO_STATE, false},
      {"from a daemon that wrote fewer records", OLDER_DAEMON, true},
      {"not a status file", GARBAGE, false},
      {"empty", EMPTY, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    harness::TempDir d;
    TestStep a;
    fill(*a.s);
    std::string path = d.file("job_status." + id);
    StatusFile sf(path.c_str());
    ASSERT_EQ(sf.create(), StatusFile::STATUS_FILE_OK);
    using SF = StatusFile;
    if (c.damage == OLDER_DAEMON) {
      // The records of an older daemon: no wall-clock, preemption,
      // accounting or version records.
      sf.save(SF::CLASS_NAME, a->class_name);
      sf.save(SF::SCHEDD_HOST, a->schedd_host);
      sf.save(SF::PARENT_NODE_NAME, a->_parent_node);
      sf.save(SF::USERID, int32_t(a->uid));
      sf.save(SF::STEP_SOFT_CPU_LIMIT, int64_t(5));
      sf.save(SF::STEP_HARD_CPU_LIMIT, int64_t(6));
      sf.save(SF::TASKCOUNT, int32_t(1));
      sf.save(SF::JOB_KEY, int32_t(3));
      sf.save(SF::DISPATCH_TIME, int64_t(77));
      sf.save(SF::CHILDREN_LIST, std::string(""));
    } else if (c.damage != NO_CHILDREN_LIST) {
      a->saveToFile(sf);
    } else {
      a->all_children.clear();
      // Everything but the list.
      sf.save(SF::CLASS_NAME, a->class_name);
      sf.save(SF::SCHEDD_HOST, a->schedd_host);
      sf.save(SF::PARENT_NODE_NAME, a->_parent_node);
      sf.save(SF::USERID, int32_t(a->uid));
      sf.save(SF::STEP_SOFT_CPU_LIMIT, int64_t(5));
      sf.save(SF::STEP_HARD_CPU_LIMIT, int64_t(6));
      sf.save(SF::TASKCOUNT, int32_t(1));
      sf.save(SF::JOB_KEY, int32_t(3));
      sf.save(SF::DISPATCH_TIME, int64_t(77));
    }
    if (c.damage != NO_STATE) sf.save(SF::STATE, int32_t(Status::STATE_RUNNING));
    sf.save(SF::STARTER_PID, int32_t(4321));
    if (c.damage == TORN_LAST_RECORD) {
      // The children list written last, cut in the middle by a crash.
      ASSERT_EQ(sf.save(SF::CHILDREN_LIST, std::string("late.example.com other.example.com")), SF::STATUS_FILE_OK);
      struct stat st;
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      ASSERT_EQ(truncate(path.c_str(), st.st_size - 5), 0);
    }
    if (c.damage == NEWER_FORMAT) {
      std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(8);
      const char compat[4] = {0, 0, 0, 9};
      f.write(compat, 4);
    }
    if (c.damage == GARBAGE) std::ofstream(path, std::ios::trunc) << "this is no status file at all\n";
    if (c.damage == EMPTY) std::ofstream(path, std::ios::trunc);
    TestStep b;
    bool got = b->reconstruct(("job_status." + id).c_str(), d.path().c_str());
    if (c.damage == TORN_LAST_RECORD) {
      // The torn record is not read; the whole earlier list still is.
      EXPECT_TRUE(got);
      EXPECT_EQ(b->all_children, a->all_children);
      continue;
    }
    EXPECT_EQ(got, c.rebuilt);
    if (c.damage == OLDER_DAEMON) {
      EXPECT_EQ(b->hard_cpu_step_limit, 6);
      EXPECT_EQ(b->soft_cpu_step_limit, 5);
      EXPECT_EQ(b->is_primary_node, -1);
      EXPECT_EQ(b->accting_bits, 0);
      EXPECT_GT(b->oldest_vn_version, 219);
    }
  }
}

TEST(StatusFileRecords, UsageFileRoundTripAndDamage) {
  harness::TempDir d;
  TestStep a;
  a->step_id = "submit.example.com.14.0";
  a->_dispatch_usage->usage_file = a->usageFilePath(d.path()).c_str();
  a->_dispatch_usage->step_rusage = usage(12, 345678, 9, 10);
  a->_dispatch_usage->step_rusage.ru_maxrss = 4096;
  a->_dispatch_usage->starter_rusage = usage(0, 250000);
  ASSERT_EQ(a->writeUsageFile(), 0);
  TestStep b;
  b->step_id = a->step_id;
  b->_dispatch_usage->usage_file = a->_dispatch_usage->usage_file;
  ASSERT_EQ(b->readUsageFile(), 0);
  EXPECT_EQ(b->_dispatch_usage->step_rusage.ru_utime_sec, 12);
  EXPECT_EQ(b->_dispatch_usage->step_rusage.ru_utime_usec, 345678);
  EXPECT_EQ(b->_dispatch_usage->step_rusage.ru_stime_sec, 9);
  EXPECT_EQ(b->_dispatch_usage->step_rusage.ru_maxrss, 4096);
  EXPECT_EQ(b->_dispatch_usage->starter_rusage.ru_utime_usec, 250000);
  // A cut file changes nothing.
  std::string path = a->_dispatch_usage->usage_file.c_str();
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  ASSERT_EQ(truncate(path.c_str(), st.st_size - 3), 0);
  TestStep c;
  c->_dispatch_usage->usage_file = path.c_str();
  EXPECT_EQ(c->readUsageFile(), 2);
  EXPECT_EQ(c->_dispatch_usage->step_rusage.ru_utime_sec, 0);
  unlink(path.c_str());
  EXPECT_EQ(c->readUsageFile(), 3);
}

TEST(StatusFileRecords, FailedRecoveryIsVacatedWithItsMessage) {
  Captured sent;
  harness::TempDir d;
  const std::string id = "submit.example.com.15.0";
  std::string path = d.file("job_status." + id);
  {
    StatusFile sf(path.c_str());
    ASSERT_EQ(sf.create(), StatusFile::STATUS_FILE_OK);
    sf.save(StatusFile::STATE, int32_t(Status::STATE_RUNNING));
  }
  TestStep st;
  EXPECT_FALSE(st->reconstruct(("job_status." + id).c_str(), d.path().c_str()));
  {
    std::unique_lock<std::shared_mutex> sl(st->_statusLock);
    st->failedRecovery();
  }
  ASSERT_EQ(sent.states.size(), 1u);
  EXPECT_EQ(sent.states[0], Status::STATE_VACATED);
  EXPECT_EQ(sent.messages[0], "Startd could not read Job Status File or reach the Starter.");
  StatusFile sf(path.c_str());
  int32_t state = 0;
  std::string msg;
  ASSERT_EQ(sf.restore(StatusFile::STATE, state), StatusFile::STATUS_FILE_OK);
  EXPECT_EQ(state, Status::STATE_VACATED);
  ASSERT_EQ(sf.restore(StatusFile::MESSAGE, msg), StatusFile::STATUS_FILE_OK);
  EXPECT_EQ(msg, "Startd could not read Job Status File or reach the Starter.");
  EXPECT_TRUE(st->finalStatusSent());
}

}  // namespace

// ---------------------------------------------------------------- restart

namespace restart_test {

struct Sent {
  std::string id;
  int state;
  std::string message;
};

// A pid that no longer runs: a child that has ended and been waited for.
int endedPid() {
  pid_t p = fork();
  if (p == 0) _exit(0);
  int st = 0;
  waitpid(p, &st, 0);
  return int(p);
}

void writeRunning(const std::string& path, int state, int starter_pid) {
  TestStep a;
  fill(*a.s);
  a->_level = 0;
  a->is_primary_node = 1;
  a->all_children.clear();
  StatusFile sf(path.c_str());
  ASSERT_EQ(sf.create(), StatusFile::STATUS_FILE_OK);
  a->saveToFile(sf);
  sf.save(StatusFile::STATE, int32_t(state));
  sf.save(StatusFile::STARTER_PID, int32_t(starter_pid));
}

TEST(RestartRebuild, StepsWhoseStarterIsGoneOrThatEndedMeanwhileAreFinished) {
  harness::TempDir dir;
  Startd sd;
  sd.execute_dir = dir.path();
  std::vector<Sent> sent;
  StartdStep::statusSender = [&](StartdStep& s) { sent.push_back({s.stepId(), s.status_state, s.message}); };
  // Running when the daemon went, its starter gone since.
  writeRunning(dir.file("job_status.h.1.0"), Status::STATE_RUNNING, endedPid());
  // Ended while the daemon was away (the starter wrote its final state).
  writeRunning(dir.file("job_status.h.2.0"), Status::STATE_COMPLETED, endedPid());
  // A record that cannot be read, and no starter left to ask for the step.
  writeRunning(dir.file("job_status.h.3.0"), Status::STATE_RUNNING, endedPid());
  ASSERT_EQ(StatusFile(dir.file("job_status.h.3.0").c_str()).save(StatusFile::TASKCOUNT, std::string("bad")),
            StatusFile::STATUS_FILE_OK);
  sd.cleanup_execute_dir();
  StartdStep::statusSender = nullptr;
  std::map<std::string, Sent> by_id;
  for (const Sent& s : sent) by_id[s.id] = s;
  ASSERT_EQ(by_id.count("h.1.0"), 1u);
  EXPECT_EQ(by_id["h.1.0"].state, Status::STATE_VACATED);
  EXPECT_EQ(by_id["h.1.0"].message, "Starter terminated abnormally without reporting status.");
  ASSERT_EQ(by_id.count("h.2.0"), 1u);
  EXPECT_EQ(by_id["h.2.0"].state, Status::STATE_COMPLETED);
  ASSERT_EQ(by_id.count("h.3.0"), 1u);
  EXPECT_EQ(by_id["h.3.0"].state, Status::STATE_VACATED);
  EXPECT_EQ(by_id["h.3.0"].message, "Startd could not read Job Status File or reach the Starter.");
  // All left the table; their files are kept in the terminated directory
  // until the job-queue daemon has their final state.
  EXPECT_EQ(sd.Starters.activeSteps(), 0);
  // (The unreadable one's are gone: the terminated directory's check at
  // start-up cannot read them either.)
  EXPECT_FALSE(std::filesystem::exists(dir.file("job_status.h.3.0")));
  for (const char* id : {"h.1.0", "h.2.0"}) {
    EXPECT_FALSE(std::filesystem::exists(dir.file(std::string("job_status.") + id))) << id;
    EXPECT_TRUE(std::filesystem::exists(dir.file(std::string("terminated/job_status.") + id))) << id;
  }
}

// A step the starter sent back after a restart (insertStep) takes its end
// from the status file: a damaged exit record is no end of code 0.
TEST(RestartRebuild, AStepTakenBackFromItsStarterWithADamagedExitRecordIsAFailedRecovery) {
  enum Exit { WHOLE, NONE_WRITTEN, SHORT, LONG, EMPTY };
  struct Case {
    const char* name;
    Exit exit;
    int state;
    int code;
  } cases[] = {
      {"whole", WHOLE, Status::STATE_COMPLETED, 3 << 8},
      {"none written", NONE_WRITTEN, Status::STATE_RUNNING, 0},
      {"two bytes", SHORT, Status::STATE_COMPLETED, 0},
      {"eight bytes", LONG, Status::STATE_COMPLETED, 0},
      {"empty", EMPTY, Status::STATE_COMPLETED, 0},
      {"two bytes while running", SHORT, Status::STATE_RUNNING, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness::TempDir dir;
    Startd sd;
    sd.execute_dir = dir.path();
    sd.Starters.execute_dir = dir.path();
    struct Got {
      int state;
      int code;
      std::string message;
    };
    std::vector<Got> sent;
    StartdStep::statusSender = [&](StartdStep& s) { sent.push_back({s.status_state, s.completion_code, s.message}); };
    const std::string id = "h.20.0";
    const std::string path = dir.file("job_status." + id);
    writeRunning(path, c.state, getpid());
    {
      StatusFile sf(path.c_str());
      const char bytes[8] = {0, 0, 3, 0, 0, 0, 0, 0};
      if (c.exit == WHOLE) sf.save(StatusFile::MASTER_EXIT_STATUS, int32_t(3 << 8));
      if (c.exit == SHORT) sf.save(StatusFile::MASTER_EXIT_STATUS, bytes, 2);
      if (c.exit == LONG) sf.save(StatusFile::MASTER_EXIT_STATUS, bytes, 8);
      if (c.exit == EMPTY) sf.save(StatusFile::MASTER_EXIT_STATUS, bytes, 0);
      // The state the starter writes after the exit record.
      sf.save(StatusFile::STATE, int32_t(c.state));
    }
    auto* s = new StartdStep(0);
    StarterTable::stepRef(s, "test");
    s->step_id = id.c_str();
    s->schedd_host = "submit.example.com";
    sd.Starters.insertStep(s, getpid());
    StartdStep::statusSender = nullptr;
    ASSERT_FALSE(sent.empty());
    const Got& last = sent.back();
    if (c.exit == WHOLE) {
      EXPECT_EQ(last.state, Status::STATE_COMPLETED);
      EXPECT_EQ(last.code, 3 << 8);
      EXPECT_EQ(sd.Starters.activeSteps(), 0);
    } else if (c.exit == NONE_WRITTEN) {
      // Still running: taken back, nothing given up.
      EXPECT_EQ(last.state, Status::STATE_RUNNING);
      EXPECT_EQ(sd.Starters.activeSteps(), 1);
      sd.Starters.removeEntry(s);
    } else {
      for (const Got& g : sent) EXPECT_NE(g.state, Status::STATE_COMPLETED);
      EXPECT_EQ(last.state, Status::STATE_VACATED);
      EXPECT_EQ(last.message, "Startd could not read Job Status File or reach the Starter.");
      EXPECT_EQ(sd.Starters.activeSteps(), 0);
    }
    StarterTable::stepUnref(s, "test");
  }
}

}  // namespace restart_test
