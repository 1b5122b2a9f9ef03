// StartdSpecific: the node daemon's per-thread data, and Startd::cfgErrno
// over it (see StartdSpecific.h).
#include "startd/core/StartdSpecific.h"

#include <cstdlib>

#include "lib/thread/Thread.h"
#include "lib/log/dprintfx.h"
#include "startd/core/Startd.h"

namespace startd {

StartdSpecific* StartdSpecific::forCallingThread() {
  auto* mine = dynamic_cast<StartdSpecific*>(VnNetProcessSpecific::forCallingThread());
  if (mine) return mine;
  // None yet, or one made before the daemon registered its allocator.
  VnNetProcessSpecific* made = VnNetProcessSpecific::createNew();
  mine = dynamic_cast<StartdSpecific*>(made);
  if (!mine) {
    delete made;
    mine = new StartdSpecific();
  }
  VnNetProcessSpecific::store(mine);
  return mine;
}

namespace {

StartdSpecific* callingThreadData(const char* operation) {
  if (!Thread::getThread()) {
    dprintfx(D_ALWAYS, " %s,could not find the running thread\n", operation);
    std::abort();
  }
  return StartdSpecific::forCallingThread();
}

}  // namespace

int Startd::cfgErrno() { return callingThreadData(__PRETTY_FUNCTION__)->cfgErrno(); }

void Startd::cfgErrno(int e) {
  StartdSpecific* d = callingThreadData(__PRETTY_FUNCTION__);
  dprintfx(D_FULLDEBUG, "setting cfgErrno() to %d\n", e);
  d->cfgErrno(e);
}

}  // namespace startd
