// ScheddCkptTransactions: see ScheddCkptTransactions.h.
#include "schedd/orders/ScheddCkptTransactions.h"

#include <ctime>
#include <string>
#include <vector>

#include "lib/fwork/CkptUpdateOutboundTransaction.h"
#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/model/StepVars.h"
#include "lib/model/VnMachine.h"
#include "lib/net/RouteDaemon.h"
#include "lib/net/VnStream.h"
#include "lib/process/NetProcess.h"
#include "lib/process/SenderRules.h"
#include "lib/thread/ControlReleased.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/MachineQueue.h"
#include "lib/trans/MachineQueueTable.h"
#include "schedd/arrival/JobArrivalTransactions.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxStep.h"
#include "schedd/mcluster/RemoteCkptUpdate.h"
#include "schedd/mcluster/RemoteModifyCkpt.h"

namespace schedd {

namespace {

using St = Step;

// Carries checkpoint orders from users and node daemons to the step's primary machine and takes
// the progress reports back. An accepted order sets markers on the step (checkpointing,
// ckpt_api_port, ckpt_cmd_type) and is sent to the machine by a separate task. The updates that
// come in later pass the news on and free the step for the next order. The markers are shared by
// both directions, so each path that gives up an order has to clear them, or the step would refuse
// later ones. They are read and changed with the step locked.
bool vexalonStep(const Step* step) {
  return step && step->step_vars && (step->step_vars->step_flags & StepVars::STEPVARS_FLAG_VEXALON_JOB);
}

// Drops a transaction that no queue took.
void dropUnqueued(OutboundTransAction* t, const char* label) {
  // A new transaction has no owner yet. Taking one reference and giving it back brings the count
  // to zero, which frees it.
  t->get_ref(label);
  t->rel_ref(label);
}

// Queues `update` to the process waiting at `port` on `host`.
bool queueToRequester(const string& host, int port, CkptUpdateData* update, const char* label) {
  // False means that nothing was queued: the host is unknown, nobody waits (a negative port), or
  // the queue refused. The transaction is made only after the first two tests, so just the last
  // case has one to drop.
  VnMachine* m = dynamic_cast<VnMachine*>(Machine::get_machine(host));
  if (!m || port < 0) return false;
  auto* t = new CkptUpdateOutboundTransaction(update, VN_XactSchedd, VN_XactAPI);
  if (m->queueTransaction("API", port, t, SockStream, 0)) return true;
  dropUnqueued(t, label);
  return false;
}

// The news is simply dropped when the negotiator's queue does not take it. Callers get no result
// and carry on.
void tellNegotiator(CkptUpdateData* update) {
  VxDaemon* d = VxDaemon::theVxDaemon;
  if (!d) return;
  auto* t = new CkptUpdateOutboundTransaction(update, VN_XactSchedd, VN_XactCM);
  if (!d->queueNegotiator(t)) dropUnqueued(t, "tellNegotiator");
}

// The resource manager's copy of the step, whose job queries show it
// checkpointing or not: the checkpoint's end reaches it only through the
// step itself (a copy taken from the spool by a restarted daemon carries
// the flag of a checkpoint under way).
void tellResourceManager(Step* step) {
  // A step without a job is reported under an empty scheduler id.
  Job* job = step->job();
  queueRmEvent(new UpdateStepRmEvent(job ? job->scheduler_id : string(""), step));
}

// Every machine of the step, in its machine order.
Vector<string> stepMachines(Step* step) {
  // Writing at index size() appends, so the vector grows by one name per machine.
  Vector<string> names(0, 5);
  stepaccess::forEachMachine(step, [&](VnMachine* m, Status*) { names[names.size()] = m->name; });
  return names;
}

// The same walk as stepMachines, with standard strings as the sender check wants them.
std::vector<std::string> stepHosts(Step* step) {
  std::vector<std::string> hosts;
  stepaccess::forEachMachine(step, [&](VnMachine* m, Status*) { hosts.emplace_back(m->name.c_str()); });
  return hosts;
}

// Does nothing for a step without machines. The dispatch time travels with the command.
void sendJobCmdToAll(ScheddStep* ss, int cmd) {
  VxDaemon* d = VxDaemon::theVxDaemon;
  if (!d || !ss->step) return;
  Vector<string> dest = stepMachines(ss->step);
  if (dest.size() == 0) return;
  Vector<string> fail(0, 5);
  string id = ss->ssid;
  d->sendHierJobCmd(id, cmd, dest, &fail, static_cast<time_t>(ss->step->dispatch_time), nullptr);
}

bool stateRunning(const Step* step) { return step->state == St::STATE_RUNNING; }

}  // namespace

// ---------------------------------------------------------------- orders

ScheddCkptOrderOutboundTransaction::ScheddCkptOrderOutboundTransaction(ScheddCkptParms* parms)
    : CkptOrderOutboundTransaction(parms, VN_XactSchedd, VN_XactStartd) {}

// Reached when the queued order could not be delivered. It ends in the same handling as an order
// that no queue took.
void ScheddCkptOrderOutboundTransaction::undelivered() {
  if (auto* p = dynamic_cast<ScheddCkptParms*>(ckpt_parms)) p->ckptOrderFailure();
}

// Silent when nobody waits. A node daemon's order has its port set to -1 on arrival, so its
// failures are only logged.
void ScheddCkptParms::sendStartError(const string& text) {
  static const char* fn = "ScheddCkptParms::sendStartError";
  // A relayed order has port -1 as well, so the port alone would make a waiting command of another
  // cluster look like nobody. This test keeps its answer from being lost.
  const bool remote_wait = remote_cmd_parms && wait_option == WAIT;
  if (api_port < 0 && !remote_wait) return;
  auto* u = new CkptUpdateData();
  // Held until the end of the method, so that a transaction dropped by queueToRequester does not
  // take the update with it while it is still in use.
  u->get_ref(fn);
  u->step_id = step_id;
  u->event = CkptUpdateData::CKPT_START_FAIL;
  u->error_text = text;
  // A command of another cluster waits through the inbound daemon that
  // relayed the order.
  if (remote_wait)
    remoteckpt::returnStartError(std::string(step_id.c_str()), *u, *remote_cmd_parms, this);
  else if (!queueToRequester(api_host, api_port, u, fn))
    dprintfx(D_ALWAYS, "%s Unable to send checkpoint startup failure transaction to host %s, machine object not found.\n",
             step_id.c_str(), escapeForLog(api_host.c_str()).c_str());
  u->rel_ref(fn);
}

// Called by runCkptOrder with the step locked. The step's other machines hear of the checkpoint
// only after the order to the chosen machine has been queued.
void ScheddCkptParms::startCkpt(ScheddStep* ss) {
  static const char* fn = "ScheddCkptParms::startCkpt";
  VxStep* step = ss->step;
  VnMachine* m = ss->getPrimaryMachine();
  // Without a primary machine the first machine of the step takes the order.
  if (!m) {
    UiLink<VnMachine>* c = nullptr;
    m = step->getFirstMachine(c);
  }
  MachineQueue* q = m ? m->startd_queue() : nullptr;
  if (!q) {
    dprintfx(D_ALWAYS, "%s Unable to send checkpoint order transaction to start, step has no machines assigned.\n",
             ss->ssid.c_str());
    // With no machine to send to, the markers return to the values that the inbound order tests as
    // free: port -1 and checkpointing 0.
    step->ckpt_api_port = -1;
    step->checkpointing = 0;
    step->ckpt_cmd_type = 0;
    return;
  }
  // Kept for ckptOrderFailure, which names this machine in its message and may run much later,
  // when delivery fails.
  primary_machine = m->name;
  auto* t = new ScheddCkptOrderOutboundTransaction(this);
  dprintfx(D_DAEMON, "%s Queuing checkpoint order to Startd on machine %s.\n", ss->ssid.c_str(), m->name.c_str());
  if (!q->enqueue(t)) {
    dropUnqueued(t, fn);
    ckptOrderFailure();
    return;
  }
  sendJobCmdToAll(ss, CkptStartingJobCmd);
  // The step is written out while it is marked, so that the stored copy shows the checkpoint under
  // way.
  if (step->checkpointing == 1 || step->ckpt_api_port >= 0)
    VxDaemon::theVxDaemon->storeCompleteStepStatus(step, step->state);
}

// Entry of the separate task. The argument arrives with a reference that do_command took for it,
// released here on each path. The step is looked up again by its id because it may be gone by now,
// and then no order is sent.
void ScheddCkptParms::runCkptOrder(void* arg) {
  static const char* fn = "ScheddCkptOrder";
  auto* p = static_cast<ScheddCkptParms*>(arg);
  VxDaemon* d = VxDaemon::theVxDaemon;
  ScheddStep* ss = d ? d->findStep(p->step_id, fn) : nullptr;
  if (ss) {
    ss->Lock(fn);
    if (ss->step) p->startCkpt(ss);
    ss->UnLock(fn);
    ss->rel_stepRef(fn);
  }
  p->rel_ref("ScheddCkptParms::runCkptOrder");
}

void ScheddCkptParms::ckptOrderFailure() {
  static const char* fn = "ScheddCkptOrder";
  VxDaemon* d = VxDaemon::theVxDaemon;
  ScheddStep* ss = d ? d->findStep(step_id, fn) : nullptr;
  if (!ss) return;
  ss->Lock(fn);
  VxStep* step = ss->step;
  // A node daemon's order to checkpoint and flush means the step has to leave the machine. If the
  // checkpoint cannot be ordered, the step is vacated without one and no error is reported.
  if (step && cmd_type == CMD_FROM_STARTD && ckpt_type == CKPT_AND_FLUSH) {
    d->vacateStep(ss);
  } else if (step) {
    std::string text;
    dprintfToBuf(text, D_CATALOG, 6, 14,
                 "%s: Request to checkpoint job step %s failed because the checkpoint order cannot be sent to the %s "
                 "on node %s.\n",
                 dprintf_command(), step_id.c_str(), "Startd", primary_machine.c_str());
    dprintfx(D_ALWAYS, "%s", text.c_str());
    sendStartError(string(text.c_str()));
    // Nobody waits or not, the step is free again: a later order may start.
    step->checkpointing = 0;
    step->ckpt_api_port = -1;
    step->ckpt_cmd_type = 0;
    step->vacate_pending = false;
    d->storeCompleteStepStatus(step, step->state);
  }
  ss->UnLock(fn);
  ss->rel_stepRef(fn);
}

// Works in three parts: read the order and settle who sent it, test it against the step inside one
// block, and clean up in one place. The sender's name, host and kind are taken from the connection
// or the relay, replacing whatever the decoded order held.
void ScheddCkptOrderInboundTransaction::do_command() {
  static const char* fn = "ScheddCkptOrderInboundTransaction::do_command";
  VxDaemon* d = VxDaemon::theVxDaemon;
  // The origin comes from the peer: the daemon user on a machine of the
  // step is its node daemon; anybody else is a user.
  auto* parms = new ScheddCkptParms(CkptParms::CMD_FROM_USER);
  parms->get_ref(fn);
  int ok = Element::decode_record(*stream, parms);
  dprintfx(D_TRACE, "@@@ CkptOrder\n");
  if (!ok || !d) {
    dprintfx(D_ALWAYS, "%s: Cannot receive the checkpoint order.\n", fn);
    parms->rel_ref(fn);
    status = 0;
    return;
  }
  PeerIdentity who = identity();
  // An order relayed by this cluster's inbound daemon for a command of
  // another cluster is served as the user it was mapped to; its relay reads
  // one acknowledgement.  Its result goes back by the relay, never to a
  // port the other cluster named.
  const bool relayed = parms->remote_cmd_parms != nullptr;
  // A relayed order is acknowledged at once, with 0 if it was accepted for a local user and -1 if
  // not. A refused one ends here, before any step is looked up.
  if (relayed) {
    const bool taken = remoteckpt::relayedRequester(*this, *parms, who);
    {
      fwork::ControlReleased lent;
      stream->encode();
      (void)send_ack(taken ? 0 : -1);
    }
    if (!taken) {
      parms->rel_ref(fn);
      return;
    }
    parms->api_port = -1;
  }
  // Has to follow the relay's mapping above, so that a relayed order carries the local user's
  // name.
  parms->user_name = string(who.user.c_str());
  parms->api_host = string(who.host.c_str());
  const bool is_abort = parms->ckpt_type == CkptParms::CKPT_ABORT;
  std::string error;
  // True when the markers on the step belong to an earlier order or to the checkpoint an abort is
  // aimed at. The cleanup at the end must then leave them alone.
  bool keep_markers = false;
  ScheddStep* ss = d->findStep(parms->step_id, "ScheddCkptOrder");
  VxStep* step = ss ? ss->step : nullptr;
  int saved_port = -1;
  bool started = false;
  // A relayed order is a user's order even if the relay runs on a machine of the step. Otherwise
  // it would skip the owner test below.
  if (!relayed && step && sender::isStepMachine(who, machine, stepHosts(step)))
    parms->cmd_type = CkptParms::CMD_FROM_STARTD;
  else
    parms->cmd_type = CkptParms::CMD_FROM_USER;
  const bool flush_from_startd =
      parms->cmd_type == CkptParms::CMD_FROM_STARTD && parms->ckpt_type == CkptParms::CKPT_AND_FLUSH;
  // A node daemon's order asks for no answer of its own.
  if (parms->cmd_type == CkptParms::CMD_FROM_STARTD) parms->api_port = -1;

  // Runs once. Each break is a refusal, or work already done another way, and goes to the common
  // cleanup with started still false.
  do {
    // An abort for an unknown step is only logged. Its error text stays empty, so the requester is
    // sent nothing.
    if (!step) {
      dprintfx(D_ALWAYS, "Checkpoint order (%s): Step %s not found.\n", parms->typeName(),
               escapeForLog(parms->step_id.c_str()).c_str());
      if (!is_abort)
        dprintfToBuf(error, D_CATALOG, 6, 11,
                     "%1$s: 6381-836 Request to checkpoint or migrate job step %2$s is ignored, job step not found.\n",
                     dprintf_command(), escapeForLog(parms->step_id.c_str()).c_str());
      break;
    }
    ss->Lock(fn);
    saved_port = step->ckpt_api_port;
    // A refused abort never touches the markers of the checkpoint it meant.
    if (is_abort) keep_markers = true;
    // There is nothing to abort unless a checkpoint is under way. The markers are left as they
    // were.
    if (is_abort && step->checkpointing != 1) {
      dprintfx(D_ALWAYS, "%s Request to abort checkpoint is ignored, job step is not checkpointing.\n",
               ss->ssid.c_str());
      break;
    }
    if (!is_abort) {
      // The port alone does not tell whether the step is busy. A node daemon's order leaves it at
      // -1 while checkpointing is 1, and a migration is a separate mark, so all three must be
      // clear.
      const bool free = step->ckpt_api_port == -1 && step->checkpointing != 1 &&
                        step->migrating != 1;
      if (!free) {
        keep_markers = true;
        // A flush that arrives during a checkpoint is remembered, not refused. processCkptEnd or
        // processCkptStartFail can vacate the step for it later. A second one finds flush_pending
        // set and takes the ordinary refusal.
        if (vexalonStep(step) && flush_from_startd && !step->flush_pending) {
          step->flush_pending = true;
          break;
        }
        dprintfx(D_ALWAYS,
                 "%s Checkpoint request is ignored, checkpoint already in progess (port = %d, checkpointing = %d).\n",
                 ss->ssid.c_str(), step->ckpt_api_port, step->checkpointing);
        dprintfToBuf(error, D_CATALOG, 6, 12,
                     "%1$s: 6381-837 Request to checkpoint or migrate job step %2$s is ignored, a checkpoint or "
                     "migration is pending or already is in progress.\n",
                     dprintf_command(), ss->ssid.c_str());
        break;
      }
      // The step is marked before the remaining tests are made. A refusal further down leaves
      // keep_markers false, and the cleanup takes the marks off again before the lock is released.
      step->ckpt_cmd_machine_w() = string(who.host.c_str());
      step->checkpointing = 1;
      step->ckpt_api_port = parms->api_port;
      step->ckpt_cmd_type = parms->ckpt_type;
      if (!step->step_vars || step->step_vars->checkpoint == StepVars::CHECKPOINT_NO) {
        dprintfx(D_ALWAYS, "%s Checkpoint request is ignored, step is not enabled for checkpointing.\n",
                 ss->ssid.c_str());
        dprintfToBuf(error, D_CATALOG, 6, 15,
                     "%1$s: 6381-840 Request to checkpoint or migrate job step %2$s is ignored because "
                     "checkpointing is not enabled for the job step.\n",
                     dprintf_command(), ss->ssid.c_str());
        break;
      }
      if (parms->ckpt_type == CkptParms::CKPT_AND_HOLD &&
          (step->step_vars->step_flags & StepVars::STEPVARS_FLAG_COSCHEDULE)) {
        dprintfx(D_ALWAYS,
                 "%s Checkpoint request is ignored, checkpoint and hold is not supportted for a coschedule step.\n",
                 ss->ssid.c_str());
        dprintfToBuf(error, D_CATALOG, 6, 22,
                     "%1$s: Request to checkpoint job step %2$s is ignored because the checkpoint and hold option "
                     "is not allowed for a coschedule step.\n",
                     dprintf_command(), ss->ssid.c_str());
        break;
      }
    }
    // A node daemon's order skips this test, while an abort by a user does not. A job without a
    // credential has no provable owner, so only an administrator can act on it.
    if (parms->cmd_type == CkptParms::CMD_FROM_USER) {
      Job* job = step->job();
      Credential* cred = job ? job->credential() : nullptr;
      const bool admin = sender::isAdministrator(who);
      const bool owner = cred && sender::isJobOwner(who, cred->uid, std::string(cred->user_name.c_str()));
      if (!admin && !owner) {
        dprintfx(D_ALWAYS, "%s User %s is not authorized to request checkpoint operation for this job.\n",
                 ss->ssid.c_str(), escapeForLog(who.user).c_str());
        if (!is_abort)
          dprintfToBuf(error, D_CATALOG, 6, 10, "%s: User %s is not authorized to checkpoint the job.\n",
                       dprintf_command(), escapeForLog(who.user).c_str());
        break;
      }
      if (admin) parms->admin_cmd = 1;
      dprintfx(D_CKPT, "%s Checkpoint order (%s) invoked by user = %s.\n", ss->ssid.c_str(), parms->typeName(),
               escapeForLog(who.user).c_str());
    }
    // An abort may go ahead in any state, a new checkpoint only in RUNNING. A flush from the node
    // daemon for a step that is not running needs no checkpoint, so the step is vacated directly
    // and no error is set.
    if (!is_abort && !stateRunning(step)) {
      if (vexalonStep(step) && flush_from_startd) {
        d->vacateStep(ss);
      } else {
        dprintfx(D_ALWAYS, "%s Checkpoint request is ignored, current state = %s.\n", ss->ssid.c_str(),
                 St::stateName(step->state));
        dprintfToBuf(error, D_CATALOG, 6, 13,
                     "%1$s: 6381-838 Request to checkpoint or migrate job step %2$s is ignored because the job step "
                     "is not running, current state = %3$s.\n",
                     dprintf_command(), ss->ssid.c_str(), St::stateName(step->state));
      }
      break;
    }
    if (parms->ckpt_type == CkptParms::CKPT_AND_TERMINATE) {
      Job* job = step->job();
      // An interactive job's step gets the whole sentence with name and time as its message, any
      // other step only the user's name.
      if (job && job->job_type == Job::INTERACTIVE) {
        char when[64] = {0};
        time_t now = time(nullptr);
        ctime_r(&now, when);
        std::string text;
        dprintfToBuf(text, D_CATALOG, 22, 47, "The job step was cancelled by %s at: %s\n",
                     escapeForLog(who.user).c_str(), when);
        step->appendMessages(string(text.c_str()));
      } else {
        step->appendMessages(string(escapeForLog(who.user).c_str()));
      }
    }
    // These marks outlive the order. flush_pending lets the update handlers vacate the step later,
    // and vacate_pending is taken back when the order or the start of the checkpoint fails.
    if (vexalonStep(step)) {
      if (flush_from_startd) step->flush_pending = true;
      else if (parms->ckpt_type == CkptParms::CKPT_AND_HOLD) step->vacate_pending = true;
    }
    // A command of another cluster that waits hears of the end through
    // the inbound daemon that relayed the order.
    if (relayed && parms->wait_option == CkptParms::WAIT)
      (void)remoteckpt::keepRelay(std::string(parms->step_id.c_str()), *parms->remote_cmd_parms, parms);
    // Taken before the task starts, because the task may finish and give the reference back before
    // startTask returns. If the start fails, nobody else will release it, so the branch below
    // does.
    parms->get_ref("ScheddCkptParms::runCkptOrder");
    if (NetProcess::startTask(&ScheddCkptParms::runCkptOrder, parms, 1, "ScheddCkptParms::runCkptOrder") < 0) {
      parms->rel_ref("ScheddCkptParms::runCkptOrder");
      dprintfx(D_ALWAYS, "Cannot start new thread to process checkpoint order.\n");
      // The order is lost: the markers go, and the requester hears why.
      std::string text;
      dprintfToBuf(text, D_CATALOG, 6, 14,
                   "%s: Request to checkpoint job step %s failed because the checkpoint order cannot be sent to the "
                   "%s on node %s.\n",
                   dprintf_command(), ss->ssid.c_str(), "Startd", "");
      error = text;
      break;
    }
    started = true;
  } while (false);

  // Covers refusals as well as a task that could not be started. An empty error text means there
  // is nothing to tell the requester.
  if (!started) {
    if (!error.empty()) parms->sendStartError(string(error.c_str()));
    // Undoes only what this order set. The step was free when it was marked, so saved_port is -1
    // here and the step is ready for another order.
    if (step && !is_abort && !keep_markers) {
      step->checkpointing = 0;
      step->ckpt_cmd_type = 0;
      step->ckpt_api_port = saved_port;
    }
  }
  if (ss) {
    // The lock was taken whenever a step was found, so the same condition releases it.
    if (step) ss->UnLock(fn);
    ss->rel_stepRef(fn);
  }
  parms->rel_ref(fn);
}

// ---------------------------------------------------------------- updates

void tellCkptRequester(ScheddStep* ss, CkptUpdateData* update) {
  // An order is answered at most once. The port goes to -1 even if the message could not be
  // queued, so later updates find nobody waiting.
  VxStep* step = ss->step;
  if (!step || step->ckpt_api_port < 0) return;
  if (!queueToRequester(step->ckpt_cmd_machine(), step->ckpt_api_port, update, "tellCkptRequester"))
    dprintfx(D_ALWAYS, "%s Unable to send CkptUpdate transaction to host %s, machine object not found.\n",
             ss->ssid.c_str(), step->ckpt_cmd_machine().c_str());
  step->ckpt_api_port = -1;
}

// Gives 1 if the step may be checkpointed and 0 if not, without changing the step. Both tests run,
// so a step that fails both has both reasons logged.
int ScheddCkptUpdateData::requestCkpt(Step* step) {
  int allowed = 1;
  if (!step->step_vars || step->step_vars->checkpoint == StepVars::CHECKPOINT_NO) {
    dprintfx(D_ALWAYS,
             "Request to checkpoint job step %s is ignored because checkpointing is not enabled for the job step.\n",
             step->step_id.c_str());
    allowed = 0;
  }
  if (step->checkpointing == 1) {
    dprintfx(D_ALWAYS, "Request to checkpoint job step %s is ignored because the job is checkpointing.\n",
             step->step_id.c_str());
    allowed = 0;
  }
  if (!allowed)
    dprintfx(D_CKPT, "%s Request to checkpoint failed for the following reason: %s\n", step->step_id.c_str(), "");
  return allowed;
}

int ScheddCkptUpdateData::processCkptStart(Step* step) {
  int rc = CkptUpdateData::processCkptStart(step);
  // A request that was granted is turned into a start event. send_ack makes do_command write the
  // response back, and the step's machines are told that the checkpoint begins. A request with
  // response 0 returns 1 here, before the negotiator hears anything.
  if (event == CKPT_REQUEST) {
    if (response == 0) return 1;
    event = CKPT_START;
    send_ack = true;
    if (schedd_step) sendJobCmdToAll(schedd_step, CkptStartingJobCmd);
  }
  if (rc == 1) return rc;
  tellNegotiator(this);
  // The step is stored at the start only if its checkpoint count is above zero.
  if (step->ckpt_count > 0 && VxDaemon::theVxDaemon)
    VxDaemon::theVxDaemon->storeCompleteStepStatus(step, step->state);
  return rc;
}

int ScheddCkptUpdateData::processCkptStartFail(Step* step) {
  auto* vs = static_cast<VxStep*>(step);
  VxDaemon* d = VxDaemon::theVxDaemon;
  if (!error_text.empty()) step->appendMessages(error_text);
  if (schedd_step) tellCkptRequester(schedd_step, this);
  (void)remoteckpt::returnResult(std::string(step->step_id.c_str()), *this);
  // Read before the markers are cleared. A start time other than 0 means the checkpoint had
  // already been under way, so the negotiator and the resource manager have to hear that it is
  // over. With 0 they are not told.
  int started = step->ckpt_start_time;
  // tellCkptRequester has already cleared the port if it ran, but it is skipped when no
  // schedd_step is set. This line covers that case.
  step->ckpt_api_port = -1;
  step->checkpointing = 0;
  step->ckpt_cmd_type = 0;
  if (started != 0) {
    tellNegotiator(this);
    tellResourceManager(step);
    step->ckpt_start_time = 0;
  }
  if (d) d->storeCompleteStepStatus(step, step->state);
  if (vexalonStep(step) && d && schedd_step) {
    vs->vacate_pending = false;
    // A removal wins over a flush. When both are waiting, the step is removed and not vacated.
    if (vs->remove_pending) d->removeStep(schedd_step);
    else if (vs->flush_pending) d->vacateStep(schedd_step);
  }
  return 0;
}

// The order matters. The base class handles the end first, then the waiting requester is answered
// while the port is still set, then the markers go and the step is stored. Actions that waited for
// the checkpoint come last.
int ScheddCkptUpdateData::processCkptEnd(Step* step) {
  auto* vs = static_cast<VxStep*>(step);
  VxDaemon* d = VxDaemon::theVxDaemon;
  int rc = CkptUpdateData::processCkptEnd(step);
  // Saved because ckpt_cmd_type is set to 0 below, while the kind of order still decides what
  // happens at the end.
  int type = step->ckpt_cmd_type;
  // Only a checkpoint that ended with 0 marks the step for restart from it. The user hold below
  // has the same condition, so a failed checkpoint and hold leaves the step without the hold.
  if (ckpt_rc == 0 && step->step_vars) step->step_vars->step_flags |= StepVars::STEPVARS_FLAG_RESTART_FROM_CKPT;
  if (!error_text.empty()) step->appendMessages(error_text);
  if (ckpt_rc == 0 && type == CkptParms::CKPT_AND_HOLD) step->setUserHold(static_cast<int>(time(nullptr)));
  if (schedd_step) {
    tellCkptRequester(schedd_step, this);
    sendJobCmdToAll(schedd_step, CkptCompleteJobCmd);
  }
  (void)remoteckpt::returnResult(std::string(step->step_id.c_str()), *this);
  step->ckpt_api_port = -1;
  step->ckpt_cmd_type = 0;
  tellNegotiator(this);
  tellResourceManager(step);
  if (d) d->storeCompleteStepStatus(step, step->state);
  if (vexalonStep(step) && d && schedd_step) {
    // The step stays on its machines after a checkpoint meant to continue or after a failed one,
    // so a removal or flush that waited is carried out now. After a successful checkpoint of
    // another kind nothing is started here.
    if (type == CkptParms::CKPT_AND_CONTINUE || ckpt_rc != 0) {
      if (vs->remove_pending) d->removeStep(schedd_step);
      else if (vs->flush_pending) d->vacateStep(schedd_step);
    }
    // Independent of the branch above: a completion that was put off during the checkpoint is
    // finished now with the state saved for it.
    if (vs->complete_pending) d->completeStep(schedd_step, static_cast<Step::state_code>(vs->complete_state));
  }
  return rc;
}

// Reads one update, checks that it comes from a machine entitled to report, and lets processData
// do the work with the step locked. The reply, if one is wanted, is written after the lock is
// released.
void ScheddCkptUpdateInboundTransaction::do_command() {
  static const char* fn = "ScheddCkptUpdateInboundTransaction::do_command";
  dprintfx(D_TRACE, "@@@ CkptUpdate\n");
  auto* u = new ScheddCkptUpdateData();
  u->get_ref(fn);
  int ok = Element::decode_record(*stream, u);
  VxDaemon* d = VxDaemon::theVxDaemon;
  if (!ok || !d) {
    dprintfx(D_ALWAYS, "%s: Cannot receive the checkpoint update.\n", fn);
    u->rel_ref(fn);
    status = 0;
    return;
  }
  dprintfx(D_MCLUSTER, "(VODEVA) ScheddCkptUpdateInbound::do_command: Returned from receive Data, call runProcessData.\n");
  ScheddStep* ss = d->findStep(u->step_id, "ScheddCkptUpDate");
  if (ss && ss->step) {
    ss->Lock(fn);
    VxStep* step = ss->step;
    // Only the step's primary node daemon, or the master of its checkpoint
    // host, reports on its checkpoints.
    VnMachine* primary = ss->getPrimaryMachine();
    const PeerIdentity& who = identity();
    // The second half is tested only when a migrate host is set, so an empty name is never
    // compared with the sender.
    bool from_step = (primary && sender::isDaemonUserOnHost(who, machine, std::string(primary->name.c_str()))) ||
                     (!step->migrate_host().empty() &&
                      sender::isDaemonUserOnHost(who, machine, std::string(step->migrate_host().c_str())));
    if (!from_step) {
      dprintfx(D_ALWAYS, "%s: A checkpoint update for step %s from %s@%s is ignored: not from the step's machines.\n",
               fn, ss->ssid.c_str(), escapeForLog(who.user).c_str(), escapeForLog(who.host).c_str());
    } else {
      // Lent for the time of processData only, since the reference to the step is given back
      // below. The handlers need it to answer the requester and to send commands to the machines.
      u->schedd_step = ss;
      u->processData(step);
      u->schedd_step = nullptr;
    }
    ss->UnLock(fn);
  }
  if (ss) ss->rel_stepRef(fn);
  // processCkptStart sets this for a granted request, whose sender waits for the response. An
  // answer that cannot be written sets status to 0.
  if (u->send_ack) {
    stream->encode();
    int answer = u->response;
    if (!stream->route(answer) || !stream->endofrecord(1)) status = 0;
  }
  u->rel_ref(fn);
}

}  // namespace schedd
