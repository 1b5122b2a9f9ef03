// Semaphore: the system's reader/writer lock, also used as a counting
// semaphore (built with value 0, p() blocks until another thread's v()).
// Input:  the initial value (1 for a lock) and a sem_type.
// Action: p() takes it for writing, pr() for reading (any number of readers
//         or one writer), v() releases whichever hold the caller has; the
//         Thread* forms act for the given thread; pr_promote/promote move a
//         read hold to a write hold, demote a write hold to a read hold.
//         Every operation forwards to the owned SemInternal, made by the
//         first operation that takes or releases the lock (a lock that is
//         never taken, like those of most queued steps, holds no heap
//         memory); the state queries answer from the initial value until then.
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
  unsigned int id;

  static std::atomic<unsigned int> next_lock_id;

  explicit Semaphore(int initial = 1, int unused = 0, sem_type type = SEM_DEFAULT)
      : id(next_lock_id.fetch_add(1)),
        initial_(static_cast<short>(initial)),
        type_(static_cast<unsigned char>(type)) {
    (void)unused;
  }
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  ~Semaphore() override { delete internal_.load(std::memory_order_acquire); }

  void post_ready() override { v(); }
  virtual int p() { return sem()->p(); }
  virtual int pr() { return sem()->pr(); }
  virtual int v() { return sem()->v(); }
  virtual int p(Thread* t) { return sem()->p(t); }
  virtual int pr(Thread* t) { return sem()->pr(t); }
  virtual int v(Thread* t) { return sem()->v(t); }
  virtual int pr_promote() { return sem()->pr_promote(); }
  virtual int promote() { return sem()->promote(); }
  virtual int demote() { return sem()->demote(); }

  const char* state() const {
    SemInternal* s = made();
    return s ? s->state() : (initial_ > 0 ? "Unlocked" : "Locked Exclusive");
  }
  int value() const {
    SemInternal* s = made();
    return s ? s->current_value() : initial_;
  }
  int reader_count() const {
    SemInternal* s = made();
    return s ? s->current_readers() : 0;
  }
  unsigned long getWriteLockHolder() const {
    SemInternal* s = made();
    return s ? s->getWriteLockHolder() : 0;
  }
  // Whether the calling thread holds the write lock.
  bool heldForWriteByMe() const;

 private:
  SemInternal* made() const { return internal_.load(std::memory_order_acquire); }
  // The internals, made on first use: threads that race to make them agree
  // on one (the others' are deleted).
  SemInternal* sem() {
    SemInternal* s = made();
    return s ? s : make();
  }
  SemInternal* make();

  // Kept small, beside the id (a queued step holds two locks): the initial
  // values are 0 and 1, the types below 8.
  short initial_;
  unsigned char type_;
  std::atomic<SemInternal*> internal_{nullptr};
};
