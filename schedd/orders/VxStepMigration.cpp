// VxStepMigration: the job-queue daemon's side of a migration on the step:
// the orders to the arrival machines' node daemons and to the master of
// the migration host, the ends to the central manager and the requester,
// the node-tree commands, the wind-down after an abort, the give-up of an
// order that could not be delivered, and the periodic check of the master.
// Every operation runs with the step wrapper locked by its caller, except
// the timer's action, which looks its step up and locks it itself.
#include <ctime>
#include <functional>
#include <string>

#include "lib/fwork/HierarchicalCommunique.h"
#include "lib/fwork/MigrateOrderOutboundTransaction.h"
#include "lib/fwork/MigrateUpdateOutboundTransaction.h"
#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Job.h"
#include "lib/model/MigrateUpdateData.h"
#include "lib/model/Task.h"
#include "lib/model/VnMachine.h"
#include "lib/net/RouteDaemon.h"
#include "lib/process/NetProcess.h"
#include "lib/thread/IntervalTimer.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/MachineQueue.h"
#include "schedd/arrival/JobArrivalTransactions.h"
#include "schedd/core/ScheddMachine.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/StatusMachineRecorder.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxStep.h"
#include "schedd/orders/ScheddMigrateTransactions.h"

namespace schedd {

using S = Status;
using St = Step;

// The periodic question to the master of the migration host while its
// migration tool runs.
class MigrateTimer : public IntervalTimer {
 public:
  MigrateTimer(const string& step_id, const string& host) : step_id_(step_id), host_(host) {}
  ~MigrateTimer() override { stop(); }
  void IntervalAction() override;

 private:
  string step_id_, host_;
};

namespace {

const char* destName(int destination) {
  switch (destination) {
    case VN_XactCM: return "cm";
    case VN_XactStartd: return "startd";
    case VN_XactMaster: return "master";
    case VN_XactAPI: return "api";
  }
  return "other";
}

void dropUnqueued(OutboundTransAction* t, const char* label) {
  t->get_ref(label);
  t->rel_ref(label);
}

// Queues `t` to the `destination` program on `host` (the API listener at
// `port`); a test's recorder takes it instead as "what(destination,host)".
// False when nobody took it (it is dropped).
bool deliver(ScheddStep* ss, OutboundTransAction* t, const char* what, int destination, const string& host,
             int port = -1) {
  static const char* fn = "VxStep::deliver";
  std::string call = std::string(what) + "(" + destName(destination);
  if (destination != VN_XactCM) call += "," + std::string(host.c_str());
  call += ")";
  if (StatusMachineRecorder::taken(call.c_str(), ss)) {
    dropUnqueued(t, fn);
    return true;
  }
  VxDaemon* d = VxDaemon::theVxDaemon;
  bool queued = false;
  if (destination == VN_XactCM) {
    queued = d && d->queueNegotiator(t);
  } else if (auto* m = dynamic_cast<VnMachine*>(Machine::get_machine(host))) {
    if (destination == VN_XactStartd) {
      MachineQueue* q = m->startd_queue();
      queued = q && q->enqueue(t);
    } else if (destination == VN_XactMaster) {
      queued = m->queueStreamMaster(t);
    } else if (destination == VN_XactAPI) {
      queued = port >= 0 && m->queueTransaction("API", port, t, SockStream, 0);
    }
  }
  if (!queued) dropUnqueued(t, fn);
  return queued;
}

void record(const char* call, ScheddStep* ss, const std::function<void()>& act) {
  if (StatusMachineRecorder::taken(call, ss)) return;
  act();
}

void storeStep(VxStep* step) {
  ScheddStep* ss = step->migrate_ss;
  record("store", ss, [&] {
    if (VxDaemon::theVxDaemon) VxDaemon::theVxDaemon->storeCompleteStepStatus(step, step->state);
  });
}

void requeue(VxStep* step, St::state_code state) {
  ScheddStep* ss = step->migrate_ss;
  std::string call = std::string("requeue(") + St::stateName(state) + ")";
  if (StatusMachineRecorder::taken(call.c_str(), ss)) {
    step->setState(state);
    return;
  }
  if (VxDaemon::theVxDaemon && ss) VxDaemon::theVxDaemon->requeueStep(ss, state);
  else step->setState(state);
}

// The state change kept by the step itself: previous state and time.
void changeState(VxStep* step, St::state_code state) {
  if (step->state == state) return;
  dprintfx(D_FULLDEBUG, "VN: Step %s: state change %s(old)->%s(cur)->%s(new)\n", step->step_id.c_str(),
           St::stateName(step->prev_state), St::stateName(step->state), St::stateName(state));
  requeue(step, state);
}

Credential* ownerCredential(VxStep* step) {
  Job* job = step->job();
  return job ? job->credential() : nullptr;
}

MigrateParms* orderParms(VxStep* step, MigrateParms::migrate_type_t type) {
  auto* p = new ScheddMigrateParms(CmdParms::CMD_FROM_SCHEDD);
  p->step_id = step->step_id;
  p->migrate_type = type;
  p->vexalon_job_id = step->vexalon_job_id();
  p->credential(ownerCredential(step));
  return p;
}

// Queues an order of the step to `host`'s `destination`.
bool sendOrder(VxStep* step, MigrateParms* p, int destination, const string& host) {
  static const char* fn = "VxStep::sendOrder";
  p->get_ref(fn);
  auto* t = new ScheddMigrateOrderOutboundTransaction(p, step->migrate_ss);
  t->destination = destination;
  std::string what = std::string("order:") + p->typeName();
  bool ok = deliver(step->migrate_ss, t, what.c_str(), destination, host);
  p->rel_ref(fn);
  return ok;
}

void sendHier(VxStep* step, int cmd, const char* label, Vector<string>& dest, time_t dispatch,
              Vector<string>* departures, Vector<string>* arrivals) {
  ScheddStep* ss = step->migrate_ss;
  VxDaemon* d = VxDaemon::theVxDaemon;
  dprintfx(D_HIERARCHY, "%s: %s: Instantiated Hierachical Communique for step %s.\n", label, __func__,
           step->step_id.c_str());
  for (int i = 0; i < dest.size(); ++i)
    dprintfx(D_HIERARCHY, "%s: %s: Added destination machine %s for step %s.\n", label, __func__, dest[i].c_str(),
             step->step_id.c_str());
  std::string call = std::string("hier(") + transaction_name(cmd) + ")";
  if (StatusMachineRecorder::taken(call.c_str(), ss)) return;
  if (!d || dest.size() == 0) return;
  auto* hc = new HierarchicalCommunique(VN_XactSchedd, VN_XactStartd, 0);
  hc->port(d->startdStreamPort());
  hc->destination(dest);
  string id = step->step_id;
  d->sendHierJobCmd(hc, id, cmd, nullptr, dispatch, 1, nullptr, departures, arrivals);
}

Vector<string> stepMachineNames(VxStep* step) {
  Vector<string> names(0, 5);
  stepaccess::forEachMachine(step, [&](VnMachine* m, Status*) { names[names.size()] = m->name; });
  return names;
}

bool builtInScheduler(VxStep* step) {
  Job* job = step->job();
  return !job || job->scheduler_id.empty() || job->scheduler_id == "_Varnock_scheduler_ID_";
}

// Replaces the departure machine by the arrival machine among the step's
// machines: the arrival takes the departure's status.
void replaceMigrationMachine(VxStep* step, const string& departure, const string& arrival) {
  ScheddStep* ss = step->migrate_ss;
  std::string call = "replace(" + std::string(departure.c_str()) + "," + arrival.c_str() + ")";
  bool recorded = StatusMachineRecorder::taken(call.c_str(), ss);
  auto* to = dynamic_cast<VnMachine*>(Machine::add_machine(arrival.c_str()));
  if (!to) return;
  int state = -1;
  Status* status = nullptr;
  VnMachine* from = nullptr;
  UiLink<VnMachine>* c = nullptr;
  for (VnMachine* m = step->machine_status.next(c); m; m = step->machine_status.next(c)) {
    if (Machine::nameCompare(m->name, departure) != 0) continue;
    status = step->machine_status.attribute(c);
    state = status ? static_cast<int>(status->state) : 0;
    from = m;
    break;
  }
  if (!status || !from) return;
  if (!recorded && ss) for (int i = 0; i < ss->machineCount(); ++i) ss->dequeueStep(i);
  auto* fresh = new Status();
  fresh->machine_name = to->name;
  fresh->state = static_cast<S::state_code>(state);
  step->machine_status.delete_elem(*from, c);
  step->addMachineStatus(*to, fresh);
  // The tasks that ran on the departure machine run on the arrival now.
  for (int n = 0; n < step->nodes.size(); ++n) {
    Node* node = step->nodes[n];
    if (!node) continue;
    for (int i = 0; i < node->machines().size(); ++i)
      if (Machine::nameCompare(node->machines()[i], departure) == 0) node->machines_w()[i] = to->name;
    for (int t = 0; t < node->tasks.size(); ++t) {
      Task* task = node->tasks[t];
      if (!task) continue;
      for (int k = 0; k < task->task_instances.size(); ++k) {
        TaskInstance* ti = task->task_instances[k];
        if (ti && Machine::nameCompare(ti->machine_name, departure) == 0) ti->machine_name = to->name;
      }
    }
  }
  if (!recorded && ss) {
    ss->createMachineList();
    for (int i = 0; i < ss->machineCount(); ++i) {
      Status* st = stepaccess::statusOf(step, ss->machine_list[i]);
      ss->enqueueStep(i, st ? static_cast<int>(st->state) : 0);
    }
  }
}

// The periodic question to the master: a master that does not take it
// after its retries is taken for gone, as an undelivered order to it is.
class MasterCheckTransaction : public MigrateUpdateOutboundTransaction {
 public:
  MasterCheckTransaction(MigrateUpdateData* u, const string& host)
      : MigrateUpdateOutboundTransaction(u, VN_XactSchedd, VN_XactMaster), host_(host) {}
  int reInit(int attempt) override {
    int rc = MigrateUpdateOutboundTransaction::reInit(attempt);
    if (rc != DEQUEUE || !update) return rc;
    static const char* fn = "MasterCheckTransaction::reInit";
    VxDaemon* d = VxDaemon::theVxDaemon;
    ScheddStep* ss = d ? d->findStep(update->step_id, fn) : nullptr;
    if (!ss) return rc;
    ss->Lock(fn);
    if (VxStep* step = ss->step; step && step->migration_state == St::VEXA_RUNNING) {
      step->migrate_ss = ss;
      step->handleMigrateStartOrderFailure(host_, VN_XactMaster);
    }
    ss->UnLock(fn);
    ss->rel_stepRef(fn);
    return rc;
  }

 private:
  string host_;
};

}  // namespace

Status* VxStep::migrateStatusOf(const string& machine) {
  UiLink<VnMachine>* c = nullptr;
  for (VnMachine* m = migrate_status.next(c); m; m = migrate_status.next(c))
    if (Machine::nameCompare(m->name, machine) == 0) return migrate_status.attribute(c);
  return nullptr;
}

void VxStep::startMigration(ScheddStep* ss) {
  migrate_ss = ss;
  migrate_status.clearList();
  if (migrate_start_time == 0) migrate_start_time = static_cast<int>(time(nullptr));
  for (int i = 0; i < arrival_hosts.size(); ++i) {
    const string arrival = arrival_hosts[i];
    const string departure = i < departure_hosts.size() ? departure_hosts[i] : string();
    MigrateParms* p = orderParms(this, MigrateParms::MIGRATE_START);
    p->get_ref("VxStep::startMigration");
    p->from_list[0] = departure;
    dprintfx(D_ALWAYS, "%s: Sending MigrateOrder to Varn_startd on %s to migrate tasks from %s.\n", step_id.c_str(),
             arrival.c_str(), departure.c_str());
    sendOrder(this, p, VN_XactStartd, arrival);
    p->rel_ref("VxStep::startMigration");
    auto* m = dynamic_cast<VnMachine*>(Machine::add_machine(arrival.c_str()));
    if (!m) continue;
    auto* st = new Status();
    st->machine_name = m->name;
    st->state = S::STATE_MIGRATE_PENDING;
    UiLink<VnMachine>* c = nullptr;
    migrate_status.insert_last(*m, st, c);
  }
  Vector<string> dest = stepMachineNames(this);
  sendHier(this, MigrateStartingJobCmd, "H_JOB_MIGRATE_START", dest, static_cast<time_t>(dispatch_time),
           &departure_hosts, nullptr);
}

void VxStep::startMigrateTimer(ScheddStep* ss) {
  migrate_ss = ss;
  if (StatusMachineRecorder::taken("startMigrateTimer", ss)) return;
  WorkState& w = work();
  if (!w.migrate_timer) w.migrate_timer = new MigrateTimer(step_id, migrate_host());
  w.migrate_timer->update_interval(60000);
}

void VxStep::deleteMigrateTimer() {
  WorkState* w = workIfMade();
  MigrateTimer* t = w ? w->migrate_timer : nullptr;
  if (!t) return;
  w->migrate_timer = nullptr;
  t->update_interval(0);
  // Its action may be the one that let the step go, or wait for the step's
  // lock: the timer ends on a thread of its own once the action is done.
  // Refused only while the daemon ends: the end of the program stops it.
  NetProcess::submitTask([t] { delete t; }, "MigrateTimer::delete");
}

void VxStep::cancelMigrateTimer() {
  if (WorkState* w = workIfMade(); w && w->migrate_timer) w->migrate_timer->update_interval(0);
}

void MigrateTimer::IntervalAction() {
  static const char* fn = "MigrateTimer::IntervalAction";
  VxDaemon* d = VxDaemon::theVxDaemon;
  ScheddStep* ss = d ? d->findStep(step_id_, fn) : nullptr;
  if (!ss) return;
  ss->Lock(fn);
  VxStep* step = ss->step;
  if (step && step->migration_state == St::VEXA_RUNNING) {
    auto* u = new ScheddMigrateUpdateData();
    u->get_ref(fn);
    u->schedd_step = ss;
    u->step_id = step->step_id;
    u->event = MigrateUpdateData::MIGRATE_VERIFY;
    u->event_time = static_cast<int>(time(nullptr));
    step->migrate_ss = ss;
    deliver(ss, new MasterCheckTransaction(u, host_), "update:MIGRATE_VERIFY", VN_XactMaster, host_);
    u->schedd_step = nullptr;
    u->rel_ref(fn);
  }
  ss->UnLock(fn);
  ss->rel_stepRef(fn);
}

void VxStep::sendMigrateEnd(int destination) {
  static const char* fn = "VxStep::sendMigrateEnd";
  if (destination != VN_XactCM && destination != VN_XactAPI) {
    dprintfx(D_ALWAYS, "%s The specified destinaiton daemon (%s) is not valid\n", fn, route_daemon_name(destination));
    return;
  }
  if (destination == VN_XactCM && !builtInScheduler(this)) return;
  if (destination == VN_XactAPI && migrate_api_port == -1) return;
  auto* u = new MigrateUpdateData();
  u->get_ref(fn);
  u->step_id = step_id;
  u->event = MigrateUpdateData::MIGRATE_END;
  u->sending_process = MigrateUpdateData::UPDATE_FROM_SCHEDD;
  u->migrate_rc = migrate_rc;
  u->migrate_status = migrate_pair_status();
  u->message = migrate_messages();
  u->hosts = arrival_hosts;
  if (destination == VN_XactCM) {
    u->migrate_start_time = migrate_start_time;
    u->event_time = static_cast<int>(time(nullptr));
    deliver(migrate_ss, new MigrateUpdateOutboundTransaction(u, VN_XactSchedd, VN_XactCM), "update:MIGRATE_END",
            VN_XactCM, string());
  } else if (!deliver(migrate_ss, new MigrateUpdateOutboundTransaction(u, VN_XactSchedd, VN_XactAPI),
                      "update:MIGRATE_END", VN_XactAPI, migrate_api_host(), migrate_api_port)) {
    dprintfx(D_ALWAYS, "%s Unable to send migrate failure transaction to host %s, machine object not found.\n",
             step_id.c_str(), escapeForLog(migrate_api_host().c_str()).c_str());
  }
  u->rel_ref(fn);
}

void VxStep::sendMigrateResume() {
  static const char* fn = "VxStep::sendMigrateResume";
  MigrateParms* p = orderParms(this, MigrateParms::MIGRATE_RESUME);
  p->get_ref(fn);
  dprintfx(D_ALWAYS, "Sending MigrateOrder(resume) to Varn_master on %s for job step %s.\n", migrate_host().c_str(),
           step_id.c_str());
  sendOrder(this, p, VN_XactMaster, migrate_host());
  p->rel_ref(fn);
}

void VxStep::sendMigrateAbort(const string& machine, int destination) {
  static const char* fn = "VxStep::sendMigrateAbort";
  if (destination != VN_XactStartd && destination != VN_XactMaster) return;
  MigrateParms* p = orderParms(this, MigrateParms::MIGRATE_ABORT);
  p->get_ref(fn);
  if (destination == VN_XactStartd)
    dprintfx(D_ALWAYS, "Sending MigrateAbort to Varn_startd on %s for job step %s.\n", machine.c_str(),
             step_id.c_str());
  else
    dprintfx(D_ALWAYS, "Sending MigrateAbort to Varn_master on %s for job step %s.\n", machine.c_str(),
             step_id.c_str());
  sendOrder(this, p, destination, machine);
  p->rel_ref(fn);
}

int VxStep::abortMigration() {
  int outstanding = 0;
  UiLink<VnMachine>* c = nullptr;
  for (VnMachine* m = migrate_status.next(c); m; m = migrate_status.next(c)) {
    Status* st = migrate_status.attribute(c);
    if (!st) continue;
    if (st->state == S::STATE_MIGRATE_PENDING || st->state == S::STATE_MIGRATE_RUNNING) {
      sendMigrateAbort(m->name, VN_XactStartd);
      st->setState(S::STATE_MIGRATE_TERMINATING);
      ++outstanding;
    } else if (st->state == S::STATE_MIGRATE_TERMINATING) {
      ++outstanding;
    }
  }
  if (migration_state == VEXA_RUNNING) {
    sendMigrateAbort(migrate_host(), VN_XactMaster);
    migration_state = VEXA_TERMINATING;
    ++outstanding;
  } else if (migration_state == VEXA_TERMINATING) {
    ++outstanding;
  }
  return outstanding;
}

void VxStep::handleVexaMigrateComplete(ScheddStep* ss) {
  migrate_ss = ss;
  if (migration_state != VEXA_NOT_RUNNING) {
    dprintfx(D_FULLDEBUG, "%s: vexa_migrate is running for step %s\n", __func__, step_id.c_str());
    return;
  }
  const int pairs = departure_hosts.size() < arrival_hosts.size() ? departure_hosts.size() : arrival_hosts.size();
  auto pairOk = [&](int i) { return i < migrate_pair_status().size() && migrate_pair_status()[i] == 0; };
  for (int i = 0; i < pairs; ++i) {
    if (!pairOk(i)) {
      Status* st = migrateStatusOf(arrival_hosts[i]);
      if (st && st->state == S::STATE_MIGRATE_RUNNING) sendMigrateAbort(arrival_hosts[i], VN_XactStartd);
      continue;
    }
    Status* dep = findStatus(departure_hosts[i]);
    dprintfx(D_FULLDEBUG, "%s: state of departure machine %s is %s\n", __func__, departure_hosts[i].c_str(),
             dep ? dep->stateName() : "unknown");
    // The departure machine reports once its tasks have left.
    if (dep && dep->state == S::STATE_RUNNING) return;
  }
  for (int i = 0; i < pairs; ++i)
    if (pairOk(i)) replaceMigrationMachine(this, departure_hosts[i], arrival_hosts[i]);
  changeState(this, STATE_MIGRATE_PAUSED);
  Vector<string> dest = stepMachineNames(this);
  sendHier(this, MigrateHierarchicalUpdateCmd, "H_MIGRATE_UPDATE", dest, 0, &departure_hosts, &arrival_hosts);
  sendHier(this, MigrateReadyJobCmd, "H_MIGRATE_READY", dest, 0, &departure_hosts, &arrival_hosts);
  stepaccess::forEachMachine(this, [&](VnMachine*, Status* st) {
    if (st) st->setState(S::STATE_MIGRATE_PAUSED);
  });
}

void VxStep::handleMigrateResume(ScheddStep* ss) {
  migrate_ss = ss;
  bool paused = false;
  stepaccess::forEachMachine(this, [&](VnMachine*, Status* st) {
    if (st && st->state == S::STATE_MIGRATE_PAUSED) paused = true;
  });
  if (paused) return;
  changeState(this, STATE_RUNNING);
  // The resource manager's copy names the step's machines as they are now.
  Job* j = job();
  queueRmEvent(new UpdateStepRmEvent(j ? j->scheduler_id : string(""), this));
  sendMigrateResume();
  sendMigrateEnd(VN_XactCM);
  sendMigrateEnd(VN_XactAPI);
  removeMigrateData();
  sendMigrateCompleteJobCmd();
}

int VxStep::handleMigrateTerminate(ScheddStep* ss) {
  migrate_ss = ss;
  if (migration_state == VEXA_RUNNING) return 1;
  bool terminating = migration_state == VEXA_TERMINATING;
  UiLink<VnMachine>* c = nullptr;
  for (VnMachine* m = migrate_status.next(c); m; m = migrate_status.next(c)) {
    Status* st = migrate_status.attribute(c);
    if (!st) continue;
    if (st->state == S::STATE_MIGRATE_PENDING || st->state == S::STATE_MIGRATE_RUNNING) return 1;
    if (st->state == S::STATE_MIGRATE_TERMINATING) terminating = true;
  }
  if (terminating) return 0;
  VxDaemon* d = VxDaemon::theVxDaemon;
  if (complete_pending) {
    record("handleCompletion", ss, [&] { d->handleCompletion(ss); });
  } else if (remove_pending) {
    record("removeStep", ss, [&] { d->removeStep(ss, nullptr); });
  } else if (vacate_pending) {
    record("vacateStep", ss, [&] { d->vacateStep(ss, nullptr); });
  } else {
    sendMigrateCompleteJobCmd();
    requeue(this, STATE_RUNNING);
  }
  sendMigrateEnd(VN_XactCM);
  sendMigrateEnd(VN_XactAPI);
  removeMigrateData();
  return 0;
}

void VxStep::handleMigrateStartOrderFailure(const string& machine, int destination) {
  if (destination == VN_XactStartd) {
    Status* st = migrateStatusOf(machine);
    if (st && st->state == S::STATE_MIGRATE_PENDING) st->setState(S::STATE_IDLE);
  } else if (destination == VN_XactMaster) {
    migration_state = VEXA_NOT_RUNNING;
    cancelMigrateTimer();
  }
  std::string text;
  dprintfToBuf(text, D_CATALOG, 8, 10, "%1$s: 6381-183 Error occurred sending %2$s command to %3$s\n",
               dprintf_command(), "MigrateStart", machine.c_str());
  migrate_messages_w() += string(text.c_str());
  migrate_rc = MigrateUpdateData::MIGRATE_FAILED;
  if (destination != VN_XactCM && abortMigration() > 0) {
    changeState(this, STATE_MIGRATE_TERMINATING);
  } else {
    sendMigrateEnd(VN_XactAPI);
    if (destination != VN_XactCM) {
      sendMigrateEnd(VN_XactCM);
      sendMigrateCompleteJobCmd();
    }
    removeMigrateData();
    if (state == STATE_MIGRATE_PENDING || state == STATE_MIGRATE_RUNNING) changeState(this, STATE_RUNNING);
  }
  storeStep(this);
}

void VxStep::handleMigrateAbortOrderFailure(ScheddStep* ss, const string& machine, int destination) {
  migrate_ss = ss;
  if (destination == VN_XactStartd) {
    Status* st = migrateStatusOf(machine);
    if (st && st->state == S::STATE_MIGRATE_TERMINATING) st->setState(S::STATE_IDLE);
  } else if (destination == VN_XactMaster) {
    migration_state = VEXA_STATE_UNKNOWN;
  }
  handleMigrateTerminate(ss);
  storeStep(this);
}

void VxStep::verifyMigrateStatus(ScheddStep* ss) {
  static const char* fn = "VxStep::verifyMigrateStatus";
  migrate_ss = ss;
  auto ask = [&](int destination, const string& host) {
    auto* u = new ScheddMigrateUpdateData();
    u->get_ref(fn);
    u->schedd_step = ss;
    u->step_id = step_id;
    u->event = MigrateUpdateData::MIGRATE_VERIFY;
    u->event_time = static_cast<int>(time(nullptr));
    OutboundTransAction* t = destination == VN_XactMaster
                                 ? static_cast<OutboundTransAction*>(new MasterCheckTransaction(u, host))
                                 : new MigrateUpdateOutboundTransaction(u, VN_XactSchedd, destination);
    deliver(ss, t, "update:MIGRATE_VERIFY", destination, host);
    u->schedd_step = nullptr;
    u->rel_ref(fn);
  };
  if (state == STATE_MIGRATE_PENDING) {
    UiLink<VnMachine>* c = nullptr;
    for (VnMachine* m = migrate_status.next(c); m; m = migrate_status.next(c)) {
      Status* st = findStatus(m->name);
      if (!st || st->state != S::STATE_MIGRATE_RUNNING) ask(VN_XactStartd, m->name);
    }
  } else if (state == STATE_MIGRATE_RUNNING) {
    if (Machine::get_machine(migrate_host())) ask(VN_XactMaster, migrate_host());
    if (migration_state == VEXA_RUNNING) startMigrateTimer(ss);
  }
}

void VxStep::removeMigrateData() {
  migrating = 0;
  migrate_api_port = -1;
  migrate_api_host_w() = string();
  migration_state = VEXA_NOT_RUNNING;
  departure_hosts.clear();
  arrival_hosts.clear();
  migrate_reservation_id_w() = string();
  cancelMigrateTimer();
  storeStep(this);
}

void VxStep::sendMigrateCompleteJobCmd() {
  Vector<string> dest = stepMachineNames(this);
  sendHier(this, MigrateCompleteJobCmd, "H_JOB_MIGRATE_COMPLETE", dest, 0, nullptr, nullptr);
}

}  // namespace schedd
