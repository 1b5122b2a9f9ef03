// JobOrderTransactions: see JobOrderTransactions.h.
#include "schedd/orders/JobOrderTransactions.h"

#include <ctime>
#include <string>

#include "lib/log/dprintfx.h"
#include "lib/config/VnConfig.h"
#include "lib/model/Element.h"
#include "lib/model/Job.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnMCluster.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/MachineQueue.h"
#include "lib/trans/MachineQueueTable.h"
#include "schedd/core/ClusterAccess.h"
#include "schedd/orders/ScheddControlTransactions.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxStep.h"

namespace schedd {

// Covers any int cast to the enum: a number without a case, such as 9, leaves the switch and gives
// "TERMINATE_BY_UNKNOWN", so the result is never null and can go straight into a log line.
const char* enum_to_string(TerminateType_t t) {
  switch (t) {
    case TERMINATE_BY_REMOVE: return "TERMINATE_BY_REMOVE";
    case TERMINATE_BY_VACATE: return "TERMINATE_BY_VACATE";
    case TERMINATE_BY_USER_HOLD: return "TERMINATE_BY_USER_HOLD";
    case TERMINATE_BY_SYSTEM_HOLD: return "TERMINATE_BY_SYSTEM_HOLD";
    case TERMINATE_BY_SIGNAL: return "TERMINATE_BY_SIGNAL";
  }
  return "TERMINATE_BY_UNKNOWN";
}

// This and the one-line commands below read nothing themselves. The handler gets the stream as it
// arrived, so the switch to decoding, the reading of the record and the answer all belong to the
// handler.
void JobFlagsInboundTransaction::do_command() { VxDaemon::theVxDaemon->jobFlagsCommand(*stream); }
void JobPrioInboundTransaction::do_command() { VxDaemon::theVxDaemon->jobPrioCommand(*stream); }
void JobEligibleInboundTransaction::do_command() { VxDaemon::theVxDaemon->jobEligibleCommand(*stream); }
void JobPreemptInboundTransaction::do_command() { VxDaemon::theVxDaemon->jobPreemptCommand(*stream); }
void JobResumeInboundTransaction::do_command() { VxDaemon::theVxDaemon->jobResumeCommand(*stream); }
void JobRemoveInboundTransaction::do_command() { VxDaemon::theVxDaemon->jobRemoveCommand(*stream); }
void JobNotrunInboundTransaction::do_command() { VxDaemon::theVxDaemon->jobNotrunCommand(*stream); }

void JobDeleteInboundTransaction::do_command() { VxDaemon::theVxDaemon->jobDeleteCommand(*stream); }
void JobIdleInboundTransaction::do_command() { VxDaemon::theVxDaemon->jobIdleCommand(*stream); }
void JobControlResumeInboundTransaction::do_command() { VxDaemon::theVxDaemon->jobControlResumeCommand(*stream); }
void JobControlPreemptInboundTransaction::do_command() { VxDaemon::theVxDaemon->jobControlPreemptCommand(*stream); }
void JobControlSignalInboundTransaction::do_command() { VxDaemon::theVxDaemon->jobControlSignalCommand(*stream); }

// ---- terminate (133) ----

void JobTerminateInboundTransaction::do_command() {
  static const char* fn = "JobTerminateInboundTransaction::do_command";
  VxDaemon* d = VxDaemon::theVxDaemon;
  string sid, user;
  int type = 0;
  stream->decode();
  // The fields must be read in the order step id, user, type. The else-if chain stops at the first
  // failure, so bad names the field that could not be read.
  const char* bad = nullptr;
  if (!stream->route(sid, 1u << 16)) bad = "TERMINATE_STEP: Error receiving step id from CM.\n";
  else if (!stream->route(user, 1024)) bad = "TERMINATE_STEP: Error receiving user name from CM.\n";
  else if (!stream->route(type)) bad = "TERMINATE_STEP: Error receiving terminate type from CM.\n";
  if (bad) {
    dprintfx(D_ALWAYS, bad);
    // -1 is sent only when the order could not be read or names no step. Each later way out
    // answers 1, and status takes the result of the sending.
    status = send_ack(-1);
    return;
  }
  stream->skiprecord();
  if (sid.empty()) {
    dprintfx(D_FULLDEBUG, "TERMINATE_STEP: Step id sent by CM was NULL. Sending CM -1 ack.\n");
    status = send_ack(-1);
    return;
  }
  // The number comes from the stream unchecked, so tt may hold a value outside the enumerators;
  // the default branch of the switch below takes such values.
  TerminateType_t tt = static_cast<TerminateType_t>(type);
  dprintfx(D_ALWAYS, "TERMINATE_STEP: Step %s will be terminated by %s.\n", sid.c_str(), enum_to_string(tt));
  ScheddStep* ss = d->findStep(sid, "JobTerminateInboundTransaction->findStep");
  // An unknown step counts as already removed, so the order is answered as a success and the
  // central manager is told of the removal. A ScheddStep without a step takes the same path, but
  // its reference has to be released first.
  if (!ss || !ss->step) {
    if (ss) ss->rel_stepRef(fn);
    dprintfx(D_ALWAYS, "TERMINATE_STEP: No ScheddStep found for step %s.\n", sid.c_str());
    dprintfx(D_ALWAYS, "TERMINATE_STEP: Assuming step %s already removed.\n", sid.c_str());
    status = send_ack(1);
    d->tellRemovedToCM(sid);
    return;
  }
  // Held from the first look at the step until its ending has been started, so the message, the
  // hold and the vacate belong together.
  ss->Lock(fn);
  VxStep* step = ss->step;
  Job* job = step->job();
  // A step without a job is treated as not interactive.
  bool interactive = job && job->job_type == Job::INTERACTIVE;
  if (interactive) {
    char when[64] = "";
    time_t now = time(nullptr);
    // ctime_r writes 26 bytes, including a newline and the final null, so the stored message ends
    // in two newlines. snprintf cuts the text to 511 characters if the user name is very long.
    ctime_r(&now, when);
    char buf[512];
    snprintf(buf, sizeof buf, "The job step was cancelled by %s at: %s\n", user.c_str(), when);
    step->appendMessages(string(buf));
  } else if (!user.empty()) {
    // For a step that is not interactive the bare user name is the message, without sentence or
    // time.
    step->appendMessages(user);
  } else {
    dprintfx(D_DAEMON, "TERMINATE_STEP: No user name stored for terminated step %s.\n", sid.c_str());
  }
  // Turns each other type into a removal for an interactive step. Type 2, for instance, ends as
  // TERMINATE_BY_REMOVE, and setUserHold is not called.
  if (interactive && tt != TERMINATE_BY_REMOVE) {
    dprintfx(D_ALWAYS, "Interactive step %s can not be vacated, the step will be removed.\n", sid.c_str());
    tt = TERMINATE_BY_REMOVE;
  }
  switch (tt) {
    case TERMINATE_BY_REMOVE:
      d->terminateByRemove(ss, nullptr);
      break;
    case TERMINATE_BY_VACATE:
      d->startVacateStepThread(ss, nullptr);
      break;
    case TERMINATE_BY_USER_HOLD:
      // The hold is set before the vacate thread is started, so the step is already held when the
      // thread begins. The system hold below keeps the same order.
      step->setUserHold(1);
      d->startVacateStepThread(ss, nullptr);
      break;
    case TERMINATE_BY_SYSTEM_HOLD:
      step->flags |= Step::FLAG_SYSTEM_HOLD;
      step->last_system_hold_time = static_cast<int>(time(nullptr));
      d->startVacateStepThread(ss, nullptr);
      break;
    default:
      // The central manager's order carries no signal: nothing follows.
      dprintfx(D_ALWAYS, "TERMINATE_STEP: Step %s: a terminate order of type %d carries no signal; ignored.\n",
               sid.c_str(), type);
      break;
  }
  // Unlocked and released before the answer is sent, so a slow connection does not keep the step
  // locked. ss must not be used after this point.
  ss->UnLock(fn);
  ss->rel_stepRef(fn);
  status = send_ack(1);
}

// ---- queue unblocking (118, 182) ----

// 118 comes from the current central manager; 182 from a host of another
// configured cluster, as the cluster's daemon user.
int EnableNegotiatorQueueInboundTransaction::commandFilter() {
  // A result of 0 lets the command through and 1 refuses it. Without a stream the command counts
  // as 0 and so falls under the central manager check, not the one for other clusters.
  int cmd = stream ? static_cast<int>(stream->routeCommand()) : 0;
  if (cmd != RemoteEnableNegotiatorQueue) return scheddCmFilter(this);
  return cluster::fromOtherClusterDaemon(this) ? 0 : 1;
}

void EnableNegotiatorQueueInboundTransaction::do_command() {
  VxDaemon* d = VxDaemon::theVxDaemon;
  int cmd = static_cast<int>(stream->routeCommand());
  dprintfx(D_TRACE, "@@@ EnableNegotiatorQueue\n");
  // The request carries no values, so its record is skipped without being read.
  stream->skiprecord();
  // Answered before the unblocking. A failed acknowledgement is logged and kept in status, but the
  // queues are unblocked all the same.
  status = send_ack(1);
  if (!status) {
    dprintfx(D_ALWAYS, "%s: Failed to send acknowledgement to %s.\n",
             "EnableNegotiatorQueueInboundTransaction::do_command", cluster::peerName(this).c_str());
  }
  if (cmd == RemoteEnableNegotiatorQueue) {
    VnMCluster* mc = cluster::peerCluster(this);
    // Covers both an unknown peer cluster and a cluster whose unBlockNegotiator reports failure.
    // The log line names the cluster if there is one and the peer otherwise.
    if (!mc || !mc->unBlockNegotiator())
      dprintfx(D_ALWAYS,
               "%s: An attempt was made to use the NULL cluster_cm_queue data member, for cluster %s, to unblock "
               "negotiator transactions. There is likely to be an error in the VN configuration. The function "
               "call is bypassed.\n",
               "EnableNegotiatorQueueInboundTransaction::do_command",
               mc ? mc->_name.c_str() : cluster::peerName(this).c_str());
    // peerCluster hands over a reference, which is dropped whether or not the unblocking worked.
    if (mc) mc->rel_ref("EnableNegotiatorQueueInboundTransaction::do_command");
    return;
  }
  const string cm = d->cmName();
  // Without a known central manager neither queue is touched, negotiator_job_update_queue
  // included.
  if (cm.empty()) return;
  // heldQueue returns the queue with a reference, hence the rel_ref after its use. A null result
  // means there is no such queue to unblock, and the job update queue is still handled below.
  if (MachineQueue* q = MachineQueueTable::heldQueue(cm.c_str(), d->negotiator_port, SockStream)) {
    q->unBlockQueue();
    q->rel_ref("EnableNegotiatorQueueInboundTransaction::do_command");
  }
  if (d->negotiator_job_update_queue) d->negotiator_job_update_queue->unBlockQueue();
}

// ---- purge (71) ----

void ControlInboundTransaction::do_command() {
  VxDaemon* d = VxDaemon::theVxDaemon;
  // The hosts to purge: a count and that many host names.
  int count = 0;
  std::vector<string> hosts;
  stream->decode();
  // The count is checked before the loop relies on it: 0 to 4096 is accepted, while -1 or 5000 is
  // treated like a failed read.
  bool ok = stream->route(count) && count >= 0 && count <= 4096;
  for (int i = 0; ok && i < count; ++i) {
    string h;
    // The first name that fails ends the loop through ok. Names read before it are not used: with
    // three announced and only two readable, nothing is purged.
    ok = stream->route(h, 1024);
    if (ok) hosts.push_back(h);
  }
  if (!ok) {
    dprintfx(D_ALWAYS, "PURGE: Cannot receive the control parameters from %s.\n", cluster::peerName(this).c_str());
    status = 0;
    return;
  }
  stream->skiprecord();
  // The answer tells the sender whether the purge is done: a refusal is
  // answered -1, an accepted request 1.
  const PeerIdentity& id = identity();
  // Checked after the whole record was read, so the refusal answers a complete request. Both
  // conditions must hold: an authenticated connection, and a user who is the local master or an
  // administrator.
  if (!id.authenticated || !cluster::isLocalMasterOrAdmin(id)) {
    dprintfx(D_ALWAYS, "PURGE: %s on %s is not an administrator; nothing purged.\n", id.user.c_str(),
             id.host.c_str());
    status = send_ack(-1);
    return;
  }
  // Sent before the first host is purged, so the sender does not wait for the loop. An empty host
  // list also gets 1 and is only logged.
  status = send_ack(1);
  if (hosts.empty()) {
    dprintfx(D_ALWAYS, "PURGE: No host specified.\n");
    return;
  }
  for (const string& h : hosts) {
    dprintfx(D_ALWAYS, "PURGE: Purging machine %s.\n", h.c_str());
    d->purgeCommand(h.c_str());
  }
}

// ---- accounting switches (113, 145) ----

void AccountingSwitchCommand::do_command() {
  if (!reservation) dprintfx(D_TRACE, "@@@ ControlAccounting\n");
  const char* fn = reservation ? "virtual void ControlReservationAccountingCommand::do_command()"
                               : "virtual void ControlAccountingCommand::do_command()";
  stream->decode();
  // Starts as null for route_decode to fill in. A failed decode may still leave an element behind,
  // which is why the error path discards it.
  Element* e = nullptr;
  if (!Element::route_decode(*stream, e) || !e) {
    if (e) Element::discard(e);
    dprintfx(D_ALWAYS,
             reservation ? "%s: Error routing control value for ControlReservationAccountingCommand"
                         : "%s: Error routing control value for ControlAccountingCommand",
             fn);
    status = 0;
    return;
  }
  stream->skiprecord();
  // An element of another type changes nothing but is still answered 1, since the answer only
  // confirms that the element was read.
  if (e->type() == VN_IntegerType) {
    int value = 0;
    e->to_int(value);
    // The two switches are separate bits of acct_flags. With both on, a 0 for reservation
    // accounting clears A_RES and leaves A_ON set.
    const int bit = reservation ? A_RES : A_ON;
    VnNetProcess* p = VnNetProcess::theVnNetProcess;
    if (value != 0) {
      dprintfx(D_ALWAYS, reservation ? "Request received to resume reservation accounting\n"
                                     : "Request received to resume accounting\n");
      // Without a process object the request is logged and answered but changes nothing.
      if (p) p->acct_flags |= bit;
    } else {
      dprintfx(D_ALWAYS, reservation ? "Request received to disable reservation accounting\n"
                                     : "Request received to disable accounting\n");
      if (p) p->acct_flags &= ~bit;
    }
  }
  // The element belongs to this method after decoding and is freed on this path whatever its type
  // was.
  Element::discard(e);
  status = send_ack(1);
}

}  // namespace schedd
