// MakeReservationOutboundTransaction: a user's request to make an advance
// reservation, forwarded to the central manager (123), whose answer wakes
// the requester.
// Input:  the request (the requester's; it outlives the transaction) and
//         the event the requester waits on.
// Action: sends the request in one record and reads the central manager's
//         return code (0 made; other values name the failure); tried three
//         times in all.  When the transaction ends the event is posted with
//         the return code: -8 when no answer was ever read.
// Caveat: the requester waits without holding the global control lock (the
//         queue thread needs it to run this).
#pragma once

#include "lib/trans/OutboundTransAction.h"

class Event;
class VnMakeReservationParms;

namespace schedd {

class MakeReservationOutboundTransaction : public OutboundTransAction {
 public:
  static constexpr int kNoAnswer = -8;

  MakeReservationOutboundTransaction(VnMakeReservationParms* request, Event& done);
  void do_command() override;
  int reInit(int attempt) override;

  int return_code = kNoAnswer;
  Event& return_code_from_CM;
  VnMakeReservationParms* reservation_request;

 protected:
  ~MakeReservationOutboundTransaction() override;
};

}  // namespace schedd
