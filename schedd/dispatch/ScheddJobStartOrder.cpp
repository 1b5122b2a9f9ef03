// ScheddJobStartOrder: see ScheddJobStartOrder.h.
#include "schedd/dispatch/ScheddJobStartOrder.h"

#include "lib/trans/AllCommands.h"
#include "lib/thread/ControlLock.h"
#include "lib/thread/Thread.h"
#include <vector>

#include "lib/model/Task.h"
#include "lib/model/Vector.h"
#include "lib/log/dprintfx.h"
#include "lib/net/VnStream.h"
#include "schedd/arrival/JobArrivalTransactions.h"
#include "schedd/orders/ScheddJobCmd.h"
#include "schedd/orders/ScheddMasterPort.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/StepAccess.h"
#include "schedd/dispatch/TrimJobStepTx.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxStep.h"

namespace schedd {

namespace {
// Routing word of a job buffer: job-queue daemon to memory buffer, 227.
constexpr unsigned kJobBufferWord = 0x2a0000e3u;

// Each node of the step gets its machines from the step's machine list, in
// order: as many as its least number of instances, the last node the rest.
// A node daemon keeps of the start order only the nodes that name it.
void assignNodeMachines(VxStep* step) {
  // The names are gathered in the order of the step's machine list, leaving out null machines.
  // That order decides which node gets which machine.
  std::vector<string> machines;
  stepaccess::forEachMachine(step, [&](VnMachine* m, Status*) {
    if (m) machines.push_back(m->name);
  });
  size_t next = 0;
  int count = step->nodes.size();
  for (int i = 0; i < count; ++i) {
    Node* node = step->nodes[i];
    if (!node) continue;
    // Old names are removed first, so a second start order for the same step does not add to the
    // list of the first.
    if (node->machines().size() > 0) node->machines_w().clear();
    // With five machines and nodes whose min_instances are 2, 0 and 1, the first node takes two,
    // the second one (0 counts as 1), and the last the remaining two, whatever its own minimum.
    // When machines run out early, the later nodes stay empty.
    size_t take = i == count - 1 ? machines.size() - next
                                 : static_cast<size_t>(node->min_instances > 0 ? node->min_instances : 1);
    for (size_t k = 0; k < take && next < machines.size(); ++k) node->machines_w().insert(machines[next++]);
  }
}
}  // namespace

// Builds an order that can be sent without going back to the step for its values: id, version and
// the scale-across flag are copied, and the job is either attached as an object or encoded into
// job_buffer. The step reference taken here is given back in the destructor.
ScheddJobStartOrder::ScheddJobStartOrder(VxStep* s, int tim) : JobStartOrder(tim), step(s) {
  if (!step) return;
  step->get_ref("ScheddJobStartOrder::ScheddJobStartOrder(VxStep*, Boolean)");
  oldest_vn_version = step->oldest_vn_version;
  step_id = step->step_id;
  scale_across_ = step->step_vars && (step->step_vars->step_flags & StepVars::STEPVARS_FLAG_SCALE_ACROSS);
  Job* job = step->job();
  // Must come before both ways of passing on the job, since each carries the nodes with their
  // machine lists.
  assignNodeMachines(step);
  if (oldest_vn_version < 220) {
    dprintfx(D_HIERARCHY, "JOB_START: job buffer is disabled for step %s.\n", step->step_id.c_str());
    setJob(job);
    return;
  }
  dprintfx(D_HIERARCHY, "JOB_START: job buffer is enabled for step %s.\n", step->step_id.c_str());
  VnStream ns(job_buffer, XDR_ENCODE);
  ns.routeFlag(kJobBufferWord);
  // Set before the encode, so that the job is written in a form the oldest node of the step can
  // read.
  ns.peerVersion(oldest_vn_version);
  TrimJobStepTx* trim = new TrimJobStepTx(step->step_id);
  trim->get_ref("ScheddJobStartOrder::ScheddJobStartOrder(VxStep*, Boolean)");
  Thread* t = Thread::getThread();
  // The trimming transaction is the thread's current one only while the job is encoded; this is
  // how the encode learns which step to keep. The previous transaction is put back before trim is
  // released, or the thread would be left with a pointer to a released object.
  TransAction* previous = t ? t->current_transaction(trim) : nullptr;
  step->write_lock_holder = static_cast<long>(Thread::self_id());
  int ok = Element::route_encode(ns, job) && ns.xdrbuf_flush();
  // Reset whether or not the encode worked, so the step does not go on naming this thread as the
  // holder of its write lock.
  step->write_lock_holder = -1;
  if (t) t->current_transaction(previous);
  trim->rel_ref("ScheddJobStartOrder::ScheddJobStartOrder(VxStep*, Boolean)");
  if (!ok) {
    dprintfx(D_ALWAYS, "JOB_START: Cannot encode the job buffer for step %s.\n", step->step_id.c_str());
    // Drops whatever was written before the error, so that no partial job stays in the order.
    job_buffer.release();
  }
}

// Used by the factory for orders that are about to be decoded. step stays null, which is why
// encode and the destructor test it.
ScheddJobStartOrder::ScheddJobStartOrder(int tim) : JobStartOrder(tim) {}

ScheddJobStartOrder::~ScheddJobStartOrder() {
  if (step) step->rel_ref("virtual ScheddJobStartOrder::~ScheddJobStartOrder()");
}

JobStartOrder* ScheddJobStartOrder::allocScheddJobStartOrder(int tim) {
  return new ScheddJobStartOrder(tim);
}

void ScheddJobStartOrder::installFactories() {
  // The three allocation hooks are set before the installFactory calls below, so they are in place
  // when the factories are installed.
  JobStartOrder::_allocFcn = &ScheddJobStartOrder::allocScheddJobStartOrder;
  HierJobCmd::_allocFcn = &ScheddJobCmd::allocScheddJobCmd;
  HierMasterPort::_allocFcn = &ScheddMasterPort::allocScheddMasterPort;
  JobStartOrder::installFactory();
  HierJobCmd::installFactory();
  HierMasterPort::installFactory();
}

int ScheddJobStartOrder::encode(VnStream& s) {
  int r = JobStartOrder::encode(s);
  if (!r) return 0;
  if (!step || !scale_across_ || cluster_name.empty()) return r;
  // Scale-across steps keep no per-cluster maps in this daemon yet: there is
  // nothing to add after the base values.
  dprintfx(D_MCLUSTER, "%s: Routing buffers for scale across step %s.\n",
           "virtual int ScheddJobStartOrder::encode(VnStream&)", step->step_id.c_str());
  return r;
}

void ScheddJobStartOrder::reportSuccess() {
  static const char* fn = "virtual void ScheddJobStartOrder::reportSuccess()";
  dprintfx(D_FULLDEBUG, "%s: Sending update_step_event to resource manager for %s\n", fn, step_id.c_str());
  VxDaemon* d = VxDaemon::theVxDaemon;
  ScheddStep* ss = d ? d->findStep(step_id, fn) : nullptr;
  if (!ss) return;
  if (ss->step) {
    // A step without a job still gives an event, with an empty scheduler id.
    Job* job = ss->step->job();
    queueRmEvent(new UpdateStepRmEvent(job ? job->scheduler_id : string(""), ss->step));
  }
  ss->rel_stepRef(fn);
}

void ScheddJobStartOrder::reportFailure() {
  static const char* fn = "virtual void ScheddJobStartOrder::reportFailure()";
  VxDaemon* d = VxDaemon::theVxDaemon;
  ScheddStep* ss = d ? d->findStep(step_id, "HierarchicalJobStartFailed") : nullptr;
  if (!ss) {
    dprintfx(D_ALWAYS, "%s: The schedd Step is not found for the step (%s).\n", fn, step_id.c_str());
    return;
  }
  if (!ss->step) {
    dprintfx(D_ALWAYS, "%s: The Step object is not found for the step (%s).\n", fn, step_id.c_str());
    ss->rel_stepRef("HierarchicalJobStartFailed");
    return;
  }
  // A node refuses the start order of a step whose removal reached it
  // first: a step being removed or ended is not vacated (which would queue
  // it again).
  ss->Lock(fn);
  // The state is copied under the lock and the lock is dropped at once, so it is not held while
  // the vacate thread is started. The test below works on this copy.
  const Step::state_code now = ss->step->state;
  ss->UnLock(fn);
  if (now == Step::STATE_REMOVE_PENDING || now == Step::STATE_REMOVED || now == Step::STATE_COMPLETED ||
      now == Step::STATE_COMPLETE_PENDING) {
    dprintfx(D_ALWAYS, "%s: The start order of step %s failed while the step is %s; it is not vacated.\n", fn,
             step_id.c_str(), Step::stateName(now));
    ss->rel_stepRef("HierarchicalJobStartFailed");
    return;
  }
  string name, text;
  int code = 0;
  // Only the first failed machine, index 0, is looked up, and only for the log. The step is
  // vacated whether or not an error machine is known.
  if (getErrorMachine(0, name, code)) {
    hicErrorString(code, text);
    if (Machine::get_machine(name))
      dprintfx(D_ALWAYS, "The Step (%s) is being rejected due to error(%s) on node (%s).\n",
               step_id.c_str(), text.c_str(), name.c_str());
    else
      dprintfx(D_ALWAYS, "%s: The Machine object for machine(%s) is NOT found for step %s.\n", fn,
               name.c_str(), step_id.c_str());
  }
  // The list is on the heap because the thread may outlive this call. Once the thread has started,
  // the list is no longer touched here; if the start fails, nobody else has it and it is deleted.
  Vector<string>* list = new Vector<string>(0, 5);
  (*list)[0] = step_id;
  int rc = NetProcess::startTask(&VxDaemon::forceVacatesThread, list, 0, "VxDaemon::forceVacatesThread");
  if (rc < 0) {
    dprintfx(D_ALWAYS, "%s: Cannot start new thread to vacate steps. rc = %d.\n", fn, rc);
    delete list;
  }
  ss->rel_stepRef("HierarchicalJobStartFailed");
}

}  // namespace schedd
