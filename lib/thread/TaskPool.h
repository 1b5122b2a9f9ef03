// TaskPool: a daemon's bounded pool of named worker threads for one-off work
// (removals, completions, preserved steps, reference drops, ...).
// Input:  a name (the workers are "<name>-1", "<name>-2", ...), the most
//         workers and the most tasks waiting for one; tasks with a label
//         (for the log) and a control mode.
// Action: submit queues a task; a free worker runs it, a new worker starts
//         while the pool has fewer than its most and none is free.  A
//         CONTROLLED_THREAD task runs holding the global control lock (taken
//         when it starts, given up when it ends), like a thread that
//         Thread::start would have started.  start() is Thread::start's
//         form: 0 when queued, a negative code when refused.
//         shutdown(ms) refuses every later task, lets the waiting ones run,
//         and joins the workers within `ms`; a worker still busy then is
//         logged by its name and task label, and shutdown answers false.
// Caveat: work handed in after shutdown began is refused, not run on the
//         caller's thread: the caller may hold locks the task was given a
//         thread to avoid, and the stores it would update are closing.  The
//         refusal is logged and answered (false or -ESHUTDOWN), as a failed
//         thread start is.  A task must not wait for a later task of its
//         own pool (the pool is bounded).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TaskPool {
 public:
  static constexpr int kDefaultWorkers = 32;
  static constexpr size_t kDefaultQueued = 65536;

  explicit TaskPool(std::string name, int max_workers = kDefaultWorkers, size_t max_queued = kDefaultQueued);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  bool submit(std::function<void()> fn, const char* label, int control = 0);
  int start(void (*fn)(void*), void* arg, int control, const char* label);
  bool shutdown(int ms);

  bool closed();
  int workers();
  size_t waiting();
  const std::string& name() const { return name_; }

 private:
  struct Task {
    std::function<void()> fn;
    std::string label;
    int control = 0;
  };
  struct Worker {
    std::thread thread;
    std::string name;
    std::string running;  // the label of the task it runs, "" when idle
  };
  void workerBody(Worker* w);

  const std::string name_;
  const int max_workers_;
  const size_t max_queued_;
  std::mutex lock_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<Task> queue_;
  std::vector<Worker*> workers_;
  int idle_ = 0;
  int live_ = 0;  // workers whose thread runs
  int next_number_ = 1;
  bool closed_ = false;
  bool ended_ = false;
};
