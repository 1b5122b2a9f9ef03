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
//         The mutex and condition a lock waits on are one of a fixed set
//         shared by all locks (chosen by the lock's address), so a lock's
//         internals are only its counts: a wake-up on a shared condition
//         makes the waiters of the other locks look again and wait on.
//         An operation holds no other lock's mutex than its own stripe's.
#include <pthread.h>

#include <cstdint>

#include "lib/thread/Semaphore.h"
#include "lib/thread/Thread.h"

namespace {

// The holder a Thread* form acts for: that thread, or the caller.
unsigned long holder_of(Thread* t) { return t && t->handle() ? t->handle() : Thread::self_id(); }

// The shared mutexes and conditions, each on its own cache line.
struct alignas(64) Stripe {
  pthread_mutex_t mtx = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cnd = PTHREAD_COND_INITIALIZER;
};
constexpr int kStripes = 1024;
Stripe stripes[kStripes];

Stripe& stripe_of(const void* lock) {
  auto a = reinterpret_cast<std::uintptr_t>(lock);
  a ^= a >> 17;
  a *= 0x9E3779B97F4A7C15ull;
  return stripes[(a >> 54) % kStripes];
}

class SemMulti : public SemInternal {
 public:
  explicit SemMulti(int initial)
      : SemInternal(initial), avail_(initial) {}
  ~SemMulti() override = default;

  int p() override { return take_write(Thread::self_id()); }
  int pr() override { return take_read(); }
  int v() override { return release(); }
  int p(Thread* t) override { return take_write(holder_of(t)); }
  int pr(Thread*) override { return take_read(); }
  int v(Thread*) override { return release(); }

  int pr_promote() override { return promote(); }

  int promote() override {
    pthread_mutex_lock(mtx());
    if (reader_count_ == 1 && waiting_w_ == 0) {  // the only reader: convert in place
      reader_count_ = 0;
      writer_ = Thread::self_id();
      sync_fields();
      pthread_mutex_unlock(mtx());
      return 0;
    }
    if (reader_count_ > 0) {
      --reader_count_;
      if (reader_count_ == 0) ++avail_;
      pthread_cond_broadcast(cnd());
    }
    pthread_mutex_unlock(mtx());
    take_write(Thread::self_id());
    return 1;  // the read hold was given up before the write hold was won
  }

  int demote() override {
    pthread_mutex_lock(mtx());
    if (reader_count_ == 0 && avail_ <= 0) {
      writer_ = 0;
      reader_count_ = 1;  // the unit stays taken, now by the readers
      sync_fields();
      pthread_cond_broadcast(cnd());
    }
    pthread_mutex_unlock(mtx());
    return 0;
  }

  unsigned long getWriteLockHolder() override {
    pthread_mutex_lock(mtx());
    unsigned long w = writer_;
    pthread_mutex_unlock(mtx());
    return w;
  }

  int do_v() override { return release(); }

  const char* state() override {
    pthread_mutex_lock(mtx());
    const char* s = reader_count_ > 0 ? "Shared Lock" : (avail_ <= 0 ? "Locked Exclusive" : "Unlocked");
    pthread_mutex_unlock(mtx());
    return s;
  }

  int current_value() override {
    pthread_mutex_lock(mtx());
    int v = value;
    pthread_mutex_unlock(mtx());
    return v;
  }

  int current_readers() override {
    pthread_mutex_lock(mtx());
    int r = reader_count;
    pthread_mutex_unlock(mtx());
    return r;
  }

 private:
  int take_write(unsigned long who) {
    pthread_mutex_lock(mtx());
    ++waiting_w_;
    sync_fields();
    while (!(avail_ > 0 && reader_count_ == 0)) pthread_cond_wait(cnd(), mtx());
    --waiting_w_;
    --avail_;
    writer_ = who;
    sync_fields();
    pthread_mutex_unlock(mtx());
    return 0;
  }

  int take_read() {
    pthread_mutex_lock(mtx());
    ++waiting_r_;
    sync_fields();
    while (!(waiting_w_ == 0 && (reader_count_ > 0 || avail_ > 0))) pthread_cond_wait(cnd(), mtx());
    --waiting_r_;
    if (reader_count_ == 0) --avail_;
    ++reader_count_;
    sync_fields();
    pthread_mutex_unlock(mtx());
    return 0;
  }

  int release() {
    pthread_mutex_lock(mtx());
    if (reader_count_ > 0) {
      --reader_count_;
      if (reader_count_ == 0) ++avail_;
    } else {
      ++avail_;
      writer_ = 0;
    }
    sync_fields();
    pthread_cond_broadcast(cnd());
    pthread_mutex_unlock(mtx());
    return 0;
  }

  void sync_fields() {
    value = avail_ - waiting_w_ - waiting_r_;
    reader_count = reader_count_;
  }

  pthread_mutex_t* mtx() { return &stripe_of(this).mtx; }
  pthread_cond_t* cnd() { return &stripe_of(this).cnd; }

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
