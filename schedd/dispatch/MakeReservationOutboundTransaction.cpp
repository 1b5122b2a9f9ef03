// MakeReservationOutboundTransaction: see MakeReservationOutboundTransaction.h.
#include "schedd/dispatch/MakeReservationOutboundTransaction.h"

#include "lib/log/dprintfx.h"
#include "lib/model/VnMakeReservationParms.h"
#include "lib/net/VnStream.h"
#include "lib/thread/Event.h"
#include "lib/trans/AllCommands.h"

namespace schedd {

// Sends one reservation request to the central manager, reads a single return code, and passes
// that code to a waiting thread through an event. A failed send or read leaves status at 0, and
// reInit decides between another try and giving up. The destructor posts the event, so the waiter
// is woken however the transaction ends; the event and the request must both live until then.
MakeReservationOutboundTransaction::MakeReservationOutboundTransaction(VnMakeReservationParms* request, Event& done)
    : OutboundTransAction(MakeReservationCmd, SockStream), return_code_from_CM(done), reservation_request(request) {
  origin = VN_XactSchedd;
  destination = VN_XactCM;
  retry_count = 0;
  retry_max = 2;
}

MakeReservationOutboundTransaction::~MakeReservationOutboundTransaction() {
  return_code_from_CM.post_once(return_code);
}

void MakeReservationOutboundTransaction::do_command() {
  static const char* fn = "MakeReservationOutboundTransaction::do_command";
  std::string name = reservation_request->name();
  dprintfx(D_RESERVATION, "RES: %s: send request to make reservation %s to CM\n", fn, name.c_str());
  stream->encode();
  if (!(status = Element::route_encode(*stream, reservation_request))) {
    dprintfx(D_ALWAYS, "RES: %s: Cannot send reservation_request for %s. Will retry.\n", fn, name.c_str());
    return;
  }
  dprintfx(D_RESERVATION, "RES: %s: endofrecord\n", fn);
  if (!(status = stream->endofrecord(1))) {
    dprintfx(D_ALWAYS, "RES: %s: Cannot send endofrecord. Will retry.\n", fn);
    return;
  }
  dprintfx(D_RESERVATION, "RES: %s: receive acknowledgement from CM\n", fn);
  int rc = 0;
  stream->decode();
  if (!(status = stream->route(rc))) {
    dprintfx(D_ALWAYS, "RES: %s: Cannot receive acknowledgement. Will retry.\n", fn);
    return;
  }
  stream->skiprecord();
  // Stored only after a complete read, so a broken exchange leaves kNoAnswer in place. A refusal
  // by the central manager is still a successful exchange: status is nonzero and rc carries the
  // reason.
  return_code = rc;
  if (rc == 0)
    dprintfx(D_RESERVATION, "RES: %s: CM made reservation %s, rc=%d(%s).\n", fn, name.c_str(), rc,
             reservation_rc(rc));
  else
    dprintfx(D_RESERVATION, "RES: %s: CM failed to make reservation %s, rc=%d(%s).\n", fn, name.c_str(), rc,
             reservation_rc(rc));
}

int MakeReservationOutboundTransaction::reInit(int) {
  // With retry_max 2, the first two calls count 1 and 2 and answer RETRY; the third counts 3 and
  // gives up, which is also the number logged.
  if (++retry_count <= retry_max) return RETRY;
  dprintfx(D_ALWAYS, "RES: Tried to send request to make reservation %s.%d.r to CM %d times. Giving up.\n",
           reservation_request->host.c_str(), reservation_request->number, retry_count);
  return DEQUEUE;
}

}  // namespace schedd
