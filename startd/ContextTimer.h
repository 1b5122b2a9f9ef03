// ContextTimer, TerminatedJobTimer: the node daemon's interval timers.
// ContextTimer runs the machine-report tick (the daemon checks whether it
// was orphaned, then evaluates the machine and, every PollsPerUpdate-th
// tick, reports it); TerminatedJobTimer sweeps the directory of ended steps
// every hour and verifies the active steps.
// Input:  update_interval(ms) arms or re-arms a timer (0 stops it);
//         wakeup() runs the next tick at once.
// Action: the common library's IntervalTimer runs IntervalAction on a
//         thread of its own; the action calls the daemon it was given.
// Caveat: each destructor stops its timer first, so no action runs on a
//         daemon that is being destroyed.
#pragma once

#include "lib/thread/IntervalTimer.h"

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
