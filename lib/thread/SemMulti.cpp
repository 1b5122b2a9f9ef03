// SemMulti: the library's SemInternal, a reader/writer lock that is also a
// counting semaphore.
// Input:  an initial value: the number of free write units (1 for a lock,
//         0 for a semaphore that p() waits on until someone's v()).
// Action: p() waits for a free unit and no readers, then holds a unit;
//         pr() joins the readers when no writer holds or waits (the first
//         reader takes the unit, the last gives it back); v() ends a read
//         hold when readers hold the lock, else gives a unit back.
// Caveat: writers are preferred over new readers.  `value` is the free
//         units minus the threads waiting; `reader_count` the readers.
#include <pthread.h>

#include "lib/thread/Semaphore.h"
#include "lib/thread/Thread.h"

namespace {

// The holder a Thread* form acts for: that thread, or the caller.
unsigned long holder_of(Thread* t) { return t && t->handle() ? t->handle() : Thread::self_id(); }

class SemMulti : public SemInternal {
 public:
  explicit SemMulti(int initial) : SemInternal(initial), avail_(initial) {
    pthread_mutex_init(&mtx_, nullptr);
    pthread_cond_init(&cnd_, nullptr);
  }
  ~SemMulti() override {
    pthread_cond_destroy(&cnd_);
    pthread_mutex_destroy(&mtx_);
  }

  int p() override { return take_write(Thread::self_id()); }
  int pr() override { return take_read(); }
  int v() override { return release(); }
  int p(Thread* t) override { return take_write(holder_of(t)); }
  int pr(Thread*) override { return take_read(); }
  int v(Thread*) override { return release(); }

  int pr_promote() override { return promote(); }

  int promote() override {
    pthread_mutex_lock(&mtx_);
    if (reader_count_ == 1 && waiting_w_ == 0) {  // the only reader: convert in place
      reader_count_ = 0;
      writer_ = Thread::self_id();
      sync_fields();
      pthread_mutex_unlock(&mtx_);
      return 0;
    }
    if (reader_count_ > 0) {
      --reader_count_;
      if (reader_count_ == 0) ++avail_;
      pthread_cond_broadcast(&cnd_);
    }
    pthread_mutex_unlock(&mtx_);
    take_write(Thread::self_id());
    return 1;  // the read hold was given up before the write hold was won
  }

  int demote() override {
    pthread_mutex_lock(&mtx_);
    if (reader_count_ == 0 && avail_ <= 0) {
      writer_ = 0;
      reader_count_ = 1;  // the unit stays taken, now by the readers
      sync_fields();
      pthread_cond_broadcast(&cnd_);
    }
    pthread_mutex_unlock(&mtx_);
    return 0;
  }

  unsigned long getWriteLockHolder() override {
    pthread_mutex_lock(&mtx_);
    unsigned long w = writer_;
    pthread_mutex_unlock(&mtx_);
    return w;
  }

  int do_v() override { return release(); }

  const char* state() override {
    pthread_mutex_lock(&mtx_);
    const char* s = reader_count_ > 0 ? "Shared Lock" : (avail_ <= 0 ? "Locked Exclusive" : "Unlocked");
    pthread_mutex_unlock(&mtx_);
    return s;
  }

  int current_value() override {
    pthread_mutex_lock(&mtx_);
    int v = value;
    pthread_mutex_unlock(&mtx_);
    return v;
  }

  int current_readers() override {
    pthread_mutex_lock(&mtx_);
    int r = reader_count;
    pthread_mutex_unlock(&mtx_);
    return r;
  }

 private:
  int take_write(unsigned long who) {
    pthread_mutex_lock(&mtx_);
    ++waiting_w_;
    sync_fields();
    while (!(avail_ > 0 && reader_count_ == 0)) pthread_cond_wait(&cnd_, &mtx_);
    --waiting_w_;
    --avail_;
    writer_ = who;
    sync_fields();
    pthread_mutex_unlock(&mtx_);
    return 0;
  }

  int take_read() {
    pthread_mutex_lock(&mtx_);
    ++waiting_r_;
    sync_fields();
    while (!(waiting_w_ == 0 && (reader_count_ > 0 || avail_ > 0))) pthread_cond_wait(&cnd_, &mtx_);
    --waiting_r_;
    if (reader_count_ == 0) --avail_;
    ++reader_count_;
    sync_fields();
    pthread_mutex_unlock(&mtx_);
    return 0;
  }

  int release() {
    pthread_mutex_lock(&mtx_);
    if (reader_count_ > 0) {
      --reader_count_;
      if (reader_count_ == 0) ++avail_;
    } else {
      ++avail_;
      writer_ = 0;
    }
    sync_fields();
    pthread_cond_broadcast(&cnd_);
    pthread_mutex_unlock(&mtx_);
    return 0;
  }

  void sync_fields() {
    value = avail_ - waiting_w_ - waiting_r_;
    reader_count = reader_count_;
  }

  pthread_mutex_t mtx_;
  pthread_cond_t cnd_;
  int avail_;
  int reader_count_ = 0;
  int waiting_w_ = 0;
  int waiting_r_ = 0;
  unsigned long writer_ = 0;
};

}  // namespace

SemInternal* SemInternal::create(int initial, int /*type*/) { return new SemMulti(initial); }

std::atomic<unsigned int> Semaphore::next_lock_id{1};

bool Semaphore::heldForWriteByMe() const { return getWriteLockHolder() == Thread::self_id(); }

SemInternal* Semaphore::make() {
  SemInternal* fresh = SemInternal::create(initial_, type_);
  SemInternal* none = nullptr;
  if (internal_.compare_exchange_strong(none, fresh, std::memory_order_acq_rel, std::memory_order_acquire))
    return fresh;
  delete fresh;  // another thread made them first
  return none;
}
