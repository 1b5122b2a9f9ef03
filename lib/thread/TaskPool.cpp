// TaskPool: bounded named workers for one-off work (see lib/thread/TaskPool.h).
#include "lib/thread/TaskPool.h"

#include <cerrno>
#include <chrono>

#include "lib/log/dprintfx.h"
#include "lib/thread/Thread.h"
#include "lib/thread/ThreadJoin.h"
#include "lib/thread/ThreadName.h"

TaskPool::TaskPool(std::string name, int max_workers, size_t max_queued)
    : name_(std::move(name)), max_workers_(max_workers > 0 ? max_workers : 1), max_queued_(max_queued) {}

TaskPool::~TaskPool() {
  shutdown(60000);
  // A worker left running past the bound still uses the pool: the pool
  // goes only after it.
  std::unique_lock<std::mutex> hold(lock_);
  done_.wait(hold, [this] { return live_ == 0; });
  for (Worker* w : workers_) delete w;
  workers_.clear();
}

bool TaskPool::submit(std::function<void()> fn, const char* label, int control) {
  const char* what = label ? label : "a task";
  std::unique_lock<std::mutex> hold(lock_);
  if (closed_) {
    hold.unlock();
    dprintfx(D_ALWAYS, "%s: %s is refused: the daemon is shutting down.\n", name_.c_str(), what);
    return false;
  }
  if (queue_.size() >= max_queued_) {
    hold.unlock();
    dprintfx(D_ALWAYS, "%s: %s is refused: %zu tasks wait already.\n", name_.c_str(), what, max_queued_);
    return false;
  }
  queue_.push_back(Task{std::move(fn), what, control});
  // A waiting worker counts as free until it wakes.
  if (static_cast<int>(queue_.size()) <= idle_ || static_cast<int>(workers_.size()) >= max_workers_) {
    work_.notify_one();
    return true;
  }
  auto* w = new Worker;
  w->name = shortThreadName((name_ + "-" + std::to_string(next_number_++)).c_str());
  try {
    w->thread = std::thread([this, w] { workerBody(w); });
  } catch (const std::exception&) {
    delete w;
    if (!workers_.empty()) return true;  // a worker there takes it later
    queue_.pop_back();
    hold.unlock();
    dprintfx(D_ALWAYS, "%s: Unable to allocate thread for %s.\n", name_.c_str(), what);
    return false;
  }
  workers_.push_back(w);
  ++live_;
  return true;
}

int TaskPool::start(void (*fn)(void*), void* arg, int control, const char* label) {
  return submit([fn, arg] { fn(arg); }, label, control) ? 0 : -ESHUTDOWN;
}

void TaskPool::workerBody(Worker* w) {
  nameThisThread(w->name);
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    if (queue_.empty()) {
      if (closed_) break;
      ++idle_;
      work_.wait(hold, [this] { return !queue_.empty() || closed_; });
      --idle_;
      continue;
    }
    Task t = std::move(queue_.front());
    queue_.pop_front();
    w->running = t.label;
    hold.unlock();
    const bool control = t.control == CONTROLLED_THREAD && !Thread::bypass_controllled_threads;
    if (control) Thread::gainControl();
    try {
      t.fn();
    } catch (const std::exception& e) {
      dprintfx(D_ALWAYS, "%s: %s ended with an exception: %s\n", name_.c_str(), t.label.c_str(), e.what());
    }
    // A task that kept (or took) the control lock gives it up here.
    Thread::loseControl();
    t.fn = nullptr;  // what it captured goes before the next task
    hold.lock();
    w->running.clear();
    done_.notify_all();
  }
  w->running.clear();
  --live_;
  done_.notify_all();
}

bool TaskPool::shutdown(int ms) {
  std::vector<Worker*> all;
  {
    std::lock_guard<std::mutex> hold(lock_);
    closed_ = true;
    if (ended_) return true;
    ended_ = true;
    all.swap(workers_);
  }
  work_.notify_all();
  // The waiting tasks run first; the bound covers them and the joins.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  bool all_joined = true;
  for (Worker* w : all) {
    if (w->thread.get_id() == std::this_thread::get_id()) {
      // A task of this pool ends the daemon: its own worker ends after it.
      w->thread.detach();
      std::lock_guard<std::mutex> hold(lock_);
      workers_.push_back(w);
      continue;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (!joinWithin(w->thread, static_cast<int>(std::max<long long>(0, left.count())))) {
      std::string running;
      {
        std::lock_guard<std::mutex> hold(lock_);
        running = w->running;
      }
      dprintfx(D_ALWAYS, "%s: thread %s did not end within %d ms (%s).\n", name_.c_str(), w->name.c_str(), ms,
               running.empty() ? "idle" : running.c_str());
      all_joined = false;
      // It still uses its record: kept, and freed with the pool.
      std::lock_guard<std::mutex> hold(lock_);
      workers_.push_back(w);
      continue;
    }
    delete w;
  }
  return all_joined;
}

bool TaskPool::closed() {
  std::lock_guard<std::mutex> hold(lock_);
  return closed_;
}

int TaskPool::workers() {
  std::lock_guard<std::mutex> hold(lock_);
  return static_cast<int>(workers_.size());
}

size_t TaskPool::waiting() {
  std::lock_guard<std::mutex> hold(lock_);
  return queue_.size();
}
