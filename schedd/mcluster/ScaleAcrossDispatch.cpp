// ScaleAcrossDispatch: see ScaleAcrossDispatch.h.
// ContextList's debug flag names come before the machine header's macro.
#include "lib/model/ContextList.h"
#include "schedd/mcluster/ScaleAcrossDispatch.h"

#include <string>
#include <vector>

#include "lib/config/VnConfig.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Ref.h"
#include "lib/model/Status.h"
#include "lib/model/Task.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnMCluster.h"
#include "lib/model/VnMachine.h"
#include "lib/net/VnStream.h"
#include "lib/net/datum.h"
#include "lib/process/NetProcess.h"
#include "lib/process/VnNetProcess.h"
#include "lib/thread/ControlLock.h"
#include "lib/thread/Event.h"
#include "lib/thread/Thread.h"
#include "lib/thread/Timer.h"
#include "lib/trans/AllCommands.h"
#include "schedd/core/ClusterAccess.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/TimeText.h"
#include "schedd/core/VxClusterAttribute.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxStep.h"
#include "schedd/dispatch/JobStatusOutboundTransaction.h"
#include "schedd/orders/ScheddManagerTransactions.h"

namespace schedd {

namespace {

// A transaction never handed to a queue: taken and released once.
void dropUnsent(OutboundTransAction* t, const char* label) {
  t->get_ref(label);
  t->rel_ref(label);
}

// The first instance of the step's master task, on a machine.
VnMachine* masterMachine(VxStep* step) {
  for (int n = 0; n < step->nodes.size(); ++n) {
    Node* node = step->nodes[n];
    if (!node) continue;
    for (int t = 0; t < node->tasks.size(); ++t) {
      Task* task = node->tasks[t];
      if (!task || task->_task_type != Task::MASTER) continue;
      if (task->task_instances.size() <= 0 || !task->task_instances[0]) return nullptr;
      TaskInstance* ti = task->task_instances[0];
      if (ti->machine) return ti->machine;
      if (ti->machine_name.empty()) return nullptr;
      return dynamic_cast<VnMachine*>(Machine::get_machine(ti->machine_name));
    }
  }
  return nullptr;
}

// Every cluster of the step has an attribute with at least one machine
// (also when the step has no cluster).
bool everyClusterHasMachines(VxStep* step) {
  UiLink<VnMCluster>* c = nullptr;
  for (VnMCluster* x = step->firstStepCluster(c); x; x = step->nextStepCluster(c)) {
    VxClusterAttribute* a = step->clusterAttribute(c);
    if (!a || a->machine_set.size() <= 0) return false;
  }
  return true;
}

// The connection comes from the central manager of `mc`: the daemon user
// on its host, or over TLS the cluster its certificate proved, from there.
bool fromCentralManagerOf(InboundTransAction* t, VnMCluster* mc) {
  const PeerIdentity& id = t->identity();
  if (!id.authenticated) return false;
  // Over TLS the host is the one the connection's start named, which the
  // listener took only as a gateway of the cluster the certificate proved.
  if (id.peerCluster())
    return id.cluster == std::string(mc->_name.c_str()) && mc->isCentralManager(string(id.host.c_str()));
  return mc->isCentralManager(cluster::peerName(t)) && VnNetProcess::isClusterDaemonUser(id);
}

struct TimerThreadArg {
  ScheddStep* ss;
  VxStep* step;
  int generation;
};

}  // namespace

// ---- the step's side ----

void VxStep::removeStepClusters(const std::vector<string>& names) {
  if (!step_clusters) return;
  for (const string& n : names) removeStepCluster(n);
}

void VxStep::generateMachineList() {
  if (!isScaleAcross() || !step_clusters) return;
  UiLink<VnMCluster>* c = nullptr;
  for (VnMCluster* x = firstStepCluster(c); x; x = nextStepCluster(c)) {
    VxClusterAttribute* a = clusterAttribute(c);
    if (!a) continue;
    UiLink<VnMachine>* mc = nullptr;
    for (VnMachine* m = a->machine_set.next(mc); m; m = a->machine_set.next(mc)) {
      Status* st = a->machine_set.find(*m);
      if (!st || machine_status.find(*m)) continue;
      addMachineStatus(*m, st);
    }
  }
}

void VxStep::moveMasterMachineToFront() {
  static const char* fn = "void VxStep::moveMasterMachineToFront()";
  VnMachine* master = masterMachine(this);
  if (!master) return;
  UiLink<VnMachine>* cursor = nullptr;
  VnMachine* first = getFirstMachine(cursor);
  Status* st = machine_status.find(*master);
  if (st && first != master) {
    st->get_ref(fn);
    master->get_ref(fn);
    cursor = nullptr;
    machine_status.delete_elem(*master, cursor);
    cursor = nullptr;
    machine_status.insert_first(*master, st, cursor);
    master->rel_ref(fn);
    st->rel_ref(fn);
  }
  UiLink<VnMCluster>* c = nullptr;
  bool at_front = true;
  for (VnMCluster* x = firstStepCluster(c); x; x = nextStepCluster(c), at_front = false) {
    VxClusterAttribute* a = clusterAttribute(c);
    if (!a || !a->moveMachineToFront(master)) continue;
    if (at_front) return;
    x->get_ref(fn);
    a->get_ref(fn);
    UiLink<VnMCluster>* d = nullptr;
    step_clusters->delete_elem(*x, d);
    d = nullptr;
    step_clusters->insert_first(*x, a, d);
    a->rel_ref(fn);
    x->rel_ref(fn);
    return;
  }
}

void VxStep::startSATimer(ScheddStep* ss) {
  static const char* fn = "void VxStep::startSATimer(ScheddStep*)";
  WorkState& w = work();
  if (!w.sa_event) w.sa_event = new Event();
  if (!w.sa_timer) w.sa_timer = new Timer();
  VnCluster* c = VnConfig::this_cluster;
  long long seconds = c ? c->client_timeout : 30;
  if (seconds < 1) seconds = 1;
  const bool armed = w.sa_timer->isEnabled() != 0;
  if (!armed) {
    // A new arming: a thread of an earlier one that has not ended yet sees
    // that it is no longer the one served and ends.
    w.sa_event->reset();
    w.sa_cancelled = false;
    ++w.sa_generation;
  }
  w.sa_timer->enable(seconds * 1000, w.sa_event);
  if (armed) return;
  ss->get_stepRef(fn);
  get_ref(fn);
  auto* arg = new TimerThreadArg{ss, this, w.sa_generation};
  const std::string name = "Scale across timer for step " + std::string(step_id.c_str());
  if (Thread::start(&VxStep::scaleAcrossTimerThread, arg, 0, name.c_str()) < 0) {
    w.sa_timer->cancel();
    w.sa_cancelled = true;
    dprintfx(D_ALWAYS, "%s: Cannot start scale across timer thread for step %s.\n", fn, step_id.c_str());
    delete arg;
    rel_ref(fn);
    ss->rel_stepRef(fn);
  }
}

void VxStep::cancelSATimer() {
  WorkState* made = workIfMade();
  if (!made || !made->sa_timer) return;
  WorkState& w = *made;
  w.sa_timer->cancel();
  w.sa_cancelled = true;
  if (w.sa_event) w.sa_event->post_once(1);
}

void VxStep::scaleAcrossTimerThread(void* p) {
  static const char* fn = "static void VxStep::scaleAcrossTimerThread(void*)";
  auto* arg = static_cast<TimerThreadArg*>(p);
  arg->step->scaleAcrossTimer(arg->ss, arg->generation);
  arg->step->rel_ref(fn);
  arg->ss->rel_stepRef(fn);
  delete arg;
}

void VxStep::scaleAcrossTimer(ScheddStep* ss, int generation) {
  static const char* fn = "void VxStep::scaleAcrossTimer(ScheddStep*)";
  // This thread holds a reference on the step: its event outlives the wait.
  // At the daemon's end it ends at once, vacating nothing.
  WorkState& w = work();
  int code = 0;
  while (w.sa_event->timed_wait(1000, &code) != 0) {
    NetProcess* p = NetProcess::theNetProcess;
    if (p && p->shuttingDown()) return;
  }
  fwork::gainControl();
  ss->Lock(fn);
  if (ss->step == this && generation == w.sa_generation) {
    w.sa_event->reset();
    const bool expired = code == 0 && !w.sa_cancelled;
    // Only a step still waiting for its clusters is vacated (not one that
    // was removed or held meanwhile).
    if (expired && (flags & FLAG_DISPATCHING) && state == STATE_IDLE) {
      UiLink<VnMCluster>* c = nullptr;
      for (VnMCluster* x = firstStepCluster(c); x; x = nextStepCluster(c)) {
        VxClusterAttribute* a = clusterAttribute(c);
        if (!a) break;
        if (a->machine_set.size() > 0) continue;
        dprintfx(D_ALWAYS, "%s: Step %s timed out waiting for resources.\n", fn, step_id.c_str());
        if (VxDaemon* d = VxDaemon::theVxDaemon) d->vacateStep(ss, nullptr);
        break;
      }
    }
  }
  ss->UnLock(fn);
  fwork::loseControl();
}

// ---- the daemon's side ----

int VxDaemon::dispatchScaleAcross(VnStream& stream, ScheddStep* ss, VxStep* step, Vector<string>& names) {
  static const char* fn = "int VxDaemon::dispatchScaleAcross(VnStream&, ScheddStep*, VxStep*, Vector<string>&)";
  step->flags |= Step::FLAG_DISPATCHING;
  std::vector<VnMCluster*> dropped;
  std::vector<string> dropped_names;
  UiLink<VnMCluster>* c = nullptr;
  for (VnMCluster* x = step->firstStepCluster(c); x; x = step->nextStepCluster(c)) {
    if (!step->clusterAttribute(c)) break;
    bool chosen = false;
    for (int i = 0; i < names.size() && !chosen; ++i) chosen = strcmpx(names[i].c_str(), x->_name.c_str()) == 0;
    if (chosen) {
      dprintfx(D_MCLUSTER, "%s: Dispatching step %s on cluster %s.\n", fn, step->step_id.c_str(), x->_name.c_str());
      continue;
    }
    dprintfx(D_MCLUSTER, "%s: Removing cluster %s from step %s.\n", fn, x->_name.c_str(), step->step_id.c_str());
    x->get_ref(fn);
    dropped.push_back(x);
    dropped_names.push_back(x->_name);
  }
  step->removeStepClusters(dropped_names);
  for (VnMCluster* x : dropped) {
    dprintfx(D_MCLUSTER, "%s: Sending REMOVED status to cluster %s for step %s.\n", fn, x->_name.c_str(),
             step->step_id.c_str());
    tellCM(ss, Step::STATE_REMOVED, x);
    x->rel_ref(fn);
  }
  if (everyClusterHasMachines(step)) {
    step->cancelSATimer();
    const unsigned word = stream.routeFlag();
    stream.routeFlag(0u);
    int r = startScaleAcrossStep(ss, step);
    stream.routeFlag(word);
    return r;
  }
  step->startSATimer(ss);
  storeStep(ss);
  return 1;
}

int VxDaemon::startScaleAcrossStep(ScheddStep* ss, VxStep* step) {
  static const char* fn = "int VxDaemon::startScaleAcrossStep(ScheddStep*, VxStep*)";
  if (!step->matchingDispatchTimes()) {
    vacateStep(ss, nullptr);
    return -1;
  }
  dprintfx(D_MCLUSTER, "%s: All clusters are ready to start step %s.\n", fn, step->step_id.c_str());
  step->verify_content();
  // The step runs on the union of its clusters' machines (behind the ones
  // of this cluster the dispatch named).
  step->generateMachineList();
  step->moveMasterMachineToFront();
  int r = initiateStepStart(ss, step);
  step->flags &= ~Step::FLAG_DISPATCHING;
  if (r == 1) tellCM(ss, Step::STATE_PENDING, static_cast<VnMCluster*>(nullptr));
  return r;
}

int VxDaemon::receiveLocalResources(VnStream& stream, Machine* cm, LocalResourcesInboundTransaction* t) {
  static const char* fn = "int VxDaemon::receiveLocalResources(VnStream&, Machine*, LocalResourcesInboundTransaction*)";
  const string from = cm ? cluster::peerName(t) : string("(unknown)");
  string sid, cid;
  int dispatch_time = 0;
  stream.decode();
  if (!stream.route(sid, 1024)) {
    dprintfx(D_ALWAYS, "%s: Cannot receive step id from CM at %s.\n", fn, from.c_str());
    return 0;
  }
  if (!stream.route(cid, 1024)) {
    dprintfx(D_ALWAYS, "%s: Cannot receive cluster id from CM at %s.\n", fn, from.c_str());
    return 0;
  }
  if (!stream.route(dispatch_time)) {
    dprintfx(D_ALWAYS, "%s: Cannot receive dispatch_time from CM at %s on cluster %s for step %s.\n", fn,
             from.c_str(), cid.c_str(), sid.c_str());
    return 0;
  }
  const string when = localTimeText(dispatch_time);
  // Only the named cluster's central manager speaks for it; anyone else
  // is answered as a cluster that is not configured (nothing is sent).
  VnCluster* here = VnConfig::this_cluster;
  VnMCluster* mc = here ? here->getRemoteClusterNamed(cid) : nullptr;
  if (!mc) {
    dprintfx(D_ALWAYS, "%s: Transaction received from cluster %s, which is not a configured cluster.\n", fn,
             cid.c_str());
  } else if (!fromCentralManagerOf(t, mc)) {
    dprintfx(D_ALWAYS, "%s: Resources for step %s from %s, which is not the central manager of cluster %s; refused.\n",
             fn, sid.c_str(), from.c_str(), cid.c_str());
    mc->rel_ref(fn);
    mc = nullptr;
  }
  // The step that follows is read into memory before the step's lock is
  // taken (a read that waits lends the control lock).
  std::vector<char> bytes;
  int read = stream.readRecordRest(bytes, kMaxLocalResourcesBytes);
  if (read < 0) {
    dprintfx(D_ALWAYS, "%s: The resources for step %s from CM at %s are longer than %zu bytes; refused.\n", fn,
             sid.c_str(), from.c_str(), kMaxLocalResourcesBytes);
    bytes.clear();
    stream.drainInput(static_cast<long>(kMaxLocalResourcesBytes), 200);
  }
  ScheddStep* ss = findStep(sid, fn);
  if (ss) ss->Lock(fn);
  VxStep* step = ss ? ss->step : nullptr;
  int ack = -1;
  bool accepted = false;
  VnMCluster* sc = nullptr;
  VxClusterAttribute* attr = nullptr;
  UiLink<VnMCluster>* cursor = nullptr;
  if (!step) {
    dprintfx(D_ALWAYS, "%s: Step %s cannot be found for resources sent by CM at %s on cluster %s.\n", fn,
             sid.c_str(), from.c_str(), cid.c_str());
    if (mc) {
      auto* j = new JobStatusOutboundTransaction(sid, RemoteJobRemovedCmd);
      if (!mc->queueCM(j)) dropUnsent(j, fn);
    }
  } else if (!mc) {
    // Refused, and nothing is said to a cluster that is not configured.
  } else if (step->state != Step::STATE_IDLE) {
    dprintfx(D_ALWAYS, "%s: Step %s is not ready to receive resources. Step is in %s state.\n", fn, sid.c_str(),
             Step::stateName(step->state));
    auto* r = new ResetCMOutboundTransaction(RemoteScheddResetCmd);
    if (!mc->queueCM(r)) dropUnsent(r, fn);
  } else if (!(sc = step->stepCluster(cid, cursor))) {
    dprintfx(D_ALWAYS, "%s: Step cluster, %s, not found for step %s.\n", fn, cid.c_str(), sid.c_str());
    tellCM(ss, Step::STATE_REMOVED, mc);
  } else if (!(attr = step->clusterAttribute(cursor))) {
    dprintfx(D_ALWAYS, "%s: Step cluster attribute for %s not found for step %s.\n", fn, cid.c_str(), sid.c_str());
    tellCM(ss, Step::STATE_REMOVED, mc);
    sc = nullptr;
  } else if (attr->machine_set.size() > 0) {
    dprintfx(D_ALWAYS,
             "%s: CM at %s on cluster %s unexpectedly sent resources for Step %s (dispatched at %s). %d machines "
             "have already been received from cluster %s.\n",
             fn, from.c_str(), cid.c_str(), sid.c_str(), when.c_str(), attr->machine_set.size(), cid.c_str());
    sc = nullptr;
    attr = nullptr;
  } else {
    accepted = true;
    sc->get_ref(fn);
    attr->get_ref(fn);
  }
  if (!accepted) {
    sc = nullptr;
    attr = nullptr;
  }
  const bool sender_speaks = mc != nullptr;
  if (mc) mc->rel_ref(fn);
  // The step with the cluster's machines: into an object of its own.
  Ref<Step> copy(VxStep::createVxStep(), fn);
  auto* order = dynamic_cast<VxStep*>(copy.get());
  bool ok = read > 0 && order;
  if (ok) {
    datum buf(bytes.data(), static_cast<int>(bytes.size()));
    VnStream mem(buf, XDR_DECODE);
    mem.takeSettings(stream);
    mem.routeFlag(VN_XactCM, VN_XactSchedd, LocalResourcesTx);
    Element* e = order;
    ok = Element::route_decode(mem, e) && e == order && order->step_id == sid;
    if (e && e != order) Element::discard(e);
    if (ok && order->machine_status.size() > kMaxLocalResourcesMachines) {
      dprintfx(D_ALWAYS, "%s: CM at %s on cluster %s sent %d machines for step %s; refused.\n", fn, from.c_str(),
               cid.c_str(), order->machine_status.size(), sid.c_str());
      ok = false;
    }
    if (ok) {
      UiLink<VnMachine>* mcur = nullptr;
      for (VnMachine* m = order->machine_status.next(mcur); m; m = order->machine_status.next(mcur)) {
        m->get_ref(fn);
        t->machine_list.push_back(m);
      }
    }
    if (ok && accepted) {
      dprintfx(D_DAEMON, "%s: Received local resources from CM at %s on cluster %s for step %s (dispatched at %s).\n",
               fn, from.c_str(), cid.c_str(), sid.c_str(), when.c_str());
      // The rest of the central manager's copy (its nodes and task
      // instances) goes into the step as a start order's does; the step's
      // own flags, dispatch time and machines stay.
      const int step_dispatch = step->dispatch_time, step_flags = step->flags;
      std::vector<std::pair<VnMachine*, Status*>> kept;
      UiLink<VnMachine>* kcur = nullptr;
      for (VnMachine* m = step->machine_status.next(kcur); m; m = step->machine_status.next(kcur)) {
        Status* st = step->machine_status.find(*m);
        if (!st) continue;
        m->get_ref(fn);
        st->get_ref(fn);
        kept.emplace_back(m, st);
      }
      order->machine_status.clearList();
      ok = applyStartOrder(mem, order, step);
      step->dispatch_time = step_dispatch;
      step->flags = step_flags;
      step->machine_status.clearList();
      for (auto& [m, st] : kept) {
        step->addMachineStatus(*m, st);
        st->rel_ref(fn);
        m->rel_ref(fn);
      }
      if (!ok) accepted = false;
    }
  }
  if (!ok) {
    dprintfx(D_ALWAYS, "%s: Failed to receive step %s from CM at %s on cluster %s.\n", fn, sid.c_str(),
             from.c_str(), cid.c_str());
    // The central managers redistribute a step still waiting for its
    // clusters; a step that was started keeps what it runs on, and a peer
    // that does not speak for the cluster changes nothing.
    if (step && sender_speaks && step->state == Step::STATE_IDLE) step->removeDispatchData();
  } else if (accepted) {
    for (VnMachine* m : t->machine_list) {
      Status* st = new Status();
      st->machine_name = m->name;
      UiLink<VnMachine>* mcur = nullptr;
      attr->machine_set.insert_last(*m, st, mcur);
    }
    attr->_state = Step::STATE_PENDING;
    attr->dispatch_time = dispatch_time;
    ack = 1;
    if (everyClusterHasMachines(step) && (step->flags & Step::FLAG_DISPATCHING)) {
      step->cancelSATimer();
      ack = startScaleAcrossStep(ss, step);
    } else {
      storeStep(ss);
    }
  }
  stream.encode();
  if (!stream.route(ack) || !stream.endofrecord(1))
    dprintfx(D_ALWAYS, "%s: Cannot send acknowledgement to CM at %s on cluster %s for step %s (dispatched at %s).\n",
             fn, from.c_str(), cid.c_str(), sid.c_str(), when.c_str());
  if (attr) attr->rel_ref(fn);
  if (sc) sc->rel_ref(fn);
  if (ss) {
    ss->UnLock(fn);
    ss->rel_stepRef(fn);
  }
  return ack;
}

// ---- the transaction ----

LocalResourcesInboundTransaction::~LocalResourcesInboundTransaction() {
  for (VnMachine* m : machine_list) m->rel_ref("LocalResourcesInboundTransaction");
}

void LocalResourcesInboundTransaction::do_command() {
  dprintfx(D_TRACE, "@@@ LocalResourcesTx\n");
  status = VxDaemon::theVxDaemon ? VxDaemon::theVxDaemon->receiveLocalResources(*stream, machine, this) : 0;
}

}  // namespace schedd
