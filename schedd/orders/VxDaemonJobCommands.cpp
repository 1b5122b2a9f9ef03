// VxDaemonJobCommands: the central manager's orders about one step (new
// flags and hold times, priority, eligibility time, not runnable, resume,
// preempt, remove), the job control of API clients (delete, idle, resume,
// preempt) and the purge of what is queued to a machine.
//
// Orders (one record each; ids are strings, other values XDR ints):
//   4   step id, flags; unless the step has ended: user hold time, last
//       hold time, last system hold time                    -> 1
//   5   step id, priority                                   -> 1
//   235 step id, eligibility time                           -> (none)
//   65  step id, messages                                   -> 1, -1 unread
//   96  step id                       -> 1 at once, then the resume
//   95  step id, preempting step id, adapter-preemptable     -> 1 at once
//   (remove) step id, user name                             -> 1, -1
// API commands: see the table in jobDeleteCommand and stepControl.
#include <ctime>
#include <string>
#include <vector>

#include "lib/fwork/HierarchicalCommunique.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/model/StepVars.h"
#include "lib/model/VnCluster.h"
#include "lib/config/VnConfig.h"
#include "lib/net/RouteDaemon.h"
#include "lib/net/VnStream.h"
#include "lib/store/JobQueue.h"
#include "lib/thread/ControlLock.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/MachineQueueTable.h"
#include "lib/ui/VnrApi.h"
#include "schedd/arrival/JobArrivalTransactions.h"
#include "schedd/core/ClusterAccess.h"
#include "schedd/core/JobRecord.h"
#include "schedd/notices/JobStateChangeRmEvent.h"
#include "schedd/orders/JobOrderTransactions.h"
#include "schedd/dispatch/JobStatusOutboundTransaction.h"
#include "schedd/core/OutboundStepTransAction.h"
#include "schedd/core/ScheddJob.h"
#include "schedd/core/ScheddMachine.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxJob.h"
#include "schedd/core/VxStep.h"

namespace schedd {

namespace {

using St = Step;

// Only jobs with this scheduler id are checked against the cluster's preemption settings in
// preemptRefused.
const char* kBuiltIn = "_Varnock_scheduler_ID_";

// Any one of these flags makes a step held. Replacing a user hold by a system hold therefore does
// not count as a change of the held state.
constexpr int kHeldMask = St::FLAG_MOVE_JOB_HOLD | St::FLAG_SYSTEM_HOLD | St::FLAG_USER_HOLD | St::FLAG_MODIFY_HOLD;

bool held(VxStep* s) { return s && (s->flags & kHeldMask) != 0; }

// A removal still under way counts as ended, so late orders for such a step are answered with
// REMOVED instead of changing it. The step must not be null.
bool ended(VxStep* s) {
  return s->state == St::STATE_REMOVE_PENDING || s->state == St::STATE_COMPLETED || s->state == St::STATE_REMOVED;
}

// The states in which a step can be neither resumed nor preempted.
bool notResumable(VxStep* s) {
  // States not listed here pass, so a new state can be resumed and preempted unless it is added.
  switch (s->state) {
    case St::STATE_IDLE: case St::STATE_COMPLETE_PENDING: case St::STATE_REMOVE_PENDING:
    case St::STATE_VACATE_PENDING: case St::STATE_COMPLETED: case St::STATE_REMOVED:
      return true;
    default:
      return false;
  }
}

// The test runs the other way round from notResumable: only the listed states may go back to idle,
// and a new state is refused until it is added.
bool idleable(VxStep* s) {
  switch (s->state) {
    case St::STATE_REJECT_PENDING: case St::STATE_VACATE_PENDING: case St::STATE_REJECTED:
    case St::STATE_VACATED: case St::STATE_HOLD:
      return true;
    default:
      return false;
  }
}

bool interactiveJob(VxStep* s) {
  Job* j = s ? s->job() : nullptr;
  return j && j->job_type == Job::INTERACTIVE;
}

// Empty when there is no job or no credential. A requester who is checked has a non-empty name, so
// the comparison then fails and the request is refused.
std::string ownerOf(Job* j) {
  Credential* c = j ? j->credential() : nullptr;
  return c ? std::string(c->user_name.c_str()) : std::string();
}

// The user an API command acts for.  An administrator, the local master and
// the cluster's daemons (the resource manager for an external scheduler) act
// for the user their record names (empty: no check); anybody else acts for
// the user the connection authenticated, whatever the record says.
std::string actingUser(const string& named) {
  const PeerIdentity* id = fwork::currentIdentity();
  if (!id) return std::string(named.c_str());  // the daemon itself
  // Being the local master, an administrator or a cluster daemon counts only together with an
  // authenticated connection.
  if (id->authenticated && (cluster::isLocalMasterOrAdmin(*id) || VnNetProcess::isClusterDaemonUser(*id)))
    return std::string(named.c_str());
  // The substitute text must not be empty, because callers take an empty name to mean that no
  // owner check is needed.
  return id->authenticated && !id->user.empty() ? id->user : std::string("(unauthenticated)");
}

// Messages text of the remove and terminate orders.
void recordCanceller(ScheddStep* ss, const string& user, const char* what, const char* none_line) {
  VxStep* step = ss->step;
  // An interactive step gets a full sentence, even with an empty user name; other steps get the
  // bare name. The text from ctime_r ends in a newline of its own, so the sentence is followed by
  // two.
  if (interactiveJob(step)) {
    char when[64] = "";
    time_t now = time(nullptr);
    ctime_r(&now, when);
    char buf[512];
    snprintf(buf, sizeof buf, "The job step was cancelled by %s at: %s\n", user.c_str(), when);
    step->appendMessages(string(buf));
  } else if (!user.empty()) {
    step->appendMessages(user);
  } else {
    dprintfx(D_DAEMON, none_line, ss->ssid.c_str());
  }
  (void)what;
}

// A communique to every machine of the step, in machine-list order; null
// when it cannot be made.
HierarchicalCommunique* communique(VxDaemon* d, ScheddStep* ss, const char* tag, const char* fn) {
  int n = ss->machineCount();
  // Tested before anything is allocated, so a null result leaves the caller nothing to release.
  if (n <= 0 || !ss->machine_list) return nullptr;
  auto* hc = new HierarchicalCommunique(VN_XactSchedd, VN_XactStartd, 0);
  hc->port(d->startdStreamPort());
  dprintfx(D_HIERARCHY, "%s: %s: Instantiated Hierachical Communique for step %s.\n", tag, fn, ss->ssid.c_str());
  for (int i = 0; i < n; ++i) {
    // Gaps in the machine list are passed over and the rest keep their order.
    if (!ss->machine_list[i]) continue;
    hc->destination(ss->machine_list[i]->name);
    dprintfx(D_HIERARCHY, "%s: %s: Added destination machine %s for step %s.\n", tag, fn,
             ss->machine_list[i]->name.c_str(), ss->ssid.c_str());
  }
  return hc;
}

// The resume of a step under its lock; false when no communique was made.
bool doResume(VxDaemon* d, ScheddStep* ss, const char* fn) {
  // The communique is made first, so that a failure leaves the step's state and its preempting
  // step id as they were.
  HierarchicalCommunique* hc = communique(d, ss, "H_JOB_RESUME", fn);
  if (!hc) {
    dprintfx(D_ALWAYS, "H_JOB_RESUME: Step %s unable to create HierarchicalCommunique Object.\n", ss->ssid.c_str());
    return false;
  }
  // The state changes before the sending task starts, so no machine can get the order while the
  // step is still in its old state.
  d->requeueStep(ss, St::STATE_RESUME_PENDING);
  string sid = ss->ssid;
  d->sendHierJobCmd(hc, sid, JobResumeCmd, nullptr, 0, 1, nullptr, nullptr, nullptr);
  // Cleared before the preserve thread is started, so that the thread finds the finished change.
  // The communique is not touched after the send, which may already have released it.
  ss->step->preempting_step_id_w() = "";
  d->startPreserveStepThread(ss->step);
  return true;
}

// Built like doResume: communique, state, order, then the fields, with the preserve thread last.
// The caller holds the step's lock throughout. `by` is the id of the step that takes the machines,
// and `adapter` goes out in the order.
bool doPreempt(VxDaemon* d, ScheddStep* ss, const string& by, int adapter, const char* fn) {
  HierarchicalCommunique* hc = communique(d, ss, "H_JOB_PREEMPT", fn);
  if (!hc) {
    dprintfx(D_ALWAYS, "H_JOB_PREEMPT: Step %s unable to create HierarchicalCommunique Object.\n",
             ss->ssid.c_str());
    return false;
  }
  d->requeueStep(ss, St::STATE_PREEMPT_PENDING);
  // The client of an interactive step is told after the state change, so that it is told of the
  // pending preemption and not of the earlier state.
  if (interactiveJob(ss->step)) d->tellAPI(ss);
  string sid = ss->ssid;
  d->sendHierJobCmd(hc, sid, JobPreemptCmd, nullptr, 0, adapter, nullptr, nullptr, nullptr);
  ss->step->preempting_step_id_w() = by;
  ss->step->preemption_time = static_cast<int>(time(nullptr));
  d->startPreserveStepThread(ss->step);
  return true;
}

int sendReply(VnStream& stream, int v) { return VxDaemon::send_ack(stream, v); }

bool readInt(VnStream& s, int& v) { return s.route(v) != 0; }
bool readText(VnStream& s, string& v) { return s.route(v, 1u << 16) != 0; }

}  // namespace

// The eligibility time of a step, to the resource manager (235).
class JobEligibleOutboundTransaction : public OutboundStepTransAction {
 public:
  explicit JobEligibleOutboundTransaction(ScheddStep* s)
      : OutboundStepTransAction(JobEligibleCmd, SockStream, s, REQUEUE) {
    origin = VN_XactSchedd;
    destination = VN_XactResd;
    retry_max = 5;
  }
  void do_command() override {
    string sid = ss ? ss->ssid : string();
    // Both values are read when the record is sent, not when it is queued. If the time changes in
    // between, or before a retry, the newer one goes out. Without a step the record holds an empty
    // id or a time of 0.
    int when = ss && ss->step ? ss->step->eligible_time : 0;
    stream->encode();
    // The chain stops at the first part that fails, which leaves the status at 0.
    status = stream->route(sid) && stream->route(when) && stream->endofrecord(1);
  }
  // Counted up before the comparison: starting from 0 with a maximum of 5, calls one to five ask
  // for a retry and the sixth drops the transaction.
  int reInit(int) override { return ++retry_count <= retry_max ? RETRY : DEQUEUE; }

 protected:
  ~JobEligibleOutboundTransaction() override = default;
};

// Works from the id alone, for steps the daemon no longer holds. Where a ScheddStep exists, tellCM
// is used instead.
void VxDaemon::tellRemovedToCM(const string& step_id) {
  string id = step_id;
  queueJobUpdateToNegotiator(new JobStatusOutboundTransaction(id, JobRemovedCmd));
}

// ---- orders of the central manager ----

void VxDaemon::jobFlagsCommand(VnStream& stream) {
  static const char* fn = "VxDaemon::jobFlagsCommand";
  string sid;
  int flags = 0;
  stream.decode();
  // An unread id or flags value ends the order without an answer and with no step changed.
  if (!readText(stream, sid)) {
    dprintfx(D_ALWAYS, "JOB_FLAGS: Cannot receive stepid from CM.\n");
    return;
  }
  if (!readInt(stream, flags)) {
    dprintfx(D_ALWAYS, "JOB_FLAGS: Step %s cannot receive flags from CM.\n", sid.c_str());
    return;
  }
  dprintfx(D_TRACE, "@@@ JobFlags stepid %s\n", sid.c_str());
  dprintfx(D_DAEMON, "JOB_FLAGS: Step %s new flags %d.\n", sid.c_str(), flags);
  ScheddStep* ss = findStep(sid, "jobFlagsCommand->findStep");
  if (!ss || !ss->step) {
    // The step object can be found without its VxStep. The lookup still gave a reference then, and
    // it has to be released on this path too.
    if (ss) ss->rel_stepRef(fn);
    dprintfx(D_ALWAYS, "JOB_FLAGS: Cannot find step %s. Sending REMOVED to CM.\n", sid.c_str());
    tellRemovedToCM(sid);
  } else {
    ss->Lock(fn);
    VxStep* step = ss->step;
    // Tested before the hold times are read. For an ended step they stay in the record, and the
    // skiprecord near the end discards them.
    if (ended(step)) {
      dprintfx(D_ALWAYS, "JOB_FLAGS: Step %s is REMOVED or COMPLETED.\n", sid.c_str());
      tellCM(ss, St::STATE_REMOVED, nullptr);
    } else {
      int uht = 0, lht = 0, lsht = 0;
      // Each of the three texts takes the step id as its one argument, so a single exit serves
      // them all. That exit unlocks and releases the step, changes nothing on it and sends no
      // answer.
      const char* bad = nullptr;
      if (!readInt(stream, uht)) bad = "JOB_FLAGS: Step %s cannot receive user_hold_time from CM.\n";
      else if (!readInt(stream, lht)) bad = "JOB_FLAGS: Step %s cannot receive last_hold_time from CM.\n";
      else if (!readInt(stream, lsht)) bad = "JOB_FLAGS: Step %s cannot receive last_system_hold_time from CM.\n";
      if (bad) {
        dprintfx(D_ALWAYS, bad, sid.c_str());
        ss->UnLock(fn);
        ss->rel_stepRef(fn);
        return;
      }
      // Both values must be taken before requeueStepFlags, which puts the new flags on the step.
      // The tests below compare the step before and after.
      bool was_held = held(step);
      St::state_code was = step->state;
      requeueStepFlags(ss, flags, uht, lht, lsht);
      bool now_held = held(step);
      // An event goes out only when the step changes between held and not held. An idle step whose
      // only hold is cleared yields IDLE; one that goes from user hold to system hold yields none,
      // and neither does a running step.
      if (was_held != now_held && (step->state == St::STATE_IDLE || step->state == St::STATE_UNEXPANDED)) {
        dprintfx(D_FULLDEBUG,
                 "JOB_FLAGS: Send VNR_JOB_STEP_STATE_CHANGE_EVENT for step %s, new state is Hold or Idle.\n",
                 sid.c_str());
        Job* job = step->job();
        // A held step's messages say why (its reject limit, say): the
        // resource manager gets the step itself first, so that queries show
        // them.
        string why;
        if (now_held && !step->getMessages(why).empty())
          queueRmEvent(new UpdateStepRmEvent(job ? job->scheduler_id : string(""), step));
        auto* ev = new JobStateChangeRmEvent(job ? job->scheduler_id : string(""));
        // The event carries resmgrid when that is set, and the daemon's own step id otherwise.
        ev->step_id = step->resmgrid.len ? step->resmgrid : ss->ssid;
        ev->state = now_held ? St::STATE_HOLD : St::STATE_IDLE;
        dprintfx(D_FULLDEBUG, "JOB_FLAGS: Step %s new state %s.\n", sid.c_str(), now_held ? "HOLD" : "IDLE");
        queueStepStateEvent(ev);
      }
      // This needs the state from before the new flags. The other clusters are told before the
      // step's list of clusters is emptied.
      if (step->isScaleAcross() && !was_held && now_held && was == St::STATE_IDLE) {
        dprintfx(D_ALWAYS, "SA: Idle step %s is going to hold, remove it from all local clusters\n", sid.c_str());
        tellClusterCMs(ss, St::STATE_REMOVED);
        step->removeAllStepClusters();
      }
      startPreserveStepThread(step);
    }
    ss->UnLock(fn);
    ss->rel_stepRef(fn);
  }
  // The skip waits until here because the hold times are read in the middle of the work. The
  // orders below skip as soon as their fixed fields are in.
  stream.skiprecord();
  // The answer is 1 for an unknown or ended step as well. The central manager learns of those from
  // the REMOVED update queued above.
  if (!sendReply(stream, 1)) dprintfx(D_ALWAYS, "JOB_FLAGS: Error sending ack to CM for step %s.\n", sid.c_str());
}

// Sets the priority under the step's lock and starts the preserve thread. For an unknown or ended
// step nothing is set: the central manager is told REMOVED and still gets the answer 1.
void VxDaemon::jobPrioCommand(VnStream& stream) {
  static const char* fn = "VxDaemon::jobPrioCommand";
  string sid;
  int prio = 0;
  stream.decode();
  if (!readText(stream, sid)) {
    dprintfx(D_ALWAYS, "PRIO: Cannot receive stepid from CM.\n");
    return;
  }
  if (!readInt(stream, prio)) {
    dprintfx(D_ALWAYS, "PRIO: Step %s cannot receive priority from CM.\n", sid.c_str());
    return;
  }
  stream.skiprecord();
  dprintfx(D_TRACE, "@@@ JobPrio %s\n", sid.c_str());
  dprintfx(D_DAEMON, "PRIO: Step %s new priority %d.\n", sid.c_str(), prio);
  ScheddStep* ss = findStep(sid, "jobPrioCommand->findStep");
  if (!ss || !ss->step) {
    if (ss) ss->rel_stepRef(fn);
    dprintfx(D_ALWAYS, "PRIO: Cannot find step %s. Sending Step::STATE_REMOVED to CM.\n", sid.c_str());
    tellRemovedToCM(sid);
  } else {
    ss->Lock(fn);
    if (ended(ss->step)) {
      dprintfx(D_ALWAYS, "PRIO: Step %s is REMOVED or COMPLETED.\n", sid.c_str());
      tellCM(ss, St::STATE_REMOVED, nullptr);
    } else {
      ss->step->priority = prio;
      startPreserveStepThread(ss->step);
    }
    ss->UnLock(fn);
    ss->rel_stepRef(fn);
  }
  if (!sendReply(stream, 1)) dprintfx(D_ALWAYS, "PRIO: Error sending ack to CM for step %s.\n", sid.c_str());
}

// Stores the time and passes it on to the resource manager. This order is never answered, and an
// unknown step is ignored without a REMOVED update.
void VxDaemon::jobEligibleCommand(VnStream& stream) {
  static const char* fn = "VxDaemon::jobEligibleCommand";
  string sid;
  int when = 0;
  stream.decode();
  if (!readText(stream, sid)) {
    dprintfx(D_ALWAYS, "JOB ELIGIBILITY: Cannot receive stepid from CM.\n");
    return;
  }
  if (!readInt(stream, when)) {
    dprintfx(D_ALWAYS, "JOB ELIGIBILITY: Step %s cannot receive eligibility time from CM.\n", sid.c_str());
    return;
  }
  stream.skiprecord();
  dprintfx(D_TRACE, "@@@ JobEligible %s\n", sid.c_str());
  dprintfx(D_DAEMON, "JOB ELIGIBILITY: Step %s new eligibility time %d.\n", sid.c_str(), when);
  ScheddStep* ss = findStep(sid, "jobEligibleCommand->findStep");
  if (!ss || !ss->step) {
    if (ss) ss->rel_stepRef(fn);
    dprintfx(D_ALWAYS, "JOB ELIGIBILITY: Cannot find step %s. Ignored!\n", sid.c_str());
    return;
  }
  ss->Lock(fn);
  ss->step->eligible_time = when;
  startPreserveStepThread(ss->step);
  // Queued after the time is stored, since the transaction reads it from the step when it is sent.
  queueResourceManager(new JobEligibleOutboundTransaction(ss));
  ss->UnLock(fn);
  ss->rel_stepRef(fn);
}

// Marks a step that the central manager found impossible to run. An unread field is answered with
// -1; after that the answer is 1 even if the step is not here, and no REMOVED update is sent.
void VxDaemon::jobNotrunCommand(VnStream& stream) {
  static const char* fn = "VxDaemon::jobNotrunCommand";
  string sid, msgs;
  stream.decode();
  if (!readText(stream, sid)) {
    dprintfx(D_ALWAYS, "NOT_RUN: Cannot receive stepid from CM.\n");
    sendReply(stream, -1);
    return;
  }
  if (!readText(stream, msgs)) {
    dprintfx(D_ALWAYS, "NOT_RUN: Cannot receive messages from CM.\n");
    sendReply(stream, -1);
    return;
  }
  stream.skiprecord();
  dprintfx(D_TRACE, "@@@ JobNotRun stepid %s\n", sid.c_str());
  dprintfx(D_FULLDEBUG, "NOT_RUN: Received messages: %s", msgs.c_str());
  dprintfx(D_DAEMON, "NOT_RUN: Marking step %s \"not runnable\".\n", sid.c_str());
  ScheddStep* ss = findStep(sid, "jobNotrunCommand->findStep");
  if (ss && ss->step) {
    ss->Lock(fn);
    VxStep* step = ss->step;
    step->completion_code = 1002;
    step->appendMessages(msgs);
    // Set before the client is told or the completion thread starts, so that both run with the
    // flag in place.
    ss->flags |= DONT_TELL_NEGOTIATOR;
    // An interactive step is only marked, and its client is told. Any other step is handed to the
    // completion thread with NOTRUN as its final state.
    if (interactiveJob(step)) {
      dprintfx(D_DAEMON, "NOT_RUN: Forwarding NOTRUN to API.\n");
      step->setState(St::STATE_NOTRUN);
      step->start_time = 0;
      tellAPI(ss);
    } else {
      startCompleteStepThread(ss, St::STATE_NOTRUN);
    }
    ss->UnLock(fn);
  }
  if (ss) ss->rel_stepRef(fn);
  sendReply(stream, 1);
}

void VxDaemon::jobResumeCommand(VnStream& stream) {
  static const char* fn = "VxDaemon::jobResumeCommand";
  dprintfx(D_DAEMON, "RESUME command received.\n");
  string sid;
  stream.decode();
  if (!readText(stream, sid)) {
    dprintfx(D_ALWAYS, "RESUME: Cannot receive stepid from CM.\n");
    return;
  }
  stream.skiprecord();
  dprintfx(D_TRACE, "@@@ JobResume stepid %s\n", sid.c_str());
  // The answer goes out before the step is looked up, so it confirms receipt and not success. A
  // refused resume is only logged; an unknown step leads to a REMOVED update.
  if (!sendReply(stream, 1)) dprintfx(D_ALWAYS, "RESUME: Error sending ack to CM for step %s.\n", sid.c_str());
  dprintfx(D_DAEMON, "Got RESUME command for step %s.\n", sid.c_str());
  ScheddStep* ss = findStep(sid, "jobResumeCommand->findStep");
  if (!ss || !ss->step) {
    if (ss) ss->rel_stepRef(fn);
    dprintfx(D_ALWAYS, "RESUME: Cannot find step %s. Sending Step::STATE_REMOVED to CM.\n", sid.c_str());
    tellRemovedToCM(sid);
    return;
  }
  ss->Lock(fn);
  if (notResumable(ss->step))
    dprintfx(D_ALWAYS, "RESUME: Step %s not running or preempted.  Unable to resume.\n", sid.c_str());
  else
    doResume(this, ss, fn);
  ss->UnLock(fn);
  ss->rel_stepRef(fn);
}

// Reads the three fields, answers at once as the resume does, and then preempts under the step's
// lock. The outcome does not reach the central manager through the answer.
void VxDaemon::jobPreemptCommand(VnStream& stream) {
  static const char* fn = "VxDaemon::jobPreemptCommand";
  dprintfx(D_DAEMON, "PREEMPT command received.\n");
  string sid, by;
  int adapter = 0;
  stream.decode();
  if (!readText(stream, sid)) {
    dprintfx(D_ALWAYS, "PREEMPT: Cannot receive stepid from CM.\n");
    return;
  }
  if (!readText(stream, by)) {
    dprintfx(D_ALWAYS, "PREEMPT: Step %s cannot receive preempting step id from CM.\n", by.c_str());
    return;
  }
  if (!readInt(stream, adapter)) {
    dprintfx(D_ALWAYS, "PREEMPT: Step %s cannot receive adapter_preemptable from CM.\n", by.c_str());
    return;
  }
  stream.skiprecord();
  dprintfx(D_TRACE, "@@@ JobPreempt stepid %s", sid.c_str());
  if (!sendReply(stream, 1)) dprintfx(D_ALWAYS, "PREEMPT: Error sending ack to CM for step %s.\n", sid.c_str());
  dprintfx(D_DAEMON, "Got PREEMPT command for step %s, preempting step %s.\n", sid.c_str(), by.c_str());
  ScheddStep* ss = findStep(sid, "jobPreemptCommand->findStep");
  if (!ss || !ss->step) {
    if (ss) ss->rel_stepRef(fn);
    dprintfx(D_ALWAYS, "PREEMPT: Cannot find step %s. Sending Step::STATE_REMOVED to CM.\n", sid.c_str());
    tellRemovedToCM(sid);
    return;
  }
  ss->Lock(fn);
  // Stored as 0 or 1, so a received 7 becomes 1. It is set before the state is tested and
  // therefore changes even when the preemption is refused.
  ss->step->adapter_preemptable = adapter != 0 ? 1 : 0;
  if (notResumable(ss->step))
    dprintfx(D_ALWAYS, "PREEMPT: Step %s not running.  Unable to preempt.\n", sid.c_str());
  else
    doPreempt(this, ss, by, adapter, fn);
  ss->UnLock(fn);
  ss->rel_stepRef(fn);
}

// Removes a step in the name of a user. The answer -1 stands for an unread field or an empty id. A
// step that is not here counts as already removed and is answered with 1.
void VxDaemon::jobRemoveCommand(VnStream& stream) {
  static const char* fn = "VxDaemon::jobRemoveCommand";
  string sid, user;
  stream.decode();
  if (!readText(stream, sid)) {
    dprintfx(D_ALWAYS, "REMOVE_STEP: Error receiving step id from CM.\n");
    sendReply(stream, -1);
    return;
  }
  if (!readText(stream, user)) {
    dprintfx(D_ALWAYS, "REMOVE_STEP: Error receiving user name from CM.\n");
    sendReply(stream, -1);
    return;
  }
  stream.skiprecord();
  dprintfx(D_TRACE, "@@@ JobRemove stepid %s\n", sid.c_str());
  if (sid.empty()) {
    dprintfx(D_FULLDEBUG, "REMOVE_STEP: Step id sent by CM was NULL. Sending CM -1 ack.\n");
    sendReply(stream, -1);
    return;
  }
  dprintfx(D_DAEMON, "REMOVE_STEP: Step %s queueing remove.\n", sid.c_str());
  ScheddStep* ss = findStep(sid, "jobRemoveCommand->findStep");
  if (!ss || !ss->step) {
    if (ss) ss->rel_stepRef(fn);
    dprintfx(D_ALWAYS, "REMOVE_STEP: No ScheddStep found for step %s.\n", sid.c_str());
    dprintfx(D_ALWAYS, "REMOVE_STEP: Assuming step %s already removed.\n", sid.c_str());
    send_ack(stream, 1);
    tellRemovedToCM(sid);
    return;
  }
  ss->Lock(fn);
  // The user is noted before the removal starts, so that the step's messages already name him when
  // it runs.
  recordCanceller(ss, user, "removed", "REMOVE_STEP: No user name stored for cancelled step %s.\n");
  doJobRemoveCommand(ss, nullptr);
  ss->UnLock(fn);
  ss->rel_stepRef(fn);
  sendReply(stream, 1);
}

// ---- job control of API clients ----

void VxDaemon::jobDeleteCommand(VnStream& stream) {
  static const char* fn = "void VxDaemon::jobDeleteCommand(VnStream&)";
  dprintfx(D_DAEMON, "DELETE command received.\n");
  string jid, named;
  stream.decode();
  // An unread field ends the command without an answer. Later exits answer 0 for deleted, 1 for a
  // job not found, 2 for a user who is not the owner and 3 for a step that is still active.
  if (!readText(stream, jid)) {
    dprintfx(D_ALWAYS, "DELETE: Cannot receive job id from RM API.\n");
    return;
  }
  if (!readText(stream, named)) {
    dprintfx(D_ALWAYS, "DELETE: Cannot receive user name from API.\n");
    return;
  }
  stream.skiprecord();
  dprintfx(D_TRACE, "@@@ JobDelete jobid %s\n", jid.c_str());
  std::string user = actingUser(named);
  auto reply = [&](int v) {
    if (!sendReply(stream, v)) dprintfx(D_ALWAYS, "DELETE: Error sending ack to RM API for step %s.\n", jid.c_str());
  };
  ScheddJob* sj = findJob(jid);
  Job* job = sj ? sj->job() : nullptr;
  if (!job) {
    if (sj) sj->rel_jobRef(fn);
    dprintfx(D_ALWAYS, "%s: Job %s not found\n", fn, jid.c_str());
    reply(1);
    return;
  }
  // An empty name means that the requester is exempt from the owner check.
  if (!user.empty() && user != ownerOf(job)) {
    dprintfx(D_ALWAYS, "DELETE: User %s can not delete job %s\n", user.c_str(), jid.c_str());
    reply(2);
    sj->rel_jobRef(fn);
    return;
  }
  char label[256];
  snprintf(label, sizeof label, "globalScheddTreeLock in %s", fn);
  // The steps are inspected under the tree lock held shared; the job leaves
  // the trees afterwards through deleteJob, which takes the lock for writing
  // (no reader walks a tree while it changes) and takes the steps off the
  // step counters.  Nothing can start one of these steps meanwhile: a start
  // order waits for the control lock this command holds.
  shareScheddTree(label);
  for (VxStep* s : stepaccess::jobSteps(job)) {
    ScheddStep* ss = doFindStep(s->step_id, fn);
    if (!ss) continue;
    // One active step keeps the whole job: if the third of three steps is running, the answer is 3
    // and nothing is deleted. The references and the tree lock are given up before the answer is
    // sent, so a slow client does not hold up the tree.
    if (ss->step && ss->step->isRunningLike()) {
      dprintfx(D_ALWAYS, "%s: Job %s not deleted because step %s in %s state\n'", fn, jid.c_str(),
               ss->ssid.c_str(), Step::stateName(ss->step->state));
      ss->rel_stepRef(fn);
      sj->rel_jobRef(fn);
      unlockScheddTree(label);
      reply(3);
      return;
    }
    ss->rel_stepRef(fn);
  }
  unlockScheddTree(label);
  // This reference keeps the job alive while deleteJob takes it out of the trees and the ScheddJob
  // is released. It is given back at the end.
  job->get_ref(fn);
  // The spool directory and the stored record go first, while the job is still complete and in the
  // trees.
  clearSpoolDirectory(job, 1);
  if (jobQueue) jobQueue->terminate(*job);
  deleteJob(job);
  sj->rel_jobRef(fn);
  job->rel_ref(fn);
  reply(0);
  dprintfx(D_FULLDEBUG, "%s: Job %s removed\n", fn, jid.c_str());
}

namespace {

// The values serve as row numbers into kCtl, so both must keep the same order: Preempt is 2 and
// picks the third row.
enum class Ctl { Idle, Resume, Preempt };

// The texts and answers in which the three commands differ. An unknown step is noted and the loop
// goes on, while the last three answers end the request at once.
struct CtlText {
  const char* name;         // IDLE, RESUME, PREEMPT
  const char* stepPrefix;   // IDLE_STEP, ...
  const char* find;         // findStep label
  const char* lockLabel;
  // Also the final answer when at least one step of a job was not found.
  int unknown;              // id not understood, job or step not known
  int notOwner;
  int refused;              // state refuses
  int noCommunique;
};

// The same number means different things by command: -3 is a state that refuses for idle, a
// foreign owner for resume, and either of the two for preempt. A client has to read the answer
// together with the command it sent.
const CtlText kCtl[] = {
    {"IDLE", "IDLE_STEP", "jobIdleCommand->findStep", "VxDaemon::jobIdleCommand", -4, -2, -3, -5},
    {"RESUME", "RESUME_STEP", "jobControlResumeCommand->findStep", "VxDaemon::jobControlResumeCommand", -2, -3,
     -4, -5},
    {"PREEMPT", "PREEMPT_STEP", "jobControlPreemptCommand->findStep", "VxDaemon::jobControlPreemptCommand", -2,
     -3, -3, -4},
};

// The further refusals of a preemption; the text logged, or null.
bool preemptRefused(VxStep* step, const char* sid) {
  StepVars* v = step->step_vars;
  // A step without step variables counts as having none of the flags and passes the data stage
  // test.
  int sf = v ? v->step_flags : 0;
  if (step->isScaleAcross()) {
    dprintfx(D_ALWAYS, "Preemption is not supported for scale-across step %s. \n", sid);
    return true;
  }
  if (sf & (StepVars::STEPVARS_FLAG_STAGE_IN_STEP | StepVars::STEPVARS_FLAG_STAGE_OUT_STEP)) {
    dprintfx(D_ALWAYS, "Preemption is not supported for data stage step %s. \n", sid);
    return true;
  }
  if (step->preemptable == 0) {
    dprintfx(D_ALWAYS, "Step %s has been marked non preemptable, the step will not be preempted.\n", sid);
    return true;
  }
  if (step->container != 0) {
    dprintfx(D_ALWAYS, "Preemption is not supported for container step %s. \n", sid);
    return true;
  }
  Job* job = step->job();
  // The cluster settings matter only for the built-in scheduler; jobs of another scheduler skip
  // them. Without a cluster record the first test passes and the second refuses, so the preemption
  // is still turned down.
  if (job && job->scheduler_id == kBuiltIn) {
    VnCluster* c = VnConfig::this_cluster;
    if (c && c->preemption_support == 0) {
      dprintfx(D_ALWAYS, "Step %s: Preemption function is not available.\n", sid);
      return true;
    }
    if (!c || c->process_tracking == 0) {
      dprintfx(D_ALWAYS,
               "Step %s: Process tracking must be enabled in order to use the suspend method for preemption.\n",
               sid);
      return true;
    }
  }
  return false;
}

// Carries out idle, resume and preempt for a step or a whole job. It reads the record, settles the
// acting user, turns the id into a list of steps and handles them one after the other, each under
// its own lock. The client gets one answer for the whole request, and none if a field could not be
// read.
void stepControl(VxDaemon* d, VnStream& stream, Ctl kind) {
  const CtlText& t = kCtl[static_cast<int>(kind)];
  dprintfx(D_DAEMON, "%s command received.\n", t.name);
  string id, second;
  int adapter = 0;
  stream.decode();
  if (!readText(stream, id)) {
    dprintfx(D_ALWAYS, "%s: Cannot receive stepid from API.\n", t.name);
    return;
  }
  if (!readText(stream, second)) {
    if (kind == Ctl::Preempt)
      dprintfx(D_ALWAYS, "PREEMPT: Step %s cannot receive preempting step id from API.\n", second.c_str());
    else
      dprintfx(D_ALWAYS, "%s: Cannot receive user name from API.\n", t.name);
    return;
  }
  // Only the preempt record has this third field; idle and resume end after the second.
  if (kind == Ctl::Preempt && !readInt(stream, adapter)) {
    dprintfx(D_ALWAYS, "PREEMPT: Step %s cannot receive adapter_preemptable from API.\n", second.c_str());
    return;
  }
  stream.skiprecord();
  switch (kind) {
    case Ctl::Idle:
      dprintfx(D_TRACE, "@@@ JobIdle stepid %s\n", id.c_str());
      dprintfx(D_DAEMON, "Got IDLE command for step %s.\n", id.c_str());
      break;
    case Ctl::Resume:
      dprintfx(D_TRACE, "@@@ JobResume stepid %s\n", id.c_str());
      dprintfx(D_DAEMON, "Got RESUME command for step %s.\n", id.c_str());
      break;
    case Ctl::Preempt:
      dprintfx(D_TRACE, "@@@ JobPreempt stepid %s", id.c_str());
      dprintfx(D_DAEMON, "Got PREEMPT command for step %s, preempting step %s.\n", id.c_str(), second.c_str());
      break;
  }
  // The user the command acts for: idle and resume name one; a preemption
  // names none, and is checked only for a requester who is not privileged.
  std::string user = actingUser(kind == Ctl::Preempt ? string("") : second);
  // The reply function refers to this variable, and the loop updates it, so a failed answer is
  // logged with the step being handled at that time.
  std::string last = id.c_str();
  auto reply = [&](int v) {
    if (!sendReply(stream, v))
      dprintfx(D_ALWAYS, "%s: Error sending ack to API for step %s.\n", t.name, last.c_str());
  };
  std::string host;
  int cl = 0, proc = 0;
  if (!ConvertToProcId(id.c_str(), host, cl, proc)) {
    dprintfx(D_ALWAYS, "%s: Can not get proc id %s.\n", t.name, id.c_str());
    reply(t.unknown);
    return;
  }
  std::vector<string> ids;
  // A proc of -1 means that the id names a job and not a single step.
  if (proc == -1) {
    ScheddJob* sj = d->findJob(id);
    Job* job = sj ? sj->job() : nullptr;
    if (!job) {
      if (sj) sj->rel_jobRef(t.find);
      dprintfx(D_DAEMON, "%s: No ScheddJob found for job %s.\n", t.stepPrefix, id.c_str());
      dprintfx(D_DAEMON, "%s: Assuming job %s already removed.\n", t.stepPrefix, id.c_str());
      reply(t.unknown);
      return;
    }
    // The ids are collected first and the job is released before the loop, so the work holds no
    // reference on the job. A step that goes away in the meantime ends up in the not-found branch.
    for (VxStep* s : stepaccess::jobSteps(job)) ids.push_back(s->step_id);
    sj->rel_jobRef(t.find);
  } else {
    ids.push_back(id);
  }
  // A missing step changes this for good; later successes do not set it back. If the second of
  // three steps is missing, a resume still handles the first and the third but answers -2.
  int result = 1;
  for (string& sid : ids) {
    last = sid.c_str();
    ScheddStep* ss = d->findStep(sid, t.find);
    if (!ss || !ss->step) {
      if (ss) ss->rel_stepRef(t.find);
      if (kind == Ctl::Idle)
        dprintfx(D_ALWAYS, "IDLE: Cannot find step %s. Sending Step::STATE_REMOVED to API.\n", sid.c_str());
      else
        dprintfx(D_ALWAYS, "%s: Cannot find step %s. Sending Step::STATE_REMOVED to CM.\n", t.name, sid.c_str());
      d->tellRemovedToCM(sid);
      result = t.unknown;
      continue;
    }
    // The owner is checked before the step is locked or changed. A refusal ends the request, but
    // steps handled earlier in the loop stay changed.
    if (!user.empty() && user != ownerOf(ss->step->job())) {
      if (kind == Ctl::Idle)
        dprintfx(D_ALWAYS, "IDLE: User %s can not idle step %s\n", user.c_str(), sid.c_str());
      else if (kind == Ctl::Resume)
        dprintfx(D_ALWAYS, "RESUME: User %s can not resume step %s\n", user.c_str(),
                 sid.c_str());
      else
        dprintfx(D_ALWAYS, "PREEMPT: User %s can not preempt step %s\n", user.c_str(),
                 sid.c_str());
      ss->rel_stepRef(t.find);
      // For a preemption both columns hold -3, so the client cannot tell a foreign owner from a
      // refusing state.
      reply(kind == Ctl::Preempt ? t.refused : t.notOwner);
      return;
    }
    ss->Lock(t.lockLabel);
    VxStep* step = ss->step;
    if (kind == Ctl::Preempt) step->adapter_preemptable = adapter != 0 ? 1 : 0;
    // The two tests have opposite senses: idleable lists the states that are allowed, notResumable
    // those that are not.
    bool refused = kind == Ctl::Idle ? !idleable(step) : notResumable(step);
    if (refused) {
      if (kind == Ctl::Idle)
        dprintfx(D_DAEMON, "IDLE: Step %s not vacated, rejected or hold.  Unable to idle.\n", sid.c_str());
      else if (kind == Ctl::Resume)
        dprintfx(D_DAEMON, "RESUME: Step %s not running or preempted.  Unable to resume.\n", sid.c_str());
      else
        dprintfx(D_DAEMON, "PREEMPT: Step %s not running.  Unable to preempt.\n", sid.c_str());
    } else if (kind == Ctl::Preempt && preemptRefused(step, sid.c_str())) {
      refused = true;
    }
    // The step is unlocked and released before the answer is sent. Steps after this one in a job
    // are not tried.
    if (refused) {
      ss->UnLock(t.lockLabel);
      ss->rel_stepRef(t.find);
      reply(t.refused);
      return;
    }
    bool done = true;
    switch (kind) {
      case Ctl::Idle:
        // Going idle needs no order to the machines. The preempting step id is cleared before the
        // step is stored, so the stored record has it empty; without a job queue only the step in
        // memory changes.
        d->requeueStep(ss, St::STATE_IDLE);
        step->preempting_step_id_w() = "";
        if (d->jobQueue) jobrecord::storeForStep(*d->jobQueue, step);
        break;
      case Ctl::Resume:
        done = doResume(d, ss, t.lockLabel);
        break;
      case Ctl::Preempt:
        done = doPreempt(d, ss, second, adapter, t.lockLabel);
        break;
    }
    ss->UnLock(t.lockLabel);
    ss->rel_stepRef(t.find);
    // False only when the communique could not be made; the step is then unchanged, and the
    // remaining steps are not tried.
    if (!done) {
      reply(t.noCommunique);
      return;
    }
  }
  reply(result);
}

}  // namespace

// ---- terminate or signal of an API client (220) ----
//
// Record: step or job id, user name, terminate type, verify user name,
// signal, signal-given flag.  Answers: -1 a field unread, an empty id or a
// type out of range; -2 an id not understood or a job not here; then one
// answer per step of the request, in the job's order: the result so far
// (1; -2 once a step was not here, -4 once a signal had no value), or -3
// for a requester who may not act on the step, which ends the request.
// The verify user name counts only for a privileged requester (empty: an
// administrator); anybody else is checked as the user the connection
// authenticated.
void VxDaemon::jobControlSignalCommand(VnStream& stream) {
  static const char* fn = "JobControlSignalInboundTransaction::do_command";
  string id, user, verify;
  int type = 0, sig = 0, sig_given = 0;
  stream.decode();
  // The reads form a chain that stops at the first failure, and this text then names the field.
  // Unlike stepControl, the command answers such a record with -1.
  const char* bad = nullptr;
  if (!readText(stream, id)) {
    bad = "TERMINATE_STEP: Error receiving step id from API.\n";
  } else {
    dprintfx(D_TRACE, "@@@ TERMINATE_JOB from API stepid %s\n", id.c_str());
    if (!readText(stream, user)) bad = "TERMINATE_STEP: Error receiving user name from API.\n";
    else if (!readInt(stream, type)) bad = "TERMINATE_STEP: Error receiving terminate type from API.\n";
    else if (!readText(stream, verify)) bad = "TERMINATE_STEP: Error receiving verify user name from API.\n";
    else if (!readInt(stream, sig)) bad = "TERMINATE_STEP: Error receiving signal from API.\n";
    else if (!readInt(stream, sig_given)) bad = "TERMINATE_STEP: Error receiving sig_from_user from API.\n";
  }
  std::string last = id.c_str();
  auto reply = [&](int v) {
    if (!sendReply(stream, v))
      dprintfx(D_ALWAYS, "TERMINATE_STEP: Error sending ack to API for step %s.\n", last.c_str());
  };
  if (bad) {
    dprintfx(D_ALWAYS, bad);
    reply(-1);
    return;
  }
  stream.skiprecord();
  if (id.empty()) {
    dprintfx(D_FULLDEBUG, "TERMINATE_STEP: Step id sent by API was NULL. Sending API -1 ack.\n");
    reply(-1);
    return;
  }
  // Tested while the value is still a plain integer, because the conversion below and the switch
  // rely on a known type.
  if (type < TERMINATE_BY_REMOVE || type > TERMINATE_BY_SIGNAL) {
    dprintfx(D_ALWAYS, "TERMINATE_STEP: Step %s: terminate type %d is not known. Sending API -1 ack.\n", id.c_str(),
             type);
    reply(-1);
    return;
  }
  TerminateType_t asked = static_cast<TerminateType_t>(type);
  dprintfx(D_ALWAYS, "TERMINATE_STEP: Step %s will be terminated by %s.\n", id.c_str(), enum_to_string(asked));
  std::string host;
  int cl = 0, proc = 0;
  if (!ConvertToProcId(id.c_str(), host, cl, proc)) {
    dprintfx(D_ALWAYS, "TERMINATE: Can not get proc id %s.\n", id.c_str());
    reply(-2);
    return;
  }
  std::vector<string> ids;
  // As in stepControl, a job id is replaced by the ids of its steps, and the job is released
  // before any of them is handled.
  if (proc == -1) {
    ScheddJob* sj = findJob(id);
    Job* job = sj ? sj->job() : nullptr;
    if (!job) {
      if (sj) sj->rel_jobRef(fn);
      dprintfx(D_ALWAYS, "TERMINATE_STEP: No ScheddJob found for job %s.\n", id.c_str());
      dprintfx(D_ALWAYS, "TERMINATE_STEP: Assuming job %s already removed.\n", id.c_str());
      reply(-2);
      return;
    }
    for (VxStep* s : stepaccess::jobSteps(job)) ids.push_back(s->step_id);
    sj->rel_jobRef(fn);
  } else {
    ids.push_back(id);
  }
  // An empty result exempts the requester from the owner check and also allows the removal of
  // container steps below.
  std::string checked = actingUser(verify);
  // A signal number outside what the kernel knows is no signal.
  bool have_signal = sig_given != 0 && sig > 0 && sig < 65;
  // Sent after each step and never set back. With three steps of which the second is missing, the
  // client reads 1, -2, -2.
  int result = 1;
  for (string& sid : ids) {
    last = sid.c_str();
    ScheddStep* ss = findStep(sid, "JobControlSignalInboundTransaction->findStep");
    if (!ss || !ss->step) {
      if (ss) ss->rel_stepRef(fn);
      dprintfx(D_ALWAYS, "TERMINATE_STEP: No ScheddStep found for step %s.\n", sid.c_str());
      dprintfx(D_ALWAYS, "TERMINATE_STEP: Assuming step %s already removed.\n", sid.c_str());
      reply(-2);
      tellRemovedToCM(sid);
      result = -2;
      continue;
    }
    VxStep* step = ss->step;
    bool refused = false;
    if (!checked.empty() && checked != ownerOf(step->job())) {
      dprintfx(D_ALWAYS, "TERMINATE: User %s can not terminate step %s\n", checked.c_str(), sid.c_str());
      refused = true;
    } else if (step->container != 0 && (!checked.empty() || asked != TERMINATE_BY_REMOVE)) {
      // A container step can only be removed, and only by a requester who is exempt from the
      // check, so its own owner is refused too. The two cases differ in the logged text alone;
      // both are answered with -3.
      if (asked == TERMINATE_BY_REMOVE) {
        dprintfx(D_ALWAYS, "TERMINATE: User %s can not terminate step %s\n", checked.c_str(), sid.c_str());
        dprintfx(D_ALWAYS, "Step %s is container step which can not be terminated by non-administrator\n",
                 sid.c_str());
      } else {
        dprintfx(D_ALWAYS,
                 "TERMINATE: User %s can not vacate or send a signal to step %s because it is a container step\n",
                 checked.empty() ? user.c_str() : checked.c_str(), sid.c_str());
      }
      refused = true;
    }
    if (refused) {
      ss->rel_stepRef(fn);
      reply(-3);
      return;
    }
    ss->Lock(fn);
    // The name given in the record is used for a privileged requester; for anybody else the
    // message names the user of the connection.
    recordCanceller(ss, string(actingUser(user).c_str()), "terminated",
                    "TERMINATE_STEP: No user name stored for terminated step %s.\n");
    // A copy for each step, so that the switch to removal for an interactive step does not carry
    // over to the next one.
    TerminateType_t tt = asked;
    if (interactiveJob(step) && tt != TERMINATE_BY_REMOVE) {
      dprintfx(D_ALWAYS, "Interactive step %s can not be vacated, the step will be removed.\n", sid.c_str());
      tt = TERMINATE_BY_REMOVE;
    }
    switch (tt) {
      case TERMINATE_BY_REMOVE:
        // The signal is passed on only if one was given and its number is from 1 to 64; otherwise
        // a null pointer says that there is none.
        terminateByRemove(ss, have_signal ? &sig : nullptr);
        break;
      case TERMINATE_BY_VACATE:
        startVacateStepThread(ss, have_signal ? &sig : nullptr);
        break;
      case TERMINATE_BY_USER_HOLD:
        // The hold is set before the vacate starts, so the vacate finds the step already held.
        // Both hold types pass no signal, even if the client gave one.
        step->setUserHold(1);
        startVacateStepThread(ss, nullptr);
        break;
      case TERMINATE_BY_SYSTEM_HOLD:
        step->flags |= St::FLAG_SYSTEM_HOLD;
        step->last_system_hold_time = static_cast<int>(time(nullptr));
        startVacateStepThread(ss, nullptr);
        break;
      case TERMINATE_BY_SIGNAL:
        if (have_signal) {
          // For this command getDestinationNodes lists every machine without looking at its state,
          // and no state is changed.
          sendCommands(ss, step, SignalJobCmd, &sig);
        } else {
          dprintfx(D_ALWAYS, "SIGNAL_STEP: Can not get signal value for step %s.\n", sid.c_str());
          // The loop goes on after this, but the later steps are answered with -4 as well.
          result = -4;
        }
        break;
    }
    // Unlocked and released before the answer, so a slow client does not keep the step locked.
    ss->UnLock(fn);
    ss->rel_stepRef(fn);
    reply(result);
  }
}

void VxDaemon::jobIdleCommand(VnStream& stream) { stepControl(this, stream, Ctl::Idle); }
void VxDaemon::jobControlResumeCommand(VnStream& stream) { stepControl(this, stream, Ctl::Resume); }
void VxDaemon::jobControlPreemptCommand(VnStream& stream) { stepControl(this, stream, Ctl::Preempt); }

// ---- purge ----

namespace {
// A plain function, so that its address can be handed to scanQueuedSteps. It reaches the daemon
// through the global pointer because it is given nothing but the step.
void vacateQueued(ScheddStep* ss) { VxDaemon::theVxDaemon->queueVacateOrder(ss); }
}  // namespace

// Drops what waits for one machine: its transactions are cancelled first, and then each queued
// step that the scan passes over gets a vacate order. An unknown or null host is only logged.
void VxDaemon::purgeCommand(const char* host) {
  Machine* m = host ? Machine::find_machine(host, 1) : nullptr;
  if (!m) {
    dprintfx(D_ALWAYS, "PURGE: Machine %s not known. Purge complete.\n", host ? host : "");
    return;
  }
  // Each part runs only if the machine object is of the type that offers it, so a plain Machine
  // passes both lines unchanged.
  if (auto* vm = dynamic_cast<VnMachine*>(m)) vm->cancelTransactions();
  if (auto* sm = dynamic_cast<ScheddMachine*>(m)) sm->scanQueuedSteps(&vacateQueued);
  dprintfx(D_ALWAYS, "PURGE: All transactions to machine %s are purged.\n", host);
  // Gives back the reference from find_machine; the early return above had none to give back.
  m->rel_ref("VxDaemon::purgeCommand");
}

}  // namespace schedd
