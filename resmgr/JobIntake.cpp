// JobIntake: see JobIntake.h.
#include "resmgr/JobIntake.h"

#include "lib/log/dprintfx.h"

namespace resmgr {

// Keeps the set of daemons whose job lists are still missing and lets query threads wait on it.
// expect() fills the set and cancels an earlier release, arrived() and gone() take hosts out
// through drop(), and a waiter goes on once the set is empty, release() is called or the deadline
// passes. The shared state is read and written under lock_.
void JobIntake::expect(const std::vector<std::string>& hosts, Clock::time_point deadline) {
  std::lock_guard<std::mutex> g(lock_);
  awaited_.clear();
  awaited_.insert(hosts.begin(), hosts.end());
  deadline_ = deadline;
  since_ = Clock::now();
  released_ = false;
  for (const std::string& h : awaited_)
    dprintfx(D_ALWAYS, "Job queries wait for the job list of the job-queue daemon on %s.\n", h.c_str());
}

void JobIntake::drop(const std::string& host, const char* why) {
  bool now_complete = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    // A host that is not awaited, such as one reporting a second time, ends here with no log line
    // and no wake-up.
    if (awaited_.erase(host) == 0) return;
    now_complete = awaited_.empty();
  }
  dprintfx(D_ALWAYS, "The job-queue daemon on %s %s.\n", host.c_str(), why);
  if (now_complete) dprintfx(D_ALWAYS, "Every job-queue daemon has sent its job list.\n");
  cond_.notify_all();
}

void JobIntake::arrived(const std::string& host) { drop(host, "has sent its job list"); }
void JobIntake::gone(const std::string& host) { drop(host, "is down; its job list is no longer awaited"); }

bool JobIntake::waitComplete() {
  std::unique_lock<std::mutex> g(lock_);
  cond_.wait_until(g, deadline_, [this] { return awaited_.empty() || released_; });
  // A release or the deadline ends the wait too, so the set decides the answer: with one host left
  // in it the result is false.
  return awaited_.empty();
}

bool JobIntake::complete() {
  std::lock_guard<std::mutex> g(lock_);
  return awaited_.empty();
}

std::vector<std::string> JobIntake::awaited() {
  std::lock_guard<std::mutex> g(lock_);
  return {awaited_.begin(), awaited_.end()};
}

JobIntake::Clock::time_point JobIntake::since() {
  std::lock_guard<std::mutex> g(lock_);
  return since_;
}

void JobIntake::release() {
  {
    std::lock_guard<std::mutex> g(lock_);
    released_ = true;
  }
  cond_.notify_all();
}

}  // namespace resmgr
