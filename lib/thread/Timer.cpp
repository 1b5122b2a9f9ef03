// The timer queue: one thread posts every armed Timer when it is due.
// Armed timers sit in a multimap keyed by their monotonic due time; the
// thread sleeps until the earliest one, takes it off, and posts its event
// outside the queue's lock.  cancel() waits for a post in progress.
#include "lib/thread/Timer.h"

#include <pthread.h>
#include <time.h>

#include <map>

#include "lib/thread/ThreadName.h"

// Arms, pauses, moves and cancels timers under one process-wide mutex, which guards each Timer's
// flag and deadline as well as the map. A timer sits in the map just while its flag is
// TIMER_ACTIVE, so a new deadline means taking the entry out and putting it back under the new
// key. Arming starts the thread when none runs yet; after stopTimerThread, timers can still be
// armed but nothing posts them.
struct timeval Timer::window_time = {0, 0};
struct timeval Timer::default_time = {0, 0};
struct timeval Timer::tod = {0, 0};
struct timeval Timer::select_time = {0, 0};
struct timeval* Timer::select_timer = nullptr;
void* Timer::time_tree = nullptr;
void* Timer::time_path = nullptr;

namespace {

long long now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

struct TimerQueue {
  pthread_mutex_t mtx = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cnd;       // wakes the timer thread
  pthread_cond_t done_cnd;  // a post has ended
  std::multimap<long long, Timer*> armed;
  Timer* firing = nullptr;
  pthread_t firing_thread{};
  pthread_t thread{};
  bool started = false;
  bool stopping = false;  // the end of the program: no thread again

  TimerQueue() {
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    // The map's keys are CLOCK_MONOTONIC times, so the timed wait must use that clock too; setting
    // the wall clock then does not move a post.
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    pthread_cond_init(&cnd, &a);
    pthread_condattr_destroy(&a);
    pthread_cond_init(&done_cnd, nullptr);
  }

  // Timers may share a due time, so the entry is matched by pointer within its key's range.
  // Callers remove before they change deadline_ns, or the entry would not be found.
  void remove(Timer* t) {
    auto range = armed.equal_range(t->deadline_ns);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second == t) {
        armed.erase(it);
        return;
      }
    }
  }

  static void* main(void* p) {
    auto* q = static_cast<TimerQueue*>(p);
    nameThisThread("timers");
    pthread_mutex_lock(&q->mtx);
    for (;;) {
      if (q->stopping) break;
      if (q->armed.empty()) {
        pthread_cond_wait(&q->cnd, &q->mtx);
        continue;
      }
      auto first = q->armed.begin();
      long long due = first->first;
      long long now = now_ns();
      if (due > now) {
        timespec ts{(time_t)(due / 1000000000LL), (long)(due % 1000000000LL)};
        // Whatever ends the wait, the loop looks at the map afresh: an earlier timer may have been
        // armed or this one removed meanwhile.
        pthread_cond_timedwait(&q->cnd, &q->mtx, &ts);
        continue;
      }
      Timer* t = first->second;
      q->armed.erase(first);
      t->flag = Timer::EXPIRED;
      q->firing = t;
      q->firing_thread = pthread_self();
      // Copied under the mutex, because another thread may enable the timer again with a different
      // event once the mutex is released.
      SynchronizationEvent* s = t->sync;
      pthread_mutex_unlock(&q->mtx);
      if (s) s->post_ready();
      pthread_mutex_lock(&q->mtx);
      // The loop does not touch t after the post: a post that destroys its timer on this thread is
      // not held up by cancel.
      q->firing = nullptr;
      pthread_cond_broadcast(&q->done_cnd);
    }
    pthread_mutex_unlock(&q->mtx);
    return nullptr;
  }

  void ensure_started() {  // mtx held
    if (started || stopping) return;
    if (pthread_create(&thread, nullptr, &TimerQueue::main, this) == 0) started = true;
  }
};

TimerQueue& queue() {
  static TimerQueue* q = new TimerQueue;  // lives as long as the process
  return *q;
}

}  // namespace

Timer::~Timer() { cancel(); }

bool Timer::stopTimerThread(int ms) {
  TimerQueue& q = queue();
  pthread_mutex_lock(&q.mtx);
  // True just for the first stop of a started thread, so that it is joined at most once; other
  // calls answer true without waiting.
  const bool had = q.started && !q.stopping;
  q.stopping = true;
  pthread_cond_broadcast(&q.cnd);
  pthread_mutex_unlock(&q.mtx);
  if (!had || pthread_equal(q.thread, pthread_self())) return true;
  // pthread_timedjoin_np takes a CLOCK_REALTIME deadline, unlike the queue's wait. With ms = 1500
  // at 10.7 s, the sums give 11 s and 1200000000 ns, carried to 12.2 s.
  timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += ms / 1000;
  until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  return pthread_timedjoin_np(q.thread, nullptr, &until) == 0;
}

int Timer::enable(long long ms, SynchronizationEvent* s) {
  if (ms < 0 || !s) return -1;
  TimerQueue& q = queue();
  pthread_mutex_lock(&q.mtx);
  if (flag == TIMER_ACTIVE) q.remove(this);
  sync = s;
  deadline_ns = now_ns() + ms * 1000000LL;
  gettimeofday(&tod_value, nullptr);
  tod_value.tv_sec += (time_t)(ms / 1000);
  tod_value.tv_usec += (suseconds_t)((ms % 1000) * 1000);
  if (tod_value.tv_usec >= 1000000) {
    tod_value.tv_sec += 1;
    tod_value.tv_usec -= 1000000;
  }
  flag = TIMER_ACTIVE;
  q.armed.emplace(deadline_ns, this);
  q.ensure_started();
  pthread_cond_signal(&q.cnd);
  pthread_mutex_unlock(&q.mtx);
  return 0;
}

// Answers 1 when the timer had not expired yet, a suspended one included, and 0 otherwise.
int Timer::cancel() {
  TimerQueue& q = queue();
  pthread_mutex_lock(&q.mtx);
  int was = flag != EXPIRED ? 1 : 0;
  if (flag == TIMER_ACTIVE) q.remove(this);
  flag = EXPIRED;
  while (q.firing == this && !pthread_equal(q.firing_thread, pthread_self())) pthread_cond_wait(&q.done_cnd, &q.mtx);
  pthread_mutex_unlock(&q.mtx);
  return was;
}

int Timer::isEnabled() {
  TimerQueue& q = queue();
  pthread_mutex_lock(&q.mtx);
  int f = flag == TIMER_ACTIVE ? 1 : 0;
  pthread_mutex_unlock(&q.mtx);
  return f;
}

int Timer::suspend() {
  TimerQueue& q = queue();
  pthread_mutex_lock(&q.mtx);
  if (flag == TIMER_ACTIVE) {
    q.remove(this);
    // A timer already overdue but not yet taken off keeps 0 ns, and so falls due at once on
    // resume.
    long long left = deadline_ns - now_ns();
    left_ns = left > 0 ? left : 0;
    flag = SUSPENDED;
  }
  int f = flag;
  pthread_mutex_unlock(&q.mtx);
  return f;
}

int Timer::resume() {
  TimerQueue& q = queue();
  pthread_mutex_lock(&q.mtx);
  if (flag == SUSPENDED) {
    deadline_ns = now_ns() + left_ns;
    gettimeofday(&tod_value, nullptr);
    tod_value.tv_sec += (time_t)(left_ns / 1000000000LL);
    tod_value.tv_usec += (suseconds_t)((left_ns % 1000000000LL) / 1000);
    if (tod_value.tv_usec >= 1000000) {
      tod_value.tv_sec += 1;
      tod_value.tv_usec -= 1000000;
    }
    flag = TIMER_ACTIVE;
    q.armed.emplace(deadline_ns, this);
    q.ensure_started();
    pthread_cond_signal(&q.cnd);
  }
  int f = flag;
  pthread_mutex_unlock(&q.mtx);
  return f;
}

// Whole seconds, rounded down: 1.9 s left answers 1, so 0 does not prove that the timer has
// expired.
long long Timer::get_remaining_time() {
  TimerQueue& q = queue();
  pthread_mutex_lock(&q.mtx);
  long long left = flag == TIMER_ACTIVE ? (deadline_ns - now_ns()) / 1000000000LL
                  : flag == SUSPENDED  ? left_ns / 1000000000LL
                                       : 0;
  pthread_mutex_unlock(&q.mtx);
  return left > 0 ? left : 0;
}

int Timer::adjust(long long seconds) {
  TimerQueue& q = queue();
  pthread_mutex_lock(&q.mtx);
  if (flag != TIMER_ACTIVE && flag != SUSPENDED) {
    pthread_mutex_unlock(&q.mtx);
    return -1;
  }
  // The move saturates: a long extension never wraps the due time.
  auto moved = [](long long base, long long secs) {
    const long long kMax = 0x7fffffffffffffffLL;
    // Clamped before multiplying, since signed overflow is undefined: 64 bits hold about
    // 9223372036 s in nanoseconds. Adding 10000000000 s makes add kMax, and a positive base then
    // answers kMax.
    long long add = secs > kMax / 1000000000LL ? kMax : secs < -(kMax / 1000000000LL) ? -kMax : secs * 1000000000LL;
    if (add > 0 && base > kMax - add) return kMax;
    if (add < 0 && base < -kMax - add) return -kMax;
    return base + add;
  };
  tod_value.tv_sec += (time_t)seconds;
  if (flag == SUSPENDED) {
    left_ns = moved(left_ns, seconds);
    if (left_ns < 0) left_ns = 0;
  } else {
    q.remove(this);
    deadline_ns = moved(deadline_ns, seconds);
    q.armed.emplace(deadline_ns, this);
    // The thread may be asleep until the old deadline, so a timer moved closer needs this wake-up
    // to post on time.
    pthread_cond_signal(&q.cnd);
  }
  pthread_mutex_unlock(&q.mtx);
  return 0;
}
