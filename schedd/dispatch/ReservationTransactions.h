// ReservationTransactions: the reservation requests of users (123) and the
// central manager's reservation orders: change (124), removal (125), step
// binding (126) and the synchronisation of all reservations (131).
// Input:  one request record each; 123 from any user, 124, 125, 126 and
//         131 only from the current central manager (command table kind
//         Cm).
// Action: 123 hands the stream to VxDaemon::makeReservationCommand; 124
//         replaces, stores or changes one occurrence of a reservation; 125
//         records occurrences in the reservation history and removes the
//         reservation or keeps it with more cancelled occurrences; 126
//         binds a step to a reservation; 131 drains the queues to the
//         central manager, then VxDaemon::syncReservations exchanges the
//         lists.
// Caveat: every change reaches the reservation queue before it is
//         answered (124 answers after the store); a record the queue or
//         the history could not take is logged with its code.  The tree
//         lock and the disk are used with the control lock given up.
#pragma once

#include <string>
#include <vector>

#include "lib/process/InboundCmTransAction.h"
#include "lib/trans/InboundTransAction.h"

class Reservation;

namespace schedd {

class MakeReservationInboundTransaction : public InboundTransAction {
 public:
  MakeReservationInboundTransaction(VnStream* s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;

 protected:
  ~MakeReservationInboundTransaction() override = default;
};

VN_CM_ORDER(ChangeReservationInboundTransaction)
VN_CM_ORDER(RemoveReservationInboundTransaction)
VN_CM_ORDER(JobBindInboundTransaction)

class SendAllReservationsInboundTransaction : public InboundCmTransAction {
 public:
  SendAllReservationsInboundTransaction(VnStream* s, Machine* m) : InboundCmTransAction(s, m) {}
  void do_command() override;
  void log_trans_start() override;

 protected:
  ~SendAllReservationsInboundTransaction() override = default;
};

// The central manager's change of a reservation (124), applied to the tree
// and the queue; `res` holds a reference of the caller's.  -1 when the
// queue could not keep it.
int changeReservation(Reservation* res);
// The removal order (125); false when the reservation is unknown.
bool removeReservation(const std::string& id, long end_time, int type, const std::vector<int>& canceled);
// The binding order (126) applied to a step: answers the binding method the
// step has afterwards (a container step keeps its own).
int bindMethodFor(int received);

}  // namespace schedd
