// RootScope: the switch to root and back (see RootScope.h).
#include "starter/RootScope.h"

#include <unistd.h>

#include "lib/process/NetProcess.h"
#include "lib/thread/ControlReleased.h"

namespace starter {

namespace {
thread_local int t_depth = 0;  // this thread's open scopes
}  // namespace

RootScope::RootScope() {
  if (::getuid() != 0) return;  // nothing to take back
  if (t_depth > 0) {
    switched_ = NetProcess::setEuid(0) == 0;  // held already: no wait
  } else {
    // The control lock is lent while the scope waits for its turn (taken
    // back once it has it), as a dispatch turn does.
    fwork::ControlReleased lent;
    switched_ = NetProcess::setEuid(0) == 0;
  }
  if (!switched_) return;
  ++t_depth;
  egid_before_ = ::getegid();
  if (egid_before_ != 0) (void)::setegid(0);
}

RootScope::~RootScope() {
  if (!switched_) return;
  if (::getegid() != egid_before_) (void)::setegid(egid_before_);
  NetProcess::unsetEuid();
  --t_depth;
}

}  // namespace starter
