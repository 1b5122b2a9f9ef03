// VxDaemonHierCmds: job commands down the node tree of a step (103), the
// choice of the machines that get them, the barrier release and the master
// port of a parallel step.
#include "lib/model/Ref.h"
#include "lib/trans/AllCommands.h"
#include "lib/fwork/HierarchicalCommunique.h"
#include "lib/thread/Thread.h"
#include "lib/log/dprintfx.h"
#include "schedd/core/ClusterAccess.h"
#include "schedd/core/RecoveryTable.h"
#include "schedd/orders/ScheddJobCmd.h"
#include "schedd/core/ScheddMachine.h"
#include "schedd/orders/ScheddMasterPort.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxStep.h"

namespace schedd {

namespace {
// The name put on a communique as its originator. The cluster's own machine record wins, and the
// daemon's host name serves only when there is no such record.
string localName(VxDaemon* d) {
  if (ScheddMachine* lm = cluster::localMachine()) return lm->name;
  return d->localHostName();
}

// Sends the job command `jc` (the caller's) on the communique.
void sendJobCmdOn(HierarchicalCommunique* hc, ScheddJobCmd* jc, VxDaemon* d, string& step_id, int cmd,
                  Vector<string>* f_nodes, time_t dsp_time, int adpt_preemptable, int* sig, Vector<string>* d_nodes,
                  Vector<string>* a_nodes) {
  static const char* fn =
      "void VxDaemon::sendHierJobCmd(HierarchicalCommunique*, string&, int, Vector<string>*, time_t, Boolean, "
      "int*, Vector<string>*, Vector<string>*)";
  jc->step_id = step_id;
  jc->command = cmd;
  jc->dispatch_time = static_cast<int>(dsp_time);
  jc->signal = sig ? *sig : 0;
  // The flag tells a given signal from none, since the signal field is 0 without one. A pointer to
  // 15 gives signal 15 and flag 1; a null pointer gives 0 and 0.
  jc->signal_flag = sig ? 1 : 0;
  // A null list and an empty one mean the same here: the field is left as the new record has it.
  // Callers may therefore pass an empty fail list without checking it.
  if (f_nodes && f_nodes->size() > 0) jc->fail_nodes = *f_nodes;
  if (d_nodes && d_nodes->size() > 0) jc->departure_nodes = *d_nodes;
  if (a_nodes && a_nodes->size() > 0) jc->arrival_nodes = *a_nodes;
  // Only a preemption carries this value; the 1 that the other callers pass has no effect.
  if (cmd == JobPreemptCmd) jc->adapter_preemptable = adpt_preemptable;
  dprintfx(D_HIERARCHY, "H_JOBCMD: %s: Set ScheddJobCmd as data for HierarchicalCommunique for step %s.\n", fn,
           step_id.c_str());
  hc->data(jc);
  string me = localName(d);
  hc->originator(me);
  dprintfx(D_HIERARCHY, "H_JOBCMD: %s: HC originator is %s for step %s.\n", fn, me.c_str(), step_id.c_str());
  // A negative result means that no task took over the communique, so its reference is released
  // here. After this call the communique may be gone, and callers must not use it again.
  if (NetProcess::startTask(&HierarchicalCommunique::rootSend, hc, 0, "HierarchicalCommunique::rootSend") < 0)
    hc->rel_ref(fn);
}
}  // namespace

void VxDaemon::sendHierJobCmd(HierarchicalCommunique* hc, string& step_id, int cmd, Vector<string>* f_nodes,
                              time_t dsp_time, int adpt_preemptable, int* sig, Vector<string>* d_nodes,
                              Vector<string>* a_nodes) {
  static const char* fn =
      "void VxDaemon::sendHierJobCmd(HierarchicalCommunique*, string&, int, Vector<string>*, time_t, Boolean, "
      "int*, Vector<string>*, Vector<string>*)";
  Ref<ScheddJobCmd> jc(new ScheddJobCmd(), fn);
  sendJobCmdOn(hc, jc.get(), this, step_id, cmd, f_nodes, dsp_time, adpt_preemptable, sig, d_nodes, a_nodes);
}

// Sends a command again to chosen machines under an attempt number. The number has to be in the
// record before sendJobCmdOn, because that call starts the sending task.
void VxDaemon::resendHierJobCmd(string& step_id, int cmd, Vector<string>& dest, time_t dsp_time, int* sig,
                                int attempt) {
  static const char* fn = "void VxDaemon::resendHierJobCmd(string&, int, Vector<string>&, time_t, int*, int)";
  HierarchicalCommunique* hc = new HierarchicalCommunique(VN_XactSchedd, VN_XactStartd, 0);
  hc->port(startdStreamPort());
  hc->destination(dest);
  Ref<ScheddJobCmd> jc(new ScheddJobCmd(), fn);
  jc->attempt = attempt;
  sendJobCmdOn(hc, jc.get(), this, step_id, cmd, nullptr, dsp_time, 1, sig, nullptr, nullptr);
}

void VxDaemon::sendHierJobCmd(string& step_id, int cmd, Vector<string>& dest_nodelist,
                              Vector<string>* fail_nodelist, time_t dsp_time, int* sig) {
  static const char* fn =
      "void VxDaemon::sendHierJobCmd(string&, int, Vector<string>&, Vector<string>*, time_t, int*)";
  HierarchicalCommunique* hc = new HierarchicalCommunique(VN_XactSchedd, VN_XactStartd, 0);
  hc->port(startdStreamPort());
  // The list is put into text only when the trace is on. Two machines a and b give "[0] a [1] b ".
  if (dprintf_flag_is_set(D_HIERARCHY)) {
    string text;
    for (int i = 0; i < dest_nodelist.size(); ++i) {
      char n[32];
      snprintf(n, sizeof n, "[%d] ", i);
      text += n;
      text += dest_nodelist[i];
      text += " ";
    }
    dprintfx(D_HIERARCHY,
             "%s: Instantiated Hierachical Communique with transaction %s for step %s. destination list = \" %s\"\n",
             fn, transaction_name(cmd), step_id.c_str(), text.c_str());
  }
  hc->destination(dest_nodelist);
  sendHierJobCmd(hc, step_id, cmd, fail_nodelist, dsp_time, 1, sig, nullptr, nullptr);
}

// Sorts the step's machines into those that get the order and those that do not, then sends one
// communique. The result is 1 only if every machine gave 1: a kill with one completed and one
// running machine gives 1 & 0 = 0, with the first on the fail list and the second as destination.
// A step without machines gives 1 and sends nothing.
int VxDaemon::sendCommands(ScheddStep* ss, VxStep* step, int cmd, int* sig) {
  int result = 1;
  Vector<string> dest(0, 5), fail(0, 5);
  stepaccess::forEachMachine(step, [&](VnMachine* m, Status* st) {
    result &= getDestinationNodes(cmd, ss, dynamic_cast<ScheddMachine*>(m), st, dest, fail);
  });
  if (dest.size() > 0) {
    string id = step->step_id;
    sendHierJobCmd(id, cmd, dest, &fail, step->dispatch_time, sig);
  }
  return result;
}

// Decides for one machine whether it gets the command, and moves its state where the command
// requires it. A missing status or machine gives 1, which leaves the caller's result and both
// lists unchanged.
int VxDaemon::getDestinationNodes(int cmd, ScheddStep* ss, ScheddMachine* m, Status* st,
                                  Vector<string>& dest, Vector<string>& fail) {
  if (!st || !m) return 1;
  using namespace recovery;
  // The state is read once, so the tests below judge the state on entry even after requeueStep was
  // called.
  int s = st->state;
  auto toDest = [&]() { dest[dest.size()] = m->name; };
  auto toFail = [&]() { fail[fail.size()] = m->name; };
  auto live = [&]() {
    return s == MachPending || s == MachReady || s == MachSomeRunning || s == MachRunning ||
           s == MachPreempted || s == MachPreemptPending || s == MachResumePending;
  };
  switch (cmd) {
    case KillJobCmd:
      // A machine that is idle or down is marked removed on the spot, without an order. One
      // already completed or removed keeps its state.
      if (s == MachIdle) {
        ss->requeueStep(m, st, MachRemoved);
        toFail();
        return 1;
      }
      if (s == MachCompleted || s == MachRemoved) {
        toFail();
        return 1;
      }
      if (s == MachMachineDown) {
        ss->requeueStep(m, st, MachRemoved);
        toFail();
        return 1;
      }
      // Such a step gets no remove order and no state change here. The test stands after the idle,
      // finished and down cases, which are still settled for it.
      if (ss->step && (ss->step->flags & Step::FLAG_NO_ALLOCATE)) return 1;
      // The pending state is set before the machine is listed. MachRemovePending is not among the
      // live states, so a repeated kill sends no second order but still returns 0.
      if (live()) {
        ss->requeueStep(m, st, MachRemovePending);
        dprintfx(D_DAEMON, "%s: Step %s queueing remove order to %s.\n", "VxDaemon::getDestinationNodes",
                 ss->ssid.c_str(), m->name.c_str());
        toDest();
      }
      return 0;
    case VerifyJobCmd:
      if (s == MachIdle || s == MachCompleted || s == MachRemoved) toFail();
      else toDest();
      return 1;
    case VacateJobCmd:
      if (s == MachIdle) {
        toFail();
        return 1;
      }
      // Unlike a kill, a vacate turns a completed or down machine back to idle.
      if (s == MachCompleted || s == MachMachineDown) {
        ss->requeueStep(m, st, MachIdle);
        toFail();
        return 1;
      }
      if (live()) {
        ss->requeueStep(m, st, MachVacatePending);
        dprintfx(D_DAEMON, "%s: Step %s queueing vacate order to %s.\n", "VxDaemon::getDestinationNodes",
                 ss->ssid.c_str(), m->name.c_str());
        toDest();
        return 0;
      }
      if (s == MachRejected || s == MachVacated) toFail();
      return 0;
    case CompleteJobCmd:
      // These machines are marked completed locally; nothing has to be sent to them.
      if (s == MachIdle || s == MachRemoved) {
        ss->requeueStep(m, st, MachCompleted);
        return 1;
      }
      if (s == MachCompleted) return 1;
      toDest();
      return 0;
    case SignalJobCmd:
      toDest();
      return 1;
    default:
      return 1;
  }
}

// Releases the barrier on every machine of the step, whatever its state. The fail list stays empty
// and so never enters the record.
int VxDaemon::sendRemoveBarrier(VxStep* step) {
  Vector<string> list(0, 5), fail(0, 5);
  stepaccess::forEachMachine(step, [&](VnMachine* m, Status*) { list[list.size()] = m->name; });
  if (list.size() > 0) {
    string id = step->step_id;
    sendHierJobCmd(id, BarrierCmd, list, &fail, step->dispatch_time, nullptr);
  }
  return 1;
}

// Sends the master port once all machines of a parallel step are ready. With three of four ready
// it returns without sending and arranges no retry, so it has to be called again when another
// machine becomes ready.
void VxDaemon::tryToSendMasterPort(ScheddStep* ss) {
  static const char* fn = "void VxDaemon::tryToSendMasterPort(ScheddStep*)";
  VxStep* step = ss->step;
  if (!step) return;
  Job* job = step->job();
  if (job && job->job_type == Job::INTERACTIVE) return;
  dprintfx(D_FULLDEBUG | D_DAEMON, "%s: Trying to send Master Port for step %s.\n", fn, ss->ssid.c_str());
  int n = ss->machineCount();
  for (int i = 0; i < n; ++i) {
    VnMachine* m = ss->machine_list ? ss->machine_list[i] : nullptr;
    Status* st = m ? stepaccess::statusOf(step, m) : nullptr;
    // A gap in the machine list or a missing status counts as not ready. The loops below can
    // therefore use each entry without a null check.
    if (!st || st->state != Status::STATE_READY) return;
  }
  // With no machines the loop above passes, so the count is tested here, before entry 0 is used as
  // the master. The communique is created only after the last early return, so none is left
  // unreleased.
  if (step->parallel_type != Step::PARALLEL || n == 0) return;
  HierarchicalCommunique* hc = new HierarchicalCommunique(VN_XactSchedd, VN_XactStartd, 1);
  hc->port(startdStreamPort());
  dprintfx(D_HIERARCHY, "H_SENDPORT: %s: Instantiated Hierachical Communique for step %s.\n", fn,
           ss->ssid.c_str());
  for (int i = 0; i < n; ++i) {
    hc->destination(ss->machine_list[i]->name);
    dprintfx(D_HIERARCHY, "H_SENDPORT: %s: Added destination machine %s for step %s.\n", fn,
             ss->machine_list[i]->name.c_str(), ss->ssid.c_str());
  }
  dprintfx(D_HIERARCHY, "H_SENDPORT: %s: Instantiating Job Start Order for step %s.\n", fn, ss->ssid.c_str());
  Ref<ScheddMasterPort> mp(new ScheddMasterPort(), fn);
  mp->step_id = ss->ssid;
  mp->port = ss->master_port;
  mp->master = ss->machine_list[0]->name;
  dprintfx(D_HIERARCHY, "H_SENDPORT: %s: The step task instance count is %d.\n", ss->ssid.c_str(),
           step->taskInstanceCount());
  dprintfx(D_HIERARCHY, "H_SENDPORT:%s:Set ScheddMasterPort as data for HierarchicalCommunique for step %s.\n",
           fn, ss->ssid.c_str());
  hc->data(mp.get());
  string me = localName(this);
  hc->originator(me);
  dprintfx(D_HIERARCHY, "H_SENDPORT: %s: HC originator is %s for step %s.\n", fn, me.c_str(), ss->ssid.c_str());
  if (NetProcess::startTask(&HierarchicalCommunique::rootSend, hc, 0, "HierarchicalCommunique::rootSend") < 0)
    hc->rel_ref(fn);
}

}  // namespace schedd
