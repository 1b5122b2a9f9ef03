// ControlReleased: the control lock given up for one scope.
// Input:  the calling thread, holding the global control lock or not.
// Action: gives the lock up when the thread holds it, and takes it back when
//         the scope ends, however it ends.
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

}  // namespace fwork
