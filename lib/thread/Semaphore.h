// Semaphore: the system's reader/writer lock, also used as a counting
// semaphore (built with value 0, p() blocks until another thread's v()).
// Input:  the initial value (1 for a lock) and a sem_type.
// Action: p() takes it for writing, pr() for reading (any number of readers
//         or one writer), v() releases whichever hold the caller has; the
//         Thread* forms act for the given thread; pr_promote/promote move a
//         read hold to a write hold, demote a write hold to a read hold.
//         Every operation forwards to the owned SemInternal.
// Caveat: writers are preferred: a reader that asks while a writer waits
//         waits too, so a thread must not take the same lock for reading
//         twice.  Trace every named acquire and release with the macros of
//         lib/thread/LockTrace.h.
#pragma once

#include <atomic>

#include "lib/thread/SynchronizationEvent.h"

class Thread;

enum sem_type { SEM_DEFAULT = 0, SEM_TALLY = 1, SEM_NOCONFIG = 2, SEM_SINGLE = 3, SEM_MULTI = 4, SEM_ABORT = 5 };

class SemInternal {
 public:
  int value;         // free units minus waiting threads (1 = free lock)
  int reader_count;  // shared holders

  explicit SemInternal(int initial) : value(initial), reader_count(0) {}
  SemInternal(const SemInternal&) = delete;
  SemInternal& operator=(const SemInternal&) = delete;
  virtual ~SemInternal() {}
  virtual int p() = 0;
  virtual int pr() = 0;
  virtual int v() = 0;
  virtual int p(Thread* t) = 0;
  virtual int pr(Thread* t) = 0;
  virtual int v(Thread* t) = 0;
  virtual int pr_promote() = 0;
  virtual int promote() = 0;
  virtual int demote() = 0;
  // Id of the thread holding the write lock (Thread::self_id form), 0 if none.
  virtual unsigned long getWriteLockHolder() = 0;
  virtual int do_v() = 0;

  // Text of the state for traces: "Unlocked", "Locked Exclusive" or
  // "Shared Lock".  Always a literal: safe to print after the lock moved on.
  virtual const char* state() = 0;
  // Consistent reads of value and reader_count (taken under the lock's own
  // mutex); traces use these.
  virtual int current_value() = 0;
  virtual int current_readers() = 0;

  // The library's implementation for a value and a sem_type.
  static SemInternal* create(int initial, int type);
};

class Semaphore : public SynchronizationEvent {
 public:
  SemInternal* internal_sem;
  unsigned int id;

  static std::atomic<unsigned int> next_lock_id;

  explicit Semaphore(int initial = 1, int unused = 0, sem_type type = SEM_DEFAULT)
      : internal_sem(SemInternal::create(initial, type)), id(next_lock_id.fetch_add(1)) {
    (void)unused;
  }
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  ~Semaphore() override { delete internal_sem; }

  void post_ready() override { v(); }
  virtual int p() { return internal_sem->p(); }
  virtual int pr() { return internal_sem->pr(); }
  virtual int v() { return internal_sem->v(); }
  virtual int p(Thread* t) { return internal_sem->p(t); }
  virtual int pr(Thread* t) { return internal_sem->pr(t); }
  virtual int v(Thread* t) { return internal_sem->v(t); }
  virtual int pr_promote() { return internal_sem->pr_promote(); }
  virtual int promote() { return internal_sem->promote(); }
  virtual int demote() { return internal_sem->demote(); }

  const char* state() const { return internal_sem->state(); }
  int value() const { return internal_sem->current_value(); }
  int reader_count() const { return internal_sem->current_readers(); }
  unsigned long getWriteLockHolder() const { return internal_sem->getWriteLockHolder(); }
  // Whether the calling thread holds the write lock.
  bool heldForWriteByMe() const;
};
