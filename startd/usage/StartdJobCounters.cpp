// StartdJobCounters: the node's job counters and the scaling of processor
// times by the machine's speed factor.
// Input:  step states; times, limits and usage records measured here.
// Action: counts one step per state reached; multiplies times and limits by
//         `machine_factor`, saturating at 2147483647 ("no limit" and negative
//         values pass unchanged).
// Caveat: scaling keeps the whole time in 64 bits and normalises the
//         microseconds, so no second is lost or wrapped.
#include <cmath>
#include <cstdint>
#include <mutex>

#include "startd/core/Startd.h"

namespace startd {

void Startd::incrJobCount(int state) {
  std::unique_lock<std::shared_mutex> g(count_lock);
  switch (state) {
    case STATE_PENDING: ++totalJobsReceived; break;
    case STATE_SUSPENDED: ++totalJobsSuspended; break;
    case STATE_COMPLETED: ++totalJobsCompleted; break;
    case STATE_REJECTED: ++totalJobsRejected; break;
    case STATE_REMOVED: ++totalJobsRemoved; break;
    case STATE_VACATED: ++totalJobsVacated; break;
    default: break;
  }
}

int Startd::limitsUnFactor(int value) {
  if (value < 0 || value == 2147483647) return value;
  double product = double(value) * double(machine_factor);
  if (product > 2147483647.0) return 2147483647;
  return int(product);
}

void Startd::cpuscaleTimeval(struct timeval* tv) {
  if (!tv) return;
  // The whole time in microseconds, scaled once, then split again.
  long double usec = (static_cast<long double>(tv->tv_sec) * 1000000.0L + tv->tv_usec) *
                     static_cast<long double>(machine_factor);
  if (usec < 0) usec = 0;
  const long double max_usec = static_cast<long double>(INT64_MAX / 2);
  if (usec > max_usec) usec = max_usec;
  int64_t total = static_cast<int64_t>(std::llround(usec));
  tv->tv_sec = static_cast<time_t>(total / 1000000);
  tv->tv_usec = static_cast<suseconds_t>(total % 1000000);
}

void Startd::cpuscaleRusage(rusage64* ru) {
  if (!ru) return;
  cpuscaleTimeval(&ru->ru_utime);
  cpuscaleTimeval(&ru->ru_stime);
}

}  // namespace startd
