// ControlReleased: the control lock given up for one scope; ControlHeld:
// taken for one scope.
// Input:  the calling thread, holding the global control lock or not.
// Action: gives the lock up when the thread holds it, and takes it back when
//         the scope ends, however it ends (ControlHeld: takes it when the
//         thread does not hold it, and gives it up again).
// Caveat: nothing happens for a thread without the lock; the scope must not
//         end on another thread.
#pragma once

#include "lib/thread/ControlLock.h"

namespace fwork {

// Gives the control lock up for a scope (a wait for a disk, a peer or
// another lock) when the thread holds it, and takes it back when the scope
// ends, however it ends.  Nothing happens for a thread without it.
class ControlReleased {
 public:
  ControlReleased() : had_(holdsControl()) {
    if (had_) loseControl();
  }
  ~ControlReleased() {
    if (had_) gainControl();
  }
  ControlReleased(const ControlReleased&) = delete;
  ControlReleased& operator=(const ControlReleased&) = delete;
  bool had() const { return had_; }

 private:
  const bool had_;
};

// The control lock for the length of a scope, taken only where the thread
// does not hold it already (a queue's thread or a thread of its own).
class ControlHeld {
 public:
  ControlHeld() : had_(holdsControl()) {
    if (!had_) gainControl();
  }
  ~ControlHeld() {
    if (!had_) loseControl();
  }
  ControlHeld(const ControlHeld&) = delete;
  ControlHeld& operator=(const ControlHeld&) = delete;

 private:
  const bool had_;
};

}  // namespace fwork
