// Mutex: plain mutual exclusion (waits for child processes, queues).
// Input:  none.
// Action: lock()/unlock() through the owned MutexInternal; mutex() gives
//         the underlying pthread mutex for a Condition.
// Caveat: not recursive; the destructor deletes the internal object and
//         clears the pointer.
#pragma once

#include <pthread.h>

class MutexInternal {
 public:
  MutexInternal();
  MutexInternal(const MutexInternal&) = delete;
  MutexInternal& operator=(const MutexInternal&) = delete;
  virtual ~MutexInternal();
  virtual int lock();
  virtual int unlock();
  virtual pthread_mutex_t* mutex();

 private:
  pthread_mutex_t mtx_;
};

class Mutex {
 public:
  MutexInternal* internal_mtx;

  Mutex() : internal_mtx(new MutexInternal) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  ~Mutex() {
    delete internal_mtx;
    internal_mtx = nullptr;
  }
  int lock() { return internal_mtx->lock(); }
  int unlock() { return internal_mtx->unlock(); }
};

// Holds a Mutex for a scope.
class MutexLock {
 public:
  explicit MutexLock(Mutex& m) : m_(m) { m_.lock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  ~MutexLock() { m_.unlock(); }

 private:
  Mutex& m_;
};
