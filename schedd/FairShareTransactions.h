// FairShareTransactions: the job-queue daemon's fair-share exchange with
// the central manager.
// Input:  the central manager's fair-share interval (in its answer to a
//         machine report, applied by applyFairShareAnswer); the daemon's
//         table of fair-share data waiting to be sent; the manager's table
//         orders (155).
// Action: applyFairShareAnswer switches fair share off (answer 0), adopts
//         the manager's interval and switches it on (answer above 0), and
//         queues the waiting data (SendFairShareData, 153) while fair share
//         stays on; SendFairShareDataOutboundTransaction sends the table's
//         name and entries and judges the manager's answer when it ends;
//         FairShareOrderInboundTransaction clears (0) or restores (1) the
//         daemon's table.
// Caveat: FairShare::isOn and the interval are process-wide values changed
//         from transaction threads.  The table changes under its own lock.
#pragma once

#include "schedd/ScheddControlTransactions.h"
#include "lib/trans/OutboundTransAction.h"
#include "lib/util/String.h"

class FairShareHashtable;

// Applies the central manager's answer `interval` to a machine report
// (`fn` names the caller in the messages).
void applyFairShareAnswer(const char* fn, int interval);

class SendFairShareDataOutboundTransaction : public OutboundTransAction {
 public:
  // `table` is the daemon's own table of waiting data (own_table false) or
  // a table this transaction owns and deletes (own_table true).
  SendFairShareDataOutboundTransaction(FairShareHashtable* table, bool own_table);
  void do_command() override;

  FairShareHashtable* waitToBeSentFairShareHashtable;
  bool owns_table;
  int return_code = -1;
  static int cur_total_transactions;

 protected:
  ~SendFairShareDataOutboundTransaction() override;
};

class FairShareOrderInboundTransaction : public InboundCmTransAction {
 public:
  FairShareOrderInboundTransaction(VnStream* s, Machine* m) : InboundCmTransAction(s, m) {}
  void do_command() override;
  int fair_share_order = -1;
};
