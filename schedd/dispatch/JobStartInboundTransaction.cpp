// JobStartInboundTransaction, BarrierInboundTransaction and
// MpichReadyInboundTransaction: see JobStartInboundTransaction.h.
#include "schedd/dispatch/JobStartInboundTransaction.h"

#include "lib/net/RouteDaemon.h"
#include "lib/log/dprintfx.h"
#include "lib/net/VnStream.h"
#include "schedd/core/ClusterAccess.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxStep.h"
#include "schedd/dispatch/StarterRequestTransactions.h"
#include "lib/log/LogText.h"

namespace schedd {

// Passes start orders on to the daemon, counts machines at a step's barrier and records a step's
// master port. The barrier and port handlers follow one pattern: read the record, find the step,
// lock it, check that the sender belongs to it, then change it. The reference that findStep gives
// is released on every path after a successful find, and only after the unlock.
void JobStartInboundTransaction::do_command() {
  int cmd = stream->routeCommand();
  stream->routeFlag(VN_XactCM, VN_XactSchedd, cmd);
  VxDaemon::theVxDaemon->jobStartCommand(*stream);
}

void BarrierInboundTransaction::do_command() {
  static const char* fn = "virtual void BarrierInboundTransaction::do_command()";
  string sid;
  stream->decode();
  if (!stream->route(sid, 1024)) {
    status = 0;
    return;
  }
  string sender = cluster::peerName(this);
  dprintfx(D_TRACE, "BARRIER: %s is ready to barrier removal for step %s.\n", sender.c_str(),
           sid.c_str());
  VxDaemon* d = VxDaemon::theVxDaemon;
  ScheddStep* ss = d->findStep(sid, fn);
  if (!ss) return;
  if (!ss->step) {
    ss->rel_stepRef(fn);
    return;
  }
  // barrier_count is negative while no round is open. With three machines the first arrival sets
  // it to 2, the second lowers it to 1, and the third brings it to 0, which opens the barrier and
  // resets the count to -1. With a single machine the first arrival sets 0 and opens it at once.
  bool open = false;
  ss->Lock(fn);
  // The step is read again because the test above ran without the lock. A step that is null here
  // is never counted, so open stays false and sendRemoveBarrier gets no null.
  VxStep* step = ss->step;
  bool member = false;
  string name;
  stepaccess::forEachMachine(step, [&](VnMachine* m, Status*) {
    if (!member && m && cluster::nameCompare(m->name, sender) == 0) {
      member = true;
      // Keeps the name as the step's machine list has it, not as the sender gave it, so that the
      // exact comparison with earlier arrivals below finds a repeat.
      name = m->name;
    }
  });
  bool counted = false;
  if (VxStep::WorkState* kept = step ? step->workIfMade() : nullptr)
    for (const string& a : kept->barrier_arrivals)
      if (a == name) counted = true;
  if (!member) {
    dprintfx(D_ALWAYS, "BARRIER: %s is not a machine of step %s; not counted.\n", sender.c_str(), sid.c_str());
  } else if (counted) {
    dprintfx(D_ALWAYS, "BARRIER: %s was already counted at the barrier of step %s.\n", sender.c_str(),
             sid.c_str());
  } else if (step) {
    VxStep::WorkState& work = step->work();
    work.barrier_arrivals.push_back(name);
    if (work.barrier_count < 0)
      work.barrier_count = step->machine_status.size() - 1;
    else
      --work.barrier_count;
    if (work.barrier_count <= 0) {
      work.barrier_count = -1;
      // The arrivals must be emptied together with the count, or every machine would be taken as
      // already counted in the next round.
      work.barrier_arrivals.clear();
      open = true;
    }
  }
  if (open) {
    d->sendRemoveBarrier(step);
    dprintfx(D_TRACE, "BARRIER: The barrier is open. Sent remove barrier for step %s.\n", sid.c_str());
  }
  ss->UnLock(fn);
  ss->rel_stepRef(fn);
}

void MpichReadyInboundTransaction::do_command() {
  string sid;
  int port = -1;
  stream->decode();
  if (!stream->route(sid, 1024)) {
    dprintfx(D_ALWAYS, "MPICH_READY: Cannot receive step id.\n");
    status = 0;
    return;
  }
  if (!stream->route(port)) {
    dprintfx(D_ALWAYS, "MPICH_READY: Cannot receive master port.\n");
    status = 0;
    return;
  }
  // The id comes from the peer, so the log lines from here on show an escaped copy, while the
  // lookup uses the id as received.
  const std::string shown = escapeForLog(sid.c_str());
  dprintfx(D_FULLDEBUG | D_DAEMON, "MPICH_READY: Received port %d for step %s.\n", port, shown.c_str());
  // Ports 1 and 65535 pass, 0 and 65536 do not. The test comes before findStep, so this return has
  // no reference to release.
  if (port < 1 || port > 65535) {
    dprintfx(D_ALWAYS, "MPICH_READY: Port %d of step %s is not a port; refused.\n", port, shown.c_str());
    return;
  }
  VxDaemon* d = VxDaemon::theVxDaemon;
  ScheddStep* ss = d->findStep(sid, "MpichReadyTx::do_command->findStep");
  if (!ss) {
    dprintfx(D_ALWAYS, "MPICH_READY: Invalid step %s.\n", shown.c_str());
    return;
  }
  ss->Lock("MpichReady::do_command");
  // Only a starter of the step names where its tasks reach their master.
  if (ss->step && fromStepMachine(this, ss->step)) {
    // The port is stored before the attempt to send it, and both happen under the step's lock.
    ss->master_port = port;
    d->tryToSendMasterPort(ss);
  } else {
    dprintfx(D_ALWAYS, "MPICH_READY: The port of step %s does not come from a starter of the step; refused.\n",
             shown.c_str());
  }
  ss->UnLock("MpichReady::do_command");
  ss->rel_stepRef("virtual void MpichReadyInboundTransaction::do_command()");
}

}  // namespace schedd
