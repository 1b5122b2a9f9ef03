// Traced lock use and the lock history (see lib/thread/LockTrace.h).
#include "lib/thread/LockTrace.h"

#include "lib/thread/Thread.h"
#include "lib/log/dprintfx.h"

namespace {
// A value outside the four states gives "?", so the %s in the history line always gets a string.
const char* state_name(LockState s) {
  switch (s) {
    case LOCK_REQUEST:
      return "LOCK_REQUEST";
    case LOCK_REQ_XMOTE:
      return "LOCK_REQ_XMOTE";
    case LOCK_HOLD:
      return "LOCK_HOLD";
    case LOCK_RELEASE:
      return "LOCK_RELEASE";
  }
  return "?";
}
}  // namespace

// The flag is tested first, so nothing is formatted while the history is off. A null lock is
// logged as id 0, a null function or name as empty text.
void loglock(const Semaphore* lock, LockState state, int mode, const char* function, int line, const char* name) {
  if (!dprintf_flag_is_set(kLockHistoryFlag)) return;
  dprintfx(kLockHistoryFlag, "LOCK HISTORY: lock %u %s mode %d thread %lu (%s, %d) %s\n", lock ? lock->id : 0u,
           state_name(state), mode, Thread::self_id(), function ? function : "", line, name ? name : "");
}

static void traced_take(Semaphore& s, const char* name, const char* function, int line, bool write) {
  const char* kind = write ? "write" : "read";
  if (dprintf_flag_is_set(kLockTraceFlag))
    dprintfx(kLockTraceFlag, "LOCK: (%s, %d) Attempting to lock %s for %s.  Current state is %s, %d shared locks\n",
             function, line, name, kind, s.state(), s.reader_count());
  // Written before the call that may block: a thread stuck here shows a LOCK_REQUEST with no
  // LOCK_HOLD after it.
  loglock(&s, LOCK_REQUEST, write ? 1 : 0, function, line, name);
  if (write)
    s.p();
  else
    s.pr();
  if (dprintf_flag_is_set(kLockTraceFlag))
    dprintfx(kLockTraceFlag, "%s, %d : Got %s %s lock.  state = %s, %d shared locks\n", function, line, name, kind,
             s.state(), s.reader_count());
  loglock(&s, LOCK_HOLD, write ? 1 : 0, function, line, name);
}

void traced_write_lock(Semaphore& s, const char* name, const char* function, int line) {
  traced_take(s, name, function, line, true);
}

void traced_read_lock(Semaphore& s, const char* name, const char* function, int line) {
  traced_take(s, name, function, line, false);
}

// The mode goes into the history entry only; v() works out by itself whether a read or a write
// hold ends.
void traced_release(Semaphore& s, const char* name, const char* function, int line, int mode) {
  // Reported before v(), so the counts still include the caller: with two readers, the first to
  // release prints "Shared Lock", 2 shared locks.
  if (dprintf_flag_is_set(kLockTraceFlag))
    dprintfx(kLockTraceFlag, "LOCK: (%s, %d) Releasing lock on %s.  state = %s, %d shared locks\n", function, line,
             name, s.state(), s.reader_count());
  loglock(&s, LOCK_RELEASE, mode, function, line, name);
  s.v();
}
