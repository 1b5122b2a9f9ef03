// StartdJobStart: start orders on the node (see StartdJobStart.h).
#include "startd/start/StartdJobStart.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <shared_mutex>

#include "lib/thread/ControlReleased.h"
#include "lib/trans/MachineQueue.h"
#include "startd/nodetree/OpenStreamTransactions.h"
#include "lib/trans/AllCommands.h"
#include "lib/thread/ControlLock.h"
#include "lib/fwork/HierarchicalCommunique.h"
#include "lib/fwork/HierarchicalData.h"
#include "lib/model/Job.h"
#include "lib/model/MachinesByName.h"
#include "lib/thread/Semaphore.h"
#include "lib/thread/Thread.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Element.h"
#include "lib/net/VnStream.h"
#include "lib/net/datum.h"
#include "lib/trans/MachineQueue.h"
#include "startd/core/LogText.h"
#include "startd/core/Startd.h"
#include "startd/core/StartdStep.h"
#include "startd/starters/StarterTable.h"

namespace startd {


std::string dispatchTimeText(long long t);

namespace {

constexpr unsigned kStartWord = 0x24000003u;   // job-queue daemon to node daemon, 3
constexpr unsigned kBufferWord = 0xa40000e3u;  // buffer to node daemon, 227
constexpr unsigned long long D_JOB = D_DAEMON;

// The first step of a decoded job, or null.
StartdStep* firstStep(Job* j) {
  if (!j || j->steps.size() < 1) return nullptr;
  return dynamic_cast<StartdStep*>(j->steps[0]);
}

void logReceived(StartdStep* s) {
  dprintfx(D_JOB, "JOB_START: Step %s (dispatched at %s) received from schedd.\n", s->step_id.c_str(),
           dispatchTimeText(s->dispatch_time).c_str());
  if (s->job_key != -1) dprintfx(D_JOB, "JOB_START: Step %s, is assigned job key %d.\n", s->step_id.c_str(), s->job_key);
}

void setNetworks(StartdStep* s) {
  Startd* sd = Startd::theStartd;
  s->number_of_networks = sd ? sd->getNumberOfNetworks() : 0;
  dprintfx(D_DAEMON, "QRN: %s: Set number_of_networks=%d for %s\n", "JOB_START", s->number_of_networks,
           s->step_id.c_str());
}

// A test of the node daemon holds an accepted start order between its
// answer and the step's entry, while the file its daemon's environment
// names (VARN_TEST_START_HOLD_FILE) exists, at most two minutes; the
// daemon serves other orders meanwhile.
void holdStartForTest(const std::string& step_id) {
  const char* f = std::getenv("VARN_TEST_START_HOLD_FILE");
  struct stat st;
  if (!f || !*f || ::stat(f, &st) != 0) return;
  dprintfx(D_ALWAYS, "JOB_START: Step %s is held before its entry.\n", step_id.c_str());
  {
    fwork::ControlReleased released;
    for (int i = 0; i < 6000 && ::stat(f, &st) == 0; ++i) ::usleep(20000);
  }
  dprintfx(D_ALWAYS, "JOB_START: Step %s is no longer held.\n", step_id.c_str());
}

// Decodes a job from `s`; the job comes back with one reference (label).
Job* decodeJob(VnStream& s, const char* label) {
  Element* e = nullptr;
  if (!Element::route_decode(s, e) || !e) return nullptr;
  Job* j = dynamic_cast<Job*>(e);
  if (!j) {
    Element::discard(e);
    return nullptr;
  }
  j->get_ref(label);
  return j;
}

bool scaleAcrossStep(const Step* s) {
  return s && s->step_vars && (s->step_vars->step_flags & StepVars::STEPVARS_FLAG_SCALE_ACROSS);
}

// Decodes the job of a start order as decodeJob does.  The step of several
// clusters names machines of the other clusters, which this daemon has no
// stanza for: they are kept by name.  Any other job that names a machine
// this daemon does not know cannot be decoded.
Job* decodeStartOrderJob(VnStream& s, const char* label) {
  machinesbyname::Scope by_name;
  Job* j = decodeJob(s, label);
  if (!j || by_name.kept() == 0) return j;
  if (!by_name.refuses(*j)) {
    dprintfx(D_DAEMON, "JOB_START: the scale-across step names %d machines of other clusters, the first %s.\n",
             by_name.kept(), escapeForLog(by_name.first()).c_str());
    return j;
  }
  dprintfx(D_ALWAYS, "JOB_START: cannot decode the job: it names the machine %s, which is not a machine of this cluster.\n",
           escapeForLog(by_name.first()).c_str());
  j->rel_ref(label);
  return nullptr;
}

}  // namespace

int hicResultOf(int ok_to_start, int current) {
  if (ok_to_start == 1) return current;
  if (ok_to_start == -1) return HIC_STEP_ALREADY_RUNNING;
  if (ok_to_start == 0) return HIC_UNABLE_TO_START_STEP;
  if (ok_to_start == -2) return current;
  if (ok_to_start < 0) return 0;
  return current;
}

// ---------------------------------------------------------------- direct road

JobStartInboundTransaction::JobStartInboundTransaction(VnStream* s, Machine* m) : InboundStartd(s, m) {
  if (m) hostname = m->name.c_str();
}

JobStartInboundTransaction::~JobStartInboundTransaction() {
  if (job) job->rel_ref("JobStartInboundTransaction::~JobStartInboundTransaction");
}

void JobStartInboundTransaction::senderRefused() {
  dprintfx(D_ALWAYS, "JOB_START: start order from %s refused: the sender (uid %d) is not a daemon of the cluster.\n",
           escapeForLog(hostname).c_str(), int(identity().uid));
}

void JobStartInboundTransaction::do_command() {
  static const char* fn = "virtual void JobStartInboundTransaction::do_command()";
  Startd* sd = Startd::theStartd;
  dprintfx(D_ALWAYS, "JOB_START: Received start order from %s.\n", escapeForLog(hostname).c_str());
  dprintfx(D_TRACE, "@@@ JobStartInboundTransaction machine %s\n", escapeForLog(hostname).c_str());
  stream->routeFlag(kStartWord);
  stream->decode();
  job = decodeStartOrderJob(*stream, fn);
  if (!job) {
    dprintfx(D_ALWAYS, "JOB_START: The job from %s cannot be read.\n", escapeForLog(hostname).c_str());
    status = 0;
    return;
  }
  stream->skiprecord();
  step = firstStep(job);
  int ok_to_start = -1;
  if (!step) {
    dprintfx(D_ALWAYS, "JOB_START: The Job received has no steps.\n");
  } else {
    logReceived(step);
    StarterTable::stepRef(step, fn);
    if (sd->Starters.removedBeforeStart(step->stepId())) {
      dprintfx(D_ALWAYS, "JOB_START: Step %s was removed before its start order arrived; the order is refused.\n",
               step->step_id.c_str());
      ok_to_start = 0;
    } else {
      int init = step->initialize();
      setNetworks(step);
      ok_to_start = init == 1 ? 0 : sd->Starters.acceptStartOrder(step);
    }
  }
  status = send_ack(ok_to_start);
  if (!status) {
    if (ok_to_start == 1) step->delete_files();
    dprintfx(D_ALWAYS, "JOB_START: Step %s Can't send ack. errno = %d. Step will not be started.\n",
             step ? step->step_id.c_str() : "", errno);
  } else if (ok_to_start == 1) {
    holdStartForTest(step->stepId());
    if (sd->Starters.addEntry(step) == 1) step->buildLocalNetworks();
  }
  if (step) StarterTable::stepUnref(step, fn);
}

// ---------------------------------------------------------------- tree road

namespace {
// This node's level in the step's tree: the communique counts its sender,
// the job-queue daemon, as depth 0, so the first node daemon of the tree
// (the root of the step's tree, which holds the master task) is at depth 1.
int nodeLevel(const HierarchicalCommunique& c) { return c.depth() > 0 ? c.depth() - 1 : 0; }
}  // namespace

JobStartOrder* StartdJobStartOrder::allocStartdJobStartOrder(int tim) { return new StartdJobStartOrder(tim); }

StartdJobStartOrder::Starts StartdJobStartOrder::starts() const {
  static const char* fn = "StartdJobStartOrder::Starts StartdJobStartOrder::starts() const";
  Job* decoded = nullptr;
  if (!job && job_buffer.dsize > 0) {
    datum copy = job_buffer;
    VnStream in(copy, XDR_DECODE);
    in.routeFlag(kBufferWord);
    in.peerVersion(oldest_vn_version);
    decoded = decodeStartOrderJob(in, fn);
    if (!decoded) return Starts::Undecodable;
  }
  StartdStep* s = firstStep(job ? job : decoded);
  const Starts what = !s ? Starts::Undecodable : scaleAcrossStep(s) ? Starts::ScaleAcrossStep : Starts::OtherStep;
  if (decoded) decoded->rel_ref(fn);
  return what;
}

void StartdJobStartOrder::deliver(Semaphore* sem, int& result, HierarchicalCommunique& c) {
  auto* t = new LocalJobStartTransaction(sem, result, c);
  if (oldest_vn_version < 220) {
    t->full_job = job;
    if (job) job->get_ref("StartdJobStartOrder::deliver");
  } else {
    t->data = &job_buffer;
    t->_depth = nodeLevel(c);
  }
  t->oldest_vn_version = oldest_vn_version;
  Startd* sd = Startd::theStartd;
  MachineQueue* q = sd && sd->local_machine ? sd->local_machine->local_queue() : nullptr;
  t->get_ref("StartdJobStartOrder::deliver");
  int queued = q ? q->enqueue(t) : 0;
  if (!queued) {
    dprintfx(D_ALWAYS, "JOB_START: the start order of step %s cannot be queued.\n", step_id.c_str());
    result = HIC_UNABLE_TO_START_STEP;
  }
  // Without the queue the last reference goes here, which releases `sem`.
  t->rel_ref("StartdJobStartOrder::deliver");
}

LocalJobStartTransaction::LocalJobStartTransaction(Semaphore* sem, int& result, HierarchicalCommunique& c)
    : OutboundTransAction(LocalJobStartCmd, SockStream), _semaphore(sem), _status(&result), hic(&c) {
  // The tree's "accepted" is HIC_OK.
  *_status = HIC_OK;
}

LocalJobStartTransaction::~LocalJobStartTransaction() {
  if (job) job->rel_ref("LocalJobStartTransaction::~LocalJobStartTransaction");
  if (full_job) full_job->rel_ref("LocalJobStartTransaction::~LocalJobStartTransaction");
  if (_semaphore) _semaphore->v();
}

void LocalJobStartTransaction::set_thread_control() { fwork::loseControl(); }

int LocalJobStartTransaction::enableRoute(Element* e) {
  if (!e) return 1;
  Startd* sd = Startd::theStartd;
  const string me(sd ? sd->hostname.c_str() : "");
  switch (e->sub_type()) {
    case VN_NodeType: {
      // The nodes of the step that run on this machine.
      auto* n = dynamic_cast<Node*>(e);
      if (!n) return 1;
      for (int i = 0; i < n->machines().size(); ++i) {
        const string& m = n->machines()[i];
        if (Machine::nameCompare(m, me) == 0) {
          dprintfx(D_HIERARCHY, "JOB_START: Step is received on node  %s.\n", me.c_str());
          return 1;
        }
        dprintfx(D_HIERARCHY, "JOB_START: Local machine is %s, the first machine in the node object is %s.\n",
                 me.c_str(), m.c_str());
      }
      dprintfx(D_ALWAYS, "JOB_START: Node type is not received.\n");
      return 0;
    }
    case VN_TaskType: {
      auto* t = dynamic_cast<Task*>(e);
      if (oldest_vn_version > 219 && t && t->_task_type == Task::MASTER) {
        if (_depth != 0) return 0;
        dprintfx(D_HIERARCHY, "JOB_START_ORDER: Master Task is sent to root Node.\n");
      }
      return 1;
    }
    case VN_TaskInstanceType: {
      // A parallel step's task instances of this machine (the master
      // machine asks for the whole job when it needs the others).
      auto* ti = dynamic_cast<TaskInstance*>(e);
      if (!ti || ti->machine_name.empty()) return 1;
      return Machine::nameCompare(ti->machine_name, me) == 0 ? 1 : 0;
    }
    case VN_MachineType: {
      auto* m = dynamic_cast<Machine*>(e);
      if (!m) return 1;
      dprintfx(D_HIERARCHY, "JOB_START: Comparing local machine %s with %s.\n", me.c_str(), m->name.c_str());
      return Machine::nameCompare(m->name, me) == 0 ? 1 : 0;
    }
    default:
      return 1;
  }
}

void LocalJobStartTransaction::do_command() {
  static const char* fn = "virtual void LocalJobStartTransaction::do_command()";
  Startd* sd = Startd::theStartd;
  status = 1;
  dprintfx(D_TRACE, "@@@ LocalJobStartTransaction - Received start order using Hierarchical Communication.\n");
  if (oldest_vn_version < 220) {
    dprintfx(D_DAEMON, "JOB_START: job buffer is disabled.\n");
  } else {
    dprintfx(D_DAEMON, "JOB_START: job buffer is enabled.\n");
    if (full_job) full_job->rel_ref(fn);
    full_job = nullptr;
    if (data && data->dsize > 0) {
      VnStream in(*data, XDR_DECODE);
      in.routeFlag(kBufferWord);
      in.peerVersion(oldest_vn_version);
      full_job = decodeStartOrderJob(in, fn);
    }
    dprintfx(D_DAEMON, "JOB_START: full_job is routed out of from the job buffer.\n");
  }
  if (!firstStep(full_job)) {
    dprintfx(D_ALWAYS, "JOB_START: The Job received has no steps.\n");
    *_status = HIC_COMM_ERROR;
    return;
  }
  dprintfx(D_DAEMON, "The Step node count in full Job is %d.\n", firstStep(full_job)->nodes.size());

  int ok_to_start = 1;
  bool entered = false;
  {
    dprintfx(D_LOCKS, "%s: Attempting to lock HIC for read, value = %d\n", fn, 0);
    std::shared_lock<std::shared_mutex> hg(sd->Starters.hic_lock);
    dprintfx(D_LOCKS, "%s: Got HIC read lock, value = %d\n", fn, 0);
    // The job cut down to this node: written through enableRoute, read back.
    datum buf;
    bool written;
    {
      VnStream out(buf, XDR_ENCODE);
      out.routeFlag(kStartWord);
      out.peerVersion(231);
      Thread* th = Thread::getThread();
      TransAction* previous = th ? th->current_transaction(this) : nullptr;
      written = Element::route_encode(out, full_job) && out.xdrbuf_flush();
      if (th) th->current_transaction(previous);
    }
    if (!written) {
      dprintfx(D_ALWAYS, "JOB_START: Job cannot be send to buffer.\n");
      *_status = HIC_COMM_ERROR;
    } else {
      dprintfx(D_DAEMON, "Buffering the Job Object is completed successfully.\n");
      VnStream in(buf, XDR_DECODE);
      in.routeFlag(kStartWord);
      in.peerVersion(231);
      if (job) job->rel_ref(fn);
      job = decodeStartOrderJob(in, fn);
      step = firstStep(job);
      if (!step) {
        dprintfx(D_ALWAYS, "Rebuilding the Job from buffer is failed.\n");
        *_status = HIC_COMM_ERROR;
      }
    }
    buf.release();
    if (step) {
      dprintfx(D_DAEMON, "Rebuild the trimmed Job Object  from buffer Stream.\n");
      StarterTable::stepRef(step, fn);
      dprintfx(D_DAEMON, "The Step node count in trimmed Job is %d.\n", step->nodes.size());
      logReceived(step);
      setNetworks(step);
      step->_parent_node = hic->parent().c_str();
      step->_children = hic->childCount();
      step->_level = nodeLevel(*hic);
      dprintfx(D_HIERARCHY, "The Step is received from node (%s) Hierarchically.\n", step->_parent_node.c_str());
      dprintfx(D_HIERARCHY, "The Job is sent to  (%d) children  Hierarchically.\n", step->_children);
      dprintfx(D_HIERARCHY, "My current level in Hierarchical Tree is (%d).\n", step->_level);
      step->all_children.clear();
      for (const string& n : hic->below()) step->all_children.push_back(n.c_str());
      ok_to_start = enterStep();
      entered = ok_to_start == 1;
    }
    dprintfx(D_LOCKS, "%s: Releasing lock on HIC , value = %d\n", fn, 0);
  }
  // The step's network tables are built (and loaded when complete here)
  // before its starter runs.
  if (entered) step->buildLocalNetworks();
  if (step) {
    if (ok_to_start != 1) *_status = hicResultOf(ok_to_start, *_status);
    StarterTable::stepUnref(step, fn);
    step = nullptr;
  }
}

int LocalJobStartTransaction::enterStep() {
  Startd* sd = Startd::theStartd;
  if (sd->Starters.removedBeforeStart(step->stepId())) {
    dprintfx(D_ALWAYS, "JOB_START: Step %s was removed before its start order arrived; the order is refused.\n",
             step->step_id.c_str());
    return 0;
  }
  if (step->initialize() == 1) return 0;
  int ok = sd->Starters.acceptStartOrder(step);
  if (ok != 1) return ok;
  step->fanout = hic->fanout();
  // The step's neighbours in its tree are known before a table of theirs
  // can find the step.
  step->initSequenceVectors();
  const int added = sd->Starters.addEntry(step);
  if (added == 1 && step->exchangesNetworkTables()) step->alertNTBLsources();
  // Below the root the step's reports go up on a connection kept open.
  if (added == 1 && step->_level > 0 && (step->oldest_vn_version < 0 || step->oldest_vn_version > 219))
    if (VnMachine* parent = dynamic_cast<VnMachine*>(Machine::get_machine(step->_parent_node.c_str()))) {
      step->reUseConnections(step->_parent_node);
      auto* t = new OpenStreamOutboundTransaction();
      t->get_ref(__PRETTY_FUNCTION__);
      if (MachineQueue* q = parent->startd_queue()) q->enqueue(t);
      t->rel_ref(__PRETTY_FUNCTION__);
    }
  return added;
}

}  // namespace startd
