// ScheddMigrateTransactions: see ScheddMigrateTransactions.h.
#include "schedd/orders/ScheddMigrateTransactions.h"

#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "lib/fwork/MigrateUpdateOutboundTransaction.h"
#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Job.h"
#include "lib/model/StepVars.h"
#include "lib/model/VnMachine.h"
#include "lib/net/RouteDaemon.h"
#include "lib/net/VnStream.h"
#include "lib/process/SenderRules.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/MachineQueue.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/StatusMachineRecorder.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxStep.h"
#include "schedd/orders/RmStartTransactions.h"

namespace schedd {

namespace {

using S = Status;
using St = Step;

// The most machine pairs one placement may carry.
constexpr int kMaxPairs = 4096;

// Disposes of a transaction that no queue took. Raising the count and lowering it again lets the
// release free an object nobody else holds, so the caller must not touch t afterwards. Each path
// below that builds a transaction must end either in a queue or here.
void dropUnqueued(OutboundTransAction* t, const char* label) {
  t->get_ref(label);
  t->rel_ref(label);
}

bool onList(const Vector<string>& list, const string& name) {
  for (int i = 0; i < list.size(); ++i)
    if (list[i] == name) return true;
  return false;
}

// A failed migration end with `text` to the process at `port` on `host`.
void refuse(ScheddStep* ss, const string& step_id, const string& host, int port, const std::string& text) {
  static const char* fn = "ScheddMigrateOrder::refuse";
  // The text goes through a "%s" format because it can contain names sent by the requester, and a
  // percent sign in them must not be read as a conversion.
  dprintfx(D_ALWAYS, "%s", text.c_str());
  auto* u = new MigrateUpdateData();
  // This hold keeps the update data alive across the branches below, in which the transaction
  // built on it may already be dropped; it is given back on the last line.
  u->get_ref(fn);
  u->sending_process = MigrateUpdateData::UPDATE_FROM_SCHEDD;
  u->step_id = step_id;
  u->event = MigrateUpdateData::MIGRATE_END;
  u->migrate_rc = MigrateUpdateData::MIGRATE_FAILED;
  u->message += string(text.c_str());
  auto* t = new MigrateUpdateOutboundTransaction(u, VN_XactSchedd, VN_XactAPI);
  // When taken() returns true the real action is left out. The helpers below follow the same
  // pattern, and those that change the step's state then set it directly, so that the code after
  // them sees the same state on either route.
  if (StatusMachineRecorder::taken("refuse(api)", ss)) {
    dropUnqueued(t, fn);
  } else {
    auto* m = dynamic_cast<VnMachine*>(Machine::get_machine(host));
    if (!m) {
      dprintfx(D_ALWAYS, "%s Unable to send migrate startup failure transaction to host %s, machine object not found.\n",
               escapeForLog(step_id.c_str()).c_str(), escapeForLog(host.c_str()).c_str());
      dropUnqueued(t, fn);
    } else if (port < 0 || !m->queueTransaction("API", port, t, SockStream, 0)) {
      dropUnqueued(t, fn);
    }
  }
  u->rel_ref(fn);
}

// Returns a step whose migration never got going to the running state; in any state but pending it
// does nothing, so a late call cannot pull back a migration under way. Callers set
// step->migrate_ss first, because the requeue goes through it; without it the state is merely set
// on the step.
void backToRunning(VxStep* step) {
  if (step->state != St::STATE_MIGRATE_PENDING) return;
  dprintfx(D_FULLDEBUG, "VN: Step %s: state change %s(old)->%s(cur)->%s(new)\n", step->step_id.c_str(),
           St::stateName(step->prev_state), St::stateName(step->state), St::stateName(St::STATE_RUNNING));
  ScheddStep* ss = step->migrate_ss;
  if (StatusMachineRecorder::taken("requeue(RUNNING)", ss) || !VxDaemon::theVxDaemon || !ss)
    step->setState(St::STATE_RUNNING);
  else
    VxDaemon::theVxDaemon->requeueStep(ss, St::STATE_RUNNING);
}

// Saves the step with the state it has at this moment, so callers change the state first and store
// afterwards.
void store(ScheddStep* ss, VxStep* step) {
  if (StatusMachineRecorder::taken("store", ss)) return;
  if (VxDaemon::theVxDaemon) VxDaemon::theVxDaemon->storeCompleteStepStatus(step, step->state);
}

void vacate(ScheddStep* ss) {
  if (StatusMachineRecorder::taken("vacateStep", ss)) return;
  if (VxDaemon::theVxDaemon) VxDaemon::theVxDaemon->vacateStep(ss, nullptr);
}

// Asking for the state the step already has does nothing, so a repeated abort does not requeue the
// step a second time.
void moveTo(ScheddStep* ss, VxStep* step, St::state_code state) {
  if (step->state == state) return;
  std::string call = std::string("requeue(") + St::stateName(state) + ")";
  if (StatusMachineRecorder::taken(call.c_str(), ss) || !VxDaemon::theVxDaemon)
    step->setState(state);
  else
    VxDaemon::theVxDaemon->requeueStep(ss, state);
}

}  // namespace

// ---------------------------------------------------------------- orders

ScheddMigrateOrderOutboundTransaction::ScheddMigrateOrderOutboundTransaction(MigrateParms* parms, ScheddStep* ss)
    : MigrateOrderOutboundTransaction(parms, VN_XactSchedd, VN_XactCM), schedd_step(ss) {
  // The order can wait in a queue long after its creator released the step, and undelivered()
  // still needs it then; the destructor gives this reference back.
  if (schedd_step) schedd_step->get_stepRef("ScheddMigrateOrderOutboundTransaction");
}

ScheddMigrateOrderOutboundTransaction::~ScheddMigrateOrderOutboundTransaction() {
  if (schedd_step) schedd_step->rel_stepRef("ScheddMigrateOrderOutboundTransaction");
}

// Turns a lost order into its consequence for the step, by the order's type: a lost abort or start
// goes to the step's own failure handler along with the daemon that was not reached, while a lost
// resume vacates the step. The destination matters here, since a start order may be meant for the
// central manager or for a master.
void ScheddMigrateOrderOutboundTransaction::undelivered() {
  static const char* fn = "ScheddMigrateOrderOutboundTransaction::reInit";
  if (!schedd_step || !migrate_parms) return;
  string machine = getQueueMachineName().c_str();
  // The step is looked at only under its lock, and it may have gone from the ScheddStep by now,
  // hence the test that follows.
  schedd_step->Lock(fn);
  VxStep* step = schedd_step->step;
  if (step) {
    // The step's handlers get at their ScheddStep through migrate_ss, so it is set before any of
    // them is called. The other entry points in this file do the same.
    step->migrate_ss = schedd_step;
    switch (migrate_parms->migrate_type) {
      case MigrateParms::MIGRATE_ABORT:
        step->handleMigrateAbortOrderFailure(schedd_step, machine, destination);
        break;
      case MigrateParms::MIGRATE_RESUME: vacate(schedd_step); break;
      case MigrateParms::MIGRATE_START: step->handleMigrateStartOrderFailure(machine, destination); break;
    }
  }
  schedd_step->UnLock(fn);
}

namespace {

// The refusal of a migration of a step that cannot take one now: not
// checkpointable (6381-840), or a checkpoint or migration under way
// (6381-837); empty when it can.
std::string busyRefusal(ScheddStep* ss, VxStep* step) {
  std::string error;
  // Checkpointing is tested first, so a step that cannot be checkpointed gets 6381-840 even if one
  // of the busy marks is also set.
  if (!step->step_vars || step->step_vars->checkpoint == StepVars::CHECKPOINT_NO) {
    dprintfToBuf(error, D_CATALOG, 6, 15,
                 "%1$s: 6381-840 Request to checkpoint or migrate job step %2$s is ignored because "
                 "checkpointing is not enabled for the job step.\n",
                 dprintf_command(), ss->ssid.c_str());
  } else if (step->ckpt_api_port != -1 || step->checkpointing == 1 || step->migrate_api_port != -1 ||
             step->migrating == 1) {
    dprintfToBuf(error, D_CATALOG, 6, 12,
                 "%1$s: 6381-837 Request to checkpoint or migrate job step %2$s is ignored, a checkpoint or "
                 "migration is pending or already is in progress.\n",
                 dprintf_command(), ss->ssid.c_str());
  }
  return error;
}

// The refusal of a migration from `from` to `to`: the step is not running
// (6381-838), or the migration host is a source (6381-763) or, for an
// interactive job, a target (6381-764); empty when none applies.
std::string placeRefusal(ScheddStep* ss, VxStep* step, const Vector<string>& from, const Vector<string>& to) {
  std::string error;
  Job* job = step->job();
  // The state is tested before the hosts, so a step that is not running gets 6381-838 whatever its
  // lists say. Empty lists match no host and pass the other two tests.
  if (step->state != St::STATE_RUNNING) {
    dprintfToBuf(error, D_CATALOG, 6, 13,
                 "%1$s: 6381-838 Request to checkpoint or migrate job step %2$s is ignored because the job step "
                 "is not running, current state = %3$s.\n",
                 dprintf_command(), ss->ssid.c_str(), St::stateName(step->state));
  } else if (onList(from, step->migrate_host())) {
    dprintfToBuf(error, D_CATALOG, 6, 31,
                 "%1$s: 6381-763 Cannot migrate step %2$s from machine %3$s because the QRN process for the job "
                 "step is running on that machine.\n",
                 dprintf_command(), ss->ssid.c_str(), step->migrate_host().c_str());
  } else if (job && job->job_type == Job::INTERACTIVE && onList(to, step->migrate_host())) {
    dprintfToBuf(error, D_CATALOG, 6, 32,
                 "%1$s: 6381-764 Cannot migrate step %2$s to machine %3$s because the QRN process for the job "
                 "step is running on that machine.\n",
                 dprintf_command(), ss->ssid.c_str(), step->migrate_host().c_str());
  }
  return error;
}

// Marks the step migrating, pending, with the pairs `from` and `to`, the
// requester waiting at `host`:`port` (-1: none) and fresh migration data.
void beginMigration(ScheddStep* ss, VxStep* step, const string& host, int port, const Vector<string>& from,
                    const Vector<string>& to, const string& reservation, int message_option) {
  // Every field of the previous migration is overwritten or emptied before the state changes at
  // the end, so whatever the requeue triggers finds only the new migration's data.
  step->migrate_api_host_w() = host;
  step->migrating = 1;
  step->migrate_api_port = port;
  // A non-empty list here later limits the central manager's placement: takeMigrationPairs accepts
  // no source outside it. An empty one leaves the choice of sources open.
  step->departure_hosts = from;
  step->arrival_hosts = to;
  step->migrate_reservation_id_w() = reservation;
  step->migrate_message_option = message_option;
  step->migration_state = St::VEXA_NOT_RUNNING;
  step->ckpt_start_time = 0;
  step->migrate_messages_w() = string();
  step->migrate_rc = 0;
  step->migrate_pair_status_w().clear();
  // This list must be empty while the step waits for its placement. MigrateStartInboundTransaction
  // takes a pending step with entries here for one already started, so leftovers would make it
  // ignore a fresh placement.
  step->migrate_status.clearList();
  step->migrate_start_time = 0;
  moveTo(ss, step, St::STATE_MIGRATE_PENDING);
}

}  // namespace

std::string acceptMigrateOrder(ScheddStep* ss, MigrateParms* parms, const std::string& user,
                               const std::string& host, bool administrator) {
  // The caller holds the step's lock and has checked that ss->step is set. The result is the text
  // to send to the requester; an empty one means there is nothing to refuse.
  VxStep* step = ss->step;
  std::string error;
  step->migrate_ss = ss;
  if (parms->migrate_type == MigrateParms::MIGRATE_ABORT) {
    // An abort is checked like any order: only an administrator's acts.
    if (!administrator) {
      dprintfToBuf(error, D_CATALOG, 6, 10,
                   "%1$s: 6381-835 User %2$s is not authorized to checkpoint or migrate the job.\n",
                   dprintf_command(), escapeForLog(user).c_str());
      return error;
    }
    // An abort skips busyRefusal, which would turn away exactly the steps an abort is for.
    if (step->migrating == 1) {
      // A positive result from abortMigration moves the step to the terminating state, where later
      // end reports finish the work. Otherwise the migration is closed at once through
      // handleMigrateTerminate.
      if (step->abortMigration() > 0) moveTo(ss, step, St::STATE_MIGRATE_TERMINATING);
      else step->handleMigrateTerminate(ss);
      store(ss, step);
    } else {
      dprintfx(D_ALWAYS, "%s Request to abort migration is ignored, job step is not migrating.\n", ss->ssid.c_str());
    }
    // This test comes after the abort has been carried out, so it only adds a message for the
    // requester and does not hold the abort back.
    if (!step->step_vars || step->step_vars->checkpoint == StepVars::CHECKPOINT_NO)
      dprintfToBuf(error, D_CATALOG, 6, 15,
                   "%1$s: 6381-840 Request to checkpoint or migrate job step %2$s is ignored because "
                   "checkpointing is not enabled for the job step.\n",
                   dprintf_command(), ss->ssid.c_str());
    return error;
  }
  // The order of the tests decides which message the requester sees: checkpointing and busy marks
  // first, then authorization, then state and hosts. Nothing on the step but migrate_ss has
  // changed until all of them pass.
  if (!(error = busyRefusal(ss, step)).empty()) return error;
  dprintfx(D_DAEMON, "%s Migration order invoked by user = %s.\n", ss->ssid.c_str(), escapeForLog(user).c_str());
  if (!administrator) {
    dprintfToBuf(error, D_CATALOG, 6, 10,
                 "%1$s: 6381-835 User %2$s is not authorized to checkpoint or migrate the job.\n", dprintf_command(),
                 escapeForLog(user).c_str());
    return error;
  }
  if (!(error = placeRefusal(ss, step, parms->from_list, parms->to_list)).empty()) return error;
  beginMigration(ss, step, string(host.c_str()), parms->api_port, parms->from_list, parms->to_list,
                 parms->reservation_id, parms->message_option);
  // The pending state is stored before the order is queued, so the saved record already shows the
  // migration when the central manager hears of it.
  store(ss, step);
  parms->get_ref("acceptMigrateOrder");
  auto* t = new ScheddMigrateOrderOutboundTransaction(parms, ss);
  parms->rel_ref("acceptMigrateOrder");
  if (StatusMachineRecorder::taken("order:MIGRATE_START(cm)", ss)) {
    dropUnqueued(t, "acceptMigrateOrder");
  } else if (!VxDaemon::theVxDaemon || !VxDaemon::theVxDaemon->queueNegotiator(t)) {
    // A failed hand-over is not returned as a refusal. The step is already marked as migrating, so
    // the failure handler has to undo that, and the empty text below keeps refuse() from sending a
    // second answer.
    dropUnqueued(t, "acceptMigrateOrder");
    step->handleMigrateStartOrderFailure(string("central manager"), VN_XactCM);
  }
  return std::string();
}

void ScheddMigrateOrderInboundTransaction::do_command() {
  static const char* fn = "ScheddMigrateOrderInboundTransaction::do_command";
  VxDaemon* d = VxDaemon::theVxDaemon;
  auto* parms = new ScheddMigrateParms(CmdParms::CMD_FROM_USER);
  // Holds the parms for the whole command; both ways out release them, and an order accepted in
  // between may still be using them.
  parms->get_ref(fn);
  int ok = Element::decode_record(*stream, parms);
  dprintfx(D_TRACE, "@@@ MigrateOrder\n");
  if (!ok || !d) {
    parms->rel_ref(fn);
    status = 0;
    return;
  }
  // Who asks, and where the answer goes, come from the connection.
  const PeerIdentity& who = identity();
  // These fields may have been filled by the decoded record, so they are overwritten before
  // anything reads them.
  parms->cmd_type = CmdParms::CMD_FROM_USER;
  parms->user_name = string(who.user.c_str());
  parms->api_host = string(who.host.c_str());
  // Exactly 4096 entries pass. With 4097 in either list both are emptied, so no half of the
  // pairing is left behind.
  if (parms->from_list.size() > kMaxPairs || parms->to_list.size() > kMaxPairs) {
    parms->from_list.clear();
    parms->to_list.clear();
  }
  std::string error;
  ScheddStep* ss = d->findStep(parms->step_id, "ScheddMigrateOrder");
  if (!ss || !ss->step) {
    dprintfToBuf(error, D_CATALOG, 6, 11,
                 "%1$s: 6381-836 Request to checkpoint or migrate job step %2$s is ignored, job step not found.\n",
                 dprintf_command(), escapeForLog(parms->step_id.c_str()).c_str());
  } else {
    ss->Lock(fn);
    error = acceptMigrateOrder(ss, parms, who.user, who.host, sender::isAdministrator(who));
  }
  // Sent while the step is still locked. It also covers a step that was not found, in which case
  // ss may be null and the id comes from the request.
  if (!error.empty()) refuse(ss, parms->step_id, parms->api_host, parms->api_port, error);
  if (ss) {
    // The lock was taken only when ss->step was set, so the same test decides on the release; the
    // reference goes back in either case.
    if (ss->step) ss->UnLock(fn);
    ss->rel_stepRef(fn);
  }
  parms->rel_ref(fn);
}

// ---------------------------------------------------------------- start

bool takeMigrationPairs(VxStep* step, const Vector<string>& departures, const Vector<string>& arrivals) {
  const int n = departures.size();
  // Checked before any element is read: an empty placement, lists of different length and more
  // than kMaxPairs pairs are refused, and later indexing can rely on both lists having n entries.
  if (n == 0 || n != arrivals.size() || n > kMaxPairs) return false;
  std::set<std::string> seen;
  for (int i = 0; i < n; ++i) {
    // Each pair moves off one of the step's machines onto one it does not
    // use yet, each machine once.
    if (!step->findStatus(departures[i]) || step->findStatus(arrivals[i])) return false;
    // One set serves both lists. With departures a, b and arrivals c, c the second c is already in
    // the set, so the placement is refused.
    if (!seen.insert(departures[i].c_str()).second || !seen.insert(arrivals[i].c_str()).second) return false;
    if (step->departure_hosts.size() > 0 && !onList(step->departure_hosts, departures[i])) return false;
  }
  // The step is written only after every pair has passed, so a refused placement leaves its
  // earlier lists untouched.
  step->departure_hosts = departures;
  step->arrival_hosts = arrivals;
  return true;
}

// Both roads to a migration meet here: the central manager's placement and the external
// scheduler's request. The caller holds the step's lock and the pairs are already on the step. A
// start needs placed to be true and error to be empty; anything else undoes a pending migration.
void applyMigrateStart(ScheddStep* ss, bool placed, std::string error) {
  VxStep* step = ss->step;
  step->migrate_ss = ss;
  if (placed && error.empty()) {
    step->startMigration(ss);
    store(ss, step);
    return;
  }
  if (step->state == St::STATE_MIGRATE_PENDING) {
    // The state goes back first, then the return code and text are filled in, then both ends are
    // sent; the migration data is removed only after that, once nobody needs it any more.
    backToRunning(step);
    step->migrate_rc = -1;
    step->migrate_messages_w() += string(error.c_str());
    step->sendMigrateEnd(VN_XactCM);
    step->sendMigrateEnd(VN_XactAPI);
    step->removeMigrateData();
  }
}

void MigrateStartInboundTransaction::do_command() {
  static const char* fn = "MigrateStartInboundTransaction::do_command";
  dprintfx(D_TRACE, "@@@ MigrateStart\n");
  dprintfx(D_DAEMON, "Receiving MigrateStart data.\n");
  VxDaemon* d = VxDaemon::theVxDaemon;
  std::string error;
  bool start = false;
  string id;
  stream->decode();
  // Without an id there is no step to answer for, so the command fails here and no ack is sent.
  if (!stream->route(id)) {
    dprintfx(D_ALWAYS, "Could not receive step id for migrate start, errno=%d.\n", errno);
    status = 0;
    return;
  }
  ScheddStep* ss = d ? d->findStep(id, "MigrateStartOrder") : nullptr;
  if (!ss || !ss->step) {
    dprintfx(D_ALWAYS, "Start migration order for job step %s is ignored, job step not found.\n",
             escapeForLog(id.c_str()).c_str());
  } else {
    // The lock is held from here until after the answer is sent, so the state tested below is
    // still the state that applyMigrateStart acts on.
    ss->Lock(fn);
  }
  VxStep* step = ss ? ss->step : nullptr;
  // The placement is decoded into a step of its own: only its machine
  // pairs are taken, and only when they fit the step.
  Element* e = nullptr;
  Step* placed = nullptr;
  bool decoded = Element::route_decode(*stream, e) && e && (placed = dynamic_cast<Step*>(e)) != nullptr;
  if (placed) placed->get_ref(fn);
  else Element::discard(e);
  // The rest of the record is skipped even when the decoding failed, before the stream is turned
  // round for the ack.
  stream->skiprecord();
  // A placement sent again (its answer was lost) finds the migration
  // started already: it is answered and changes nothing.
  const bool again = step && step->state == St::STATE_MIGRATE_PENDING && step->migrate_status.size() > 0;
  if (again)
    dprintfx(D_ALWAYS, "Start migration order for job step %s is ignored, the migration has started already.\n",
             ss->ssid.c_str());
  if (step && !again) {
    // The order inside the condition matters: placed is read only when decoded is true, and
    // takeMigrationPairs then copies the pairs onto the step as a side effect. The next branch can
    // therefore take a pending step as fully placed.
    if (step->state == St::STATE_MIGRATE_PENDING &&
        (!decoded || !takeMigrationPairs(step, placed->departure_hosts, placed->arrival_hosts))) {
      dprintfx(D_ALWAYS, "Start migration order for job step %s failed. Cannot receive step from central manager.\n",
               ss->ssid.c_str());
      dprintfToBuf(error, D_CATALOG, 17, 110,
                   "%1$s: 6381-300 Program encountered an error while processing data received from the central "
                   "manager.\n",
                   dprintf_command());
    } else if (step->state == St::STATE_MIGRATE_PENDING) {
      start = true;
    } else {
      dprintfToBuf(error, D_CATALOG, 6, 13,
                   "%1$s: 6381-838 Request to checkpoint or migrate job step %2$s is ignored because the job step "
                   "is not running, current state = %3$s.\n",
                   dprintf_command(), ss->ssid.c_str(), St::stateName(step->state));
      dprintfx(D_ALWAYS,
               "Start migration order for job step %s is ignored because the job step is not running, current "
               "state = %s.\n",
               ss->ssid.c_str(), St::stateName(step->state));
    }
  }
  if (placed) placed->rel_ref(fn);
  stream->encode();
  // The ack is 1 even for an unknown step or a refused placement: it confirms the receipt. A
  // refusal travels separately, through sendMigrateEnd.
  int ack = 1;
  bool sent = stream->route(ack) && stream->endofrecord(1);
  status = sent;
  if (!sent) {
    dprintfx(D_ALWAYS, "Could not send ack = %d for migrate start to CM, errno=%d.\n", start ? 1 : 0, errno);
    dprintfToBuf(error, D_CATALOG, 17, 110,
                 "%1$s: 6381-300 Program encountered an error while processing data received from the central "
                 "manager.\n",
                 dprintf_command());
  }
  // This range test counts every state numbered from pending to terminating as migrating, so it
  // depends on the order of the Step states.
  const bool migrating_state =
      step && step->state >= St::STATE_MIGRATE_PENDING && step->state <= St::STATE_MIGRATE_TERMINATING;
  if (step && !again) {
    if (step->state == St::STATE_MIGRATE_PENDING || start) {
      // A start needs the ack to have gone out as well. With start true and sent false the step
      // returns to running with return code -1, since the central manager cannot know that its
      // placement arrived.
      applyMigrateStart(ss, start && sent, error);
    } else if (!error.empty() && !migrating_state) {
      // Not pending: the step keeps its state, and the requester and the
      // central manager hear why.  A migration that is under way keeps
      // its data: a late or repeated placement does not end it.
      step->migrate_ss = ss;
      step->migrate_rc = -1;
      step->migrate_messages_w() += string(error.c_str());
      step->sendMigrateEnd(VN_XactCM);
      step->sendMigrateEnd(VN_XactAPI);
      step->removeMigrateData();
    }
  }
  if (step) ss->UnLock(fn);
  if (ss) ss->rel_stepRef(fn);
}

// ---------------------------------------------------------------- updates

void ScheddMigrateUpdateData::abortMigration() {
  static const char* fn = "ScheddMigrateUpdateData::abortMigration";
  if (!schedd_step) return;
  schedd_step->Lock(fn);
  if (schedd_step->step) schedd_step->step->abortMigration();
  schedd_step->UnLock(fn);
}

// Collects one ready report per machine and acts on the last. With machines a and b, the report
// from a marks a as running and stops at b, still pending; the report from b finds all of them
// running and sends the start order to the master.
int ScheddMigrateUpdateData::processMigrateReady(Step* s) {
  static const char* fn = "ScheddMigrateUpdateData::processMigrateReady";
  auto* step = static_cast<VxStep*>(s);
  step->migrate_ss = schedd_step;
  // Without a machine the name is empty, and the lookup below then decides whether the report
  // counts.
  const string host = machine ? machine->name : string();
  Status* st = step->migrateStatusOf(host);
  if (!st) {
    dprintfx(D_ALWAYS, "%s: received migration ready for %s from %s but machine is not the migration machine list\n",
             fn, step->step_id.c_str(), escapeForLog(host.c_str()).c_str());
    return 0;
  }
  if (step->state != St::STATE_MIGRATE_PENDING) {
    dprintfx(D_ALWAYS, "%s: received migration ready for %s from %s but the step state is %s.\n", fn,
             step->step_id.c_str(), host.c_str(), St::stateName(step->state));
    return 0;
  }
  // A second report from the same machine stops here, because the first one already moved it out
  // of pending.
  if (st->state != S::STATE_MIGRATE_PENDING) {
    dprintfx(D_ALWAYS, "%s: received migration ready status for %s from %s but the machine state %s.\n", fn,
             step->step_id.c_str(), host.c_str(), st->stateName());
    return 0;
  }
  st->setState(S::STATE_MIGRATE_RUNNING);
  UiLink<VnMachine>* c = nullptr;
  for (VnMachine* m = step->migrate_status.next(c); m; m = step->migrate_status.next(c)) {
    Status* other = step->migrate_status.attribute(c);
    if (other && other->state != S::STATE_MIGRATE_RUNNING) {
      // Somebody is still missing: the progress made so far is stored and nothing is sent.
      store(schedd_step, step);
      return 0;
    }
  }
  auto* p = new ScheddMigrateParms(CmdParms::CMD_FROM_SCHEDD);
  p->get_ref(fn);
  p->step_id = step->step_id;
  p->migrate_type = MigrateParms::MIGRATE_START;
  p->vexalon_job_id = step->vexalon_job_id();
  p->from_list = step->departure_hosts;
  p->to_list = step->arrival_hosts;
  p->message_option = step->migrate_message_option;
  Job* job = step->job();
  // A step without a job sends the order with a null credential.
  p->credential(job ? job->credential() : nullptr);
  auto* t = new ScheddMigrateOrderOutboundTransaction(p, schedd_step);
  // The order's constructor names the central manager as destination; this copy goes to the
  // master, and undelivered() later passes the same field on to the failure handler.
  t->destination = VN_XactMaster;
  std::string call = "order:MIGRATE_START(master," + std::string(step->migrate_host().c_str()) + ")";
  bool queued = false;
  if (StatusMachineRecorder::taken(call.c_str(), schedd_step)) {
    dropUnqueued(t, fn);
    // A recorded order counts as queued, or the last lines of this function would treat it as a
    // failed delivery.
    queued = true;
  } else if (auto* m = dynamic_cast<VnMachine*>(Machine::get_machine(step->migrate_host()))) {
    queued = m->queueStreamMaster(t);
    if (!queued) dropUnqueued(t, fn);
  } else {
    dropUnqueued(t, fn);
  }
  dprintfx(D_ALWAYS, "Sending MigrateOrder to Varn_master on %s for job step %s.\n", step->migrate_host().c_str(),
           step->step_id.c_str());
  p->rel_ref(fn);
  // The state, timer and stored record are brought up to date even when nothing was queued. The
  // failure handler is called last, so it finds a migration in the running state and can take it
  // back from there.
  moveTo(schedd_step, step, St::STATE_MIGRATE_RUNNING);
  step->migration_state = St::VEXA_RUNNING;
  step->startMigrateTimer(schedd_step);
  step->ckpt_start_time = static_cast<int>(time(nullptr));
  store(schedd_step, step);
  if (!queued) step->handleMigrateStartOrderFailure(step->migrate_host(), VN_XactMaster);
  return 0;
}

int ScheddMigrateUpdateData::processMigratePaused(Step* s) {
  static const char* fn = "ScheddMigrateUpdateData::processMigratePaused";
  auto* step = static_cast<VxStep*>(s);
  step->migrate_ss = schedd_step;
  const string host = machine ? machine->name : string();
  // The migration is already over or being taken down while the step's tasks are reported as
  // paused, so the step is vacated instead of being carried on.
  if ((step->migrating == 0 && step->migration_state == St::VEXA_STATE_UNKNOWN) ||
      step->state == St::STATE_MIGRATE_TERMINATING) {
    dprintfx(D_ALWAYS, "%s: received migration paused for %s from %s but the step state is %s. The step will be vacated.\n",
             fn, step->step_id.c_str(), host.c_str(), St::stateName(step->state));
    vacate(schedd_step);
    return 0;
  }
  if (step->state != St::STATE_MIGRATE_RUNNING) {
    dprintfx(D_ALWAYS, "%s: received migration ready for %s from %s but the step state is %s.\n", fn,
             step->step_id.c_str(), host.c_str(), St::stateName(step->state));
    return 0;
  }
  step->migrate_rc = migrate_rc;
  // Two members share a name: migrate_status here is the update's list of results, one number per
  // pair, while step->migrate_status is the list of machines and their states.
  step->migrate_pair_status_w() = migrate_status;
  step->migration_state = St::VEXA_NOT_RUNNING;
  // The timer was started when the order went to the master; this report is what it was waiting
  // for.
  step->cancelMigrateTimer();
  int moved = 0;
  for (int i = 0; i < migrate_status.size(); ++i) {
    dprintfx(D_DAEMON, "%s: vexa_migrate completed for step %s, migrateStatus()[%d] = %d\n", fn,
             step->step_id.c_str(), i, migrate_status[i]);
    if (migrate_status[i] == 0) ++moved;
  }
  // One moved pair is enough to go on. Results 0, 5, 0 give moved = 2 and complete the migration;
  // 5, 5 give 0 and abort it, and so does an empty list.
  if (moved > 0) {
    step->handleVexaMigrateComplete(schedd_step);
  } else {
    dprintfx(D_DAEMON, "%s: Task migration for step %s failed on all nodes, migration will be aborted.\n", fn,
             step->step_id.c_str());
    step->abortMigration();
    // The tasks are paused at this point, so the abort is followed by a resume before the step
    // moves to the terminating state.
    step->sendMigrateResume();
    moveTo(schedd_step, step, St::STATE_MIGRATE_TERMINATING);
  }
  store(schedd_step, step);
  return 0;
}

int ScheddMigrateUpdateData::processMigrateEnd(Step* s) {
  static const char* fn = "ScheddMigrateUpdateData::processMigrateEnd";
  auto* step = static_cast<VxStep*>(s);
  step->migrate_ss = schedd_step;
  const string host = machine ? machine->name : string();
  dprintfx(D_DAEMON,
           "%s: Processing migrate end for %s from step %s, sending process = %d, migrate return code = %d\n", fn,
           step->step_id.c_str(), host.c_str(), static_cast<int>(sending_process), migrate_rc);
  if (sending_process == UPDATE_FROM_CM) {
    // The central manager's end counts only while the step waits for its placement; once the
    // migration has started it changes nothing.
    if (step->state != St::STATE_MIGRATE_PENDING) return 0;
    // Text and return code are stored before sendMigrateEnd. Only the requester is told, as the
    // central manager sent this end itself.
    step->migrate_messages_w() += message;
    step->migrate_rc = migrate_rc;
    backToRunning(step);
    store(schedd_step, step);
    step->sendMigrateEnd(VN_XactAPI);
    step->removeMigrateData();
    return 0;
  }
  // Set before the state is looked at, so the mark is kept even when the function returns early
  // just below.
  if (migrate_rc == MIGRATE_FAILED_VACATE_JOB) step->vacate_pending = true;
  // A step that is running again has no migration left to end. Only a master that reports
  // MIGRATE_FAILED_VACATE_JOB still has an effect, because the step then could not be resumed.
  if (step->state == St::STATE_RUNNING) {
    if (sending_process == UPDATE_FROM_MASTER && migrate_rc == MIGRATE_FAILED_VACATE_JOB) {
      dprintfx(D_ALWAYS, "%s: resume failed for migrated job step %s. Step will be vacated.\n", fn,
               step->step_id.c_str());
      vacate(schedd_step);
    }
    return 0;
  }
  if (step->state != St::STATE_MIGRATE_PENDING && step->state != St::STATE_MIGRATE_RUNNING &&
      step->state != St::STATE_MIGRATE_TERMINATING)
    return 0;
  // Only a node daemon's end can clear this; an end from the master leaves it true.
  bool abort = true;
  if (sending_process == UPDATE_FROM_MASTER) {
    step->migration_state = St::VEXA_NOT_RUNNING;
    step->cancelMigrateTimer();
  } else if (sending_process == UPDATE_FROM_STARTD) {
    Status* st = step->migrateStatusOf(host);
    if (!st) {
      dprintfx(D_ALWAYS, "%s: received migration end for %s from %s but machine is not the migration machine list\n",
               fn, step->step_id.c_str(), host.c_str());
      return 0;
    }
    if (st->state == S::STATE_MIGRATE_PENDING || st->state == S::STATE_MIGRATE_RUNNING ||
        st->state == S::STATE_MIGRATE_TERMINATING) {
      dprintfx(D_ALWAYS, "%s: Change machine state for step %s on machine %s from %s to %s.\n", fn,
               step->step_id.c_str(), host.c_str(), st->stateName(), S::stateName(S::STATE_IDLE));
      // Done before handleMigrateTerminate is called below, so that call already sees this machine
      // as finished.
      st->setState(S::STATE_IDLE);
    }
    // A node daemon that ends with MIGRATE_OK while the step is in the running migration state is
    // normal progress. The same report in the pending or terminating state, or with another return
    // code, leaves abort set.
    abort = !(step->state == St::STATE_MIGRATE_RUNNING && migrate_rc == MIGRATE_OK);
  }
  // handleMigrateTerminate stands first in the condition on purpose: it must run for every end
  // that gets this far, also when abort is false. Swapping the two operands would skip it for a
  // successful end.
  if (step->handleMigrateTerminate(schedd_step) == 1 && abort) {
    step->abortMigration();
    step->migrate_messages_w() += message;
    step->migrate_rc = migrate_rc;
    moveTo(schedd_step, step, St::STATE_MIGRATE_TERMINATING);
  }
  store(schedd_step, step);
  return 0;
}

int ScheddMigrateUpdateData::processMigrateMessage(Step* s) {
  static const char* fn = "ScheddMigrateUpdateData::processMigrateMessage";
  auto* step = static_cast<VxStep*>(s);
  // Messages are passed on only while a migration is under way; afterwards the stored host and
  // port may belong to nobody.
  if (step->migrating != 1) return 0;
  // The update itself is handed to the transaction, not a new one, so it can live on in the queue
  // after the inbound transaction has let go of it.
  auto* t = new MigrateUpdateOutboundTransaction(this, VN_XactSchedd, VN_XactAPI);
  if (StatusMachineRecorder::taken("update:MIGRATE_MESSAGE(api)", schedd_step)) {
    dropUnqueued(t, fn);
    return 0;
  }
  auto* m = dynamic_cast<VnMachine*>(Machine::get_machine(step->migrate_api_host()));
  if (!m) {
    dprintfx(D_ALWAYS, "%s Unable to send migrate message transaction to host %s, machine object not found.\n",
             step->step_id.c_str(), escapeForLog(step->migrate_api_host().c_str()).c_str());
    dropUnqueued(t, fn);
  } else if (step->migrate_api_port < 0 || !m->queueTransaction("API", step->migrate_api_port, t, SockStream, 0)) {
    dropUnqueued(t, fn);
  }
  return 0;
}

namespace {

// The kind of sender an update may claim from `who`: the central manager,
// the master of the migration host, a node daemon of a machine of the
// migration; -1 for anybody else.
int provenSender(const PeerIdentity& who, Machine* peer, VxStep* step, int claimed) {
  // The sender states its own kind, and the identity of the connection has to bear it out. The
  // claimed value comes back unchanged or as -1, which is why the caller tests only the sign and
  // goes on using u->sending_process.
  if (claimed == MigrateUpdateData::UPDATE_FROM_CM) return sender::isCentralManager(who, peer) ? claimed : -1;
  auto daemonOn = [&](const string& h) {
    // An empty host name proves nothing: a step without a migration host must not match a sender
    // by accident.
    return !h.empty() && sender::isDaemonUserOnHost(who, peer, std::string(h.c_str()));
  };
  if (claimed == MigrateUpdateData::UPDATE_FROM_MASTER) return daemonOn(step->migrate_host()) ? claimed : -1;
  if (claimed != MigrateUpdateData::UPDATE_FROM_STARTD) return -1;
  UiLink<VnMachine>* c = nullptr;
  for (VnMachine* m = step->migrate_status.next(c); m; m = step->migrate_status.next(c))
    if (daemonOn(m->name)) return claimed;
  // The source machines are checked as well, because the status list is empty between the request
  // and the placement.
  for (int i = 0; i < step->departure_hosts.size(); ++i)
    if (daemonOn(step->departure_hosts[i])) return claimed;
  return -1;
}

}  // namespace

void ScheddMigrateUpdateInboundTransaction::do_command() {
  static const char* fn = "ScheddMigrateUpdateInboundTransaction::do_command";
  dprintfx(D_TRACE, "@@@ MigrateUpdate\n");
  auto* u = new ScheddMigrateUpdateData();
  u->get_ref(fn);
  int ok = Element::decode_record(*stream, u);
  VxDaemon* d = VxDaemon::theVxDaemon;
  // A record that could not be decoded has no usable step id, so no step is looked up; the ack
  // below is still sent.
  ScheddStep* ss = ok && d ? d->findStep(u->step_id, "ScheddMigrateUpDate") : nullptr;
  if (ss && ss->step) {
    ss->Lock(fn);
    VxStep* step = ss->step;
    const PeerIdentity& who = identity();
    int kind = provenSender(who, machine, step, u->sending_process);
    if (kind < 0) {
      dprintfx(D_ALWAYS, "%s: A migration update for step %s from %s@%s is ignored: not from the migration's machines.\n",
               fn, ss->ssid.c_str(), escapeForLog(who.user).c_str(), escapeForLog(who.host).c_str());
    } else {
      // The machine comes from the connection, not from the update's content. The handlers use its
      // name to decide whose status to change, so one node daemon cannot report for another.
      u->machine = dynamic_cast<VnMachine*>(machine ? machine : Machine::get_machine(string(who.host.c_str())));
      u->schedd_step = ss;
      step->migrate_ss = ss;
      u->processData(step);
      // processMigrateMessage may have queued this object, which then outlives the step reference
      // released below; the pointer is cleared so that it cannot be used after that.
      u->schedd_step = nullptr;
    }
    ss->UnLock(fn);
  }
  if (ss) ss->rel_stepRef(fn);
  // The ack is 1 for ignored updates and unknown steps too: it confirms the receipt, not the
  // effect.
  stream->encode();
  int ack = 1;
  status = stream->route(ack) && stream->endofrecord(1);
  if (!status) dprintfx(D_ALWAYS, "Could not send ack after reveiving migrate update data, errno=%d.\n", errno);
  u->rel_ref(fn);
}

// ------------------------------------- an external scheduler's migration

namespace rmstart {

namespace {

// Each name gets a blank in front, so a and b become " a b" and an empty list gives an empty
// string.
std::string listed(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += " " + escapeForLog(n.c_str());
  return out;
}

}  // namespace

int assignMigration(Step* step, const Vector<string>& from, const Vector<string>& to, std::string& msg) {
  // The checks run from the targets to the sources and stop at the first kind of trouble, but each
  // one collects all the machines concerned for its message. The result is 0 when the pairs are on
  // the step, -1 for a target outside the cluster, -2 for a target already in use, and -3 for a
  // source not in use or lists that do not pair up.
  msg.clear();
  std::vector<std::string> missing, busy, absent;
  for (int i = 0; i < to.size(); ++i) {
    // Only the existence of the machine matters, so the reference gained by the lookup is given
    // back at once.
    Machine* m = Machine::find_machine(to[i], 1);
    if (!m) missing.push_back(to[i].c_str());
    else m->rel_ref("rmstart::assignMigration");
  }
  if (!missing.empty()) {
    dprintfToBuf(msg, D_CATALOG, 6, 29,
                 "%1$s: 6381-761 Cannot migrate step %2$s because the following machines from the list to migrate "
                 "to are not in the cluster:%3$s.\n",
                 dprintf_command(), step->step_id.c_str(), listed(missing).c_str());
    dprintfx(D_ALWAYS, "%s", msg.c_str());
    return -1;
  }
  for (int i = 0; i < to.size(); ++i)
    if (step->findStatus(to[i])) busy.push_back(to[i].c_str());
  if (!busy.empty()) {
    dprintfToBuf(msg, D_CATALOG, 6, 30,
                 "%1$s: 6381-762 Cannot migrate step %2$s because the job step is already running on these "
                 "machines that were specified in the list to migrate to: %3$s.\n",
                 dprintf_command(), step->step_id.c_str(), listed(busy).c_str());
    dprintfx(D_ALWAYS, "%s", msg.c_str());
    return -2;
  }
  for (int i = 0; i < from.size(); ++i)
    if (!step->findStatus(from[i])) absent.push_back(from[i].c_str());
  if (!absent.empty()) {
    dprintfToBuf(msg, D_CATALOG, 6, 28,
                 "%1$s: 6381-760 Cannot migrate step %2$s because the job is not running on the following machines "
                 "specified in the list to migrate from: %3$s.\n",
                 dprintf_command(), step->step_id.c_str(), listed(absent).c_str());
    dprintfx(D_ALWAYS, "%s", msg.c_str());
    return -3;
  }
  // Target i takes the place of source i: the lists must pair up, each
  // machine once.
  auto* vx = dynamic_cast<VxStep*>(step);
  Vector<string> kept_from = step->departure_hosts, kept_to = step->arrival_hosts;
  // Emptied so that takeMigrationPairs does not hold the new sources against an earlier
  // migration's list: with a left over, a request to move b would be refused. The saved copies
  // restore both lists if the pairing fails.
  step->departure_hosts.clear();
  if (from.size() != to.size() || !vx || !takeMigrationPairs(vx, from, to)) {
    step->departure_hosts = kept_from;
    step->arrival_hosts = kept_to;
    dprintfToBuf(msg, D_ALWAYS,
                 "%1$s: Cannot migrate step %2$s because the lists to migrate from (%3$d machines) and to (%4$d "
                 "machines) do not pair up, each machine once.\n",
                 dprintf_command(), step->step_id.c_str(), from.size(), to.size());
    dprintfx(D_ALWAYS, "%s", msg.c_str());
    return -3;
  }
  return 0;
}

int acceptMigration(ScheddStep* ss, const RmStartJobMigrationParms& parms, std::string& msg) {
  VxStep* step = ss->step;
  int answer = 0;
  Vector<string> to(0, 5);
  // Only the names are copied, in list order, since target i is paired with source i.
  for (int i = 0; i < parms.to_machine_list.size(); ++i) to.insert(parms.to_machine_list[i]->machine_name);
  // The caller holds the step's lock. A refusal is given back as answer 0 with its text in msg,
  // and the step's lists are not touched before both refusals have been ruled out.
  if (!(msg = busyRefusal(ss, step)).empty()) return 0;
  if (!(msg = placeRefusal(ss, step, parms.from_list, to)).empty()) {
    if (step->state != St::STATE_RUNNING) dprintfx(D_ALWAYS, "%s\n", msg.c_str());
    return 0;
  }
  if (rmstart::assignMigration(step, parms.from_list, to, msg) == 0) {
    // The pairs take the road of the central manager's placement; this
    // requester hears its answer here and no updates.
    const Vector<string> from = step->departure_hosts, targets = step->arrival_hosts;
    // The empty host and port -1 say that no requester waits for updates. The step is made pending
    // and started in one go under the same lock, so no placement from the central manager can come
    // in between.
    beginMigration(ss, step, string(), -1, from, targets, string(), 0);
    applyMigrateStart(ss, true, std::string());
    answer = 1;
  }
  return answer;
}

}  // namespace rmstart

int RmStartJobMigrationInboundTransaction::commandFilter() {
  const PeerIdentity& who = identity();
  // 0 lets the command through and 1 stops it before do_command; this checks the sender alone,
  // while the right to the particular step is checked later, once the step is known.
  if (rmstart::senderPasses(who)) return 0;
  dprintfx(D_ALWAYS,
           "RmJobStartMigrationCmd from %s@%s refused: not a registered scheduler's host or an administrator.\n",
           escapeForLog(who.user.c_str()).c_str(), escapeForLog(who.host.c_str()).c_str());
  return 1;
}

void RmStartJobMigrationInboundTransaction::do_command() {
  static const char* fn = "virtual void RmStartJobMigrationInboundTransaction::do_command()";
  VxDaemon* d = VxDaemon::theVxDaemon;
  dprintfx(D_DAEMON, "Got start Job Migration command\n");
  auto* parms = new RmStartJobMigrationParms();
  parms->get_ref(fn);
  stream->decode();
  Element* e = parms;
  // Decoding may put another object in e, so the result counts only if e is still the parms built
  // here and they report no mismatch; a foreign object is discarded on the next line.
  const bool decoded = Element::route_decode(*stream, e) && e == parms && parms->mismatch() == nullptr;
  if (e && e != parms) Element::discard(e);
  stream->skiprecord();
  std::string msg;
  int answer = 0;
  ScheddStep* ss = nullptr;
  VxStep* step = nullptr;
  bool refused = false;
  if (!decoded || !d) {
    dprintfx(D_ALWAYS, "Could not receive start job migration parms, errno=%d.\n", errno);
  } else {
    const std::string shown = escapeForLog(parms->step_id.c_str());
    dprintfx(D_ALWAYS, "@@@ RmStartJobMigration: Step id %s received from Resource Manager Api Process.\n",
             shown.c_str());
    ss = d->findStep(parms->step_id, "RmStartJobMigrationCommand->findStep");
    if (!ss || !ss->step) {
      dprintfToBuf(msg, D_CATALOG, 6, 11,
                   "%1$s: 6381-836 Request to checkpoint or migrate job step %2$s is ignored, job step not found.\n",
                   dprintf_command(), shown.c_str());
    } else {
      ss->Lock(fn);
      // step is set only once the lock is held, so the later test of step also tells whether there
      // is a lock to release.
      step = ss->step;
      // Answered as the filter's refusals are: not at all.
      refused = !rmstart::mayScheduleStep(identity(), step, "RmJobStartMigrationCmd");
    }
  }
  if (step && !refused) answer = rmstart::acceptMigration(ss, *parms, msg);
  if (step) ss->UnLock(fn);
  if (ss) ss->rel_stepRef(fn);
  // The contents of the parms are released explicitly before the last hold is dropped, and only
  // after acceptMigration has copied the names it needs.
  parms->freeResource();
  parms->rel_ref(fn);
  // A refused sender gets neither text nor number. A failed decode, by contrast, still goes on and
  // is answered with an empty text and 0.
  if (refused) {
    status = 0;
    return;
  }
  stream->encode();
  string text(msg.c_str());
  // The requester reads the text first and the number second, so this order is part of the
  // protocol; the text is sent even when it is empty.
  if (!stream->route(text) || !stream->route(answer) || !stream->endofrecord(1))
    dprintfx(D_ALWAYS, "%s: Could not send ack(%d) after receiving start job migraiton parms, errno=%d.\n",
             dprintf_command(), answer, errno);
}

}  // namespace schedd
