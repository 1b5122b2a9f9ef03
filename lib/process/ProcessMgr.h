// ProcessMgr: the process manager behind Process: the table of started
// children, the fork that registers a child atomically, and the reaper.
// Input:  Process objects to start; SIGCHLD (self-pipe) or explicit reap()
//         calls.
// Action: init() (once) installs a SIGCHLD handler that only writes a byte
//         to a close-on-exec self-pipe, unless the program already handles
//         SIGCHLD itself, and starts the reaper thread, which also looks
//         every half second in case the signal was taken elsewhere.  reap()
//         waits (WNOHANG) for each registered pid and delivers each ended
//         child to its Process: exit_status, terminated(), the Event.
// Caveat: the table lock is held across fork so that a child that ends at
//         once is still found; a child must not start processes itself
//         before exec.
#pragma once

#include <mutex>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

class Process;

class ProcessMgr {
 public:
  static ProcessMgr& instance();

  virtual ~ProcessMgr() = default;
  virtual void init();
  virtual void lock();
  virtual void lock_in_destructor() {}
  virtual void unlock();
  virtual void ready() {}
  virtual int initial_code() { return 0; }
  // Forks `p` registered; answers the pid (0 in the child), or -1.
  virtual pid_t fork(Process* p);
  // Starts `path` for `p` registered without copying this program's memory
  // (posix_spawn): signals to their defaults, `blocked` blocked, the
  // descriptors past 2 closed, the effective ids reset to the real ones.
  // Answers the pid, or -1 with errno.
  pid_t spawn(Process* p, const char* path, char* const* argv, char* const* envp, const std::vector<int>& blocked);
  // Delivers an ended child to its Process.
  virtual void post(Process* p, int status);

  int reap();
  // The end of the program: the reaper thread ends, joined within `ms`
  // (false when it did not); children end unreaped from then on.
  bool stopReaper(int ms);
  // Drops `p` from the table (its destructor); a child still running is
  // reaped later without an object.
  void forget(Process* p);
  // Signals p's child while it is registered; answers 0 or -1 with errno.
  int signal(Process* p, int sig);

  int did_init = 0;

 private:
  ProcessMgr() = default;
  static void reaperLoop();

  std::mutex init_mtx_;
  std::mutex table_mtx_;
  std::unordered_map<pid_t, Process*> table_;
  std::vector<pid_t> orphans_;
};
