// ControlLock: the global control lock and the per-thread slots.
#include "lib/thread/ControlLock.h"

#include "lib/thread/Thread.h"

namespace {
// Holds only the pointer, so the identity must outlive its stay in the slot; each thread starts
// with null.
thread_local const PeerIdentity* t_identity = nullptr;
// Unlike the identity, the hooks are shared by all threads and set without a lock, so install them
// before transactions run on other threads.
void (*g_begin)() = nullptr;
void (*g_end)() = nullptr;
int (*g_validate)(VnStream&) = nullptr;
}  // namespace

namespace fwork {

void gainControl() { Thread::gainControl(); }
void loseControl() { Thread::loseControl(); }
bool holdsControl() { return Thread::hasControl() != 0; }

TransAction* currentTransaction() { return Thread::getThread()->current_transaction(); }
TransAction* setCurrentTransaction(TransAction* t) {
  return Thread::getThread()->current_transaction(t);
}
Machine* currentMachine() { return Thread::getThread()->remote_machine(); }
Machine* setCurrentMachine(Machine* m) { return Thread::getThread()->remote_machine(m); }
const PeerIdentity* currentIdentity() { return t_identity; }
// Answers the previous identity so that a caller can put it back when its own work ends.
const PeerIdentity* setCurrentIdentity(const PeerIdentity* id) {
  const PeerIdentity* old = t_identity;
  t_identity = id;
  return old;
}

// Each hook is tested separately, so null for either one turns just that side into a no-op.
void setTransactionHooks(void (*begin)(), void (*end)()) {
  g_begin = begin;
  g_end = end;
}
void transactionBegin() {
  if (g_begin) g_begin();
}
void transactionEnd() {
  if (g_end) g_end();
}
void setValidateHook(int (*validate)(VnStream&)) { g_validate = validate; }
int validateRequest(VnStream& s) { return g_validate ? g_validate(s) : 1; }

}  // namespace fwork
