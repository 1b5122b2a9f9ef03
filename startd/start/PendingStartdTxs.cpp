// PendingStartdTxs: held transactions for one target (see PendingStartdTxs.h).
#include "startd/start/PendingStartdTxs.h"
#include "startd/core/RefCount.h"


#include "lib/trans/OutboundTransAction.h"
#include "lib/thread/LockTrace.h"
#include "lib/log/dprintfx.h"
#include "lib/model/VnMachine.h"

namespace startd {

PendingStartdTxs::PendingStartdTxs(VnMachine* machine, int ready)
    : _startd_machine(machine), _target_ready(ready != 0) {
  _tx_list_lock_name = std::string(machine ? machine->name.c_str() : "") + " _tx_list_lock";
  if (_startd_machine) _startd_machine->get_ref(__PRETTY_FUNCTION__);
}

PendingStartdTxs::~PendingStartdTxs() {
  // The target goes first: the held transactions may be what keeps the
  // rest of the step alive.
  if (_startd_machine) _startd_machine->rel_ref("PendingStartdTxs::~PendingStartdTxs()");
  _startd_machine = nullptr;
  clearTxList();
}

int PendingStartdTxs::get_ref(const char*) { return refcount::change(ref_lock, ref_count, 1); }

int PendingStartdTxs::rel_ref(const char*) {
  int n = refcount::change(ref_lock, ref_count, -1);
  if (n == 0) delete this;
  return n;
}

int PendingStartdTxs::display_ref() { return refcount::read(ref_lock, ref_count); }

int PendingStartdTxs::storePendingTx(OutboundTransAction* tx) {
  VN_WRITE_LOCK(_tx_list_lock, _tx_list_lock_name.c_str());
  int ready = _target_ready ? 1 : 0;
  if (!ready && tx) {
    tx->get_ref(__PRETTY_FUNCTION__);
    _tx_list.push_back(tx);
  }
  VN_UNLOCK(_tx_list_lock, _tx_list_lock_name.c_str());
  return ready;
}

std::vector<OutboundTransAction*> PendingStartdTxs::markTargetReady() {
  const char* fn = __PRETTY_FUNCTION__;
  const char* target = _startd_machine ? _startd_machine->name.c_str() : "";
  dprintfx(D_FULLDEBUG, "%s: Entered for target %s.\n", fn, target);
  std::vector<OutboundTransAction*> out;
  VN_WRITE_LOCK(_tx_list_lock, _tx_list_lock_name.c_str());
  _target_ready = true;
  out.swap(_tx_list);
  VN_UNLOCK(_tx_list_lock, _tx_list_lock_name.c_str());
  dprintfx(D_FULLDEBUG, "%s: Exiting for target %s.\n", fn, target);
  return out;
}

void PendingStartdTxs::clearTxList() {
  VN_WRITE_LOCK(_tx_list_lock, _tx_list_lock_name.c_str());
  for (OutboundTransAction* tx : _tx_list) {
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", __PRETTY_FUNCTION__,
             static_cast<void*>(tx), tx->display_ref() - 1);
    tx->rel_ref(__PRETTY_FUNCTION__);
  }
  _tx_list.clear();
  VN_UNLOCK(_tx_list_lock, _tx_list_lock_name.c_str());
}

int PendingStartdTxs::heldCount() {
  _tx_list_lock.pr();
  int n = static_cast<int>(_tx_list.size());
  _tx_list_lock.v();
  return n;
}

}  // namespace startd
