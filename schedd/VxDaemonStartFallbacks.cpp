// VxDaemonStartFallbacks: the least of rejection and vacate that the start
// path needs: a start the daemon refuses goes back to idle (the central
// manager is told), a start order the tree could not deliver vacates the
// step on a thread, and a forced rejection (a master port that could not
// be delivered) vacates the step on a thread.
#include <cstring>
#include <ctime>

#include "lib/trans/AllCommands.h"
#include "lib/trans/OutboundTransAction.h"
#include "lib/thread/Thread.h"
#include "lib/log/dprintfx.h"
#include "lib/net/VnStream.h"
#include "lib/store/JobQueue.h"
#include "schedd/RecoveryTable.h"
#include "schedd/ScheddMachine.h"
#include "schedd/ScheddStep.h"
#include "schedd/StepAccess.h"
#include "schedd/VxDaemon.h"
#include "schedd/VxStep.h"

namespace {

// Every machine of the step off its queue, back to idle.
void machinesIdle(ScheddStep* ss) {
  stepaccess::forEachMachine(ss->step, [&](VnMachine* m, Status* st) {
    if (st) ss->requeueStep(dynamic_cast<ScheddMachine*>(m), st, recovery::MachIdle);
  });
}

struct RejectArgs {
  ScheddStep* ss;
  VnMachine* machine;
  string reason;
  bool counted;
};

void forceRejectThread(void* arg) {
  RejectArgs* a = static_cast<RejectArgs*>(arg);
  VxDaemon* d = VxDaemon::theVxDaemon;
  ScheddStep* ss = a->ss;
  ss->Lock("forceRejectThread");
  // An uncounted rejection is taken off the count in advance; the count
  // comes back when the step did not enter STATE_REJECT_PENDING after all.
  if (!a->counted) --ss->reject_count;
  int index = -1;
  for (int i = 0; ss->step && i < ss->machineCount(); ++i)
    if (ss->machine_list[i] == a->machine) {
      index = i;
      break;
    }
  if (index >= 0) {
    string text = string("The Schedd daemon forced this step into reject state. ") + a->reason;
    if (Status* st = stepaccess::statusOf(ss->step, a->machine)) {
      st->setMessage(text, Status::MSG_ERROR);
      ss->completion_record[index] = st;
    }
    d->updateJobStatus(ss, Status::STATE_REJECTED, index);
  }
  if (!a->counted && !(ss->step && ss->step->state == Step::STATE_REJECT_PENDING)) ++ss->reject_count;
  ss->UnLock("forceRejectThread");
  ss->rel_stepRef("forceReject");
  delete a;
}

}  // namespace

void VxDaemon::scheddRejectStep(ScheddStep* ss) {
  VxStep* step = ss->step;
  if (!step) return;
  ++ss->reject_count;
  dprintfx(D_ALWAYS, "REJECT_STEP: Step %s is rejected by the job-queue daemon and goes back to idle.\n",
           ss->ssid.c_str());
  machinesIdle(ss);
  requeueStep(ss, Step::STATE_IDLE);
  tellCM(ss, Step::STATE_REJECTED, static_cast<VnMCluster*>(nullptr));
  if (jobQueue) jobQueue->update(*step);
}

void VxDaemon::forceReject(ScheddStep* ss, VnMachine* m, const string& reason, bool counted) {
  RejectArgs* a = new RejectArgs{ss, m, reason, counted};
  ss->get_stepRef("forceReject");
  int rc = Thread::start(&forceRejectThread, a, 1, "forceRejectThread");
  if (rc < 0) {
    dprintfx(D_ALWAYS, "forceReject: Cannot start thread to reject step %s.  rc = %d\n", ss->ssid.c_str(), rc);
    ss->rel_stepRef("forceReject");
    delete a;
    return;
  }
  dprintfx(D_DAEMON, "forceReject: Thread TI-%d successfully started to reject step.\n", rc);
}

void VxDaemon::forceVacatesThread(void* arg) {
  static const char* fn = "static void VxDaemon::forceVacatesThread(void*)";
  Vector<string>* list = static_cast<Vector<string>*>(arg);
  VxDaemon* d = VxDaemon::theVxDaemon;
  for (int i = 0; d && i < list->size(); ++i) {
    ScheddStep* ss = d->findStep((*list)[i], fn);
    if (!ss) {
      dprintfx(D_ALWAYS, "%s: Could not find corresponding ScheddStep for %s.\n", fn, (*list)[i].c_str());
      continue;
    }
    dprintfx(D_DAEMON, "%s: Found corresponding ScheddStep for %s.\n", fn, (*list)[i].c_str());
    ss->Lock(fn);
    d->vacateStep(ss, nullptr);
    ss->UnLock(fn);
    ss->rel_stepRef(fn);
  }
  delete list;
}
