// SemaphoreConfig: see SemaphoreConfig.h.
#include "lib/process/SemaphoreConfig.h"

#include "lib/log/dprintfx.h"

// The caller must hold lock_. The mutex is not recursive, so locking here would deadlock pr, p and
// v, which call this while holding it.
const char* SemaphoreConfig::state_locked() const {
  if (writer_) return "Exclusive";
  if (readers_ > 0) return "Shared";
  return "Unlocked";
}

const char* SemaphoreConfig::state() const {
  std::lock_guard<std::mutex> hold(lock_);
  return state_locked();
}

int SemaphoreConfig::sharedLocks() const {
  std::lock_guard<std::mutex> hold(lock_);
  return readers_;
}

void SemaphoreConfig::pr(const char* who) {
  std::unique_lock<std::mutex> hold(lock_);
  dprintfx(D_LOCKS, "LOCK: %s: Attempting to lock Configuration for read, (Current state is %s)\n",
           who, state_locked());
  // With two readers inside and one writer waiting, a third reader blocks here until that writer
  // has come and gone.
  cond_.wait(hold, [this] { return !writer_ && writers_waiting_ == 0; });
  ++readers_;
  dprintfx(D_LOCKS, "%s: Got Configuration read lock, (Current state is %s, shared locks = %d)\n",
           who, state_locked(), readers_);
}

void SemaphoreConfig::p(const char* who) {
  std::unique_lock<std::mutex> hold(lock_);
  dprintfx(D_LOCKS, "LOCK: %s: Attempting to lock Configuration for write, (Current state is %s)\n",
           who, state_locked());
  // Counted before the wait, so new readers hold back while the present ones drain.
  ++writers_waiting_;
  cond_.wait(hold, [this] { return !writer_ && readers_ == 0; });
  --writers_waiting_;
  writer_ = true;
  dprintfx(D_LOCKS, "%s: Got Configuration write lock, (Current state is %s)\n", who,
           state_locked());
}

void SemaphoreConfig::v(const char* who) {
  std::unique_lock<std::mutex> hold(lock_);
  // Readers and a writer never hold the lock together, so writer_ alone tells which kind is being
  // released.
  if (writer_)
    writer_ = false;
  else if (readers_ > 0)
    --readers_;
  dprintfx(D_LOCKS,
           "LOCK: %s: Unlocked Configuration, (Current state is %s, remaining shared locks = %d)\n",
           who, state_locked(), readers_);
  hold.unlock();
  // Readers and writers sleep on one condition; waking just one could pick a thread that still
  // cannot go on.
  cond_.notify_all();
}
