// Thread: thread creation, per-thread objects, the global control lock and
// the synchronisation of started threads (see lib/thread/Thread.h).
// Threads run detached; each has a Thread object that lives while its entry
// runs, and the name it was started with (shortened for the kernel).  The
// threads that run are listed, so that the end of the program can wait for
// them all (joinAll).  The main thread's object is the origin thread.
#include "lib/thread/Thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/thread/Condition.h"
#include "lib/thread/Mutex.h"
#include "lib/log/dprintfx.h"
#include "lib/thread/ThreadName.h"

namespace {

thread_local Thread* tls_thread = nullptr;
thread_local int tls_has_control = 0;
thread_local unsigned long tls_id = 0;

std::atomic<unsigned long> next_self_id{1};
std::atomic<int> next_thread_number{1};

pthread_mutex_t control_mtx = PTHREAD_MUTEX_INITIALIZER;

// Started threads: running count and threads not yet in their entry.
pthread_mutex_t count_mtx = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t count_cnd = PTHREAD_COND_INITIALIZER;
int running = 0;
int not_yet_started = 0;
// Under count_mtx: the threads that run (handle, name).
struct LiveThread {
  pthread_t tid;
  std::string name;
};
std::vector<LiveThread>& live() {
  static auto* v = new std::vector<LiveThread>;  // lives as long as the process
  return *v;
}

// The main thread's object: constant-initialised, so it exists before any
// static constructor of the program runs.
constinit Thread origin_object;

}  // namespace

// What a new thread is handed.
struct ThreadStartBlock {
  Thread* thread;
  void (*fn)(void*);
  void* arg;
  int control;

  static void* run(void* p) {
    auto* b = static_cast<ThreadStartBlock*>(p);
    if (b->thread->name_[0]) nameThisThread(b->thread->name_);
    tls_thread = b->thread;
    b->thread->handle_ = Thread::self_id();
    pthread_mutex_lock(&count_mtx);
    --not_yet_started;
    pthread_cond_broadcast(&count_cnd);
    pthread_mutex_unlock(&count_mtx);
    if (b->control == CONTROLLED_THREAD && !Thread::bypass_controllled_threads) Thread::gainControl();
    b->fn(b->arg);
    Thread::loseControl();
    tls_thread = nullptr;
    delete b->thread;
    delete b;
    const pthread_t me = pthread_self();
    pthread_mutex_lock(&count_mtx);
    --running;
    auto& l = live();
    l.erase(std::remove_if(l.begin(), l.end(), [&](const LiveThread& t) { return pthread_equal(t.tid, me); }),
            l.end());
    pthread_cond_broadcast(&count_cnd);
    pthread_mutex_unlock(&count_mtx);
    return nullptr;
  }
};

Thread* Thread::origin_thread = &origin_object;
ThreadAttrs Thread::default_attrs;
int Thread::bypass_controllled_threads = 0;

Thread::~Thread() {}

unsigned long Thread::self_id() {
  if (tls_id == 0) tls_id = next_self_id.fetch_add(1);
  return tls_id;
}

// A thread this library did not start (a test's, a library's) gets an
// object of its own on first use, freed when the thread ends.
Thread* Thread::getThread() {
  if (!tls_thread && ::getpid() == (pid_t)::syscall(SYS_gettid)) {
    tls_thread = &origin_object;  // the main thread
    origin_object.handle_ = self_id();
  }
  if (!tls_thread) {
    thread_local std::unique_ptr<Thread> adopted;
    adopted.reset(new Thread);
    adopted->handle_ = self_id();
    tls_thread = adopted.get();
  }
  return tls_thread;
}

int Thread::create(ThreadAttrs& attrs, void (*fn)(void*), void* arg, int control, const char* name) {
  auto* t = new Thread;
  const int number = next_thread_number.fetch_add(1);
  t->number_ = number;
  if (name) std::strncpy(t->name_, name, sizeof t->name_ - 1);
  auto* b = new ThreadStartBlock{t, fn, arg, control};

  pthread_attr_t a;
  pthread_attr_init(&a);
  pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
  int rc = 0;
  if (attrs.stacksize > 0) rc = pthread_attr_setstacksize(&a, attrs.stacksize);
  pthread_mutex_lock(&count_mtx);
  ++running;
  ++not_yet_started;
  pthread_mutex_unlock(&count_mtx);
  pthread_t tid;
  // Listed before it runs: it takes itself off the list when it ends.
  pthread_mutex_lock(&count_mtx);
  if (rc == 0) rc = pthread_create(&tid, &a, &ThreadStartBlock::run, b);
  if (rc == 0) live().push_back(LiveThread{tid, shortThreadName(t->name_)});
  pthread_mutex_unlock(&count_mtx);
  pthread_attr_destroy(&a);
  if (rc != 0) {
    pthread_mutex_lock(&count_mtx);
    --running;
    --not_yet_started;
    pthread_cond_broadcast(&count_cnd);
    pthread_mutex_unlock(&count_mtx);
    delete t;
    delete b;
    return -rc;
  }
  return number;  // t may be gone already: the thread owns it
}

namespace {
// What every start form does with the origin thread's answer: -99 passes
// back silently, another negative code is logged as a failure, a thread
// number is traced under the printer's thread category.  `fn` is the
// calling form's name.
int report_start(const char* fn, int rc) {
  if (rc == -99) return rc;
  if (rc < 0) {
    dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n", fn,
             Thread::running_threads(), std::strerror(-rc));
    return rc;
  }
  if (default_printer_flag_is_set(0x10))
    dprintfx(D_ALWAYS, "%s: Allocated new thread, running thread count = %d\n", fn, Thread::running_threads());
  return rc;
}

// Asks the origin thread for the thread; -99 when there is none.
int create_thread(ThreadAttrs& attrs, void (*fn)(void*), void* arg, int control, const char* name) {
  if (!Thread::origin_thread) return -99;
  return Thread::origin_thread->create(attrs, fn, arg, control, name);
}
}  // namespace

int Thread::start(ThreadAttrs& attrs, void (*fn)(void*), void* arg, int control, const char* name) {
  return report_start(__PRETTY_FUNCTION__, create_thread(attrs, fn, arg, control, name));
}

namespace {
struct NoArgEntry {
  void (*fn)();
  static void run(void* p) {
    auto* e = static_cast<NoArgEntry*>(p);
    void (*fn)() = e->fn;
    delete e;
    fn();
  }
};
struct ArgvEntry {
  void (*fn)(int, char**);
  int argc;
  char** argv;
  static void run(void* p) {
    auto* e = static_cast<ArgvEntry*>(p);
    ArgvEntry copy = *e;
    delete e;
    copy.fn(copy.argc, copy.argv);
  }
};
}  // namespace

namespace {
// The entry forms without a void* argument run through a small heap block
// the new thread frees; a thread that never started leaves it to us.
int start_no_arg(const char* caller, ThreadAttrs& attrs, void (*fn)(), int control, const char* name) {
  auto* e = new NoArgEntry{fn};
  int rc = create_thread(attrs, &NoArgEntry::run, e, control, name);
  if (rc < 0) delete e;
  return report_start(caller, rc);
}

int start_argv(const char* caller, ThreadAttrs& attrs, void (*fn)(int, char**), int argc, char** argv,
               int control, const char* name) {
  auto* e = new ArgvEntry{fn, argc, argv};
  int rc = create_thread(attrs, &ArgvEntry::run, e, control, name);
  if (rc < 0) delete e;
  return report_start(caller, rc);
}
}  // namespace

int Thread::start(ThreadAttrs& attrs, void (*fn)(), int control, const char* name) {
  return start_no_arg(__PRETTY_FUNCTION__, attrs, fn, control, name);
}

int Thread::start(ThreadAttrs& attrs, void (*fn)(int, char**), int argc, char** argv, int control,
                  const char* name) {
  return start_argv(__PRETTY_FUNCTION__, attrs, fn, argc, argv, control, name);
}

int Thread::start(void (*fn)(void*), void* arg, int control, const char* name) {
  return report_start(__PRETTY_FUNCTION__, create_thread(default_attrs, fn, arg, control, name));
}
int Thread::start(void (*fn)(), int control, const char* name) {
  return start_no_arg(__PRETTY_FUNCTION__, default_attrs, fn, control, name);
}
int Thread::start(void (*fn)(int, char**), int argc, char** argv, int control, const char* name) {
  return start_argv(__PRETTY_FUNCTION__, default_attrs, fn, argc, argv, control, name);
}

int Thread::gainControl() {
  if (tls_has_control) return 0;
  pthread_mutex_lock(&control_mtx);
  tls_has_control = 1;
  return 1;
}

int Thread::loseControl() {
  if (!tls_has_control) return 0;
  tls_has_control = 0;
  pthread_mutex_unlock(&control_mtx);
  return 1;
}

int Thread::hasControl() { return tls_has_control; }

int Thread::synchronize() {
  pthread_mutex_lock(&count_mtx);
  while (not_yet_started > 0) pthread_cond_wait(&count_cnd, &count_mtx);
  pthread_mutex_unlock(&count_mtx);
  return 0;
}

bool Thread::joinAll(int ms, std::vector<std::string>* left) {
  const pthread_t me = pthread_self();
  auto others = [&] {
    int n = 0;
    for (const LiveThread& t : live())
      if (!pthread_equal(t.tid, me)) ++n;
    return n;
  };
  timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += ms / 1000;
  until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&count_mtx);
  while (others() > 0)
    if (pthread_cond_timedwait(&count_cnd, &count_mtx, &until) == ETIMEDOUT) break;
  bool all = others() == 0;
  if (left)
    for (const LiveThread& t : live())
      if (!pthread_equal(t.tid, me)) left->push_back(t.name);
  pthread_mutex_unlock(&count_mtx);
  return all;
}

int Thread::running_threads() {
  pthread_mutex_lock(&count_mtx);
  int n = running;
  pthread_mutex_unlock(&count_mtx);
  return n;
}
