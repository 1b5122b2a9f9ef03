// StartdMasterPort: see StartdMasterPort.h.
#include "startd/nodetree/StartdMasterPort.h"

#include "lib/log/dprintfx.h"
#include "lib/net/VnStream.h"
#include "lib/thread/Semaphore.h"
#include "lib/trans/AllCommands.h"
#include "startd/core/LogText.h"
#include "startd/core/Startd.h"
#include "startd/core/StartdStep.h"

namespace startd {

// Hands the master port and host that arrive through the node tree to the starter of a local step.
// deliver() looks the step up and queues a transaction; do_command() later writes the port, then
// the host, to the starter's stream. reInit() gives up instead of retrying: it orders the step
// vacated and takes the transaction off its queue.
void StartdMasterPort::deliver(Semaphore* sem, int& result, HierarchicalCommunique&) {
  static const char* const fn = "virtual void StartdMasterPort::deliver(Semaphore*, int&, HierarchicalCommunique&)";
  dprintfx(D_DAEMON, "H_SENDPORT: StartdMasterPort::deliver is called.\n");
  result = HIC_OK | 1;
  const std::string sid = step_id.c_str();
  Startd* sd = Startd::theStartd;
  StartdStep* s = sd && validStepId(sid) ? sd->Starters.getEntry(sid) : nullptr;
  if (s) {
    // The reference from getEntry() is held until the transaction is queued, then given back by
    // stepUnref().
    s->enQueue(new SendMasterPortOutboundTransaction(s, port, master.c_str()));
    StarterTable::stepUnref(s, fn);
  } else {
    dprintfx(D_ALWAYS, "H_SENDPORT: Unable to locate job data for step %s. Can't contact starter.\n",
             escapeForLog(sid).c_str());
    // The sender learns that the step is not here.
    result = HIC_STEP_NOT_FOUND;
  }
  // Posted on both paths and last, so a waiter that wakes up finds result already set.
  if (sem) sem->v();
}

SendMasterPortOutboundTransaction::SendMasterPortOutboundTransaction(StartdStep* s, int port,
                                                                     const std::string& master)
    : StartdOutboundTransaction(SendMasterPortCmd, s), _port(port), _master(master) {}

void SendMasterPortOutboundTransaction::do_command() {
  dprintfx(D_DAEMON, "%s: Sending Master port to Starter.\n", __PRETTY_FUNCTION__);
  if (!stream) {
    status = 0;
    return;
  }
  stream->encode();
  int p = _port;
  string m(_master.c_str());
  // The first failing route ends the chain, so no end of record follows a half-written item.
  status = stream->route(p) && stream->route(m) && stream->endofrecord(1);
}

int SendMasterPortOutboundTransaction::reInit(int) {
  dprintfx(D_DAEMON, "Unable to pass Master port and host to starter for step %s. Vacating step.\n",
           step->stepId().c_str());
  if (Startd* sd = Startd::theStartd) sd->Starters.vacate_order(step);
  return DEQUEUE;
}

}  // namespace startd
