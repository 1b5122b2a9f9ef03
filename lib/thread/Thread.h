// Thread: thread start, the running thread's own slots, and the global
// control lock that serialises transactions.
// Input:  an entry function with its argument, a control mode and a name.
// Action: start() asks the origin thread object (Thread::origin_thread) to
//         create the thread with Thread::default_attrs (or the given
//         attributes) and answers its thread number (0 or more), -99 when
//         there is no origin thread object (nothing logged), or a negative
//         error number (logged "%s: Unable to allocate thread, ...").
//         A CONTROLLED_THREAD runs its entry holding the global control lock
//         unless Thread::bypass_controllled_threads is set.
//         Each thread carries its name (shortened to the kernel's 15
//         characters, see lib/thread/ThreadName.h); joinAll() waits for
//         every started thread to end.
//         getThread() is the running thread's object (may be null for a
//         thread this library did not start); it carries the thread's current
//         transaction and remote machine, which encoders consult.
// Caveat: gainControl()/loseControl() act on the calling thread and are
//         idempotent: a thread that holds control gains nothing more, and a
//         thread without it loses nothing.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

class TransAction;
class Machine;

// Control modes of Thread::start.
enum ThreadControl {
  UNCONTROLLED_THREAD = 0,
  CONTROLLED_THREAD = 1,
  CONFIG_LOCK_AT_STARTUP = 0,
};

class ThreadAttrs {
 public:
  size_t stacksize = 0;  // 0: the system's default
};

class Thread {
 public:
  constexpr Thread() {}
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  virtual ~Thread();

  // Creates a thread running fn(arg); answers its number or -errno.
  virtual int create(ThreadAttrs& attrs, void (*fn)(void*), void* arg, int control, const char* name);

  static int start(ThreadAttrs& attrs, void (*fn)(void*), void* arg, int control, const char* name);
  static int start(ThreadAttrs& attrs, void (*fn)(), int control, const char* name);
  static int start(ThreadAttrs& attrs, void (*fn)(int, char**), int argc, char** argv, int control,
                   const char* name);
  static int start(void (*fn)(void*), void* arg, int control, const char* name);
  static int start(void (*fn)(), int control, const char* name);
  static int start(void (*fn)(int, char**), int argc, char** argv, int control, const char* name);

  static Thread* getThread();
  // An id of the calling thread, usable as a lock holder (never 0).
  static unsigned long self_id();

  // The global control lock.
  static int gainControl();
  static int loseControl();
  static int hasControl();

  // Waits until every thread started so far has begun to run its entry.
  static int synchronize();
  // Threads started by start() that are still running.
  static int running_threads();
  // Waits up to `ms` until every thread started by start() (but the
  // caller) has left its entry; false when some still run (their names are
  // added to `left`).
  static bool joinAll(int ms, std::vector<std::string>* left = nullptr);

  static Thread* origin_thread;
  static ThreadAttrs default_attrs;
  static int bypass_controllled_threads;

  // Per-thread slots.
  TransAction* current_transaction() const { return current_transaction_; }
  TransAction* current_transaction(TransAction* t) {
    TransAction* old = current_transaction_;
    current_transaction_ = t;
    return old;
  }
  Machine* remote_machine() const { return remote_machine_; }
  Machine* remote_machine(Machine* m) {
    Machine* old = remote_machine_;
    remote_machine_ = m;
    return old;
  }
  int number() const { return number_; }
  // The thread's id in the Thread::self_id form (0 before it runs).
  unsigned long handle() const { return handle_; }
  const char* name() const { return name_; }

 protected:
  int number_ = 0;
  char name_[64] = {0};
  unsigned long handle_ = 0;
  TransAction* current_transaction_ = nullptr;
  Machine* remote_machine_ = nullptr;

  friend struct ThreadStartBlock;
};
