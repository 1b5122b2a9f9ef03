// DispatchTurn: a served transaction's turn at the starter's dispatch lock.
//
// The starter's own requests to the node daemon take dispatch_lock, then
// the control lock (their transaction gains it); a served transaction holds
// the control lock from its start, so it lends it while it waits for its
// turn: both take the two locks in one order.
#pragma once

#include <mutex>

#include "lib/thread/ControlReleased.h"
#include "starter/RootScope.h"

namespace starter {

class DispatchTurn {
 public:
  explicit DispatchTurn(DispatchLock& m) {
    fwork::ControlReleased lent;
    hold_ = std::unique_lock<DispatchLock>(m);
  }

 private:
  std::unique_lock<DispatchLock> hold_;
};

}  // namespace starter
