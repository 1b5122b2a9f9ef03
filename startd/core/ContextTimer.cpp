// The actions of the node daemon's interval timers and their intervals.
#include "startd/core/ContextTimer.h"

#include <algorithm>
#include <climits>

#include "startd/core/Startd.h"

namespace startd {

namespace {
// Every action runs holding the configuration lock for reading, as the
// transactions do: a reconfiguration (which holds it for writing) never
// changes the settings while an action reads them.
struct ConfigRead {
  explicit ConfigRead(Startd* d, const char* who) : d_(d), who_(who) { d_->config_lock.pr(who_); }
  ~ConfigRead() { d_->config_lock.v(who_); }
  Startd* d_;
  const char* who_;
};
}  // namespace

void ContextTimer::IntervalAction() {
  ConfigRead g(daemon_, "ContextTimer::IntervalAction");
  daemon_->check_orphan();
  daemon_->updateContext();
  // A manager that deliveries could not reach for too long goes to the
  // local master.
  daemon_->checkManagerSilence();
}

void TerminatedJobTimer::IntervalAction() {
  ConfigRead g(daemon_, "TerminatedJobTimer::IntervalAction");
  daemon_->check_terminated_dir(60);
  daemon_->Starters.verifySteps();
}

void AcctTimer::IntervalAction() {
  ConfigRead g(daemon_, "AcctTimer::IntervalAction");
  daemon_->Starters.send_acct_totals();
}

void LimitTimer::IntervalAction() {
  ConfigRead g(daemon_, "LimitTimer::IntervalAction");
  daemon_->Starters.job_limit_check();
}

void JobAcctLimitTimer::IntervalAction() {
  ConfigRead g(daemon_, "JobAcctLimitTimer::IntervalAction");
  daemon_->Starters.job_limit_check();
  daemon_->Starters.send_acct_totals();
}

namespace {
// Seconds to milliseconds, 300000 for 0 (or less), never past INT_MAX.
int periodMs(int seconds) {
  if (seconds <= 0) return 300000;
  return int(std::min<long long>(seconds * 1000LL, INT_MAX));
}
}  // namespace

StartdTimerIntervals StartdTimerIntervals::compute(int polling_frequency, int polls_per_update,
                                                   int job_acct_q_policy, int job_limit_policy) {
  StartdTimerIntervals t;
  t.P = periodMs(polling_frequency);
  t.N = polls_per_update > 0 ? polls_per_update : 1;
  t.A = periodMs(job_acct_q_policy);
  t.L = int(std::min<long long>(static_cast<long long>(t.P) * t.N, periodMs(job_limit_policy)));
  t.context = t.P;
  if (t.A <= t.L) {
    t.acct_limit = t.A;
  } else {
    t.acct = t.A;
    t.limit = t.L;
  }
  t.terminated = 3600000;
  return t;
}

}  // namespace startd
