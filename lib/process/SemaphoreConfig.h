// SemaphoreConfig: the configuration lock of a daemon.
// Input:  pr (read) while a transaction runs; p (write) for reconfiguration,
//         manager changes and shutdown; v releases either.  Each takes the
//         caller's name for its trace.
// Action: a reader/writer lock; a waiting writer goes before new readers, so
//         a reconfiguration is never starved by a stream of transactions.
// Caveat: traced under 0x20 with the Configuration texts; a thread never
//         takes it twice.
#pragma once

#include <condition_variable>
#include <mutex>

class SemaphoreConfig {
 public:
  void pr(const char* who);
  void p(const char* who);
  void v(const char* who);
  // "Unlocked", "Shared" or "Exclusive".
  const char* state() const;
  int sharedLocks() const;

 private:
  const char* state_locked() const;
  mutable std::mutex lock_;
  std::condition_variable cond_;
  int readers_ = 0;
  bool writer_ = false;
  int writers_waiting_ = 0;
};
