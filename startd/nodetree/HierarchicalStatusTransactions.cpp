// HierarchicalStatusTransactions: the gathered statuses up a step's node tree
// (see HierarchicalStatusTransactions.h).
#include "startd/nodetree/HierarchicalStatusTransactions.h"

#include <time.h>

#include <mutex>
#include <shared_mutex>
#include <thread>

#include "lib/log/dprintfx.h"
#include "lib/model/Element.h"
#include "lib/model/Step.h"
#include "lib/net/RouteDaemon.h"
#include "lib/net/VnStream.h"
#include "lib/process/VnNetProcess.h"
#include "lib/thread/ControlLock.h"
#include "lib/trans/AllCommands.h"
#include "lib/process/SenderRules.h"
#include "lib/trans/CommandRow.h"
#include "startd/core/LogText.h"
#include "startd/core/Startd.h"
#include "startd/core/StartdStep.h"
#include "startd/jobcontrol/ScaleAcrossSender.h"
#include "startd/nodetree/OpenStreamTransactions.h"
#include "startd/starters/StarterTable.h"

namespace startd {

namespace {

// Length limit that rxStepId() hands to route() when it reads a step id sent by a peer.
constexpr int kMaxStepId = 1024;

// Formats an epoch time for the log lines; 0 and a failed conversion both give "UNKNOWN". ctime_r
// needs at least 26 bytes of buffer and ends its text with a newline, which is cut off so that the
// time can stand inside a log sentence.
std::string timeText(int t) {
  if (t == 0) return "UNKNOWN";
  char buf[64];
  time_t tt = t;
  if (!ctime_r(&tt, buf)) return "UNKNOWN";
  std::string s = buf;
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The machine object of `name` (the table keeps it), or null.
VnMachine* machineNamed(const std::string& name) {
  if (name.empty()) return nullptr;
  // A name the table does not hold yet is added, so a lookup here can enlarge the machine table.
  // The cast gives null for a machine that is not a VnMachine, so callers have to test the result
  // even for a name that is not empty.
  Machine* m = Machine::get_machine(name.c_str());
  if (!m) m = Machine::add_machine(name.c_str());
  return dynamic_cast<VnMachine*>(m);
}

// Ends the step here on a thread of its own (the job-queue daemon does not
// know it).
void removeStepLater(const std::string& step_id) {
  if (!NetProcess::submitTask(
          [id = step_id] {
            // The id is captured by value because the task may run after the calling transaction
            // and its strings are gone. theStartd is tested when the task runs, not when it is
            // submitted.
            if (Startd* sd = Startd::theStartd) sd->Starters.terminate_job(0, id);
          },
          "removeJob")) {
    dprintfx(D_ALWAYS, "Cannot start new removeJob thread. rc = %d\n", -1);
    // A refused task is tolerated only when the daemon's task set is already closed; otherwise the
    // process ends with exit code 1.
    if (!Startd::theStartd || !Startd::theStartd->tasks().closed()) ::exit(1);
  }
}

}  // namespace

// ---------------------------------------------------------------- base

HierarchicalOutboundTransaction::HierarchicalOutboundTransaction(int command, StartdStep* s, int retries)
    : OutboundTransAction(command, SockStream, 0, retries, 0),
      step_id(s->stepId()),
      ss(s),
      dispatch_time(s->dispatch_time),
      schedd_node(s->schedd_host),
      oldest_vn_version(s->oldest_vn_version),
      accting_bits(s->accting_bits),
      step_usage(s->step_rusage()),
      starter_usage(s->starter_rusage()) {
  // The values the record carries were copied above, so a later change in the step does not alter
  // what is sent. The reference is for ss itself, which a fallback's constructor and a derived
  // destructor still use; the destructor gives it back.
  StarterTable::stepRef(ss, "HierarchicalOutboundTransaction");
  statusList.locate = 0;
}

// Derived destructors run before this one, so they still find the list filled and the step
// referenced. The reference therefore goes last, after the list is cleared.
HierarchicalOutboundTransaction::~HierarchicalOutboundTransaction() {
  UiLink<VnMachine>* c = nullptr;
  statusList.reset(c);
  statusList.clearList();
  StarterTable::stepUnref(ss, "HierarchicalOutboundTransaction");
}

void HierarchicalOutboundTransaction::set_thread_control() { fwork::loseControl(); }

// For the job-queue daemon the answer is false without a look at the requests. For a node daemon
// it can change from call to call, because stopReUsingStreams() withdraws requests.
bool HierarchicalOutboundTransaction::sharesConnection() const {
  return destination == VN_XactStartd && reusableStreamsRequested(getQueueMachineName());
}

// A machine that machineNamed() cannot resolve is left out without a message, so the list can end
// up shorter than what the caller passed. Entries keep the order of the calls, which matters
// because firstTerminal() and the receiver judge the report by its first entry.
void HierarchicalOutboundTransaction::appendStatus(const std::string& machine, const Status& st) {
  VnMachine* m = machineNamed(machine);
  if (!m) return;
  UiLink<VnMachine>* c = nullptr;
  auto* copy = new Status(st);
  statusList.insert_last(*m, copy, c);
}

// Appends to whatever `to` already holds and leaves this list unchanged. Each status is copied
// anew, so the two transactions can end in either order; machines without a status are skipped.
void HierarchicalOutboundTransaction::copyStatusList(HierarchicalOutboundTransaction& to) {
  UiLink<VnMachine>* c = nullptr;
  for (VnMachine* m = statusList.next(c); m; m = statusList.next(c)) {
    Status* st = statusList.attribute(c);
    if (st) to.appendStatus(m->name.c_str(), *st);
  }
}

// Decides whether the cumulative usages go into the record. The receiver makes the same test on
// the first status it decodes, so both sides have to keep using the first entry or they disagree
// on what follows the list. An empty list gives false.
bool HierarchicalOutboundTransaction::firstTerminal() {
  UiLink<VnMachine>* c = nullptr;
  VnMachine* m = statusList.next(c);
  Status* st = m ? statusList.attribute(c) : nullptr;
  return st && st->isTerminated();
}

// Sends the record and waits for the answer. True means that ack holds the peer's answer and that
// any follow-up record went out; on false, status is 0 and the callers do not look at ack.
bool HierarchicalOutboundTransaction::exchange() {
  if (!stream) {
    status = 0;
    return false;
  }
  stream->routeFlag(routeFlag());
  stream->encode();
  string id(step_id.c_str());
  int t = dispatch_time;
  // An accounting record has no dispatch time, and its receiver reads none: there the list follows
  // the id directly.
  status = stream->route(id) && (accounting() || stream->route(t));
  if (status) {
    // The list format depends on the version of the peer on this connection, while the usages
    // further down depend on the oldest version in the step. With a peer at 219 and one at 220,
    // the first gets the self-describing form and the second the fast path.
    if (stream->peerVersion() < 220) {
      Element* e = &statusList;
      status = Element::route_encode(*stream, e);
    } else {
      status = statusList.encodeFastPath(*stream);
    }
  }
  if (!status) {
    dprintfx(D_ALWAYS, "%s: Could not send the status list for step(%s)\n", msg_prefix, step_id.c_str());
    return false;
  }
  if (accounting()) {
    status = stream->endofrecord(1);
  } else if (oldest_vn_version > 219) {
    // With an oldest version of 220, a terminated first status and accounting on, both usages
    // precede the end of the record; if one of these is lacking, the record ends right after the
    // list.
    if (firstTerminal() && (accting_bits & (Step::ACCTING_ON | Step::ACCTING_DETAIL)))
      status = step_usage.routeFastPath(*stream) && starter_usage.routeFastPath(*stream);
    if (status) status = stream->endofrecord(1);
  } else {
    // The second call ends an empty record. The receiver skips two records for a step whose oldest
    // version is below 220, so the two sides have to change together.
    status = stream->endofrecord(1) && stream->endofrecord(1);
  }
  if (!status) return false;
  ack = -1;
  status = receive_ack(ack);
  if (!status) {
    dprintfx(D_ALWAYS, "%s: Error receiving acknowledgement for step %s.\n", msg_prefix, step_id.c_str());
    return false;
  }
  // The peer accepted the report and wants the number of networks, so the stream is turned back to
  // sending for one more record. Without a Startd object 0 is sent. If this record fails, the
  // whole exchange counts as failed although ack is already set.
  if (ack == 99 && !accounting()) {
    Startd* d = Startd::theStartd;
    int networks = d ? d->getNumberOfNetworks() : 0;
    stream->encode();
    status = stream->route(networks) && stream->endofrecord(1);
  }
  return status != 0;
}

// Only the status list is taken from this transaction; the new one reads id, dispatch time and
// usages from the step again in its constructor. The classes created here never call this method
// themselves, so a report is rerouted at most once.
bool HierarchicalOutboundTransaction::fallBackToSchedd() {
  VnMachine* m = machineNamed(schedd_node);
  if (!m) {
    dprintfx(D_ALWAYS, "%s: Failed because schedd(%s) could not be located.\n", msg_prefix, schedd_node.c_str());
    return false;
  }
  HierarchicalOutboundTransaction* t;
  if (accounting()) t = new HierarchicalAcctFailOutboundTransaction(ss);
  else t = new HierarchicalStatusFailOutboundTransaction(ss);
  copyStatusList(*t);
  t->origin = VN_XactStartd;
  t->destination = VN_XactSchedd;
  // Once queued, the transaction may be run and released by another thread, so a reference of this
  // method's own keeps it valid until queueStatus() has returned.
  t->get_ref(__PRETTY_FUNCTION__);
  m->queueStatus(t);
  t->rel_ref(__PRETTY_FUNCTION__);
  return true;
}

// ---------------------------------------------------------------- 158 out

HierarchicalStatusOutboundTransaction::HierarchicalStatusOutboundTransaction(StartdStep* s)
    : HierarchicalOutboundTransaction(HierarchicalStatusCmd, s, 0) {
  msg_prefix = "H_STATUS_SEND";
}

HierarchicalStatusOutboundTransaction::~HierarchicalStatusOutboundTransaction() {
  // The step has started once its READY went up: its streams are given up.
  UiLink<VnMachine>* c = nullptr;
  // The list can still be read here because the base destructor, which clears it, runs afterwards.
  VnMachine* m = statusList.next(c);
  Status* st = m ? statusList.attribute(c) : nullptr;
  if (st && st->state == Status::STATE_READY && ss) ss->stopReUsingStreams();
  // The count is lowered here rather than in do_command(), so it happens once for a flagged
  // transaction whether the report was delivered, rerouted or dropped.
  if (decrement_count_needed)
    if (Startd* sd = Startd::theStartd) sd->Starters.decrShutdownActiveCount();
}

void HierarchicalStatusOutboundTransaction::do_command() {
  const std::string peer = getQueueMachineName();
  dprintfx(D_DAEMON, "%s: Routing status to %s for job step %s, dispatched at (%s).\n", msg_prefix, peer.c_str(),
           step_id.c_str(), timeText(dispatch_time).c_str());
  if (!exchange()) return;
  dprintfx(D_DAEMON, "%s: Acknowledgement(%d) received from %s for step(%s).\n", msg_prefix, ack, peer.c_str(),
           step_id.c_str());
  // The receiving side also answers -1 for a list it cannot decode, for another dispatch of the
  // step and for a state it does not expect, so those reports are rerouted too.
  if (ack < 0) {
    // The parent does not know the step: the job-queue daemon hears it.
    dprintfx(D_ALWAYS, "%s: Startd(%s) does not recognize step(%s). Sending status to schedd(%s)\n", msg_prefix,
             peer.c_str(), step_id.c_str(), schedd_node.c_str());
    // A report that already went to the job-queue daemon has nowhere further to go; a negative
    // answer to it is only logged.
    if (destination == VN_XactStartd) fallBackToSchedd();
  }
}

// The destination decides the outcome. For the job-queue daemon the transaction itself is retried
// until shutdown; for a parent node daemon it is removed, and a fallback transaction carries the
// list on if the schedd machine can be resolved.
int HierarchicalStatusOutboundTransaction::reInit(int) {
  if (destination != VN_XactStartd) {
    // Sent to the job-queue daemon itself: tried again like the fallback.
    Startd* sd = Startd::theStartd;
    dprintfx(D_ALWAYS, "%s: HierarchicalStatusOutboundTransaction failed.\n", msg_prefix);
    return sd && !sd->isShuttingDown() ? RETRY : DEQUEUE;
  }
  if (machineNamed(schedd_node)) {
    dprintfx(D_ALWAYS, "%s: Could not connect to startd(%s) Status will be sent to schedd(%s)\n", msg_prefix,
             getQueueMachineName().c_str(), schedd_node.c_str());
    fallBackToSchedd();
  } else {
    dprintfx(D_ALWAYS, "%s: Failed because schedd(%s) could not be located.\n", msg_prefix, schedd_node.c_str());
  }
  return REMOVE;
}

// ---------------------------------------------------------------- fallback

HierarchicalStatusFailOutboundTransaction::HierarchicalStatusFailOutboundTransaction(StartdStep* s)
    : HierarchicalOutboundTransaction(HierarchicalStatusCmd, s, 3) {
  msg_prefix = "H_STATUS_FAIL";
}

void HierarchicalStatusFailOutboundTransaction::do_command() {
  const std::string peer = getQueueMachineName();
  dprintfx(D_DAEMON, "%s: Routing status to parent at %s for job step %s, dispatched at (%s).\n", msg_prefix,
           peer.c_str(), step_id.c_str(), timeText(dispatch_time).c_str());
  if (!exchange()) return;
  dprintfx(D_DAEMON, "%s: Acknowledgement(%d) received from schedd(%s) for step(%s)\n", msg_prefix, ack,
           peer.c_str(), step_id.c_str());
  if (ack < 0) {
    dprintfx(D_ALWAYS,
             "%s: Schedd(%s) does not recognize step(%s). The job step will be removed from this node.\n",
             msg_prefix, peer.c_str(), step_id.c_str());
    // Of the outbound classes here, this is the one where a negative answer removes the step from
    // the node; the accounting fallback only logs it.
    removeStepLater(step_id);
  }
}

// The attempt number is ignored, so this method sets no limit of its own: it asks for a retry
// until the daemon is shutting down or its object is gone.
int HierarchicalStatusFailOutboundTransaction::reInit(int) {
  dprintfx(D_ALWAYS, "%s: HierarchicalStatusFailOutboundTransaction failed.\n", msg_prefix);
  Startd* sd = Startd::theStartd;
  return sd && !sd->isShuttingDown() ? RETRY : DEQUEUE;
}

// ---------------------------------------------------------------- 160 out

HierarchicalAcctOutboundTransaction::HierarchicalAcctOutboundTransaction(StartdStep* s)
    : HierarchicalOutboundTransaction(HierarchicalAcctCmd, s, 0) {
  msg_prefix = "H_ACCT_SEND";
}

void HierarchicalAcctOutboundTransaction::do_command() {
  const std::string peer = getQueueMachineName();
  if (!exchange()) return;
  dprintfx(D_DAEMON, "%s: Acknowledgement(%d) received from %s for step(%s).\n", msg_prefix, ack, peer.c_str(),
           step_id.c_str());
  // Only a parent's refusal is rerouted. A negative answer from the job-queue daemon ends the
  // matter, with nothing but the acknowledgement line above in the log.
  if (ack < 0 && destination == VN_XactStartd) {
    if (!machineNamed(schedd_node)) {
      dprintfx(D_ALWAYS, "%s: Failed because schedd(%s) could not be located\n", msg_prefix, schedd_node.c_str());
      return;
    }
    dprintfx(D_ALWAYS, "%s: Startd(%s) does not recognize step(%s). Sending accounting to schedd(%s)\n", msg_prefix,
             peer.c_str(), step_id.c_str(), schedd_node.c_str());
    fallBackToSchedd();
  }
}

int HierarchicalAcctOutboundTransaction::reInit(int) {
  dprintfx(D_ALWAYS, "%s: HierarchicalAcctOutboundTransaction failed.\n", msg_prefix);
  Startd* sd = Startd::theStartd;
  // A report addressed to the job-queue daemon is retried in place. The lines below handle an
  // unreachable parent, where this transaction is dropped after its list has been handed to the
  // fallback.
  if (destination != VN_XactStartd) return sd && !sd->isShuttingDown() ? RETRY : DEQUEUE;
  if (machineNamed(schedd_node)) {
    dprintfx(D_DAEMON, "%s: Failed to send accting to startd(%s) will send to schedd(%s)\n", msg_prefix,
             getQueueMachineName().c_str(), schedd_node.c_str());
    fallBackToSchedd();
  } else {
    dprintfx(D_ALWAYS, "%s: Failed because schedd(%s) could not be located\n", msg_prefix, schedd_node.c_str());
  }
  return REMOVE;
}

HierarchicalAcctFailOutboundTransaction::HierarchicalAcctFailOutboundTransaction(StartdStep* s)
    : HierarchicalOutboundTransaction(HierarchicalAcctCmd, s, 3) {
  msg_prefix = "H_ACCT_FAIL";
}

void HierarchicalAcctFailOutboundTransaction::do_command() {
  const std::string peer = getQueueMachineName();
  if (!exchange()) return;
  dprintfx(D_DAEMON, "%s: Acknowledgement(%d) received from %s for step(%s)\n", msg_prefix, ack, peer.c_str(),
           step_id.c_str());
  // This is the last stop for accounting: a refusal is logged and the step is left as it is.
  if (ack < 0)
    dprintfx(D_ALWAYS, "%s Schedd (%s) does not recognize step(%s)\n", msg_prefix, peer.c_str(), step_id.c_str());
}

int HierarchicalAcctFailOutboundTransaction::reInit(int) {
  dprintfx(D_ALWAYS, "%s: HierarchicalAcctFailOutboundTransaction failed.\n", msg_prefix);
  Startd* sd = Startd::theStartd;
  return sd && !sd->isShuttingDown() ? RETRY : DEQUEUE;
}

// ---------------------------------------------------------------- inbound base

HierarchicalInboundTransaction::HierarchicalInboundTransaction(VnStream* s, Machine* m, const char* prefix)
    : InboundStartd(s, m), msg_prefix(prefix) {}

HierarchicalInboundTransaction::~HierarchicalInboundTransaction() {
  UiLink<VnMachine>* c = nullptr;
  statusList.reset(c);
  statusList.clearList();
  // Both do_command() methods set ss to null after giving their reference back, so this releases
  // only a reference that is still held and never the same one twice.
  if (ss) StarterTable::stepUnref(ss, "HierarchicalInboundTransaction");
  if (Startd* sd = Startd::theStartd) sd->Starters.releaseRetired();
}

// Reads the first field of either record. On failure status is 0 and both callers return without
// an answer. The id is still raw peer input here, which is why it is escaped for the log;
// locateStep() checks its form before using it.
bool HierarchicalInboundTransaction::rxStepId(const std::string& from) {
  stream->decode();
  string id;
  if (!stream->route(id, kMaxStepId)) {
    dprintfx(D_ALWAYS, "%s: Error(%d) receiving step id from Startd(%s)\n", msg_prefix, 0,
             escapeForLog(from).c_str());
    status = 0;
    return false;
  }
  step_id = id.c_str();
  dprintfx(D_HIERARCHY, "%s: Received step-id(%s) from %s\n", msg_prefix, escapeForLog(step_id).c_str(),
           escapeForLog(from).c_str());
  return true;
}

// Mirrors the choice exchange() makes: a peer at 219 sent the self-describing form, one at 220 the
// fast path. The callers treat a failure differently: the accounting command returns unanswered,
// the status command goes on and answers -1.
bool HierarchicalInboundTransaction::rxStatusList(const std::string& from) {
  int ok;
  if (stream->peerVersion() < 220) {
    Element* e = &statusList;
    ok = routeElement(*stream, static_cast<Element* const&>(e));
  } else {
    ok = statusList.decodeFastPath(*stream);
  }
  if (!ok) {
    dprintfx(D_ALWAYS, "%s: Error receiving status list for step %s from Startd on %s.\n", msg_prefix,
             escapeForLog(step_id).c_str(), escapeForLog(from).c_str());
    status = 0;
    return false;
  }
  dprintfx(D_HIERARCHY, "%s: Received statusList from %s; errorCode=%d\n", msg_prefix, escapeForLog(from).c_str(),
           0);
  return true;
}

// Only writes the log line; do_command() sets status and returns by itself.
void HierarchicalInboundTransaction::senderRefused() {
  const PeerIdentity& id = identity();
  dprintfx(D_ALWAYS, "%s: report from %s refused: the sender (uid %d) is not a daemon of the cluster.\n",
           msg_prefix, escapeForLog(id.host).c_str(), int(id.uid));
}

// Looks among the active steps first, then in the reconstructed table. ack becomes 1 only when a
// step is found; with a malformed or unknown id it stays -1 and ss stays null, so callers can go
// by either the result or ack.
bool HierarchicalInboundTransaction::locateStep() {
  Startd* sd = Startd::theStartd;
  if (!sd || !validStepId(step_id)) return false;
  {
    // The inner scope ends this lock before hic_table_lock is taken, so the two are not held
    // together here.
    std::unique_lock<std::shared_mutex> hic(sd->Starters.hic_lock);
    ss = sd->Starters.getEntry(step_id);
  }
  if (!ss) {
    dprintfx(D_HIERARCHY, "%s: Could not find corresponding StartdStep for %s .\n", msg_prefix,
             escapeForLog(step_id).c_str());
    std::unique_lock<std::shared_mutex> g(sd->Starters.hic_table_lock);
    for (StartdStep* s : sd->Starters.hic_table)
      if (s && s->stepId() == step_id) {
        // The reference is taken while the table is still locked, so the entry cannot leave the
        // table between being found and being referenced.
        StarterTable::stepRef(s, "HierarchicalInboundTransaction");
        ss = s;
        break;
      }
    if (ss)
      dprintfx(D_HIERARCHY, "%s: Found StartdStep for %s in reconstructed table.\n", msg_prefix, step_id.c_str());
    else
      dprintfx(D_ALWAYS, "%s: Could not find StartdStep for %s in reconstructed table.\n", msg_prefix,
               escapeForLog(step_id).c_str());
    if (ss) ack = 1;
    return ss != nullptr;
  }
  if (ss) {
    dprintfx(D_HIERARCHY, "%s: Found corresponding StartdStep for %s (dispatched at %s).\n", msg_prefix,
             step_id.c_str(), timeText(ss->dispatch_time).c_str());
    ack = 1;
    return true;
  }
  return true;
}

HierarchicalStatusUpdateInboundTransaction::HierarchicalStatusUpdateInboundTransaction(VnStream* s, Machine* m)
    : HierarchicalInboundTransaction(s, m, "H_STATUS_RECEIVE") {}

void HierarchicalStatusUpdateInboundTransaction::do_command() {
  static const char* fn = "HierarchicalStatusUpdateInboundTransaction::do_command";
  const std::string from = machine ? machine->name.c_str() : "";
  // Past this only the daemon user; another cluster's node daemon then
  // reports only on a scale-across step of its own.
  const bool cluster_daemon = sender::allowed(sender::DaemonUser | sender::ClusterDaemon, identity(), machine);
  if (!cluster_daemon && !(identity().authenticated && sender::isDaemonUser(identity()))) {
    senderRefused();
    status = 0;
    return;
  }
  if (!rxStepId(from)) return;
  dprintfx(D_TRACE, "@@@ HierarchicalStatusCmd stepid %s\n", escapeForLog(step_id).c_str());
  if (!stream->route(dispatch_time)) {
    dprintfx(D_ALWAYS, "%s: Error(%d) receiving dispatch time from Startd(%s)\n", msg_prefix, 0,
             escapeForLog(from).c_str());
    status = 0;
    return;
  }
  // An unknown step is not answered: the sender falls back to the
  // job-queue daemon.
  if (!locateStep()) {
    status = 0;
    return;
  }
  // This test needs the step, so it can come only after locateStep(). The reference gained there
  // is given back at once, and ss is set to null so that the destructor does not release it again.
  if (!cluster_daemon && !isScaleAcrossStepMachine(identity(), machine, ss)) {
    senderRefused();
    StarterTable::stepUnref(ss, fn);
    ss = nullptr;
    status = 0;
    return;
  }
  int ok = rxStatusList(from);
  UiLink<VnMachine>* c = nullptr;
  VnMachine* first = ok ? statusList.next(c) : nullptr;
  Status* first_status = first ? statusList.attribute(c) : nullptr;
  // ack is 1 from locateStep() and is only lowered from here on. A dispatch time of 0 and a
  // migrating step skip the comparison; otherwise a report dispatched at 1000 for a step
  // dispatched at 2000 gets -1. An empty list passes all the tests, so it merges nothing but still
  // counts as this child's report.
  if (!ok) {
    ack = -1;
  } else if (!ss->migrating && dispatch_time != 0 && dispatch_time != ss->dispatch_time) {
    dprintfx(D_ALWAYS,
             "%s: The transaction dispatch time (%s) does not match the step dispatch time (%s), for step %s.\n",
             msg_prefix, timeText(dispatch_time).c_str(), timeText(ss->dispatch_time).c_str(), step_id.c_str());
    ack = -1;
  } else if (first_status) {
    // Held only for the test. It is released before the rest of the record is read, so no thread
    // waits for this lock while the stream is being read.
    std::unique_lock<std::shared_mutex> cl(ss->_childrenStatusLock);
    // A terminated status is accepted whatever the step expects. Another state must equal the
    // expected one, unless none is set yet or _send_status_hier is on: while READY is expected, a
    // different state that is not terminal is answered with -1.
    bool valid = ss->_send_status_hier || ss->_expt_state == Status::STATE_UNINITIALIZED ||
                 first_status->isTerminated() || first_status->state == ss->_expt_state;
    if (valid) {
      dprintfx(D_HIERARCHY, "%s: Valid status(%s) was received from machine(%s) for step(%s).\n", msg_prefix,
               first_status->stateName(), escapeForLog(from).c_str(), step_id.c_str());
    } else {
      dprintfx(D_HIERARCHY, "%s: Received invalid status for step %s\n", msg_prefix, step_id.c_str());
      ack = -1;
    }
  }
  // The rest of the record.
  if (ok && ack > 0) {
    // Follows the sender's layout. Below 220 this skips to the end of the list's record, and the
    // skip further down takes the empty one; from 220 on the usages are read under the condition
    // the sender used, and the later skip ends that same record.
    if (ss->oldest_vn_version < 220) {
      ok = stream->skiprecord();
    } else if (first_status && first_status->isTerminated() &&
               (ss->accting_bits & (Step::ACCTING_ON | Step::ACCTING_DETAIL))) {
      stepUsage.zero();
      starterUsage.zero();
      ok = stepUsage.routeFastPath(*stream) && starterUsage.routeFastPath(*stream);
    }
    if (!ok) ack = -1;
  }
  if (ok) stream->skiprecord();
  if (ack > 0) {
    std::unique_lock<std::shared_mutex> cl(ss->_childrenStatusLock);
    UiLink<VnMachine>* mc = nullptr;
    for (VnMachine* m = statusList.next(mc); m; m = statusList.next(mc)) {
      Status* st = statusList.attribute(mc);
      if (!st) continue;
      dprintfx(D_HIERARCHY, "%s: The status received from the machine (%s) is (%s).\n", msg_prefix,
               escapeForLog(m->name.c_str()).c_str(), st->stateName());
      // Merging comes before the check for a repeated report, so a child that reports again still
      // has its statuses merged; only its usages and its count are held back.
      ss->mergeChildStatus(m->name.c_str(), *st);
    }
    if (ss->newStatusUpdate(from)) {
      // Usages are added up rather than replaced, so they must be taken once per child, which the
      // surrounding newStatusUpdate() test provides. They are cumulative for the child's subtree
      // and count only once the merged step has terminated.
      if (ss->isTerminated() && (ss->accting_bits & (Step::ACCTING_ON | Step::ACCTING_DETAIL)) &&
          ss->oldest_vn_version >= 220) {
        ss->step_rusage_w().accumUsage(stepUsage);
        ss->starter_rusage_w().accumUsage(starterUsage);
      }
      ss->countChildReport(from);
    } else {
      dprintfx(D_ALWAYS, "%s: Status update is received from a child (%s) again.\n", msg_prefix,
               escapeForLog(from).c_str());
    }
  }
  // Sent after the merge and with the children lock already released, so a positive answer means
  // the list has been taken in, and a slow child does not block other reports.
  status = send_ack(ack);
  if (!status) dprintfx(D_ALWAYS, "%s: Error sending acknowledgement for step %s.\n", msg_prefix, step_id.c_str());
  StarterTable::stepUnref(ss, fn);
  ss = nullptr;
  dprintfx(D_TRACE, "@@@ Completed HierarchicalStatusCmd for stepid %s\n", step_id.c_str());
}

// ---------------------------------------------------------------- 160 in

HierarchicalAcctUpdateInboundTransaction::HierarchicalAcctUpdateInboundTransaction(VnStream* s, Machine* m)
    : HierarchicalInboundTransaction(s, m, "H_ACCT_RECEIVE") {}

void HierarchicalAcctUpdateInboundTransaction::do_command() {
  static const char* fn = "HierarchicalAcctUpdateInboundTransaction::do_command";
  const std::string from = machine ? machine->name.c_str() : "";
  if (!rxStepId(from)) return;
  dprintfx(D_TRACE, "@@@ HierarchicalAcctCmd stepid %s machine %s\n", escapeForLog(step_id).c_str(),
           escapeForLog(from).c_str());
  if (!rxStatusList(from)) return;
  // Nothing follows the list in an accounting record, so one skip reaches its end.
  stream->skiprecord();
  ack = -1;
  // The result is not needed because ack carries it. Unlike the status command, this one answers
  // -1 for an unknown step, and the sender then turns to the job-queue daemon.
  locateStep();
  // Answered at once: the sender does not wait for the merge.
  status = send_ack(ack);
  if (!status) dprintfx(D_ALWAYS, "%s: Error sending acknowledgement for step %s.\n", msg_prefix, step_id.c_str());
  // Here ack is below 1 only when no step was found, so ss is null and there is no reference to
  // give back.
  if (ack < 1) return;
  dprintfx(D_HIERARCHY, "%s: Accounting update for step(%s) received from (%s).\n", msg_prefix, step_id.c_str(),
           escapeForLog(from).c_str());
  std::unique_lock<std::shared_mutex> cl(ss->_childrenStatusLock);
  UiLink<VnMachine>* mc = nullptr;
  for (VnMachine* m = statusList.next(mc); m; m = statusList.next(mc)) {
    Status* st = statusList.attribute(mc);
    if (!st) continue;
    dprintfx(D_HIERARCHY, "%s: Accounting for step(%s) from (%s) was found in status list\n", msg_prefix,
             step_id.c_str(), escapeForLog(m->name.c_str()).c_str());
    ss->mergeChildAcct(m->name.c_str(), *st);
  }
  ss->countChildAcct(from);
  // The mutex lives in the step, so it has to be unlocked while the reference is still held; the
  // other way round, the lock could touch a step that is already gone.
  cl.unlock();
  StarterTable::stepUnref(ss, fn);
  ss = nullptr;
}

}  // namespace startd
