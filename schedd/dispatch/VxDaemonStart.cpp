// VxDaemonStart: the start of a step.  A start order (3, 110) from the
// central manager makes an idle step pending on the machines it names and
// sends the order down the tree of the step's node daemons (103); once every
// machine has reported ready, tryToEnqueue starts the step's tasks (64 to
// the first machine of a parallel step).
#include <ctime>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/model/StepVars.h"
#include "lib/model/VnMachine.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/AnswerWindow.h"
#include "lib/thread/ControlLock.h"
#include "lib/fwork/HierarchicalCommunique.h"
#include "lib/thread/Thread.h"
#include "lib/util/StringVectorUtil.h"
#include "lib/log/dprintfx.h"
#include "lib/net/VnStream.h"
#include "lib/trans/MachineQueue.h"
#include "lib/trans/MachineQueueTable.h"
#include "lib/store/JobQueue.h"
#include "schedd/core/ClusterAccess.h"
#include "schedd/dispatch/InitiateExecOutboundTransaction.h"
#include "schedd/core/JobRecord.h"
#include "schedd/dispatch/JobStatusOutboundTransaction.h"
#include "schedd/core/RecoveryTable.h"
#include "schedd/dispatch/ScheddJobStartOrder.h"
#include "schedd/core/ScheddMachine.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxStep.h"
#include "schedd/core/VxJob.h"
#include "schedd/core/TimeText.h"
#include "schedd/mcluster/ScaleAcrossDispatch.h"
#include "lib/model/Ref.h"
#include "lib/model/VnCluster.h"
#include "lib/net/datum.h"
#include "lib/config/VnConfig.h"

namespace schedd {

namespace {

const char* const kBuiltInScheduler = "_Varnock_scheduler_ID_";

constexpr int kHoldFlags = Step::FLAG_MOVE_JOB_HOLD | Step::FLAG_SYSTEM_HOLD | Step::FLAG_USER_HOLD |
                           Step::FLAG_MODIFY_HOLD;

int stepFlags(VxStep* s) { return s && s->step_vars ? s->step_vars->step_flags : 0; }

bool isInteractive(VxStep* s) {
  Job* j = s ? s->job() : nullptr;
  return j && j->job_type == Job::INTERACTIVE;
}

bool externallyScheduled(VxStep* s) {
  Job* j = s ? s->job() : nullptr;
  if (!j) return false;
  return !(j->scheduler_id.empty() || j->scheduler_id == kBuiltInScheduler);
}

// The values of a step that a start order must not change when its step
// object cannot be read: a failed decoding leaves the step as it was.
struct SavedStepState {
  explicit SavedStepState(Step* s)
      : step_id(s->step_id), state(s->state), prev_state(s->prev_state), saved_state(s->saved_state),
        state_change_time(s->state_change_time), flags(s->flags), dispatch_time(s->dispatch_time),
        dispatch_count(s->dispatch_count), start_time(s->start_time), job_key(s->job_key),
        messages(s->messages) {}
  void restore(Step* s) const {
    s->step_id = step_id;
    s->state = state;
    s->prev_state = prev_state;
    s->saved_state = saved_state;
    s->state_change_time = state_change_time;
    s->flags = flags;
    s->dispatch_time = dispatch_time;
    s->dispatch_count = dispatch_count;
    s->start_time = start_time;
    s->job_key = job_key;
    s->messages = messages;
  }
  string step_id;
  Step::state_code state, prev_state, saved_state;
  int state_change_time, flags, dispatch_time, dispatch_count, start_time, job_key;
  string messages;
};

// The owner's values of a step (its variables: notification, notify user,
// environment, limits; its tracker) are never taken from a start order: the
// order decodes beside them (a fresh variables object, never the step's
// own) and they are put back whatever the order held, so neither a refused
// nor an accepted order changes them.
struct OwnerValues {
  explicit OwnerValues(Step* s)
      : vars(s->step_vars), tracker_program(s->tracker_program()), tracker_arg(s->tracker_arg()),
        job_life_tracing(s->job_life_tracing) {
    s->step_vars = nullptr;  // the reference moves here
  }
  OwnerValues(const OwnerValues&) = delete;
  OwnerValues& operator=(const OwnerValues&) = delete;
  void restore(Step* s) {
    StepVars* decoded = s->step_vars;
    s->step_vars = vars;
    vars = nullptr;
    if (decoded && decoded != s->step_vars) decoded->rel_ref("OwnerValues::restore");
    s->tracker_program_w() = tracker_program;
    s->tracker_arg_w() = tracker_arg;
    s->job_life_tracing = job_life_tracing;
  }
  StepVars* vars;
  string tracker_program, tracker_arg;
  int job_life_tracing;
};

void removeDispatchDataTraced(VxStep* step) {
  dprintfx(D_FULLDEBUG, "JOB_START: Removing dispatch data for Step %s.\n", step->step_id.c_str());
  step->removeDispatchData();
}

// Start orders that came together on one connection are stored together:
// each is carried out in memory as it comes, its step's pending state is
// stored for all of them in one commit at the end of the window (without
// the control lock), and only then do they go to the node daemons and are
// answered, in the order they came.  A window whose commit fails answers
// every order of it 0 (not carried out: the central manager tries again
// later) and its steps are idle again.
struct HeldStart {
  VnStream* stream = nullptr;
  ScheddStep* ss = nullptr;  // a step reference of its own, or null
  VxStep* step = nullptr;
  string id;
  int reply = -1;
  bool store = false;  // its pending state waits for the window's commit
};

thread_local std::vector<HeldStart> t_held;
// While an order of a window is carried out: whether its pending state is
// left for the window's commit (only a job of one step: the records of
// larger jobs keep their own order of stores), and whether that happened.
thread_local bool t_collect = false;
thread_local bool t_left = false;

void finishStarts() {
  static const char* fn = "JobStartWindow";
  if (t_held.empty()) return;
  std::vector<HeldStart> held;
  held.swap(t_held);
  VxDaemon* d = VxDaemon::theVxDaemon;
  std::vector<std::pair<std::string, std::string>> records;
  std::set<std::string> keys;
  std::set<const HeldStart*> unencoded;
  fwork::gainControl();
  for (HeldStart& h : held) {
    if (!h.store) continue;
    h.ss->Lock(fn);
    if (h.ss->step == h.step && h.step->state == Step::STATE_PENDING) {
      std::string key, bytes;
      if (d->jobQueue && jobrecord::encodeSingle(*d->jobQueue, h.step, key, bytes)) {
        if (keys.insert(key).second) records.emplace_back(std::move(key), std::move(bytes));
      } else {
        unencoded.insert(&h);
      }
    } else {
      // Changed meanwhile: what became of it was stored by what changed it.
      h.store = false;
    }
    h.ss->UnLock(fn);
  }
  int rc = 0;
  if (!records.empty()) {
    // Nothing else writes the queue from this encoding to its commit.
    objectq::ObjectQueue::WriteHold hold(*d->jobQueue);
    fwork::loseControl();
    rc = hold.store(records);
    fwork::gainControl();
    dprintfx(D_DAEMON, "JOB_START: %zu start orders stored in one commit%s.\n", records.size(),
             rc == 0 ? "" : " failed");
  }
  for (HeldStart& h : held) {
    if (h.store) {
      h.ss->Lock(fn);
      if (h.ss->step == h.step) {
        VxStep* step = h.step;
        if (rc < 0 || unencoded.count(&h)) {
          dprintfx(D_ALWAYS, "JOB_START: The pending state of step %s cannot be stored; the step is idle again.\n",
                   h.id.c_str());
          stepaccess::forEachMachine(step, [&](VnMachine* m, Status* st) {
            if (st) h.ss->requeueStep(dynamic_cast<ScheddMachine*>(m), st, recovery::MachIdle);
          });
          d->requeueStep(h.ss, Step::STATE_IDLE);
          removeDispatchDataTraced(step);
          h.reply = 0;
        } else if (step->state == Step::STATE_PENDING) {
          d->sendStartOrders(h.ss, step);
        }
      }
      h.ss->UnLock(fn);
    }
    if (h.ss) h.ss->rel_stepRef(fn);
  }
  fwork::loseControl();
  for (HeldStart& h : held) {
    h.stream->encode();
    if (!h.stream->route(h.reply) || !h.stream->endofrecord(1))
      dprintfx(D_ALWAYS, "JOB_START: Cannot send reply %d for step %s to CM.\n", h.reply, h.id.c_str());
  }
}

}  // namespace

int VxDaemon::startdStreamPort() {
  VnCluster* c = VnConfig::this_cluster;
  return c ? c->startd_stream_port : 0;
}

void VxDaemon::jobStartCommand(VnStream& stream) {
  static const char* fn = "void VxDaemon::jobStartCommand(VnStream&)";
  string id;
  stream.decode();
  if (!stream.route(id, 1024)) {
    dprintfx(D_ALWAYS, "JOB_START: Cannot receive step id from CM.\n");
    return;
  }
  Vector<string> clusters(0, 5);
  const bool dispatch = stream.routeCommand() == ScaleAcrossDispatchTx;
  if (dispatch && (!clusters.route(stream) || clusters.size() > kMaxDispatchClusters)) {
    dprintfx(D_ALWAYS, "JOB_START: Cannot receive cluster list for step %s from CM.\n", id.c_str());
    return;
  }
  dprintfx(D_DAEMON | D_TRACE, "@@@ JOB_START: Step id %s received from CM.\n", id.c_str());
  ScheddStep* ss = findStep(id, "jobStartCommand->findStep");
  // The rest of the order, the central manager's copy of the step, is read
  // into memory before the step's lock is taken: a read that waits for the
  // central manager lends the control lock, which is never taken back under
  // a step's lock.  It is decoded under the step's lock (decoding resolves
  // into the step's own machines and values).  An order longer than
  // kMaxStartOrderBytes is refused whole: what the central manager still
  // sends of it is dropped, and the connection goes after the answer.
  std::vector<char> bytes;
  int read = ss ? stream.readRecordRest(bytes, kMaxStartOrderBytes) : 1;
  const bool too_long = read < 0;
  if (too_long) {
    dprintfx(D_ALWAYS, "JOB_START: The start order for step %s is longer than %zu bytes; refused.\n",
             id.c_str(), kMaxStartOrderBytes);
    bytes.clear();
    stream.drainInput(static_cast<long>(kMaxStartOrderBytes), 200);
  }
  // Within a window of orders the answer waits for the window's commit;
  // an order refused for its length ends the connection, and is answered
  // with what waits before it.
  const bool window = fwork::windowOpen() && !too_long;
  if (!window && fwork::windowCommand() >= 0) {
    fwork::endWindow();
    fwork::gainControl();
  }
  if (ss) ss->Lock("VxDaemon::jobStartCommand");
  int reply = 1;
  bool decoded = false;
  if (!ss || !ss->step) {
    dprintfx(D_ALWAYS, "JOB_START:  Step %s cannot be found in Schedd.\n", id.c_str());
    string sid = id;
    queueJobUpdateToNegotiator(new JobStatusOutboundTransaction(sid, JobRemovedCmd));
    reply = -1;
  } else if (ss->step->state != Step::STATE_IDLE) {
    dprintfx(D_ALWAYS, "JOB_START:  CM sent start order for Step %s whose state is %s.\n", id.c_str(),
             Step::stateName(ss->step->state));
    dprintfx(D_ALWAYS, "JOB_START:  ScheddReset is being sent to CM.\n");
    resetCM();
    reply = -1;
  } else if (ss->step->flags & kHoldFlags) {
    // Held (at its reject limit, say) after the central manager made the
    // order: it is not started, and the order's copy of the step, made
    // before the hold, is not taken (it would undo the hold).
    dprintfx(D_ALWAYS, "JOB_START:  Step %s is held; its start order is refused.\n", id.c_str());
    reply = -1;
  } else if (too_long) {
    reply = -1;
  } else {
    // The order is read into an object of its own; the step takes the
    // order's values only once the order is accepted.
    VxStep* step = ss->step;
    datum buf(bytes.data(), static_cast<int>(bytes.size()));
    VnStream mem(buf, XDR_DECODE);
    mem.takeSettings(stream);
    Ref<Step> order(VxStep::createVxStep(), "VxDaemon::jobStartCommand order");
    Element* e = order.get();
    VxStep* copy = dynamic_cast<VxStep*>(order.get());
    bool ok = read > 0 && copy && Element::route_decode(mem, e) && e == order.get() && copy->step_id == id;
    if (!ok) {
      dprintfx(D_ALWAYS, "JOB_START: Cannot receive step %s from CM.\n", id.c_str());
      if (e && e != order.get()) Element::discard(e);
    } else if ((reply = refuseStartOrder(ss, copy, dispatch)) >= 0 && applyStartOrder(mem, copy, step)) {
      decoded = true;
    } else if (reply >= 0) {
      dprintfx(D_ALWAYS, "JOB_START: Cannot receive step %s from CM.\n", id.c_str());
      reply = -1;
    }
    if (!decoded && reply >= 0) reply = -1;
  }
  if (decoded) {
    VxStep* step = ss->step;
    if (step->isScaleAcross()) {
      reply = dispatchScaleAcross(stream, ss, step, clusters);
    } else if (vn_simulator) {
      dprintfx(D_ALWAYS, "JOB_START: Running in simulator mode; queueing step %s to time delay queue.\n",
               id.c_str());
      step->start_time = static_cast<int>(time(nullptr));
      if (!simulator_time_delay_queue.put(ss))
        dprintfx(D_ALWAYS, "JOB_START: Step %s has no soft wall clock limit; it runs until it is removed.\n",
                 id.c_str());
      reply = 1;
    } else {
      t_collect = window;
      t_left = false;
      reply = initiateStepStart(ss, step);
      t_collect = false;
    }
  }
  if (ss) {
    ss->UnLock("VxDaemon::jobStartCommand");
    if (window) {
      // The step's reference goes with the held answer.
      HeldStart h;
      h.stream = &stream;
      h.ss = ss;
      h.step = ss->step;
      h.id = id;
      h.reply = reply;
      h.store = t_left && reply >= 0;
      t_left = false;
      t_held.push_back(std::move(h));
    } else {
      ss->rel_stepRef(fn);
    }
  }
  if (window) {
    if (!ss) {
      HeldStart h;
      h.stream = &stream;
      h.id = id;
      h.reply = reply;
      t_held.push_back(std::move(h));
    }
    // Nothing more here: the window ends now, while the control lock is
    // still held for the encoding (taken again only once, after the commit).
    if (!stream.peerStirred() || t_held.size() >= static_cast<size_t>(fwork::kMaxWindow)) finishStarts();
    else fwork::atWindowEnd(&finishStarts);
    return;
  }
  stream.encode();
  if (!stream.route(reply) || !stream.endofrecord(1))
    dprintfx(D_ALWAYS, "JOB_START: Cannot send reply %d for step %s to CM.\n", reply, id.c_str());
  else
    dprintfx(D_STREAM, "%s, fd = %d.\n", fn, stream.get_fd());
  if (too_long) {
    // Its input is of no further use.
    stream.flush();
    stream.close();
  }
}

int VxDaemon::refuseStartOrder(ScheddStep* ss, VxStep* order, bool dispatch) {
  VxStep* step = ss->step;
  // Job keys of parallel steps of external schedulers, and of parallel
  // steps of the checkpoint/restart product (whose product job id is the
  // key: without one every checkpoint of the step would fail): none to
  // give yet.
  const bool product = step->step_vars && (step->step_vars->step_flags & StepVars::STEPVARS_FLAG_VEXALON_JOB);
  if (order->parallel_type == Step::PARALLEL && (externallyScheduled(step) || product) && !job_keys.baseSet())
    return -4;
  // The machine list must be usable.  A list that is not is the central
  // manager's error: the step is rejected and the daemon goes on.
  // A scale-across dispatch may bring no machines: the clusters send them.
  const bool across = dispatch && step->isScaleAcross() && order->machine_status.size() == 0;
  if (!isInteractive(step) && !across && !order->verifyMasterMachine()) {
    dprintfx(D_ALWAYS, "STEP(%s) MACHINELIST IS CORRUPTED! ABORTING.\n", step->step_id.c_str());
    order->displayMachineList();
    order->displayAssignedMachines();
    step->appendMessages(string("The machine list of the start order is not usable; the step is rejected."));
    scheddRejectStep(ss);
    return -1;
  }
  if (scheddState != scheddRunning) {
    dprintfx(D_ALWAYS, "JOB_START: Step %s rejected. Schedd flushed or drained.\n", step->step_id.c_str());
    ss->reject_mach = -1;
    char text[512];
    snprintf(text, sizeof text, "Sched reject step %s's start order because it was flushed or drained.",
             step->step_id.c_str());
    step->messages_lock.p();
    step->messages = text;
    step->messages_lock.v();
    scheddRejectStep(ss);
    return -1;
  }
  // A version the central manager sent is kept; else the machines' own.
  if (order->oldest_vn_version == -1) order->updateOldestVNVersion();
  if (order->oldest_vn_version < 140 && (stepFlags(step) & StepVars::STEPVARS_FLAG_MPICHJOB)) {
    dprintfx(D_ALWAYS,
             "JOB_START: Step %s rejected. All nodes assigned are not running Varn 3.4 or higher to run MPICH "
             "jobs.\n",
             step->step_id.c_str());
    step->clearMessages();
    step->appendMessages(string(
        "This MPICH Job is not run, Because all the nodes allocated to Job are not running Varnock version 3.4 "
        "or higher.\n"));
    scheddRejectStep(ss);
    return -1;
  }
  return 0;
}

bool VxDaemon::applyStartOrder(VnStream& stream, VxStep* order, VxStep* step) {
  // The order goes into the step through its own encoding, as the central
  // manager sent it.
  datum buf;
  {
    VnStream out(buf, XDR_ENCODE);
    out.takeSettings(stream);
    if (!Element::route_encode(out, order)) return false;
    out.xdrbuf_flush();
  }
  VnStream in(buf, XDR_DECODE);
  in.takeSettings(stream);
  SavedStepState saved(step);
  OwnerValues own(step);
  Element* e = step;
  bool ok = Element::route_decode(in, e) && e == step;
  own.restore(step);
  if (!ok) {
    if (e && e != step) Element::discard(e);
    saved.restore(step);
    removeDispatchDataTraced(step);
    return false;
  }
  // The order carries the central manager's copy of the step; the step's
  // state here changes only through requeueStep.
  step->state = saved.state;
  step->prev_state = saved.prev_state;
  step->saved_state = saved.saved_state;
  step->state_change_time = saved.state_change_time;
  return true;
}

int VxDaemon::initiateStepStart(ScheddStep* ss, VxStep* step) {
  static const char* fn = "int VxDaemon::initiateStepStart(ScheddStep*, VxStep*)";
  // 1. Job keys of parallel steps of external schedulers (refuseStartOrder
  // made sure there is a range).
  if (step->parallel_type == Step::PARALLEL && externallyScheduled(step)) {
    if (!job_keys.baseSet()) return -4;
    step->job_key = job_keys.createJobKey();
    if (step->acct_key == 0) step->createAcctKey();
  }
  // 2. The machine list was checked with the order (refuseStartOrder).
  // 3.
  dprintfx(D_DAEMON, "JOB_START: Step %s on (%d) servers:\n", step->step_id.c_str(),
           step->machine_status.size());
  dprintfx(D_DAEMON, "JOB_START: Step %s was dispatched at %s.\n", step->step_id.c_str(),
           localTimeText(step->dispatch_time).c_str());
  // 4, 5.
  step->clearMessages();
  // 6. The refusals were made with the order (refuseStartOrder).
  // 7.
  ss->createMachineList();
  step->task_instance_count = step->taskInstanceCount();
  // 8, 9.
  VnCluster* c = VnConfig::this_cluster;
  if (c && (!c->job_user_prolog.empty() || !c->job_user_epilog.empty()))
    step->flags |= Step::FLAG_JOB_USER_EXITS_OK;
  // 10. A parallel step of the checkpoint/restart product gets its job id
  // there and its checkpoint host (whose master runs the tools).
  if (step->step_vars && (step->step_vars->step_flags & StepVars::STEPVARS_FLAG_VEXALON_JOB) &&
      step->parallel_type == Step::PARALLEL) {
    // Its job id is its job key: a step that has none yet gets one.
    if (step->job_key < 0 && job_keys.baseSet()) step->job_key = job_keys.createJobKey();
    step->vexalon_job_id_w() = string(std::to_string(step->job_key).c_str());
    Job* job = step->job();
    VnMachine* first = ss->getPrimaryMachine();
    if (job && job->job_type == Job::INTERACTIVE) step->migrate_host_w() = job->api_host;
    else if (first) step->migrate_host_w() = first->name;
    dprintfx(D_CKPT, "CKPT: Step %s: product job id %s, checkpoint host %s.\n", step->step_id.c_str(),
             step->vexalon_job_id().c_str(), step->migrate_host().c_str());
    // The checkpoint folder and the job-id file in it, made as the owner;
    // read back on a restart.
    std::string error;
    int rc = 0;
    const char* failure = "%s: %s: Errors encountered while saving Vexalon Job Id for job step.\n";
    if (step->step_vars->step_flags & StepVars::STEPVARS_FLAG_RESTART_FROM_CKPT) {
      rc = step->addVexalonJobIdInfo(error);
      failure = "%s: %s: Errors encountered while adding Vexalon job id to job step on restart from a "
                "checkpoint.\n";
    } else {
      const std::string dir = step->ckptDirectory();
      Credential* cred = job ? job->credential() : nullptr;
      const std::string user = cred ? cred->user_name.c_str() : "";
      // The child runs without the step's lock.
      ss->UnLock("VxDaemon::jobStartCommand");
      rc = VxStep::createCkptSubdir(dir, user, error);
      ss->Lock("VxDaemon::jobStartCommand");
      std::string file;
      if (rc == 0) rc = step->createVexalonJobIdFile(file, error);
      if (rc == 0) {
        dprintfx(D_CKPT, "QRN: %s: QRN Hostname is %s for step %s.\n", fn, step->migrate_host().c_str(),
                 step->step_id.c_str());
        rc = VxStep::writeVexalonJobIdFile(file, dir, user, error);
      }
      if (!file.empty()) ::unlink(file.c_str());
    }
    if (rc != 0) {
      std::string text;
      dprintfToBuf(text, D_ALWAYS, failure, fn, step->step_id.c_str());
      dprintfx(D_ALWAYS, "%s", text.c_str());
      step->appendMessages(string((error + text).c_str()));
      step->removeDispatchData();
      step->appendMessages(string("\nThe checkpointable job could not be started and will be rejected by schedd."));
      scheddRejectStep(ss);
      return -1;
    }
  }
  // 11 to 13.
  int r = markStepPending(ss);
  if (r < 0) return r;
  r = updateStepOldestVNVersion(ss, step);
  if (r < 0) return r;
  // Left for the window: sent once the pending state is stored.
  if (t_left) return r;
  sendStartOrders(ss, step);
  (void)fn;
  return r;
}

int VxDaemon::markStepPending(ScheddStep* ss) {
  VxStep* step = ss->step;
  int verdict = -1;
  switch (step->state) {
    case Step::STATE_IDLE:
    case Step::STATE_UNEXPANDED:
    case Step::STATE_SUBMISSION_ERR:
      if (step->dispatch_count < 1 || (stepFlags(step) & StepVars::STEPVARS_FLAG_RESTART)) {
        verdict = 1;
      } else {
        completeNonRestartableJob(ss, MailCompleteNonrestartableJob);
        verdict = -1;
      }
      break;
    default:
      dprintfx(D_ALWAYS, "JOB_START: Step %s not marked idle.\n", step->step_id.c_str());
      verifyJobStatus(ss);
      verdict = -1;
      break;
  }
  // A refused step is not marked pending: it was completed or is being
  // verified, and must not come back as pending.
  if (verdict < 0) return verdict;
  if (step->flags & Step::FLAG_NO_ALLOCATE) return verdict;
  bool insert = stepaccess::machineUsageCount(step) == 0;
  stepaccess::forEachMachine(step, [&](VnMachine* m, Status* st) {
    if (!st) return;
    ss->enqueueStep(dynamic_cast<ScheddMachine*>(m), st, recovery::MachPending);
    ss->initDispatchUsage(m, st, insert);
  });
  requeueStep(ss, Step::STATE_PENDING);
  Job* job = step->job();
  VxJob* vj = dynamic_cast<VxJob*>(job);
  if (t_collect && jobQueue && job && (!vj || vj->steps.size() < 2)) t_left = true;
  else if (jobQueue) jobrecord::storeForStep(*jobQueue, step);
  return verdict;
}

int VxDaemon::updateStepOldestVNVersion(ScheddStep* ss, VxStep* step) {
  const char* sid = step->step_id.c_str();
  if (step->oldest_vn_version != -1) {
    dprintfx(D_DAEMON, "the oldest_vn_version(%d) is routed in step %s from scheduler.\n",
             step->oldest_vn_version, sid);
    return 1;
  }
  dprintfx(D_DAEMON, "the oldest_vn_version(%d) is not routed in step %s, and schedd calculates it.\n",
           step->oldest_vn_version, sid);
  step->updateOldestVNVersion();
  if (step->oldest_vn_version != -1) {
    dprintfx(D_DAEMON, "the oldest_vn_version(%d) in step %s is calculated by schedd.\n",
             step->oldest_vn_version, sid);
    return 1;
  }
  // The first wait: at most 500 ms in all, however often it is woken.
  struct timespec t0;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  auto elapsedMs = [&]() {
    struct timespec t1;
    clock_gettime(CLOCK_MONOTONIC, &t1);
    return static_cast<int>((t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000);
  };
  bool query = true;
  for (;;) {
    int left = 500 - elapsedMs();
    if (left <= 0) break;
    startd_upd_mtx.lock();
    int rc = startd_upd_cond.timed_wait(startd_upd_mtx, left);
    startd_upd_mtx.unlock();
    step->updateOldestVNVersion();
    if (step->oldest_vn_version != -1) {
      dprintfx(D_DAEMON, "schedd got all nodes versions for step %s, and oldest_vn_version is %d.\n", sid,
               step->oldest_vn_version);
      return 1;
    }
    if (rc == 0) continue;
    if (rc != 110) {
      dprintfx(D_ALWAYS, "Condition::timed_wait() ret %d.\n", rc);
      query = false;
    }
    break;
  }
  if (query) {
    bool ask = false;
    startd_upd_mtx.lock();
    if (is_query_on_way == 0) {
      is_query_on_way = 1;
      ask = true;
    }
    startd_upd_mtx.unlock();
    if (ask) {
      dprintfx(D_DAEMON, "query resmgr with unknown version startd nodes list.\n");
      step->ask_nodes_version_to_resmgr();
    }
    startd_upd_mtx.lock();
    if (is_query_on_way) {
      dprintfx(D_DAEMON, "waiting most 2 secs for the response from resmgr.\n");
      startd_upd_cond.timed_wait(startd_upd_mtx, 2000);
      // An answer that never came does not keep later starts from asking.
      if (ask && is_query_on_way) is_query_on_way = 0;
    }
    startd_upd_mtx.unlock();
  }
  step->updateOldestVNVersion();
  if (step->oldest_vn_version != -1) {
    dprintfx(D_DAEMON, "schedd got the oldest_vn_verstion(%d), and step %s will be started.\n",
             step->oldest_vn_version, sid);
    return 1;
  }
  dprintfx(D_ALWAYS, "schedd could not know some nodes protocol version, and reject step %s.\n", sid);
  step->appendMessages(
      string("\nThe job could not be started because of schedd does not know some nodes the VN version."));
  scheddRejectStep(ss);
  return -1;
}

void VxDaemon::sendStartOrders(ScheddStep* ss, VxStep* step) {
  if (step->flags & Step::FLAG_NO_ALLOCATE) {
    dprintfx(D_DAEMON, "JOB_START: Step %s starting remove for NO_ALLOCATE job.\n", step->step_id.c_str());
    Job* job = step->job();
    if (job && job->job_type == Job::INTERACTIVE) tellISS(ss);
    return;
  }
  Vector<string> destinations(0, 5);
  for (int i = 0; i < ss->machineCount(); ++i)
    if (ss->machine_list[i]) destinations[destinations.size()] = ss->machine_list[i]->name;
  hierarchicalJobStart(ss, step, destinations, 1, nullptr);
}

void VxDaemon::hierarchicalJobStart(ScheddStep*, VxStep* step, Vector<string>& destinations,
                                    int target_is_master, VnMCluster*) {
  static const char* fn =
      "void VxDaemon::hierarchicalJobStart(ScheddStep*, VxStep*, Vector<string>&, Boolean, VnMCluster*)";
  const char* sid = step->step_id.c_str();
  HierarchicalCommunique* hc = new HierarchicalCommunique(VN_XactSchedd, VN_XactStartd, 1);
  hc->port(startdStreamPort());
  step->fanout = hc->fanout();
  hc->destination(destinations);
  if (dprintf_flag_is_set(D_HIERARCHY)) {
    string text;
    convertStrVectorToString(destinations, text, 64, ' ');
    dprintfx(D_HIERARCHY, "H_JOB_START: %s: Added destination machines %s for step %s.\n", fn, text.c_str(), sid);
  }
  dprintfx(D_HIERARCHY, "H_JOB_START: %s: Instantiating Job Start Order for step %s.\n", fn, sid);
  // Held while the communique is made up; the communique keeps its own.
  Ref<ScheddJobStartOrder> order(new ScheddJobStartOrder(step, target_is_master), fn);
  hc->data(order.get());
  string me = localHostName();
  if (ScheddMachine* lm = cluster::localMachine()) me = lm->name;
  hc->originator(me);
  dprintfx(D_HIERARCHY, "H_JOB_START: %s: HC originator is %s for step %s.\n", fn, me.c_str(), sid);
  int rc = NetProcess::startTask(&HierarchicalCommunique::rootSend, hc, 0, "HierarchicalCommunique::rootSend");
  if (rc < 0) hc->rel_ref(fn);
}

void VxDaemon::tryToEnqueue(ScheddStep* ss) {
  VxStep* step = ss->step;
  if (!step) return;
  int n = ss->machineCount();
  for (int i = 0; i < n; ++i) {
    VnMachine* m = ss->machine_list ? ss->machine_list[i] : nullptr;
    Status* st = m ? stepaccess::statusOf(step, m) : nullptr;
    if (!st || st->state != Status::STATE_READY) return;
  }
  if (step->state != Step::STATE_PREEMPT_PENDING) requeueStep(ss, Step::STATE_STARTING);
  if (step->parallel_type == Step::PARALLEL || step->parallel_type == Step::PVM) {
    VnMachine* m0 = n > 0 && ss->machine_list ? ss->machine_list[0] : nullptr;
    if (!m0) {
      dprintfx(D_ALWAYS, "START_EXEC: Step %s cannot queue InitiateExecOutbound to %s.\n",
               step->step_id.c_str(), "");
      return;
    }
    InitiateExecOutboundTransaction* t = new InitiateExecOutboundTransaction(ss, 0, this);
    MachineQueue* q = MachineQueueTable::heldQueue(m0->name.c_str(), startdStreamPort(), SockStream);
    t->get_ref("void VxDaemon::tryToEnqueue(ScheddStep*)");
    const bool queued = q && q->enqueue(t);
    if (q) q->rel_ref("void VxDaemon::tryToEnqueue(ScheddStep*)");
    if (queued)
      dprintfx(D_ALWAYS, "START_EXEC: Step %s InitiateExecOutbound sent to Startd on %s.\n",
               step->step_id.c_str(), m0->name.c_str());
    else
      dprintfx(D_ALWAYS, "START_EXEC: Step %s cannot queue InitiateExecOutbound to %s.\n",
               step->step_id.c_str(), m0->name.c_str());
    t->rel_ref("void VxDaemon::tryToEnqueue(ScheddStep*)");
  }
  if (jobQueue) jobrecord::storeForStep(*jobQueue, step);
}

}  // namespace schedd
