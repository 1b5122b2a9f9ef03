// ScheddManagerTransactions: resets, machine reports, shutdown notices and
// the central-manager time-out notice.
#include "schedd/orders/ScheddManagerTransactions.h"

#include "lib/trans/AllCommands.h"
#include "lib/log/DebugFlags.h"
#include "lib/log/dprintfx.h"
#include "lib/net/VnStream.h"
#include "schedd/fairshare/FairShareTransactions.h"
#include "schedd/core/JobKeys.h"
#include "schedd/core/StepAccess.h"

namespace schedd {

// --- ScheddReset to the central manager ---

ResetCMOutboundTransaction::ResetCMOutboundTransaction(int command)
    : OutboundTransAction(command, SockStream) {
  origin = VN_XactSchedd;
  destination = VN_XactCM;
}
ResetCMOutboundTransaction::~ResetCMOutboundTransaction() = default;

// No answer from the central manager is read here, so the result of ending the record is the
// outcome of the whole transaction.
void ResetCMOutboundTransaction::do_command() { status = stream->endofrecord(1); }

// --- ScheddReset to the resource manager ---

ResetResMgrOutboundTransaction::ResetResMgrOutboundTransaction(JobKeys* keys)
    : OutboundTransAction(ScheddResetCmd, SockStream), job_keys(keys) {
  origin = VN_XactSchedd;
  destination = VN_XactResd;
}
ResetResMgrOutboundTransaction::~ResetResMgrOutboundTransaction() = default;

void ResetResMgrOutboundTransaction::do_command() {
  static const char* fn = "virtual void ResetResMgrOutboundTransaction::do_command()";
  dprintfx(D_DAEMON, "%s: Sending request for job key range to resource manager daemon on %s.\n",
           fn, getQueueMachineName().c_str());
  status = stream->endofrecord(1);
  // If the request did not go out there is no answer to wait for, and returning here leaves the
  // job key base as it was.
  if (!status) return;
  int base = 0;
  stream->decode();
  status = stream->route(base);
  // Both the value and the end of its record must arrive. A base that was read but whose record
  // could not be finished counts as a failure and is not applied.
  if (status) status = stream->skiprecord();
  if (!status) {
    dprintfx(D_ALWAYS, "%s: Cannot receive the job key range from the resource manager on %s.\n",
             fn, getQueueMachineName().c_str());
    return;
  }
  dprintfx(D_ALWAYS, "%s: Setting job key range to %08x.\n", fn, static_cast<unsigned>(base));
  if (job_keys) job_keys->setJobKeyBase(base);
}

// --- machine reports ---

SendVnMachineOutboundTransaction::SendVnMachineOutboundTransaction(VnMachine* m, bool rm)
    : OutboundTransAction(ScheddInfoTransaction, SockStream), vn_machine(m), to_resmgr(rm) {
  origin = VN_XactSchedd;
  destination = rm ? VN_XactResd : VN_XactCM;
  // Three numbers share one word: the sender in the top four bits, the receiver in the next four,
  // the command below. A sender 2, receiver 5 and command 19 (0x13) would give 0x25000013, and a
  // receiver above 15 would run into the sender's bits.
  unsigned word = (static_cast<unsigned>(VN_XactSchedd) << 28) |
                  (static_cast<unsigned>(destination) << 24) | ScheddInfoTransaction;
  // Encoding here rather than in do_command means the report shows the machine as it was at
  // construction, however long it then waits in the queue.
  if (!stepaccess::encodeMachine(m, word, data))
    dprintfx(D_ALWAYS, "SendVnMachine: Failed to buffer machine context.\n");
}
SendVnMachineOutboundTransaction::~SendVnMachineOutboundTransaction() = default;
SendVnMachineResMgrOutboundTransaction::~SendVnMachineResMgrOutboundTransaction() = default;

void SendVnMachineOutboundTransaction::do_command() {
  stream->encode();
  // The resource manager takes the machine as one counted buffer, which it
  // decodes on the machine's local queue; the central manager reads it
  // inline.
  int rc;
  if (to_resmgr) {
    datum d(data.data(), static_cast<int>(data.size()));
    rc = stream->route(d);
  } else {
    rc = stepaccess::writeRaw(*stream, data);
  }
  if (!rc) {
    dprintfx(D_ALWAYS, to_resmgr ? "SendVnMachine: Failed to send machine context to resouce manager.\n"
                                 : "SendVnMachine: Failed to send machine context to central manager.\n");
  } else {
    rc = stream->endofrecord(1);
    if (!rc)
      dprintfx(D_ALWAYS, to_resmgr ? "SendVnMachine: Failed to send endofrecord to resource manager.\n"
                                   : "SendVnMachine: Failed to send endofrecord to central manager.\n");
  }
  // The resource manager's form ends here; only the central manager's form goes on to read an
  // interval.
  if (to_resmgr) {
    status = rc;
    return;
  }
  static const char* fn = "virtual void SendVnMachineOutboundTransaction::do_command()";
  int interval = -1;
  stream->decode();
  status = stream->route(interval);
  if (status) stream->skiprecord();
  // Without an interval applyFairShareAnswer is not called, so the -1 placeholder never reaches
  // it.
  if (!status) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to receive FAIR_SHARE_INTERVAL value from the CM.\n",
             fn);
    return;
  }
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: FAIR_SHARE_INTERVAL = %d in the CM.\n", fn, interval);
  applyFairShareAnswer(fn, interval);
}

// --- shutdown notices ---

ScheddShutdownOutboundTransaction::ScheddShutdownOutboundTransaction(
    std::shared_ptr<ShutdownSync> sync)
    : OutboundTransAction(ScheddShutdownCmd, SockStream), collector_sync(std::move(sync)) {
  origin = VN_XactSchedd;
}

// Last resort: a notice destroyed before it was tried still wakes the waiter in
// ShutdownSync::wait, which would otherwise sit out its whole timeout.
ScheddShutdownOutboundTransaction::~ScheddShutdownOutboundTransaction() { post(); }

// Reached from do_command, reInit and the destructor; the flag lets the first of them signal and
// turns the others into no-ops. A null collector_sync is accepted and has nobody to wake.
void ScheddShutdownOutboundTransaction::post() {
  if (posted_) return;
  posted_ = true;
  if (collector_sync) collector_sync->post();
}

void ScheddShutdownOutboundTransaction::do_command() {
  status = stream->endofrecord(1);
  // Posted whatever the status: the waiter learns that the attempt is over, not that it succeeded.
  post();
}

int ScheddShutdownOutboundTransaction::reInit(int) {
  post();
  return DEQUEUE;
}

}  // namespace schedd
