// RootScope: root again, for one privileged action of the starter, which
// otherwise runs with the administrator as its effective user and group
// (Starter::init_userid); DispatchLock: the starter's dispatch lock, whose
// every turn is such a scope.
// Input:  the ids in force when the scope begins.
// Action: the constructor makes root the effective user (through
//         NetProcess::setEuid) and group; the destructor puts back the ids
//         in force before, so that scopes nest and the outermost one ends
//         with the administrator's ids.  A process whose real user is not
//         root cannot switch: its scopes change nothing.
// Caveat: the effective ids belong to the whole process (every thread):
//         the process-wide lock of NetProcess::setEuid is held from the
//         constructor to the destructor, so no thread drops root while
//         another is in a scope.  Lock order: the dispatch lock, the
//         scope, the control lock (lent while the scope waits for its
//         turn); a scope never waits for the dispatch lock.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <vector>

namespace starter {

class RootScope {
 public:
  RootScope();
  ~RootScope();
  RootScope(const RootScope&) = delete;
  RootScope& operator=(const RootScope&) = delete;

 private:
  bool switched_ = false;
  gid_t egid_before_ = 0;
};

// A recursive mutex whose every lock is a root scope until its unlock.
class DispatchLock {
 public:
  void lock() {
    m_.lock();
    scopes_.push_back(std::make_unique<RootScope>());
  }
  bool try_lock() {
    if (!m_.try_lock()) return false;
    scopes_.push_back(std::make_unique<RootScope>());
    return true;
  }
  void unlock() {
    scopes_.pop_back();
    m_.unlock();
  }

 private:
  std::recursive_mutex m_;
  std::vector<std::unique_ptr<RootScope>> scopes_;  // the owner's, innermost last
};

}  // namespace starter
