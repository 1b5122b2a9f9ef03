// StartdMigrateTransactions: see StartdMigrateTransactions.h.
#include "startd/jobcontrol/StartdMigrateTransactions.h"

#include <errno.h>

#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "lib/fwork/MigrateUpdateOutboundTransaction.h"
#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Job.h"
#include "lib/model/Status.h"
#include "lib/model/VnMachine.h"
#include "lib/model/VnNetworkUsage.h"
#include "lib/net/RouteDaemon.h"
#include "lib/net/VnStream.h"
#include "lib/net/datum.h"
#include "lib/process/SenderRules.h"
#include "lib/process/VnNetProcess.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/MachineQueue.h"
#include "startd/core/Startd.h"
#include "startd/core/StartdStep.h"
#include "startd/jobcontrol/StartdJobCmd.h"
#include "startd/starters/StarterTable.h"

namespace startd {

namespace {

// Both ends of the data exchange set this word with routeFlag, and so does the memory stream that
// encodes the job, so all three have to use the same value.
constexpr unsigned kDataWord = 0x440000fcu;  // node daemon to node daemon, 252
// At most this many nodes below the departure in the step's tree.
constexpr int kMaxChildren = 65536;
// An id of 1024 characters still passes and one of 1025 is refused, before it reaches validStepId
// or the starter table.
constexpr size_t kMaxStepId = 1024;

// The update of a failed migration on this node.
StartdMigrateUpdateData* failureUpdate(const string& step_id, const std::string& text) {
  // The update is returned without a counted reference, so the caller has to take one before
  // handing it on.
  auto* u = new StartdMigrateUpdateData();
  u->step_id = step_id;
  u->event = MigrateUpdateData::MIGRATE_END;
  u->migrate_rc = MigrateUpdateData::MIGRATE_FAILED;
  u->message = u->message + string(text.c_str());
  return u;
}

// Counted references on a job, given back at the end of the scope.
struct JobRef {
  // Holds at most one job under one label. The label given at construction is used for taking and
  // for giving back, so the two match.
  Job* job = nullptr;
  const char* label;
  explicit JobRef(const char* l) : label(l) {}
  ~JobRef() { reset(nullptr); }
  void reset(Job* j) {
    // The new reference is taken before the old one is given back. Were reset called with the job
    // already held, its count would go from 1 to 2 and back to 1 without touching zero.
    if (j) j->get_ref(label);
    if (job) job->rel_ref(label);
    job = j;
  }
};

}  // namespace

bool sendMigrateFailure(const std::string& host, const string& step_id, const std::string& text, bool status_queue) {
  static const char* fn = "sendMigrateFailure";
  // An empty host skips the lookup, and a machine object that is not a VnMachine ends up null as
  // well, so both take the same logged exit.
  auto* vm = host.empty() ? nullptr : dynamic_cast<VnMachine*>(Machine::get_machine(host.c_str()));
  if (!vm) {
    dprintfx(D_ALWAYS, "%s Unable to send migrate update transaction to job manger on %s, machine object not found.\n",
             escapeForLog(step_id.c_str()).c_str(), escapeForLog(host).c_str());
    return false;
  }
  StartdMigrateUpdateData* u = failureUpdate(step_id, text);
  // The references on the update and on the transaction are this function's own. They keep both
  // objects usable until the result is logged, whatever the queue does with its side, and are
  // given back on the success and failure paths alike.
  u->get_ref(fn);
  auto* t = new MigrateUpdateOutboundTransaction(u, VN_XactStartd, VN_XactSchedd);
  t->get_ref(fn);
  // Both conditions must hold for the status queue: a peer last known at version 3 gets it when
  // asked for, while version 2 falls back to the ordinary queue. The result may still be null,
  // which the next line tests before it enqueues.
  MachineQueue* q = status_queue && vm->lastKnownVersion() > 2 ? vm->schedd_status_queue() : vm->schedd_queue();
  const bool queued = q && q->enqueue(t);
  if (!queued)
    dprintfx(D_ALWAYS, "%s Unable to send migrate update transaction to job manger on %s.\n",
             escapeForLog(step_id.c_str()).c_str(), escapeForLog(host).c_str());
  t->rel_ref(fn);
  u->rel_ref(fn);
  return queued;
}

// Follows the same path as sendMigrateFailure, but uses the ordinary queue whatever the peer's
// version and returns nothing, so a failure to queue shows up just in the log.
void sendMigrateReady(StartdStep* s) {
  static const char* fn = "sendMigrateReady";
  const std::string host = s->schedd_host;
  auto* vm = host.empty() ? nullptr : dynamic_cast<VnMachine*>(Machine::get_machine(host.c_str()));
  if (!vm) {
    dprintfx(D_ALWAYS, "%s Unable to send migrate update transaction to job manger on %s, machine object not found.\n",
             s->step_id.c_str(), escapeForLog(host).c_str());
    return;
  }
  auto* u = new StartdMigrateUpdateData();
  u->get_ref(fn);
  u->step_id = s->step_id;
  u->event = MigrateUpdateData::MIGRATE_READY;
  u->migrate_rc = MigrateUpdateData::MIGRATE_OK;
  auto* t = new MigrateUpdateOutboundTransaction(u, VN_XactStartd, VN_XactSchedd);
  t->get_ref(fn);
  MachineQueue* q = vm->schedd_queue();
  if (!q || !q->enqueue(t))
    dprintfx(D_ALWAYS, "%s Unable to send migrate update transaction to job manger on %s.\n", s->step_id.c_str(),
             escapeForLog(host).c_str());
  t->rel_ref(fn);
  u->rel_ref(fn);
}

void StartdMigrateParms::sendStartError(const std::string& text) {
  // Failures found while fetching the step ask for the status queue, whereas the order's own
  // failure in do_command passes false and stays on the ordinary queue.
  sendMigrateFailure(api_host.c_str(), step_id, text, true);
}

// ---------------------------------------------------------------- the order

bool StartdMigrateOrderInboundTransaction::fromStepsSchedd(const std::string& sid) {
  Startd* sd = Startd::theStartd;
  // The entry found is given back with stepUnref below, after its schedd_host has been compared
  // with the sender.
  StartdStep* s = sd ? sd->Starters.getEntry(sid) : nullptr;
  // Without a local entry there is no recorded host to compare with, so the abort is let through
  // to removeStepLater.
  if (!s) return true;
  const bool ok = sender::isDaemonUserOnHost(identity(), machine, s->schedd_host);
  StarterTable::stepUnref(s, "StartdMigrateOrderInboundTransaction::fromStepsSchedd");
  return ok;
}

// Decodes and checks the order, acts on it, answers on the same connection, and then reports a
// failure in a separate update. The answer is 1 for a start or resume order and 0 for an abort or
// an order that could not be read.
void StartdMigrateOrderInboundTransaction::do_command() {
  static const char* fn = "StartdMigrateOrderInboundTransaction::do_command";
  dprintfx(D_TRACE, "@@@ MigrateOrder\n");
  auto* parms = new StartdMigrateParms();
  // This reference lasts to the end of the method, because api_host and step_id are still read
  // after the outbound transaction has been released.
  parms->get_ref(fn);
  bool ok = Element::decode_record(*stream, parms);
  // Results go to the job-queue daemon that sent the order.
  parms->api_host = machine ? machine->name : string();
  const std::string sid = parms->step_id.c_str();
  // A record that decodes but carries an empty, overlong or malformed id is treated like one that
  // did not decode. Clearing ok also suppresses the failure update below, which would have no
  // usable step id to name.
  if (ok && (sid.empty() || sid.size() > kMaxStepId || !validStepId(sid))) ok = false;
  const std::string esc = escapeForLog(sid);
  int answer = 0;
  // Starts as true, so a branch has to clear it to prevent the failure update. The ignored abort
  // does so outright, and a start order does so when its transaction is queued.
  bool failed = true;
  if (!ok) {
    dprintfx(D_ALWAYS, "%s: Cannot receive the migrate order from %s.\n", fn,
             escapeForLog(parms->api_host.c_str()).c_str());
  } else if (parms->migrate_type == MigrateParms::MIGRATE_ABORT && !fromStepsSchedd(sid)) {
    // Only the job-queue daemon of the step's job removes it.
    dprintfx(D_ALWAYS, "%s: MIGRATE_ABORT for step %s from %s is ignored: not the step's Schedd.\n", fn, esc.c_str(),
             escapeForLog(parms->api_host.c_str()).c_str());
    failed = false;
  } else if (parms->migrate_type == MigrateParms::MIGRATE_ABORT) {
    dprintfx(D_ALWAYS, "%s: received MIGRATE_ABORT for step %s\n", fn, esc.c_str());
    // An accepted abort leaves failed set, so its sender also gets a MIGRATE_FAILED update for the
    // step.
    StartdJobCmd::removeStepLater(sid);
  } else {
    // Set before the departure is looked up: the answer says that the order was taken, and a
    // missing queue is reported by the later update instead.
    answer = 1;
    const std::string departure = parms->from_list.size() > 0 ? parms->from_list[0].c_str() : "";
    dprintfx(D_CKPT, "%s: received %s for step %s, departure node is %s\n", fn, parms->typeName(), esc.c_str(),
             escapeForLog(departure).c_str());
    auto* vm = departure.empty() ? nullptr : dynamic_cast<VnMachine*>(Machine::get_machine(departure.c_str()));
    MachineQueue* q = vm ? vm->startd_queue() : nullptr;
    if (!q) {
      dprintfx(D_ALWAYS, "%s Unable to send migrate update transaction to Startd on %s, machine object not found.\n",
               esc.c_str(), escapeForLog(departure).c_str());
    } else {
      // The constructor takes its own reference on parms, so the order's parameters outlive this
      // method while the question waits in the queue.
      auto* t = new StartdSendMigrationDataOutboundTransaction(parms);
      t->get_ref(fn);
      failed = !q->enqueue(t);
      t->rel_ref(fn);
    }
  }
  stream->encode();
  // The reply goes out on every branch, even after a failed decode, and the failure update is
  // queued after it.
  status = stream->route(answer) && stream->endofrecord(1);
  if (failed && ok) sendMigrateFailure(parms->api_host.c_str(), parms->step_id, "", false);
  parms->rel_ref(fn);
}

// ---------------------------------------------------------------- the question

StartdSendMigrationDataOutboundTransaction::StartdSendMigrationDataOutboundTransaction(StartdMigrateParms* parms)
    : OutboundTransAction(MigrateDataCmd, SockStream, 0, 3, 0), _migrate_parms(parms) {
  origin = VN_XactStartd;
  destination = VN_XactStartd;
  // Paired with the rel_ref in the destructor, under the same label. departure(), reInit and
  // do_command depend on it, as they read the parameters long after the order has been answered.
  _migrate_parms->get_ref("StartdSendMigrationDataOutboundTransaction");
  _step_id = parms->step_id.c_str();
}

StartdSendMigrationDataOutboundTransaction::~StartdSendMigrationDataOutboundTransaction() {
  _migrate_parms->rel_ref("StartdSendMigrationDataOutboundTransaction");
}

std::string StartdSendMigrationDataOutboundTransaction::departure() const {
  return _migrate_parms->from_list.size() > 0 ? _migrate_parms->from_list[0].c_str() : "";
}

int StartdSendMigrationDataOutboundTransaction::reInit(int) {
  // The count is raised before the test. From retry_count 0 with retry_max 2, two calls return
  // RETRY, and the third sends the failure update and drops the transaction, so the job-queue
  // daemon hears of it once.
  if (++retry_count <= retry_max) return RETRY;
  // A departure that cannot be reached leaves nothing to wait for.
  std::string text;
  dprintfToBuf(text, D_ALWAYS, "%s: Cannot reach the Startd on %s for step %s.\n",
               "StartdSendMigrationDataOutboundTransaction::do_command", escapeForLog(departure()).c_str(),
               escapeForLog(_step_id).c_str());
  _migrate_parms->sendStartError(text);
  return DEQUEUE;
}

void StartdSendMigrationDataOutboundTransaction::do_command() {
  static const char* fn = "StartdSendMigrationDataOutboundTransaction::do_command";
  const std::string esc = escapeForLog(_step_id);
  dprintfx(D_CKPT, "%s Sending request for job step %s to %s.\n", fn, esc.c_str(), escapeForLog(departure()).c_str());
  // Doubles as the success flag: while it is empty the later stages run, and once fail() has added
  // a line they are skipped. The collected lines travel together in one update at the end.
  std::string error;
  auto fail = [&](const std::string& line) {
    dprintfx(D_ALWAYS, "%s", line.c_str());
    error += line;
  };
  stream->routeFlag(kDataWord);
  stream->encode();
  string sid(_step_id.c_str());
  // Starts as nonzero so that a step id that could not be sent leads to the "no job" branch below.
  // Just an ack of 0 means that a job follows in the stream.
  int ack = 1;
  if (!stream->route(sid) || !stream->endofrecord(1)) {
    fail(fn + std::string(": Cannot send step id to Startd for step ") + esc + ", errno = " + std::to_string(errno) +
         "\n");
  } else {
    stream->decode();
    if (!stream->route(ack)) {
      fail(fn + std::string(": Cannot receive ack from Startd for step ") + esc + ", errno = " + std::to_string(errno) +
           "\n");
      // Set again because the failed route may have left something else in ack, and a stray 0
      // would start decoding a job that is not there.
      ack = 1;
    } else {
      stream->skiprecord();
      // The values mirror the departure's answer: -2 for a terminated step, -1 for one it does not
      // hold. Both also pick up the general "cannot receive" line further down.
      if (ack == -2) fail(fn + std::string(": Step ") + esc + " has been terminated.\n");
      else if (ack == -1) fail(fn + std::string(": Unable to locate job data for step ") + esc + ".\n");
    }
  }
  // The exchange itself went through: the answer is final either way.
  status = 1;
  // Keeps the decoded job, and with it the step found in its list, until the method returns. It is
  // declared before step is used, so the pointer stays good through enterStep and the reading of
  // the tree.
  JobRef job(fn);
  StartdStep* step = nullptr;
  if (ack != 0) {
    fail(fn + std::string(": Cannot receive job step ") + esc + " from Startd.\n");
  } else {
    Element* e = nullptr;
    Job* j = nullptr;
    if (Element::route_decode(*stream, e) && e) {
      j = dynamic_cast<Job*>(e);
      // An element of another type is discarded here because no JobRef will take charge of it.
      if (!j) Element::discard(e);
    }
    if (!j) {
      fail(fn + std::string(": Cannot receive job step ") + esc + " from Startd.\n");
    } else {
      job.reset(j);
      // The job may hold several steps; the search ends at the first one whose id equals the
      // requested one.
      for (int i = 0; i < j->steps.size() && !step; ++i) {
        auto* s = dynamic_cast<StartdStep*>(j->steps[i]);
        if (s && s->stepId() == _step_id) step = s;
      }
      if (!step) {
        fail(fn + std::string(": Can not find the step\n"));
      } else if (Machine::nameCompare(j->schedd_host, _migrate_parms->api_host) != 0) {
        // Only the job-queue daemon of the step's job moves it.
        fail(fn + std::string(": The job step ") + esc + " is not managed by the Schedd on " +
             escapeForLog(_migrate_parms->api_host.c_str()) + ".\n");
        step = nullptr;
      } else {
        step->_migration_ntbl_flag = 0;
        // This is the value the departure sent, so it has to be tested before enterStep sets the
        // local copy to 1. The step pointer stays set here, but the error text keeps the step from
        // being entered.
        if (step->migrating == 1) {
          std::string text;
          dprintfToBuf(text, D_CATALOG, 6, 12,
                       "%s: Request to checkpoint or migrate job step %s is ignored, a checkpoint or migration is "
                       "pending or already is in progress.\n",
                       dprintf_command(), esc.c_str());
          fail(text);
        }
      }
    }
  }
  // enterStep runs just when the job, the step and its host all passed. When it returns false it
  // has filled error, so the block below can rely on a valid step.
  if (error.empty() && !enterStep(step, error)) step = nullptr;
  if (error.empty()) {
    // The departure's place in the step's tree.
    string parent;
    Vector<string> children(0, 5);
    int level = 0;
    // The order parent, children, level has to match the order in which the departure encodes them
    // after the job.
    bool read = stream->route(parent) && stream->route(children) && stream->route(level);
    // Checked before anything is stored: 65536 children and a level of -1 are the last values
    // accepted. Otherwise the step keeps the tree fields it already had.
    if (read && children.size() <= kMaxChildren && level >= -1) {
      // enterStep may already have put the step in the starter table, where other threads can
      // reach it, so the tree fields are replaced under the lock that the data answer also holds
      // when it reads them.
      std::unique_lock<std::shared_mutex> kl(step->_stepLock);
      step->all_children.clear();
      for (int i = 0; i < children.size(); ++i) step->all_children.push_back(children[i].c_str());
      step->_parent_node = parent.c_str();
      step->_level = level;
      dprintfx(D_CKPT, "%s: Parent node is set to %s for step %s\n", fn, escapeForLog(step->_parent_node).c_str(),
               esc.c_str());
    }
    step->initSequenceVectors();
  }
  // Runs on the failure paths too, so the rest of an unread record is passed over.
  stream->skiprecord();
  if (!error.empty()) _migrate_parms->sendStartError(error);
}

bool StartdSendMigrationDataOutboundTransaction::enterStep(StartdStep* step, std::string& error) {
  static const char* fn = "StartdSendMigrationDataOutboundTransaction::enterStep";
  Startd* sd = Startd::theStartd;
  // This machine joins the step with a status of its own.
  if (sd && sd->local_machine) {
    // The received step knows nothing of this node's progress, so the local machine is added with
    // a fresh PENDING status.
    auto* st = new Status();
    st->machine_name = sd->local_machine->name;
    st->state = Status::STATE_PENDING;
    UiLink<VnMachine>* c = nullptr;
    step->machine_status.insert_last(*sd->local_machine, st, c);
  }
  // Set before the step is initialized and entered, so it is already marked as migrating when it
  // appears in the table.
  step->migrating = 1;
  step->_ready_for_loading_ntbl = 0;
  const int init = step->initialize();
  step->number_of_networks = sd ? sd->getNumberOfNetworks() : 0;
  dprintfx(D_DAEMON, "QRN: %s: Set number_of_networks=%d for %s\n", fn, step->number_of_networks,
           step->step_id.c_str());
  // A return of 1 is the failure case. It is tested before the step goes near the table, so a step
  // that cannot be set up is not entered.
  if (init == 1) {
    error = std::string(fn) + ": The job step " + escapeForLog(_step_id) + " cannot be set up on this node.\n";
    dprintfx(D_ALWAYS, "%s", error.c_str());
    return false;
  }
  if (!sd) return true;
  StarterTable::stepRef(step, fn);
  // The table is asked to accept the step first, and addEntry runs just when that returned 1. The
  // network set-up inside needs both.
  if (sd->Starters.acceptStartOrder(step) == 1 && sd->Starters.addEntry(step) == 1) {
    // The networks the departure built its tables for (kept when it saved
    // none).
    for (int i = 0; i < step->network_usages.size(); ++i)
      if (VnNetworkUsage* n = step->network_usages[i])
        if (n->migration_network_id != 0) n->network_id = n->migration_network_id;
    if (step->exchangesNetworkTables()) step->alertNTBLsources();
    step->buildLocalNetworks();
  }
  StarterTable::stepUnref(step, fn);
  return true;
}

// ---------------------------------------------------------------- the answer

void StartdSendMigrationDataInboundTransaction::do_command() {
  // Answers in two parts: an ack, and for ack 0 a record with the job followed by parent, children
  // and level.
  static const char* fn = "StartdSendMigrationDataInboundTransaction::do_command";
  Startd* sd = Startd::theStartd;
  stream->routeFlag(kDataWord);
  stream->decode();
  string sid_in;
  if (!stream->route(sid_in)) {
    dprintfx(D_ALWAYS, "%s: Can not receive step id from Startd, errno = %d.\n", fn, errno);
    status = 0;
    return;
  }
  stream->skiprecord();
  const std::string sid = sid_in.c_str();
  const std::string esc = escapeForLog(sid);
  dprintfx(D_CKPT, "%s: Received request for data for step %s\n", fn, esc.c_str());
  // The length and form of the id are checked before the lookup. An id that fails either check
  // gets -1, the same answer as a step this node does not hold.
  StartdStep* s = sd && sid.size() <= kMaxStepId && validStepId(sid) ? sd->Starters.getEntry(sid) : nullptr;
  int ack = 0;
  if (!s) {
    dprintfx(D_ALWAYS, "%s: Unable to locate job data for step %s.\n", fn, esc.c_str());
    ack = -1;
  } else {
    // A shared hold on the status lock is enough for reading, and it ends with this block, before
    // anything is sent.
    std::shared_lock<std::shared_mutex> sl(s->_statusLock);
    if (s->isTerminated()) {
      dprintfx(D_ALWAYS, "%s: Step %s has been terminated.\n", fn, esc.c_str());
      ack = -2;
    }
  }
  stream->encode();
  if (!stream->route(ack) || !stream->endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s: Error sending acknowledgement routing step %s.\n", fn, esc.c_str());
    status = 0;
  } else if (ack != 0) {
    // A refusal is delivered properly but still leaves status at 0, since no job was sent.
    status = 0;
  } else {
    // Encoded under the step lock, sent after it.
    datum buf;
    // Declared outside the block below so that the result outlives both the memory stream and the
    // lock.
    bool encoded;
    {
      VnStream mem(buf, XDR_ENCODE);
      mem.routeFlag(kDataWord);
      // The memory stream has no peer of its own, so it is given the version of the real
      // connection before the job is encoded.
      mem.peerVersion(stream->knownPeerVersion());
      // Held while the job and the tree fields are copied into the buffer, so they belong
      // together. The socket write comes after the block, so a slow peer does not keep the step
      // locked.
      std::unique_lock<std::shared_mutex> kl(s->_stepLock);
      Element* j = s->job();
      string parent(s->_parent_node.c_str());
      Vector<string> children(0, 5);
      for (const std::string& c : s->all_children) children.insert(string(c.c_str()));
      int level = s->_level;
      encoded = j && Element::route_encode(mem, j) && mem.route(parent) && mem.route(children) && mem.route(level) &&
                mem.xdrbuf_flush();
    }
    // The buffer is already encoded, so it is written as plain bytes; an empty one skips the
    // write.
    status = encoded && (buf.dsize == 0 || xdr_opaque(stream->stream, buf.dptr, static_cast<u_int>(buf.dsize))) &&
             stream->endofrecord(1);
    buf.release();
    if (status) dprintfx(D_CKPT, "%s: Sent job object of step %s successfully.\n", fn, esc.c_str());
    else dprintfx(D_ALWAYS, "%s: Cannot send job to Startd for step %s, errno = %d.\n", fn, esc.c_str(), errno);
  }
  // Gives back the reference from the lookup on every path that got this far; the early return
  // above happens before there is one.
  if (s) StarterTable::stepUnref(s, fn);
}

}  // namespace startd
