// ContextTimer, TerminatedJobTimer: the actions of the node daemon's timers.
#include "startd/ContextTimer.h"

#include "startd/Startd.h"

void ContextTimer::IntervalAction() {
  daemon_->check_orphan();
  daemon_->updateContext();
}

void TerminatedJobTimer::IntervalAction() {
  daemon_->check_terminated_dir(60);
  daemon_->Starters.verifySteps();
}
