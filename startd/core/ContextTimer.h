// ContextTimer, TerminatedJobTimer, AcctTimer, LimitTimer, JobAcctLimitTimer:
// the node daemon's interval timers.
// ContextTimer runs the machine-report tick (the daemon checks whether it
// was orphaned, then evaluates the machine and, every PollsPerUpdate-th
// tick, reports it); TerminatedJobTimer sweeps the directory of ended steps
// every hour and verifies the active steps; AcctTimer sends the active
// steps' accounting totals, LimitTimer checks their CPU limits, and
// JobAcctLimitTimer does both, the limits first, when one timer serves both.
// Input:  update_interval(ms) arms or re-arms a timer (0 stops it);
//         wakeup() runs the next tick at once.
// Action: the common library's IntervalTimer runs IntervalAction on a
//         thread of its own; the action calls the daemon it was given.
// Caveat: each destructor stops its timer first, so no action runs on a
//         daemon that is being destroyed.
#pragma once

#include "lib/thread/IntervalTimer.h"

namespace startd {

class Startd;

class ContextTimer : public IntervalTimer {
 public:
  explicit ContextTimer(Startd* d) : daemon_(d) {}
  ~ContextTimer() override { stop(); }
  void IntervalAction() override;

 private:
  Startd* daemon_;
};

class TerminatedJobTimer : public IntervalTimer {
 public:
  explicit TerminatedJobTimer(Startd* d) : daemon_(d) {}
  ~TerminatedJobTimer() override { stop(); }
  void IntervalAction() override;

 private:
  Startd* daemon_;
};

class AcctTimer : public IntervalTimer {
 public:
  explicit AcctTimer(Startd* d) : daemon_(d) {}
  ~AcctTimer() override { stop(); }
  void IntervalAction() override;

 private:
  Startd* daemon_;
};

class LimitTimer : public IntervalTimer {
 public:
  explicit LimitTimer(Startd* d) : daemon_(d) {}
  ~LimitTimer() override { stop(); }
  void IntervalAction() override;

 private:
  Startd* daemon_;
};

class JobAcctLimitTimer : public IntervalTimer {
 public:
  explicit JobAcctLimitTimer(Startd* d) : daemon_(d) {}
  ~JobAcctLimitTimer() override { stop(); }
  void IntervalAction() override;

 private:
  Startd* daemon_;
};

// The intervals (milliseconds) of the node daemon's timers for the four
// configured periods (seconds; 0 means the default of 300 s, one report per
// tick): P the context tick, N ticks per report, A the accounting period,
// L the limit period (never longer than one report cycle).
struct StartdTimerIntervals {
  int P = 0, N = 0, A = 0, L = 0;
  int context = 0, acct_limit = 0, acct = 0, limit = 0, terminated = 0;
  static StartdTimerIntervals compute(int polling_frequency, int polls_per_update, int job_acct_q_policy,
                                      int job_limit_policy);
};

}  // namespace startd
