// StartdCkptTransactions: see StartdCkptTransactions.h.
#include "startd/jobcontrol/StartdCkptTransactions.h"

#include <signal.h>

#include <mutex>
#include <shared_mutex>
#include <string>

#include "lib/fwork/CkptOrderOutboundTransaction.h"
#include "lib/fwork/CkptUpdateOutboundTransaction.h"
#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/CkptParms.h"
#include "lib/model/Job.h"
#include "lib/model/Status.h"
#include "lib/model/StepVars.h"
#include "lib/model/VexalonCkptParms.h"
#include "lib/model/VnMachine.h"
#include "lib/net/RouteDaemon.h"
#include "lib/net/VnStream.h"
#include "lib/process/SenderRules.h"
#include "lib/trans/MachineQueue.h"
#include "lib/trans/MachineQueueTable.h"
#include "startd/core/Startd.h"
#include "startd/core/StartdStep.h"
#include "startd/starters/StarterTable.h"

namespace startd {

namespace {

// Passes checkpoint traffic between the job-queue daemon and the master that runs the checkpoint.
// The order handler checks the sender, decides under the step's lock and sends only after
// releasing it. The update handler works the other way: it checks the reporting host, applies the
// event under the lock and then forwards it. Both rely on the step's `checkpointing` mark, which
// an accepted order sets and a failed start clears, so that a second order in between is not
// started.
bool vexalonStep(const StartdStep* s) {
  return s->step_vars && (s->step_vars->step_flags & StepVars::STEPVARS_FLAG_VEXALON_JOB);
}

// Queues `u` to the job-queue daemon of `host`; false when no queue took it.
bool queueToSchedd(const std::string& host, CkptUpdateData* u) {
  // An empty host, or one that yields no VnMachine, leaves the queue null and ends in the same
  // failure path as a queue that refuses.
  Machine* m = host.empty() ? nullptr : Machine::get_machine(host.c_str());
  auto* vm = dynamic_cast<VnMachine*>(m);
  MachineQueue* q = vm ? vm->schedd_queue() : nullptr;
  auto* t = new CkptUpdateOutboundTransaction(u, VN_XactStartd, VN_XactSchedd);
  if (q && q->enqueue(t)) return true;
  t->get_ref("StartdCkpt::queueToSchedd");
  t->rel_ref("StartdCkpt::queueToSchedd");
  // `u` is still read here, after the transaction has been let go, so the caller must hold its own
  // reference to it, as both callers do.
  dprintfx(D_ALWAYS, "CKPT: Unable to send CkptUpdate (%s) for step %s to Schedd on %s.\n", u->eventName(),
           u->step_id.c_str(), escapeForLog(host).c_str());
  return false;
}

// A start-failure update with `text` for the job-queue daemon on `host`.
void sendStartError(const std::string& host, const string& step_id, const std::string& text) {
  auto* u = new CkptUpdateData();
  u->get_ref("StartdCkpt::sendStartError");
  u->step_id = step_id;
  u->event = CkptUpdateData::CKPT_START_FAIL;
  u->error_text = string(text.c_str());
  queueToSchedd(host, u);
  u->rel_ref("StartdCkpt::sendStartError");
}

// Starts from a limit of the checkpoint-time kind, replaces it by the step's own when the step has
// variables, and lets ckptLimitInForce settle it against the order. The caller holds the step's
// lock.
VnLimit limitInForce(const StartdStep* s, const CkptParms& p) {
  VnLimit own(VnLimit::LIMIT_CKPT_TIME);
  if (s->step_vars) own = s->step_vars->ckpt_time_limit();
  return ckptLimitInForce(own, p);
}

}  // namespace

// The state checks leave at most one outcome in the locals: `vacate_flush`, `error` or `vp`. The
// code after the locked block acts on whichever is set, so nothing is queued or vacated while the
// step's lock is held.
void StartdCkptOrderInboundTransaction::do_command() {
  static const char* fn = "StartdCkptOrderInboundTransaction::do_command";
  dprintfx(D_TRACE, "@@@ CkptOrder\n");
  auto* parms = new CkptParms(CmdParms::CMD_FROM_USER);
  parms->get_ref(fn);
  int ok = Element::decode_record(*stream, parms);
  Startd* sd = Startd::theStartd;
  if (!ok || !sd) {
    dprintfx(D_ALWAYS, "%s: Cannot receive the checkpoint order.\n", fn);
    parms->rel_ref(fn);
    // Only an order that cannot be taken in clears the status; the refusals below leave it alone,
    // as the record has been read by then.
    status = 0;
    return;
  }
  const std::string sid = parms->step_id.c_str();
  const PeerIdentity& who = identity();
  StartdStep* s = sd->Starters.getEntry(sid);
  // Only the job-queue daemon of the step's job orders its checkpoints.
  if (s && !sender::isDaemonUserOnHost(who, machine, s->schedd_host)) {
    dprintfx(D_ALWAYS, "%s: A checkpoint order for step %s from %s@%s is ignored: not the step's Schedd.\n", fn,
             sid.c_str(), escapeForLog(who.user).c_str(), escapeForLog(who.host).c_str());
    StarterTable::stepUnref(s, fn);
    parms->rel_ref(fn);
    return;
  }
  // An unknown step has no schedd host to compare with, so being the daemon user is all that can
  // be asked. Anyone else gets no answer.
  if (!s && !sender::isDaemonUser(who)) {
    parms->rel_ref(fn);
    return;
  }
  // Refusals go back to the job-queue daemon that sent the order.
  const std::string orderer = who.host;
  const bool is_abort = parms->ckpt_type == CkptParms::CKPT_ABORT;
  bool vacate_flush = false;
  std::string error;
  VexalonCkptParms* vp = nullptr;
  std::string master_host;
  if (s) {
    std::unique_lock<std::shared_mutex> lk(s->_stepLock);
    // The step's state on this node: a step rebuilt after a restart of the
    // node daemon has it without a machine status of its own.
    const int state = s->status_state;
    const char* state_name = Status::stateName(state);
    // An abort makes sense only while the mark is set. When it is ignored `error` stays empty, so
    // an abort gets a log line but no start-failure update, unlike a refused request.
    if (is_abort && s->checkpointing == 0) {
      dprintfx(D_ALWAYS, "%s Request to abort checkpoint operation is ignored, job step is not currently checkpointing.\n",
               sid.c_str());
    } else if (!is_abort && state != Status::STATE_SOME_RUNNING && state != Status::STATE_RUNNING) {
      dprintfx(D_ALWAYS, "%s Checkpoint request is ignored, current state = %s.\n", sid.c_str(), state_name);
      dprintfToBuf(error, D_CATALOG, 6, 13,
                   "%s: Request to checkpoint job step %s is ignored because the job step is not running, current "
                   "state = %s.\n",
                   dprintf_command(), sid.c_str(), state_name);
    } else if (!is_abort && s->checkpointing == 1) {
      // A checkpoint-and-flush order has to end the step. With a checkpoint already marked no
      // second one can be started, so the node daemon's own flush turns into a vacate instead of a
      // refusal.
      if (parms->cmd_type == CmdParms::CMD_FROM_STARTD && parms->ckpt_type == CkptParms::CKPT_AND_FLUSH) {
        vacate_flush = true;
      } else {
        dprintfx(D_ALWAYS,
                 "%s Checkpoint request is ignored, checkpoint already in progess (port = %d, checkpointing = %d).\n",
                 sid.c_str(), s->ckpt_api_port, 1);
        dprintfToBuf(error, D_CATALOG, 6, 12,
                     "%s: Request to checkpoint job step %s is ignored, a checkpoint is pending or already in "
                     "progress.\n",
                     dprintf_command(), sid.c_str());
      }
    } else {
      // Set before the lock is released, so an order arriving while this one is on its way finds
      // the mark. Every path on which the request then fails has to clear it again. An abort
      // leaves it as it is.
      if (!is_abort) s->checkpointing = 1;
      if (vexalonStep(s)) {
        // The master gets a new record: the request's fields are copied, and the step's limit,
        // credential, schedd host and directory are added while the lock keeps them steady.
        vp = new VexalonCkptParms(parms->cmd_type);
        vp->get_ref(fn);
        vp->step_id = parms->step_id;
        vp->api_host = parms->api_host;
        vp->api_port = parms->api_port;
        vp->admin_cmd = parms->admin_cmd;
        vp->ckpt_type = parms->ckpt_type;
        vp->wait_option = parms->wait_option;
        vp->ckpt_time_limit = limitInForce(s, *parms);
        s->current_ckpt_time_limit.hard_limit = vp->ckpt_time_limit.hard_limit;
        s->current_ckpt_time_limit.soft_limit = vp->ckpt_time_limit.soft_limit;
        // The next interval is counted from this checkpoint's end.
        s->stopCkptInterval();
        vp->requesting_host = sd->hostname.c_str();
        vp->vexalon_job_id = s->vexalon_job_id();
        Job* job = s->job();
        vp->schedd_host_name = s->schedd_host.c_str();
        if (job) vp->credential(job->credential());
        std::string dir = s->step_vars ? s->step_vars->ckpt_dir().c_str() : "";
        // A relative directory is taken from the step's initial directory: `ck` with iwd `/home/u`
        // becomes `/home/u/ck`, while `/ck` stays as it is. A non-empty `dir` can only have come
        // from step_vars, so the pointer is not null here.
        if (!dir.empty() && dir[0] != '/') dir = std::string(s->step_vars->iwd.c_str()) + "/" + dir;
        vp->ckpt_dir = dir.c_str();
        // A migrate host, when set, takes the place of this node. The update handler makes the
        // same choice, so both must change together or valid reports would be ignored.
        master_host = s->migrate_host().empty() ? sd->hostname : std::string(s->migrate_host().c_str());
      } else if (!is_abort) {
        // Nothing on this node takes checkpoints of other steps yet.
        s->checkpointing = 0;
        dprintfToBuf(error, D_CATALOG, 6, 14,
                     "%1$s: 6381-839 Request to checkpoint job step %2$s failed because the checkpoint order cannot "
                     "be sent to the %3$s on node %4$s.\n",
                     dprintf_command(), sid.c_str(), "Starter", sd->hostname.c_str());
      }
    }
  } else if (is_abort) {
    dprintfx(D_ALWAYS, "%s Request to abort checkpoint operation is ignored, job step is not currently checkpointing.\n",
             escapeForLog(sid).c_str());
  } else {
    dprintfToBuf(error, D_CATALOG, 6, 13,
                 "%s: Request to checkpoint job step %s is ignored because the job step is not running, current "
                 "state = %s.\n",
                 dprintf_command(), escapeForLog(sid).c_str(), "<unknown>");
  }
  // The step's lock was released with the block above, before the vacate starts.
  if (vacate_flush && s) s->vacate_order(SIGTSTP);
  if (!error.empty()) sendStartError(orderer, parms->step_id, error);
  if (vp) {
    auto* t = new CkptOrderOutboundTransaction(vp, VN_XactStartd, VN_XactMaster);
    dprintfx(D_ALWAYS, "Send CkptOrder to Varn_master on %s for job step %s.\n", master_host.c_str(), sid.c_str());
    if (!MachineQueueTable::queueStreamMaster(master_host, t)) {
      t->get_ref(fn);
      t->rel_ref(fn);
      if (!is_abort) {
        {
          std::unique_lock<std::shared_mutex> lk(s->_stepLock);
          // Left set, the mark would have later requests refused as already in progress. A failed
          // abort skips this, because the checkpoint it was meant to stop is still marked as
          // running.
          s->checkpointing = 0;
        }
        std::string text;
        dprintfToBuf(text, D_CATALOG, 6, 14,
                     "%1$s: 6381-839 Request to checkpoint job step %2$s failed because the checkpoint order cannot "
                     "be sent to the %3$s on node %4$s.\n",
                     dprintf_command(), sid.c_str(), "Varn_master daemon", master_host.c_str());
        sendStartError(orderer, parms->step_id, text);
      }
    }
    vp->rel_ref(fn);
  }
  if (s) StarterTable::stepUnref(s, fn);
  parms->rel_ref(fn);
}

void StartdCkptUpdateInboundTransaction::do_command() {
  static const char* fn = "StartdCkptUpdateInboundTransaction::do_command";
  dprintfx(D_TRACE, "@@@ CkptOrder\n");
  auto* u = new CkptUpdateData();
  u->get_ref(fn);
  int ok = Element::decode_record(*stream, u);
  Startd* sd = Startd::theStartd;
  StartdStep* s = ok && sd ? sd->Starters.getEntry(u->step_id.c_str()) : nullptr;
  if (!s) {
    // An update for a step not held here is dropped without touching the status; only a failed
    // decode clears it.
    if (!ok) status = 0;
    u->rel_ref(fn);
    return;
  }
  const PeerIdentity& who = identity();
  std::string master_host = s->migrate_host().empty() ? sd->hostname : std::string(s->migrate_host().c_str());
  if (!sender::isDaemonUserOnHost(who, machine, master_host)) {
    dprintfx(D_ALWAYS, "%s: A checkpoint update for step %s from %s@%s is ignored: not the step's master.\n", fn,
             u->step_id.c_str(), escapeForLog(who.user).c_str(), escapeForLog(who.host).c_str());
    StarterTable::stepUnref(s, fn);
    u->rel_ref(fn);
    return;
  }
  std::string schedd;
  bool forward = false;
  {
    std::unique_lock<std::shared_mutex> lk(s->_stepLock);
    schedd = s->schedd_host;
    switch (u->event) {
      case CkptUpdateData::CKPT_START:
        // When processData returns 1 the start is neither timed nor forwarded, and the wall clock
        // keeps its state.
        if (u->processData(s) != 1) {
          if (!s->_stopped) s->startCkptTimers();
          s->stopCkptInterval();
          // The step's wall clock stands still while it is checkpointed.
          u->wall_clock_used = s->ignoreWallClock();
          forward = true;
        }
        break;
      case CkptUpdateData::CKPT_START_FAIL:
        // A failed start does not go through processData, so the mark and the start time are
        // cleared by hand. Restarting the interval lets the next periodic checkpoint come due.
        s->checkpointing = 0;
        s->ckpt_start_time = 0;
        s->startCkptInterval();
        forward = true;
        break;
      case CkptUpdateData::CKPT_END:
      case CkptUpdateData::CKPT_STATUS:
        // An end and a status report are treated alike: the timers begun at the start are stopped,
        // the interval is counted anew, and the wall clock that the start halted is watched again.
        u->processData(s);
        s->stopCkptTimers();
        s->startCkptInterval();
        s->monitorWallClock();
        forward = true;
        break;
      // Any other event leaves `forward` false and goes no further.
      default: break;
    }
  }
  // Sent after the lock is released, to the host name copied while it was held.
  if (forward) queueToSchedd(schedd, u);
  StarterTable::stepUnref(s, fn);
  u->rel_ref(fn);
}

}  // namespace startd
