// JobIntake: whether the job cache holds the jobs of every job-queue daemon
// since the resource manager started.
// Input:  at start, the job-queue daemons that had a job key range before
//         (the spool file "keys") and are still job-queue daemons of the
//         configuration, and how long queries may wait for them; then each
//         daemon's whole job list (the all-jobs event after its reset), or
//         its end (its shutdown notice, the liveness monitor: also a
//         daemon silent since the start for longer than the machine update
//         interval).
// Action: a daemon is awaited until its list arrives or it is known to be
//         down.  waitComplete() holds a query back while daemons are
//         awaited, until the wait that began at start has run out, and
//         answers whether the cache is complete; past that time it answers
//         at once.
// Caveat: the cache is never complete for a daemon that stays silent: its
//         queries are told so (the answer's ending integer) rather than
//         shown an empty queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace resmgr {

class JobIntake {
 public:
  using Clock = std::chrono::steady_clock;

  // The daemons awaited from now on, and until when queries wait.
  void expect(const std::vector<std::string>& hosts, Clock::time_point deadline);
  // `host` sent its whole job list, or is down: no longer awaited.
  void arrived(const std::string& host);
  void gone(const std::string& host);
  // True when nothing is awaited (at once, or within the wait of start).
  bool waitComplete();
  bool complete();
  std::vector<std::string> awaited();
  // When the daemons began to be awaited.
  Clock::time_point since();
  // Ends every wait at once (shutdown).
  void release();

 private:
  void drop(const std::string& host, const char* why);

  std::mutex lock_;
  std::condition_variable cond_;
  std::set<std::string> awaited_;  // under lock_
  Clock::time_point deadline_{};   // under lock_
  Clock::time_point since_{};      // under lock_
  bool released_ = false;          // under lock_
};

}  // namespace resmgr
