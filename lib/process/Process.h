// Process: a child process of this program, and its reaping.
// Input:  a program path and an explicit argument vector (never a shell,
//         except through spawnShell on purpose), the descriptors the child
//         gets as 0, 1, 2..., an optional identity (ProcessIdentity) and an
//         optional Event to post when the child has ended.
// Action: forks; in the child resets signals, arranges the descriptors,
//         runs initialize(), takes the identity, then execIt() (execv or
//         execve); a failure runs init_failure() or exec_failure() and ends
//         the child (exit 125 or 127).  In the parent the process manager
//         reaps the child when it ends (SIGCHLD through a self-pipe to the
//         reaper thread, or Process::handle / Process::reap called by the
//         program's signal thread), stores the wait status in exit_status,
//         calls terminated(), and posts the Event with the wait status.
// Caveat: only children started here are reaped (waitpid on their own
//         pids), so code that waits for a child of its own is not robbed.
//         Every descriptor the library opens is close-on-exec, and the child
//         closes everything past the descriptors it was given.  Delete a
//         Process only after it ended (its Event or wait()); deleting it
//         earlier leaves the child to be reaped anonymously.
#pragma once

#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

#include "lib/process/ProcessIdentity.h"

class Event;

class Process {
 public:
  static constexpr int INIT_FAILURE_EXIT = 125;
  static constexpr int EXEC_FAILURE_EXIT = 127;

  Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  virtual ~Process();

  // Child side (after fork, before the program runs).
  virtual int execIt();           // executes path with the arguments; answers only on failure
  virtual void init_failure() {}  // initialize() or the identity change failed
  virtual int initialize() { return 0; }  // non-zero: the child ends
  virtual void exec_failure() {}  // the program could not be executed
  // Parent side, on the reaper's thread, once the child has been reaped.
  virtual void terminated() {}

  // Starts the child.  `nfds` = -1: the child keeps this program's 0, 1
  // and 2; otherwise its descriptor i is fds[i] for i < nfds (-1 there, and
  // 0..2 beyond nfds, are /dev/null).  Answers the pid, or -1 with errno.
  int spawnv(Event* event, int nfds, const int* fds, const char* path, char* const* argv);
  int spawnve(Event* event, int nfds, const int* fds, const char* path, char* const* argv, char* const* envp);
  int spawnv(const char* path, char* const* argv);
  // The arguments after `path` are argv[0], argv[1]... ending with a null.
  int spawnl(Event* event, int nfds, const int* fds, const char* path, const char* arg0, ...);
  int spawn(Event* event, int nfds, const int* fds, const std::string& path, const std::vector<std::string>& argv);

  // Starts the child with three pipes: fds[0] writes to its standard input,
  // fds[1] and fds[2] read its standard output and error (all close-on-exec
  // here; the caller closes them).  Answers the pid, or -1 with errno.
  int open(Event* event, int fds[3], const char* path, char* const* argv);
  // As open, the words of `cmdline` (split at blanks) being the arguments.
  int open(Event* event, int fds[3], const char* path, const char* cmdline);

  // Runs `command` through /bin/sh -c: only for commands that are shell
  // commands on purpose (tasks, prologs, configured exits).
  int spawnShell(Event* event, int nfds, const int* fds, const char* command);

  // The identity the child takes after initialize() (none: this program's).
  void setCredential(const ProcessIdentity& c);

  // The child starts with `sig` blocked (else nothing blocked): for the
  // system's own daemons, which block their signals themselves first thing
  // and take them on their signal thread, so that a signal sent while one
  // is still starting waits for it instead of taking its default action
  // (ending it, or stopping it for good).
  void keepBlocked(int sig);
  void keepHangupBlocked() { keepBlocked(SIGHUP); }
  // The child is started without a copy of this program's memory (no page
  // tables copied, none of its pages shared copy-on-write): its set-up is
  // then only the signals to their defaults, those kept blocked, every
  // descriptor past 2 closed and its effective ids set to the real ones;
  // initialize(), an identity and execIt() are not used.  Taken only for a
  // program given no descriptors, pipes or identity; a start
  // failure (the program not executable) is the spawn's, not the child's.
  void spawnWithoutCopy(bool on) { spawn_without_copy_ = on; }

  // Signals the child while it has not been reaped; answers 0, or -1 with
  // errno (ESRCH once it has ended).
  int kill(int sig);

  // Waits until the child has been reaped: answers the wait status, or -1
  // when `timeout_ms` (>= 0) passed first or no child was started.
  int wait(int timeout_ms = -1);
  bool ended();

  pid_t getpid() const { return pid; }

  // Reaps every ended child started here; answers how many.  Safe from any
  // thread; handle(17) is the SIGCHLD entry for a program's signal thread.
  static int reap();
  static void handle(int sig);

  // Reads a descriptor to its end (at most `timeout_ms` in all, -1: no
  // limit); used for a child's standard error.
  static std::string readAll(int fd, int timeout_ms = -1);
  // Splits a command line into words at blanks and tabs (no quoting).
  static std::vector<std::string> splitWords(const char* cmdline);

  pid_t pid = -1;
  int exit_status = 0;  // the wait status once ended
  std::string path;
  std::vector<std::string> args;

 protected:
  // Leaves the child to be reaped anonymously and waits for a delivery
  // under way.  Every subclass calls it first thing in its destructor: the
  // reaper calls terminated() through the object, which must still be
  // whole then.
  void stopDelivery();

 private:
  friend class ProcessMgr;
  int start(Event* event, int nfds, const int* fds, const std::string& path, const std::vector<std::string>& argv,
            const std::vector<std::string>* env, int pipes[3]);
  [[noreturn]] void childSide(int nfds, const int* fds, char* const* envp);

  std::vector<int> kept_blocked_;
  std::mutex mtx_;
  std::condition_variable cv_;
  bool started_ = false;
  bool ended_ = false;
  bool delivering_ = false;
  Event* event_ = nullptr;
  bool has_credential_ = false;
  bool spawn_without_copy_ = false;
  ProcessIdentity credential_;
  std::vector<char*> argv_ptrs_;  // child's argv, built before fork
};
