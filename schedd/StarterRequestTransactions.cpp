// StarterRequestTransactions: see StarterRequestTransactions.h.
#include "schedd/StarterRequestTransactions.h"

#include <cerrno>

#include "lib/log/dprintfx.h"
#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "lib/net/RouteDaemon.h"
#include "lib/net/VnStream.h"
#include "lib/process/VnNetProcess.h"
#include "lib/thread/Thread.h"
#include "lib/trans/AllCommands.h"
#include "schedd/ClusterAccess.h"
#include "schedd/ScheddStep.h"
#include "schedd/StepAccess.h"
#include "schedd/VxDaemon.h"
#include "schedd/VxStep.h"

namespace {

// The request comes from a starter of the step: the cluster's daemon user
// on one of the step's machines.  Step locked (or not yet shared).
bool fromStepMachine(InboundTransAction* t, VxStep* step) {
  // The cheap identity test comes first; the step's machines are walked only for the daemon user.
  if (!VnNetProcess::isClusterDaemonUser(t->identity())) return false;
  string peer = cluster::peerName(t);
  bool member = false;
  stepaccess::forEachMachine(step, [&](VnMachine* m, Status*) {
    // One match is enough and later machines cannot undo it. A step without machines leaves member
    // false, so the request is refused.
    if (m && cluster::nameCompare(m->name, peer) == 0) member = true;
  });
  return member;
}

}  // namespace

// Filters what goes out while the job is encoded: anything that is not a step passes, and a step
// passes only if its id equals sid. For a job with steps 0, 1 and 2 and sid naming 1, steps 0 and
// 2 answer 0.
int SendJobStepInboundTransaction::enableRoute(Element* e) {
  if (!e || e->sub_type() != VN_StepType) return 1;
  Step* s = dynamic_cast<Step*>(e);
  if (!s || !(s->step_id == sid)) return 0;
  dprintfx(D_DAEMON, "SEND_JOB_STEP: Sending step %s to Starter on %s.\n", sid.c_str(),
           cluster::peerName(this).c_str());
  return 1;
}

void SendJobStepInboundTransaction::do_command() {
  static const char* fn = "virtual void SendJobStepInboundTransaction::do_command()";
  VxDaemon* d = VxDaemon::theVxDaemon;
  stream->decode();
  // Without an id there is nothing to look up, so a failed read sets status to 0 and returns
  // before any ack is sent.
  if (!stream->route(sid, 1024)) {
    dprintfx(D_ALWAYS, "SEND_JOB_STEP: Error receiving step id from Starter. errno = %d.\n", errno);
    status = 0;
    return;
  }
  stream->skiprecord();
  dprintfx(D_TRACE, "@@@ SEND_JOB_STEP to startd stepid %s\n", sid.c_str());
  ScheddStep* ss = d->findStep(sid, fn);
  // The wrapper can be present with no step in it; both cases are answered as not found.
  bool allowed = ss && ss->step;
  if (allowed) {
    // A shared lock is enough here, since the check only reads the step's machines.
    ss->ShareLock(fn);
    allowed = fromStepMachine(this, ss->step);
    ss->UnLock(fn);
    if (!allowed)
      dprintfx(D_ALWAYS, "SEND_JOB_STEP: %s on %s is no starter of step %s; refused.\n", identity().user.c_str(),
               cluster::peerName(this).c_str(), sid.c_str());
  } else {
    dprintfx(D_ALWAYS, "SEND_JOB_STEP: Cannot find the data for step %s.\n", sid.c_str());
  }
  if (!allowed) {
    // A found step carries a reference that each way out has to give back, the refusal included.
    if (ss) ss->rel_stepRef(fn);
    if (!send_ack(0)) dprintfx(D_ALWAYS, "SEND_JOB_STEP: Error sending ack to Starter for step %s.\n", sid.c_str());
    return;
  }
  if (!send_ack(1)) dprintfx(D_ALWAYS, "SEND_JOB_STEP: Error sending ack to Starter for step %s.\n", sid.c_str());
  Job* job = ss->step->job();
  if (job) {
    // The job is read under its lock; the output the starter does not take
    // at once is kept by the stream and sent by the read of the
    // acknowledgement, which waits without the job's lock (a wait gives
    // the control lock up and takes it back: never with the job locked).
    stepaccess::lockJob(job, false);
    stream->encode();
    stream->routeFlag(VN_XactSchedd, VN_XactStarter, SendJobStepCmd);
    Thread* th = Thread::getThread();
    // This transaction is made the thread's current one for the length of the encoding, and the
    // earlier one is put back afterwards. The thread may be null, in which case neither is done.
    TransAction* previous = th ? th->current_transaction(this) : nullptr;
    // The record is closed only if the job was encoded in full; either failure clears ok, and then
    // no acknowledgement is waited for.
    int ok = Element::route_encode(*stream, job) && stream->endofrecord(1);
    if (th) th->current_transaction(previous);
    stepaccess::unlockJob(job);
    if (!ok) {
      dprintfx(D_ALWAYS, "SEND_JOB_STEP: Error sending job to Starter for step %s.\n", sid.c_str());
    } else {
      // The stream turns back to reading for the starter's int. Its value is not examined; only a
      // failure to receive it is logged.
      stream->decode();
      int ack = 0;
      if (!stream->skiprecord() || !stream->route(ack))
        dprintfx(D_ALWAYS, "SEND_JOB_STEP: cannot receive ack from Starter for step %s.\n", sid.c_str());
    }
  }
  ss->rel_stepRef(fn);
}

void MpichTerminateStepInboundTransaction::do_command() {
  VxDaemon* d = VxDaemon::theVxDaemon;
  stream->decode();
  // The id and then the message are read from the same record, in that order, before skiprecord
  // moves on. If either is missing, status becomes 0 and no step is touched.
  if (!stream->route(sid, 1024)) {
    dprintfx(D_ALWAYS, "MPICH_TERMINATE: Cannot receive step id.\n");
    status = 0;
    return;
  }
  if (!stream->route(error_msg, 1u << 16)) {
    dprintfx(D_ALWAYS, "MPICH_TERMINATE: Cannot receive Error Msg.\n");
    status = 0;
    return;
  }
  stream->skiprecord();
  dprintfx(D_FULLDEBUG | D_DAEMON, "%s: Received MPICH terminate message %s\n", sid.c_str(), error_msg.c_str());
  ScheddStep* ss = d->findStep(sid, "MpichTerm::do_command->findStep");
  if (!ss || !ss->step) {
    // A wrapper without a step still holds the reference from findStep, so it is released before
    // returning.
    if (ss) ss->rel_stepRef("MpichTerm::do_command->findStep");
    dprintfx(D_ALWAYS, "MPICH_TERMINATE: Invalid step %s.\n", sid.c_str());
    return;
  }
  // The exclusive lock covers the check, the message and the removal together, so the step's
  // machines cannot change between being checked and the step being removed.
  ss->Lock("MpichTerm::do_command");
  if (!fromStepMachine(this, ss->step)) {
    dprintfx(D_ALWAYS, "MPICH_TERMINATE: %s on %s is no starter of step %s; refused.\n", identity().user.c_str(),
             cluster::peerName(this).c_str(), sid.c_str());
  } else {
    // The message goes in before removeStep, so the step already carries it when its removal
    // starts.
    ss->step->appendMessages(error_msg);
    d->removeStep(ss, nullptr);
  }
  ss->UnLock("MpichTerm::do_command");
  ss->rel_stepRef("virtual void MpichTerminateStepInboundTransaction::do_command()");
}
