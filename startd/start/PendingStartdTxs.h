// PendingStartdTxs: the transactions one step holds back for one target
// node daemon until that daemon is known to have the step.
// Input:  the target node (referenced for the record's life) and whether it
//         is ready already; transactions offered by storePendingTx.
// Action: while the target is not ready, storePendingTx keeps the
//         transaction (with a reference of its own).  Reference counted: the
//         last rel_ref first lets go of the target node, then drops every
//         held transaction unsent (clearTxList), then frees the record.
// Caveat: a count below 0 aborts the program.  Never touch the record after
//         your own rel_ref answered 0.
#pragma once

#include <string>
#include <vector>

#include "lib/thread/Semaphore.h"

class OutboundTransAction;

class VnMachine;

namespace startd {

class PendingStartdTxs {
 public:
  PendingStartdTxs(VnMachine* machine, int ready);
  PendingStartdTxs(const PendingStartdTxs&) = delete;
  PendingStartdTxs& operator=(const PendingStartdTxs&) = delete;

  virtual int get_ref(const char* label);
  virtual int rel_ref(const char* label);
  virtual int display_ref();

  // Keeps `tx` (one more reference on it) while the target is not ready;
  // answers the readiness: non-zero means `tx` was not kept, send it now.
  int storePendingTx(OutboundTransAction* tx);
  // Marks the target ready and hands over the held transactions, in the
  // order they were held, each with the list's reference.
  std::vector<OutboundTransAction*> markTargetReady();
  // Drops the reference on every held transaction; none is sent.
  void clearTxList();

  VnMachine* startdMachine() const { return _startd_machine; }
  int heldCount();

 protected:
  virtual ~PendingStartdTxs();

 private:
  Semaphore ref_lock{1, 0};
  int ref_count = 0;
  VnMachine* _startd_machine;
  Semaphore _tx_list_lock{1, 0};
  bool _target_ready;
  std::vector<OutboundTransAction*> _tx_list;
  // "<target> _tx_list_lock", kept so the traces outlive the target's
  // reference.
  std::string _tx_list_lock_name;
};

}  // namespace startd
