// ScheddHoldOutboundTransaction: see ScheddHoldOutboundTransaction.h.
#include "schedd/orders/ScheddHoldOutboundTransaction.h"

#include "lib/log/dprintfx.h"
#include "lib/model/VnHoldParms.h"
#include "lib/net/RouteDaemon.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"

namespace schedd {

namespace {
// The result points into a string owned by the parameters, so it is good only while they are
// referenced and their lists stay unchanged. Null parameters or two empty lists give "", so the
// log calls need no check.
const char* firstId(VnHoldParms* p) {
  if (!p) return "";
  if (p->step_list.size() > 0) return p->step_list[0].c_str();
  if (p->job_list.size() > 0) return p->job_list[0].c_str();
  return "";
}
}  // namespace

ScheddHoldOutboundTransaction::ScheddHoldOutboundTransaction(VnHoldParms* parms)
    : OutboundTransAction(HoldCmd, SockStream), hldparms(parms) {
  origin = VN_XactSchedd;
  destination = VN_XactCM;
  retry_count = 0;
  retry_max = 5;
  // This reference keeps the parameters alive across all retries; the destructor drops it. Null is
  // accepted, and do_command then fails with status 0.
  if (hldparms) hldparms->get_ref("ScheddHoldOutboundTransaction::ScheddHoldOutboundTransaction");
}

ScheddHoldOutboundTransaction::~ScheddHoldOutboundTransaction() {
  if (hldparms) hldparms->rel_ref("virtual ScheddHoldOutboundTransaction::~ScheddHoldOutboundTransaction()");
}

void ScheddHoldOutboundTransaction::do_command() {
  const char* id = firstId(hldparms);
  if (!hldparms) {
    status = 0;
    return;
  }
  stream->routeFlag(routeFlag());
  stream->encode();
  Element* e = hldparms;
  status = Element::route_encode(*stream, e);
  if (!status) {
    dprintfx(D_ALWAYS, "SCHEDD_HOLD: Cannot send hold parameters to CM for step %s.\n", id);
    return;
  }
  status = stream->endofrecord(1);
  if (!status) {
    dprintfx(D_ALWAYS, "SCHEDD_HOLD: Error sending endofrecord for step %s.\n", id);
    return;
  }
  int ack = 0;
  // Without an acknowledgement the order counts as failed even if the manager has already acted on
  // it, so a retry can deliver the same order twice.
  status = receive_ack(ack);
  if (!status)
    dprintfx(D_ALWAYS, "SCHEDD_HOLD: Cannot receive acknowledgement for step %s from central manager. Will retry.\n",
             id);
}

int ScheddHoldOutboundTransaction::reInit(int) {
  // The count rises before the test: calls 1 to 5 return RETRY, and the sixth finds 6 > 5 and
  // dequeues. The logged 6 is thus the first attempt plus five retries.
  if (++retry_count <= retry_max) return RETRY;
  dprintfx(D_ALWAYS, "SCHEDD_HOLD: Step %s tried to send to central manager %d times. Giving up.\n",
           firstId(hldparms), retry_count);
  return DEQUEUE;
}

}  // namespace schedd
