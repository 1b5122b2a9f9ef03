#include "regmgr/ForwardFlags.h"

#include "lib/log/dprintfx.h"

namespace varn::regmgr {

void ForwardFlags::setNeed(bool v) {
  need_update_.store(v);
  dprintfx(D_FULLDEBUG, "need_update flag is set to %d.\n", v ? 1 : 0);
}

void ForwardFlags::setCan(bool v) {
  can_update_.store(v);
  dprintfx(D_FULLDEBUG, "can_update flag is set to %d.\n", v ? 1 : 0);
}

void ForwardFlags::noteUpdate() {
  setNeed(true);
  setCan(false);
}

void ForwardFlags::raiseNeedUpdate() { setNeed(true); }

bool ForwardFlags::tick() {
  // Claim the waiting updates with one exchange, so that an update landing
  // between the test and the clear is never lost: it either is claimed here
  // or raises the word again for a later tick.
  if (can_update_.load()) {
    bool expected = true;
    if (need_update_.compare_exchange_strong(expected, false)) {
      dprintfx(D_FULLDEBUG, "need_update flag is set to %d.\n", 0);
      return true;
    }
  }
  setCan(true);
  return false;
}

}  // namespace varn::regmgr
