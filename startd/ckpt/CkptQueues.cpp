// CkptQueues and the checkpoint timers of a node step: see CkptQueues.h.
#include "startd/ckpt/CkptQueues.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "lib/fwork/CkptOrderOutboundTransaction.h"
#include "lib/log/dprintfx.h"
#include "lib/model/CkptParms.h"
#include "lib/model/Job.h"
#include "lib/model/Ref.h"
#include "lib/model/StepVars.h"
#include "lib/model/VexalonCkptParms.h"
#include "lib/model/VnMachine.h"
#include "lib/net/RouteDaemon.h"
#include "lib/trans/MachineQueue.h"
#include "lib/trans/MachineQueueTable.h"
#include "startd/core/Startd.h"
#include "startd/core/StartdStep.h"
#include "startd/jobcontrol/StartdCkptOrder.h"
#include "startd/starters/StarterTable.h"

namespace startd {

// ---------------------------------------------------------------- arithmetic

int nextCkptInterval(int current, int min, int max) {
  // The doubling is done in long long, so a large int cannot overflow before it is cut to max.
  // With min 900 and max 7200, successive calls starting from 0 give 900, 1800, 3600, 7200 and
  // then 7200 again.
  long long next = current == 0 ? min : 2LL * current;
  if (next > max || next < min) next = max;
  return int(next);
}

int ckptTimeAfter(long long now, long long seconds) {
  long long t = now + seconds;
  // Due times are kept in int fields, so a sum past INT_MAX stays at INT_MAX instead of wrapping
  // to a negative time, which the timer methods would read as not armed.
  return t > INT_MAX ? INT_MAX : int(t);
}

VnLimit ckptLimitInForce(const VnLimit& own, const CkptParms& p) {
  VnLimit l(VnLimit::LIMIT_CKPT_TIME);
  l.hard_limit = own.hard_limit;
  l.soft_limit = own.soft_limit;
  auto apply = [&](long& have, long want) {
    // For an administrator 0 means "not named", while a negative value is taken over as it is. For
    // others, an own limit of 600 becomes 300 when the order says 300 and stays 600 when it says
    // 900; an own limit of 0 or -1 becomes 900.
    if (p.admin_cmd == 1) {
      if (want != 0) have = want;
    } else if (want > 0 && (have <= 0 || want <= have)) {
      have = want;
    }
  };
  apply(l.hard_limit, p.ckpt_time_limit.hard_limit);
  apply(l.soft_limit, p.ckpt_time_limit.soft_limit);
  return l;
}

StartdStep* ckptQueueStep(Context* c) {
  auto* j = dynamic_cast<Job*>(c);
  // An element that is no Job, a null one, or a job without steps gives null, so callers must test
  // the result before they use it.
  if (!j || j->steps.size() < 1) return nullptr;
  return dynamic_cast<StartdStep*>(j->steps[0]);
}

namespace {

// The queue orders its elements by their due times itself (taken when each
// is queued); the comparison orders equal times by step id, which never
// changes (another step's times are read only under that step's lock).
int compareBy(Context* a, Context* b) {
  StartdStep* x = ckptQueueStep(a);
  StartdStep* y = ckptQueueStep(b);
  if (!x || !y) return 0;
  int c = x->stepId().compare(y->stepId());
  return c == 0 ? 0 : c < 0 ? -1 : 1;
}

int ckptIntervalCompare(Context* a, Context* b) { return compareBy(a, b); }
int ckptSoftDateCompare(Context* a, Context* b) { return compareBy(a, b); }
int ckptHardDateCompare(Context* a, Context* b) { return compareBy(a, b); }

long long stampOf(Context* c, int StartdStep::*field) {
  StartdStep* s = ckptQueueStep(c);
  // An element without a step counts as due at time 0.
  return s ? s->*field : 0;
}

// The queue's reference on the element's job, which process owns.
void releaseElement(Context* c, const char* label) {
  if (auto* j = dynamic_cast<Job*>(c)) j->rel_ref(label);
}

// The element goes into `q` with a reference on the step's job; it is
// never queued twice.
void queueStep(TimeDelayQueue& q, StartdStep* s, const char* label) {
  Job* j = s->job();
  if (!j) return;
  // A job still in the queue is taken out first and the reference of that entry given back, so one
  // entry holds one reference. The caller must set the due time before this call, as the queue
  // reads it when the job goes in.
  if (q.dequeue(j)) j->rel_ref(label);
  // The reference is taken before enqueue because the timer thread may process and release the
  // element as soon as it is queued. If enqueue fails, nobody else will release it, so it is given
  // back here.
  j->get_ref(label);
  if (!q.enqueue(j)) j->rel_ref(label);
}

bool dequeueStep(TimeDelayQueue& q, StartdStep* s, const char* label) {
  Job* j = s->job();
  // False also covers an element the timer thread has already taken out; its reference then
  // belongs to process() and must not be released here.
  if (!j || !q.dequeue(j)) return false;
  j->rel_ref(label);
  return true;
}

StarterTable* starters() {
  Startd* sd = Startd::theStartd;
  return sd ? &sd->Starters : nullptr;
}

const char* kQueueRef = "CkptQueue element";

// A limit queue's element is due: its limit is raised once.
void raiseCkptLimit(Context* c, bool soft) {
  StartdStep* s = ckptQueueStep(c);
  if (s) {
    // The lock's block ends before releaseElement(), since the mutex is part of the step and the
    // queue's reference may be the last thing that keeps the job and its step alive.
    std::unique_lock<std::shared_mutex> kl(s->_stepLock);
    VnLimit l(VnLimit::LIMIT_CKPT_TIME);
    l.hard_limit = s->current_ckpt_time_limit.hard_limit;
    l.soft_limit = s->current_ckpt_time_limit.soft_limit;
    if (soft) {
      // A zero stamp marks the timer as no longer running, so a later suspendCkptTimers() does not
      // compute a remaining time from a limit that has already fired.
      s->ckpt_soft_limit_time = 0;
      s->redline_cpu(5, "CHECKPOINT TIME", l.soft_limit, l);
    } else {
      s->ckpt_hard_limit_time = 0;
      s->redline_cpu(4, "CHECKPOINT TIME", l.hard_limit, l);
    }
  }
  releaseElement(c, kQueueRef);
}

}  // namespace

// ---------------------------------------------------------------- queues

CkptIntervalQueue::CkptIntervalQueue() : TimeDelayQueue(&ckptIntervalCompare) {}
CkptSoftLimitQueue::CkptSoftLimitQueue() : TimeDelayQueue(&ckptSoftDateCompare) {}
CkptHardLimitQueue::CkptHardLimitQueue() : TimeDelayQueue(&ckptHardDateCompare) {}

long long CkptIntervalQueue::get_timestamp(Context* c) { return stampOf(c, &StartdStep::ckpt_interval_time); }
long long CkptSoftLimitQueue::get_timestamp(Context* c) { return stampOf(c, &StartdStep::ckpt_soft_limit_time); }
long long CkptHardLimitQueue::get_timestamp(Context* c) { return stampOf(c, &StartdStep::ckpt_hard_limit_time); }

void CkptIntervalQueue::process(Context* c) {
  StartdStep* s = ckptQueueStep(c);
  bool order = false;
  if (s) {
    // The lock must be gone before ckpt_and_continue_order() is called: sendCkptOrderToSchedd()
    // takes the same _stepLock shared, and a std::shared_mutex may not be locked again by the
    // thread that holds it.
    std::unique_lock<std::shared_mutex> kl(s->_stepLock);
    // Clearing the stamp lets startCkptInterval() arm the next interval. ckpt_interval itself is
    // kept, so that the next one is twice as long, up to the maximum. Nothing is queued again
    // here, even when the interval is ignored.
    s->ckpt_interval_time = 0;
    dprintfx(D_CKPT, "Checkpoint interval occured for step %s.\n", s->stepId().c_str());
    if (s->checkpointing == 1) {
      dprintfx(D_CKPT, "Checkpoint interval for step %s is ignored, checkpoint is already in progress.\n",
               s->stepId().c_str());
    } else {
      // Preemption allows every checkpoint (can_checkpoint_with_preemption
      // answers 2 whatever it is asked).
      order = s->can_checkpoint_with_preemption() == 2;
    }
  }
  // The order goes out after the step lock (it finds the job-queue
  // daemon's machine).
  if (order) s->ckpt_and_continue_order();
  // Released last, because the order above still uses the step.
  releaseElement(c, kQueueRef);
}

void CkptSoftLimitQueue::process(Context* c) { raiseCkptLimit(c, true); }
void CkptHardLimitQueue::process(Context* c) { raiseCkptLimit(c, false); }

// ---------------------------------------------------------------- the step

bool StartdStep::intervalCheckpoints() const {
  return step_vars && step_vars->checkpoint == StepVars::CHECKPOINT_INTERVAL;
}

void StartdStep::startCkptInterval() {
  StarterTable* t = starters();
  if (!t || !isPrimaryNode() || !intervalCheckpoints()) return;
  // The end of one checkpoint is reported both by the master and by the
  // job-queue daemon: the interval is armed once.
  if (ckpt_interval_time > 0) return;
  Startd* sd = Startd::theStartd;
  int min = sd->settings.min_ckpt_interval, max = sd->settings.max_ckpt_interval;
  ckpt_interval = nextCkptInterval(ckpt_interval, min, max);
  // An interval below 1, as when both settings are 0, would be due at once and again after each
  // checkpoint, so no timer is armed.
  if (ckpt_interval < 1) return;
  ckpt_interval_time = ckptTimeAfter(time(nullptr), ckpt_interval);
  ckpt_interval_left = ckpt_interval;
  queueStep(t->ckpt_interval_queue, this, kQueueRef);
  dprintfx(D_CKPT, "Step %s added to ckpt interval queue, interval = %d.\n", stepId().c_str(), ckpt_interval);
}

void StartdStep::stopCkptInterval() {
  StarterTable* t = starters();
  if (!t || !isPrimaryNode() || !intervalCheckpoints()) return;
  // Only the stamp is cleared. ckpt_interval keeps its value, so a later start goes on doubling
  // from there rather than from the minimum.
  ckpt_interval_time = 0;
  if (dequeueStep(t->ckpt_interval_queue, this, kQueueRef))
    dprintfx(D_CKPT, "Step %s removed from ckpt interval queue.\n", stepId().c_str());
}

void StartdStep::suspendCkptInterval() {
  StarterTable* t = starters();
  if (!t || !isPrimaryNode() || !intervalCheckpoints() || ckpt_interval_time <= 0) return;
  dequeueStep(t->ckpt_interval_queue, this, kQueueRef);
  // The stamp stays positive while the step is out of the queue; that is how resumeCkptInterval()
  // knows there is something to resume, and why startCkptInterval() does not arm a second timer
  // meanwhile. With a stamp of 10000 and a suspension at 9400, 600 seconds are left; resumed at
  // 12000, the interval is due at 12600.
  ckpt_interval_left = ckpt_interval_time - int(time(nullptr));
  dprintfx(D_CKPT, "Ckpt interval timer suspended for step %s, interval left = %d.\n", stepId().c_str(),
           ckpt_interval_left);
}

void StartdStep::resumeCkptInterval() {
  StarterTable* t = starters();
  if (!t || !isPrimaryNode() || !intervalCheckpoints() || ckpt_interval_time <= 0) return;
  ckpt_interval_time = ckptTimeAfter(time(nullptr), ckpt_interval_left);
  queueStep(t->ckpt_interval_queue, this, kQueueRef);
  dprintfx(D_CKPT, "Ckpt interval timer resumed for step %s, interval left = %d.\n", stepId().c_str(),
           ckpt_interval_left);
}

void StartdStep::startCkptTimers() {
  StarterTable* t = starters();
  if (!t || !isPrimaryNode()) return;
  const long hard = current_ckpt_time_limit.hard_limit, soft = current_ckpt_time_limit.soft_limit;
  const long long now = time(nullptr);
  // A limit that is not set (0 or -1) arms no timer: it would fire at once.
  ckpt_hard_limit_time = 0;
  if (hard > 0) {
    ckpt_hard_limit_time = ckptTimeAfter(now, hard);
    queueStep(t->ckpt_hard_limit_queue, this, kQueueRef);
    dprintfx(D_CKPT, "%s Timer for hard checkpoint time limit started, hard limit = %d.\n", stepId().c_str(),
             int(hard));
  }
  ckpt_soft_limit_time = 0;
  // A soft limit at or past the hard one would never be reached first, so it gets no timer. Soft
  // 300 with hard 600 arms both, soft 600 with hard 600 arms the hard one only, and soft 300
  // without a hard limit arms the soft one only.
  if (soft > 0 && (hard <= 0 || soft < hard)) {
    ckpt_soft_limit_time = ckptTimeAfter(now, soft);
    queueStep(t->ckpt_soft_limit_queue, this, kQueueRef);
    dprintfx(D_CKPT, "%s Timer for soft checkpoint time limit started, soft limit = %d.\n", stepId().c_str(),
             int(soft));
  }
}

void StartdStep::stopCkptTimers() {
  StarterTable* t = starters();
  if (!t || !isPrimaryNode()) return;
  // The queues are emptied before the stamps are cleared, as the soft queue is searched only while
  // its stamp is positive.
  if (dequeueStep(t->ckpt_hard_limit_queue, this, kQueueRef))
    dprintfx(D_CKPT, "Step %s removed from ckpt hard limit queue.\n", stepId().c_str());
  if (ckpt_soft_limit_time > 0 && dequeueStep(t->ckpt_soft_limit_queue, this, kQueueRef))
    dprintfx(D_CKPT, "Step %s removed from ckpt soft limit queue.\n", stepId().c_str());
  ckpt_hard_limit_time = 0;
  ckpt_soft_limit_time = 0;
  // The limit in force goes back to the step's own, so values set for this checkpoint do not carry
  // over to the next. Without step_vars, the values of a newly built VnLimit are used.
  VnLimit own(VnLimit::LIMIT_CKPT_TIME);
  if (step_vars) own = step_vars->ckpt_time_limit();
  current_ckpt_time_limit.kind = own.kind;
  current_ckpt_time_limit.hard_limit = own.hard_limit;
  current_ckpt_time_limit.soft_limit = own.soft_limit;
}

void StartdStep::suspendCkptTimers() {
  StarterTable* t = starters();
  if (!t || !isPrimaryNode()) return;
  const int now = int(time(nullptr));
  // As with the interval, the stamps stay positive during the suspension, and resumeCkptTimers()
  // replaces them with now plus the seconds left.
  if (ckpt_hard_limit_time > 0) {
    dequeueStep(t->ckpt_hard_limit_queue, this, kQueueRef);
    ckpt_hard_limit_left = ckpt_hard_limit_time - now;
    dprintfx(D_CKPT, "Ckpt hard limit timer suspended for step %s, hard limit left = %d.\n", stepId().c_str(),
             ckpt_hard_limit_left);
  }
  if (ckpt_soft_limit_time > 0) {
    dequeueStep(t->ckpt_soft_limit_queue, this, kQueueRef);
    ckpt_soft_limit_left = ckpt_soft_limit_time - now;
    dprintfx(D_CKPT, "Ckpt soft limit timer suspended for step %s, soft limit left = %d.\n", stepId().c_str(),
             ckpt_soft_limit_left);
  }
}

void StartdStep::resumeCkptTimers() {
  StarterTable* t = starters();
  if (!t || !isPrimaryNode()) return;
  if (ckpt_hard_limit_time == 0) {
    startCkptTimers();
    return;
  }
  const long long now = time(nullptr);
  ckpt_hard_limit_time = ckptTimeAfter(now, ckpt_hard_limit_left);
  queueStep(t->ckpt_hard_limit_queue, this, kQueueRef);
  dprintfx(D_CKPT, "Ckpt hard limit timer resumed for step %s, hard limit left = %d.\n", stepId().c_str(),
           ckpt_hard_limit_left);
  if (ckpt_soft_limit_time > 0) {
    ckpt_soft_limit_time = ckptTimeAfter(now, ckpt_soft_limit_left);
    queueStep(t->ckpt_soft_limit_queue, this, kQueueRef);
    dprintfx(D_CKPT, "Ckpt soft limit timer resumed for step %s, soft limit left = %d.\n", stepId().c_str(),
             ckpt_soft_limit_left);
  }
}

// ---------------------------------------------------------------- orders

bool StartdStep::sendCkptOrderToSchedd(int type) {
  static const char* fn = "StartdStep::sendCkptOrderToSchedd";
  std::string host;
  {
    // The host is copied under the lock, so the search for the machine and the queueing below run
    // without it. Callers must not hold _stepLock.
    std::shared_lock<std::shared_mutex> kl(_stepLock);
    host = schedd_host;
  }
  Startd* sd = Startd::theStartd;
  auto* parms = new CkptParms(CmdParms::CMD_FROM_STARTD);
  parms->get_ref(fn);
  parms->step_id = stepId().c_str();
  parms->ckpt_type = CkptParms::ckpt_type_t(type);
  parms->wait_option = CkptParms::NO_WAIT;
  // Zero names no limit, so ckptLimitInForce() would leave the step's own limits as they are.
  parms->ckpt_time_limit.hard_limit = 0;
  parms->ckpt_time_limit.soft_limit = 0;
  parms->api_host = sd ? sd->hostname.c_str() : "";
  parms->api_port = -1;
  auto* t = new StartdCkptOrderOutboundTransaction(parms);
  // This reference keeps the transaction valid after enqueue(), whatever the queue does with it,
  // so that undelivered() can still be called on it.
  t->get_ref(fn);
  Machine* m = host.empty() ? nullptr : Machine::find_machine(host.c_str(), 1);
  if (!m && !host.empty()) {
    m = Machine::add_machine(host.c_str());
    // A machine just added gets a reference here, because hold adopts one and gives it back when
    // the method returns.
    if (m) m->get_ref(fn);
  }
  Ref<Machine> hold = Ref<Machine>::adopt(m, fn);
  auto* vm = dynamic_cast<VnMachine*>(m);
  MachineQueue* q = vm ? vm->schedd_queue() : nullptr;
  bool queued = false;
  if (q) {
    dprintfx(D_ALWAYS, "Sending %s order for step %s to schedd on %s.\n", parms->typeName(), stepId().c_str(),
             host.c_str());
    // True means that the order was queued, not that the daemon has received it.
    queued = q->enqueue(t) != 0;
  } else {
    dprintfx(D_ALWAYS, "%s: step %s names no job-queue daemon to checkpoint it.\n", fn, stepId().c_str());
  }
  // An order with nowhere to go is one that could not be delivered.
  if (!queued) t->undelivered();
  t->rel_ref(fn);
  parms->rel_ref(fn);
  return queued;
}

void StartdStep::ckpt_and_continue_order() { sendCkptOrderToSchedd(CkptParms::CKPT_AND_CONTINUE); }

bool StartdStep::abortCkptAtMaster(int soft_limit_exceeded) {
  static const char* fn = "StartdStep::abortCkptAtMaster";
  Startd* sd = Startd::theStartd;
  if (!sd) return false;
  auto* vp = new VexalonCkptParms(CmdParms::CMD_FROM_STARTD);
  vp->get_ref(fn);
  vp->step_id = stepId().c_str();
  vp->vexalon_job_id = vexalon_job_id();
  if (Job* j = job()) vp->credential(j->credential());
  vp->ckpt_type = CkptParms::CKPT_ABORT;
  vp->api_host = sd->hostname.c_str();
  vp->api_port = -1;
  vp->soft_limit_exceeded = soft_limit_exceeded;
  vp->schedd_host_name = schedd_host.c_str();
  vp->requesting_host = sd->hostname.c_str();
  // The order goes to the master on the step's migrate host when one is set, otherwise to the one
  // on this node.
  const std::string host = migrate_host().empty() ? sd->hostname : std::string(migrate_host().c_str());
  auto* t = new CkptOrderOutboundTransaction(vp, VN_XactStartd, VN_XactMaster);
  dprintfx(D_ALWAYS, "Sending CKPT_ABORT order for step %s to master on %s.\n", stepId().c_str(), host.c_str());
  bool sent = MachineQueueTable::queueStreamMaster(host, t) != 0;
  if (!sent) {
    // Nobody took the transaction, so taking a reference and dropping it brings the count back to
    // zero and disposes of it.
    t->get_ref(fn);
    t->rel_ref(fn);
  }
  vp->rel_ref(fn);
  return sent;
}

}  // namespace startd
