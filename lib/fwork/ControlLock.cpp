// ControlLock: the global control lock and the per-thread slots.
#include "lib/fwork/ControlLock.h"

#include <mutex>

namespace {
std::mutex g_control;
thread_local bool t_holds = false;
thread_local TransAction* t_trans = nullptr;
thread_local Machine* t_machine = nullptr;
thread_local const PeerIdentity* t_identity = nullptr;
void (*g_begin)() = nullptr;
void (*g_end)() = nullptr;
}  // namespace

namespace fwork {

void gainControl() {
  if (t_holds) return;
  g_control.lock();
  t_holds = true;
}

void loseControl() {
  if (!t_holds) return;
  t_holds = false;
  g_control.unlock();
}

bool holdsControl() { return t_holds; }

TransAction* currentTransaction() { return t_trans; }
TransAction* setCurrentTransaction(TransAction* t) {
  TransAction* old = t_trans;
  t_trans = t;
  return old;
}
Machine* currentMachine() { return t_machine; }
Machine* setCurrentMachine(Machine* m) {
  Machine* old = t_machine;
  t_machine = m;
  return old;
}
const PeerIdentity* currentIdentity() { return t_identity; }
const PeerIdentity* setCurrentIdentity(const PeerIdentity* id) {
  const PeerIdentity* old = t_identity;
  t_identity = id;
  return old;
}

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

}  // namespace fwork
