// Joining threads at the end of a program (see lib/thread/ThreadJoin.h).
#include "lib/thread/ThreadJoin.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "lib/thread/ThreadName.h"

namespace {
timespec deadline_in(int ms) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}
}  // namespace

bool joinWithin(std::thread& t, int ms) {
  if (!t.joinable()) return true;
  if (t.get_id() == std::this_thread::get_id()) return false;
  timespec until = deadline_in(ms < 0 ? 0 : ms);
  if (pthread_timedjoin_np(t.native_handle(), nullptr, &until) == 0) {
    // Joined by hand: the object may neither join nor detach it again, so
    // it is parked where it is never destroyed, and `t` is left empty.
    static std::mutex parked_lock;
    static auto* parked = new std::vector<std::thread>;  // lives as long as the process
    std::lock_guard<std::mutex> hold(parked_lock);
    parked->push_back(std::move(t));
    return true;
  }
  t.detach();
  return false;
}

std::vector<std::string> otherThreads() {
  std::vector<std::string> out;
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  const pid_t main_tid = ::getpid();
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer's own threads keep the program's name (the main
  // thread's): they run until the process ends.
  const std::string runtime_name = threadName(main_tid);
#endif
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
    if (tid <= 0 || tid == self || tid == main_tid) continue;
    std::string name = threadName(tid);
    if (name.empty()) continue;  // ended while we looked
#if defined(__SANITIZE_THREAD__)
    if (name == runtime_name) continue;
#endif
    out.push_back(name + " (" + std::to_string(tid) + ")");
  }
  ::closedir(d);
  return out;
}

std::vector<std::string> waitForOtherThreads(int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    std::vector<std::string> left = otherThreads();
    if (left.empty() || std::chrono::steady_clock::now() >= until) return left;
    // Threads that were told to end are on their way out: look again soon.
    ::usleep(5000);
  }
}
