// MutexInternal and CondInternal: the pthread forms behind Mutex and
// Condition.  Timed waits use the monotonic clock, so a change of the time
// of day neither shortens nor stretches them.
#include <cerrno>
#include <ctime>

#include "lib/thread/Condition.h"
#include "lib/thread/Mutex.h"

MutexInternal::MutexInternal() { pthread_mutex_init(&mtx_, nullptr); }
MutexInternal::~MutexInternal() { pthread_mutex_destroy(&mtx_); }
int MutexInternal::lock() { return pthread_mutex_lock(&mtx_); }
int MutexInternal::unlock() { return pthread_mutex_unlock(&mtx_); }
pthread_mutex_t* MutexInternal::mutex() { return &mtx_; }

CondInternal::CondInternal() {
  pthread_condattr_t a;
  pthread_condattr_init(&a);
  pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
  pthread_cond_init(&cnd_, &a);
  pthread_condattr_destroy(&a);
}
CondInternal::~CondInternal() { pthread_cond_destroy(&cnd_); }

int CondInternal::wait(Mutex& m) { return pthread_cond_wait(&cnd_, m.internal_mtx->mutex()); }

int CondInternal::timed_wait(Mutex& m, int ms) {
  if (ms < 0) ms = 0;
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += (long)(ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return pthread_cond_timedwait(&cnd_, m.internal_mtx->mutex(), &ts);
}

int CondInternal::signal() { return pthread_cond_signal(&cnd_); }
int CondInternal::broadcast() { return pthread_cond_broadcast(&cnd_); }
