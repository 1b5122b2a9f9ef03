// FairShareTransactions: the job-queue daemon's fair-share data: what it
// gathers from ended steps and its exchange with the central manager.
// Input:  a step's fair-share data (Step::getFairShareData); the central
//         manager's fair-share interval (in its answer to a machine report,
//         applied by applyFairShareAnswer); the daemon's table of gathered
//         data; the manager's table orders (155).
// Action: gatherFairShareData adds a step's data to the daemon's table,
//         writes the changed entries through the fair-share queue and, for
//         a step of the built-in scheduler, sends the data to the central
//         manager (153) once it is on disk; applyFairShareAnswer switches
//         fair share off (answer 0), adopts the manager's interval and
//         switches it on (answer above 0), and queues the waiting data while
//         fair share stays on; SendFairShareDataOutboundTransaction sends a
//         table's name and entries and judges the manager's answer when it
//         ends; FairShareOrderInboundTransaction clears (0) or restores (1)
//         the daemon's table and writes the result through the queue before
//         it answers.
// Caveat: FairShare::isOn and the interval are process-wide values changed
//         from transaction threads (atomics).  The table changes under its
//         own lock, which is never held across the disk or a socket.
#pragma once

#include <atomic>

#include "lib/trans/OutboundTransAction.h"
#include "lib/util/String.h"
#include "schedd/orders/ScheddControlTransactions.h"

class FairShareHashtable;

namespace schedd {

class VxDaemon;

// Applies the central manager's answer `interval` to a machine report
// (`fn` names the caller in the messages).
void applyFairShareAnswer(const char* fn, int interval);

// Adds `data` (a step's fair-share data, owned by the caller until this
// call, which takes it over) to the daemon's table and its spool; with
// `tell_cm` the data then goes to the central manager (153).
void gatherFairShareData(VxDaemon& d, FairShareHashtable* data, bool tell_cm, const char* label);

// Queues fair-share data (153) of `table` to the central manager (see
// SendFairShareDataOutboundTransaction); a transaction the queue refuses
// ends at once (its own table deleted, the daemon's left waiting).
void queueFairShareData(VxDaemon& d, FairShareHashtable* table, bool own_table);

class SendFairShareDataOutboundTransaction : public OutboundTransAction {
 public:
  // `table` is the daemon's own table of waiting data (own_table false; its
  // wait-to-be-sent flag is set) or a table this transaction owns and
  // deletes (own_table true).
  SendFairShareDataOutboundTransaction(FairShareHashtable* table, bool own_table);
  void do_command() override;

  FairShareHashtable* waitToBeSentFairShareHashtable;
  bool owns_table;
  int return_code = -1;
  static std::atomic<int> cur_total_transactions;

 protected:
  ~SendFairShareDataOutboundTransaction() override;
};

class FairShareOrderInboundTransaction : public InboundCmTransAction {
 public:
  FairShareOrderInboundTransaction(VnStream* s, Machine* m) : InboundCmTransAction(s, m) {}
  // Runs without the global control lock: the table has its own lock, and
  // the order's record and the spool write need no other.
  void set_thread_control() override;
  void do_command() override;
  int fair_share_order = -1;
};

}  // namespace schedd
