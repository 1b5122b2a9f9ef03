// ProcessMgr: child table, registered fork and the reaper thread.
#include "lib/process/ProcessMgr.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "lib/process/Process.h"

#include "lib/thread/Event.h"
#include "lib/thread/ThreadJoin.h"
#include "lib/thread/ThreadName.h"

namespace {

// Set once by init(); read by the handler on whatever thread it runs.
std::atomic<int> g_self_read{-1}, g_self_write{-1};
// The reaper thread, and its end (the end of the program).
std::thread* g_reaper = nullptr;  // under ProcessMgr::init_mtx_
std::atomic<bool> g_reaper_stop{false};

// Runs on whichever thread gets the signal, so it does little more than a write and puts errno
// back for the code it interrupted. A full pipe loses the byte, but the unread ones wake the
// reaper anyway.
void onSigchld(int) {
  int saved = errno;
  if (int fd = g_self_write.load(); fd >= 0) {
    char c = 1;
    ssize_t ignored = ::write(fd, &c, 1);
    (void)ignored;
  }
  errno = saved;
}

}  // namespace

ProcessMgr& ProcessMgr::instance() {
  static ProcessMgr* mgr = new ProcessMgr();  // lives as long as the program
  return *mgr;
}

void ProcessMgr::init() {
  std::lock_guard<std::mutex> g(init_mtx_);
  if (did_init) return;
  did_init = 1;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    g_self_read = fds[0];
    g_self_write = fds[1];
  }
  struct sigaction old {};
  // A handler the program installed itself stays in place; ended children are then found by the
  // reaper's regular rounds or through Process::handle().
  if (sigaction(SIGCHLD, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_DFL) {
    struct sigaction sa {};
    sa.sa_handler = onSigchld;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigaction(SIGCHLD, &sa, nullptr);
  }
  g_reaper = new std::thread(reaperLoop);
}

// Takes the thread pointer under the lock, so a second call finds null and answers true. init()
// runs its body once, so no new reaper starts afterwards; later ends are collected through
// Process::reap() or handle().
bool ProcessMgr::stopReaper(int ms) {
  std::thread* t = nullptr;
  {
    std::lock_guard<std::mutex> g(init_mtx_);
    g_reaper_stop = true;
    t = g_reaper;
    g_reaper = nullptr;
  }
  if (!t) return true;
  if (int fd = g_self_write.load(); fd >= 0) {
    char c = 0;
    ssize_t ignored = ::write(fd, &c, 1);
    (void)ignored;
  }
  bool joined = joinWithin(*t, ms);
  delete t;
  return joined;
}

void ProcessMgr::reaperLoop() {
  nameThisThread("reaper");
  while (!g_reaper_stop.load()) {
    if (int fd = g_self_read.load(); fd >= 0) {
      struct pollfd pfd {fd, POLLIN, 0};
      // The pipe is emptied before reap(): a child that ends during reap() leaves a new byte, and
      // the next poll returns at once. The 500 ms limit brings a round even without a signal.
      if (poll(&pfd, 1, 500) > 0) {
        char buf[64];
        while (::read(fd, buf, sizeof buf) > 0) {
        }
      }
    } else {
      usleep(100000);
    }
    instance().reap();
  }
}

void ProcessMgr::lock() {
  init();
  table_mtx_.lock();
}

void ProcessMgr::unlock() { table_mtx_.unlock(); }

// The table stays locked from before the fork until the pid is entered, so reap() cannot run
// between the child's start and its registration. The child returns with its copy of the lock
// still held and must not call back into the manager.
pid_t ProcessMgr::fork(Process* p) {
  lock();
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child never touches the table.  A parent that works with another
    // effective user and group over a real (and saved) root gives its child
    // root back before the child sets the ids it runs with.
    if (::getuid() == 0 && ::geteuid() != 0) (void)::setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1));
    if (::getuid() == 0 && ::getgid() == 0 && ::getegid() != 0)
      (void)::setresgid(static_cast<gid_t>(-1), 0, static_cast<gid_t>(-1));
    return 0;
  }
  if (pid > 0) {
    p->pid = pid;
    table_[pid] = p;
  }
  int saved = errno;
  unlock();
  errno = saved;
  return pid;
}

pid_t ProcessMgr::spawn(Process* p, const char* path, char* const* argv, char* const* envp,
                        const std::vector<int>& blocked) {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  // The posix_spawn family answers the error code instead of setting errno, so the code is copied
  // there for the caller.
  if (int rc = posix_spawnattr_init(&attr)) {
    errno = rc;
    return -1;
  }
  if (int rc = posix_spawn_file_actions_init(&actions)) {
    posix_spawnattr_destroy(&attr);
    errno = rc;
    return -1;
  }
  sigset_t defaults, mask;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  sigemptyset(&mask);
  for (int sig : blocked) sigaddset(&mask, sig);
  int rc = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (!rc) rc = posix_spawnattr_setsigmask(&attr, &mask);
  if (!rc) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_RESETIDS);
  if (!rc) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  if (!rc) {
    // Held over both the spawn and the registration, for the same reason as in fork().
    lock();
    rc = posix_spawn(&pid, path, &actions, &attr, argv, envp);
    if (!rc) {
      p->pid = pid;
      table_[pid] = p;
    }
    unlock();
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc) {
    errno = rc;
    return -1;
  }
  return pid;
}

int ProcessMgr::reap() {
  std::vector<std::pair<Process*, int>> ended;
  {
    std::lock_guard<std::mutex> g(table_mtx_);
    for (auto it = table_.begin(); it != table_.end();) {
      int status = 0;
      // Several ends may merge into one SIGCHLD, so the whole table is checked. ECHILD means the
      // status can no longer be had, and the end is reported as -1.
      pid_t r = waitpid(it->first, &status, WNOHANG);
      if (r == it->first || (r < 0 && errno == ECHILD)) {
        Process* p = it->second;
        {
          std::lock_guard<std::mutex> pg(p->mtx_);
          // Set while the table is still locked, so stopDelivery() cannot miss the delivery. The
          // lock order is table first, then object; start() releases mtx_ before it calls the
          // manager.
          p->delivering_ = true;
        }
        ended.emplace_back(p, r < 0 ? -1 : status);
        it = table_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = orphans_.begin(); it != orphans_.end();) {
      int status;
      pid_t r = waitpid(*it, &status, WNOHANG);
      if (r == *it || (r < 0 && errno == ECHILD)) {
        it = orphans_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Delivered with the table unlocked, so terminated() may start or signal other children. The
  // entries are already erased, which keeps a concurrent reap() from delivering the same end
  // twice.
  for (auto& [p, status] : ended) post(p, status);
  return static_cast<int>(ended.size());
}

void ProcessMgr::post(Process* p, int status) {
  Event* ev;
  {
    std::lock_guard<std::mutex> g(p->mtx_);
    p->exit_status = status;
    ev = p->event_;
  }
  p->terminated();
  if (ev) ev->do_post(status);
  // Last touch of p: its destructor waits for this.
  std::lock_guard<std::mutex> g(p->mtx_);
  // Both flags change under one lock, so a thread that returns from wait() can delete p without a
  // further wait for the delivery.
  p->ended_ = true;
  p->delivering_ = false;
  p->cv_.notify_all();
}

void ProcessMgr::forget(Process* p) {
  std::lock_guard<std::mutex> g(table_mtx_);
  for (auto it = table_.begin(); it != table_.end(); ++it) {
    if (it->second == p) {
      // reap() still collects a pid in orphans_, so no zombie stays behind, but its status is
      // dropped and no object is called.
      orphans_.push_back(it->first);
      table_.erase(it);
      return;
    }
  }
}

int ProcessMgr::signal(Process* p, int sig) {
  std::lock_guard<std::mutex> g(table_mtx_);
  if (p->pid <= 0) {
    errno = ESRCH;
    return -1;
  }
  auto it = table_.find(p->pid);
  // p keeps its pid after the end, and the system may give that number to another child, so the
  // owner is compared too. Holding the lock keeps reap() from releasing the pid between this check
  // and the kill.
  if (it == table_.end() || it->second != p) {
    errno = ESRCH;
    return -1;
  }
  return ::kill(p->pid, sig);
}
