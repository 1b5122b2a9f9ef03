// Traced lock use: the one pattern of every named acquire and release.
// Input:  a Semaphore, the lock's name (already formatted, for example
//         "messages lock in <function>"), the calling function and line.
// Action: under debug flag 0x20 writes
//           "LOCK: (%s, %d) Attempting to lock %s for write.  Current state is %s, %d shared locks\n"
//         ("for read" for a read lock), records the lock history under
//         0x100000000000 (loglock with LOCK_REQUEST, mode 1 write / 0 read),
//         takes the lock, writes
//           "%s, %d : Got %s write lock.  state = %s, %d shared locks\n"
//         ("read") and records LOCK_HOLD; a release writes
//           "LOCK: (%s, %d) Releasing lock on %s.  state = %s, %d shared locks\n",
//         records LOCK_RELEASE (mode 2, or the mode given) and releases.
// Caveat: use the VN_* macros so every call site passes its own function
//         name and line the same way.
#pragma once

#include "lib/thread/Semaphore.h"
#include "lib/log/dprintfx.h"

enum LockState { LOCK_REQUEST = 0, LOCK_REQ_XMOTE = 1, LOCK_HOLD = 2, LOCK_RELEASE = 3 };

// Debug categories of the lock traces.
constexpr unsigned long long kLockTraceFlag = D_LOCKS;
constexpr unsigned long long kLockHistoryFlag = D_LOCKLOG;

// Lock history entry (written under 0x100000000000).
void loglock(const Semaphore* lock, LockState state, int mode, const char* function, int line,
             const char* name);

void traced_write_lock(Semaphore& s, const char* name, const char* function, int line);
void traced_read_lock(Semaphore& s, const char* name, const char* function, int line);
void traced_release(Semaphore& s, const char* name, const char* function, int line, int mode = 2);

#define VN_WRITE_LOCK(sem, name) traced_write_lock((sem), (name), __PRETTY_FUNCTION__, __LINE__)
#define VN_READ_LOCK(sem, name) traced_read_lock((sem), (name), __PRETTY_FUNCTION__, __LINE__)
#define VN_UNLOCK(sem, name) traced_release((sem), (name), __PRETTY_FUNCTION__, __LINE__)
