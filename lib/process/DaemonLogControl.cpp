// DaemonLogControl: see DaemonLogControl.h.
#include "lib/process/DaemonLogControl.h"

#include "lib/log/Printer.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Element.h"
#include "lib/config/VnConfig.h"
#include "lib/model/VnCluster.h"
#include "lib/net/VnStream.h"
#include "lib/process/VnNetProcess.h"

// Carries out the master's log orders on the receiving side. The log and save-log orders share one
// body, which savelog steers: it decodes one element, switches the setting when that element is an
// integer, frees the element and acknowledges. The dump orders carry no value, so they only skip
// their record before they act and log the outcome.
void ControlLogCommandIn::do_command() {
  dprintfx(D_TRACE, savelog ? "@@@ ControlSavelog\n" : "@@@ ControlLog\n");
  stream->decode();
  Element* e = nullptr;
  // Routing can fail with an element already allocated, so this exit frees it too and sends no
  // acknowledgement.
  if (!Element::route_decode(*stream, e) || !e) {
    if (e) Element::discard(e);
    dprintfx(D_ALWAYS, "%s: Error routing control value.\n", savelog ? "ControlSavelog" : "ControlLog");
    status = 0;
    return;
  }
  stream->skiprecord();
  int on = 0;
  if (e->type() == VN_IntegerType && e->to_int(on)) {
    if (savelog) {
      dprintfx(D_ALWAYS, on ? "Request received to resume save logs\n" : "Request received to disable save logs\n");
      if (VnCluster* c = VnConfig::this_cluster) c->enableSavelogs(on ? 1 : 0);
    } else if (Printer* p = Printer::defPrinter()) {
      if (p->printing() && on == 0) {
        // Logged before the switch, since afterwards the line would meet a disabled log; resuming
        // enables first for the same reason.
        dprintfx(D_ALWAYS, "Logs being turned off\n\n--------------------\n\n");
        p->disablePrint();
      } else if (!p->printing() && on != 0) {
        p->enablePrint();
        dprintfx(D_ALWAYS, "++++++++++++++++++++\n\nResuming logs\n");
      }
    }
  }
  Element::discard(e);
  status = send_ack(1);
}

void DumplogsCommandIn::do_command() {
  dprintfx(D_TRACE, "@@@ Dumplogs\n");
  stream->skiprecord();
  Printer* p = Printer::defPrinter();
  // Having no printer counts as a disabled buffer, hence the same -3.
  int rc = p ? p->dumpLogsToFile() : -3;
  if (rc == -3)
    dprintfx(D_ALWAYS, "%s: The logging buffer is disabled.\n", __PRETTY_FUNCTION__);
  else if (rc == -4)
    dprintfx(D_ALWAYS, "%s: The logging buffer is empty.\n", __PRETTY_FUNCTION__);
  else if (rc != 0)
    dprintfx(D_ALWAYS, "%s: Failed to dump logs in buffer to file.\n", __PRETTY_FUNCTION__);
}

void DumplocksCommandIn::do_command() {
  dprintfx(D_TRACE, "@@@ Dumplocks\n");
  stream->skiprecord();
  dprintfx(D_ALWAYS, "%s: The locking dump is disabled.\n", __PRETTY_FUNCTION__);
}
