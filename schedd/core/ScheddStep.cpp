// ScheddStep: the run-time wrapper of a step.
#include "schedd/core/ScheddStep.h"

#include <signal.h>

#include <cstdlib>
#include <vector>

#include "lib/trans/OutboundTransAction.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/process/CredentialProxy.h"
#include "schedd/core/RecoveryTable.h"
#include "schedd/core/ScheddJob.h"
#include "schedd/core/ScheddMachine.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxStep.h"

namespace schedd {

ScheddStep::ScheddStep(VxStep* s) : step(s) {
  ssid = stepaccess::stepId(step);
  machine_count = stepaccess::machineCount(step);
  if (machine_count == 0) return;
  createMachineList();
  for (int i = 0; i < machine_count; ++i) {
    Status* st = machine_list[i] ? stepaccess::statusOf(step, machine_list[i]) : nullptr;
    if (st) enqueueStep(i, stepaccess::statusState(st));
  }
}

ScheddStep::~ScheddStep() {
  if (GetDceProcess* pp = proxy()) {
    pp->kill(SIGTERM);
    proxy(nullptr);
    int n = pp->rel_ref();
    dprintfx(D_REFCOUNT, "%s: ProxyProcess reference count decremented to %d\n", "virtual ScheddStep::~ScheddStep()", n);
  }
  if (schedd_job) schedd_job->rel_jobRef("virtual ScheddStep::~ScheddStep()");
  delete[] completion_record;
  delete[] mach_flags;
  delete[] machine_list;
  activeTransActions.clear();
  if (usage_totals) {
    for (rollupEntry* e : usage_totals->failureRollupCache) delete e;
    usage_totals->failureRollupCache.clear();
  }
}

int ScheddStep::insert(VN_Specification, Element* e) {
  Element::discard(e);
  return 1;
}

int ScheddStep::get_stepRef(const char* label) {
  int n = get_ref(label);
  dprintfx(D_REFCOUNT, "%s: Step %s stepRef count incremented to %d.\n", label ? label : "",
           ssid.c_str(), n);
  return n;
}

int ScheddStep::rel_stepRef(const char* label) {
  int before = stepRefCount();
  dprintfx(D_REFCOUNT, "%s: Step %s stepRef count decremented to %d.\n", label ? label : "",
           ssid.c_str(), before - 1);
  if (before == 1)
    dprintfx(D_ALWAYS, "%s: Step %s stepRef count decremented to 0. ScheddStep deleted.\n",
             label ? label : "", ssid.c_str());
  return rel_ref(label);
}

int ScheddStep::stepRefCount() { return display_ref(); }

void ScheddStep::Lock(const char*) {
  if (!step) {
    dprintfx(D_LOCKS, "%s: Attempt to lock null Step exclusive at line %d\n",
             "void ScheddStep::Lock(const char*)", 326);
    return;
  }
  dprintfx(D_LOCKS, "%s-%d: Attempting to lock Step %s for write, value = %d\n",
           "void ScheddStep::Lock(const char*)", 326, ssid.c_str(), 0);
  stepaccess::lockStep(step, true);
  dprintfx(D_LOCKS, "%s: Got Step write lock, value = %d\n", "void ScheddStep::Lock(const char*)",
           0);
}

void ScheddStep::ShareLock(const char*) {
  if (!step) {
    dprintfx(D_LOCKS, "%s: Attempt to lock null Step shared at line %d\n",
             "void ScheddStep::ShareLock(const char*)", 335);
    return;
  }
  dprintfx(D_LOCKS, "%s-%d: Attempting to lock Step %s for read, value = %d\n",
           "void ScheddStep::ShareLock(const char*)", 335, ssid.c_str(), 0);
  stepaccess::lockStep(step, false);
  dprintfx(D_LOCKS, "%s: Got Step read lock, value = %d\n",
           "void ScheddStep::ShareLock(const char*)", 0);
}

void ScheddStep::UnLock(const char*) {
  if (!step) {
    dprintfx(D_LOCKS, "%s: Attempt to release lock on null Step at line %d\n",
             "void ScheddStep::UnLock(const char*)", 330);
    return;
  }
  dprintfx(D_LOCKS, "%s-%d: Releasing lock on Step %s , value = %d\n",
           "void ScheddStep::UnLock(const char*)", 330, ssid.c_str(), 0);
  stepaccess::unlockStep(step);
}

void ScheddStep::createMachineList() {
  reject_mach = -1;
  delete[] mach_flags;
  delete[] completion_record;
  delete[] machine_list;
  machine_count = stepaccess::machineCount(step);
  int n = machine_count;
  mach_flags = new int[n > 0 ? n : 1]();
  completion_record = new Status*[n > 0 ? n : 1]();
  machine_list = new VnMachine*[n > 0 ? n : 1]();
  int i = 0;
  stepaccess::forEachMachine(step, [&](VnMachine* m, Status*) {
    if (i >= n) return;
    machine_list[i++] = m;
    dprintfx(D_TREE | D_MACHINE, "createMachineList: Step %s on %s.\n", ssid.c_str(),
             stepaccess::machineName(m).c_str());
    stepaccess::resolveAddresses(m);
  });
}

int ScheddStep::enqueueStep(ScheddMachine* m, Status* st, int state) {
  if (!st) return recovery::MachUninitialized;
  switch (recovery::machineStateEffect(state)) {
    case recovery::MachineEffect::SetAndQueue:
      stepaccess::setStatusState(st, state);
      if (m) m->enqueueStep(this);
      break;
    case recovery::MachineEffect::SetOnly:
      stepaccess::setStatusState(st, state);
      break;
    case recovery::MachineEffect::Nothing:
      break;
  }
  return stepaccess::statusState(st);
}

void ScheddStep::dequeueStep(ScheddMachine* m, Status* st) {
  if (!m) return;
  m->dequeueStep(this);
  if (st) stepaccess::setStatusState(st, recovery::MachIdle);
}

int ScheddStep::requeueStep(ScheddMachine* m, Status* st, int state) {
  dequeueStep(m, st);
  return enqueueStep(m, st, state);
}

namespace {
// Machine i and its status; logs the operation's message when one is missing.
bool machineAt(ScheddStep* ss, int index, const char* op, bool idle_text, ScheddMachine*& m,
               Status*& st) {
  m = nullptr;
  st = nullptr;
  VnMachine* vm = (index >= 0 && index < ss->machineCount() && ss->machine_list)
                      ? ss->machine_list[index]
                      : nullptr;
  if (!vm) {
    dprintfx(D_ALWAYS, idle_text ? "%s: Unable to find machine object, index(%d) for non-idle step %s.\n"
                                 : "%s: Unable to find machine object, index(%d) for step %s.\n",
             op, index, ss->ssid.c_str());
    return false;
  }
  st = stepaccess::statusOf(ss->step, vm);
  if (!st) {
    dprintfx(D_ALWAYS, "%s: Status requested for machine %s (index(%d) not allocated to step %s.\n",
             op, stepaccess::machineName(vm).c_str(), index, ss->ssid.c_str());
    return false;
  }
  m = dynamic_cast<ScheddMachine*>(vm);
  return true;
}
}  // namespace

int ScheddStep::enqueueStep(int index, int state) {
  ScheddMachine* m;
  Status* st;
  if (!machineAt(this, index, "enqueueStep", true, m, st)) return recovery::MachUninitialized;
  return enqueueStep(m, st, state);
}

int ScheddStep::dequeueStep(int index) {
  ScheddMachine* m;
  Status* st;
  if (!machineAt(this, index, "dequeueStep", false, m, st)) return recovery::MachUninitialized;
  dequeueStep(m, st);
  return stepaccess::statusState(st);
}

int ScheddStep::requeueStep(int index, int state) {
  ScheddMachine* m;
  Status* st;
  if (!machineAt(this, index, "dequeueStep", false, m, st)) return recovery::MachUninitialized;
  return requeueStep(m, st, state);
}

int ScheddStep::incrementCompletedCount() {
  if (!schedd_job || end_counted) return -1;
  end_counted = true;
  return schedd_job->incrementCompletedCount();
}

void ScheddStep::enqueued(OutboundTransAction* t) {
  std::lock_guard<std::mutex> g(inner_lock_);
  activeTransActions.push_back(t);
  int n = t->get_ref("void ScheddStep::enqueued(OutboundTransAction*)");
  dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n",
           "void ScheddStep::enqueued(OutboundTransAction*)", static_cast<void*>(t), n);
}

void ScheddStep::dequeued(OutboundTransAction* t) {
  bool found = false;
  {
    std::lock_guard<std::mutex> g(inner_lock_);
    for (auto it = activeTransActions.begin(); it != activeTransActions.end(); ++it) {
      if (*it == t) {
        activeTransActions.erase(it);
        found = true;
        break;
      }
    }
  }
  if (!found) return;
  dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n",
           "void ScheddStep::dequeued(OutboundTransAction*)", static_cast<void*>(t),
           t->display_ref() - 1);
  t->rel_ref("void ScheddStep::dequeued(OutboundTransAction*)");
}

void ScheddStep::purgeTransActions() {
  std::list<OutboundTransAction*> moved;
  {
    std::lock_guard<std::mutex> g(inner_lock_);
    moved.swap(activeTransActions);
  }
  for (OutboundTransAction* t : moved) {
    t->purge();
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n",
             "void ScheddStep::purgeTransActions()", static_cast<void*>(t), t->display_ref() - 1);
    t->rel_ref("void ScheddStep::purgeTransActions()");
  }
}

int ScheddStep::activeTransActionCount() {
  std::lock_guard<std::mutex> g(inner_lock_);
  return static_cast<int>(activeTransActions.size());
}

void ScheddStep::initDispatchUsage(VnMachine* m, Status* st, bool insert_machine) {
  stepaccess::attachDispatchUsage(step, m, st, insert_machine);
}

void ScheddStep::initStatus() {
  int derived = step ? step->establishMachineState() : recovery::MachIdle;
  bool insert = stepaccess::machineUsageCount(step) == 0;
  stepaccess::forEachMachine(step, [&](VnMachine* m, Status* st) {
    if (!st) return;
    initDispatchUsage(m, st, insert);
    if (stepaccess::statusState(st) == recovery::MachIdle)
      requeueStep(dynamic_cast<ScheddMachine*>(m), st, derived);
  });
}

void ScheddStep::proxy(GetDceProcess* pp) {
  GetDceProcess* old;
  {
    std::lock_guard<std::mutex> g(inner_lock_);
    old = proxy_;
    if (pp) {
      int n = pp->get_ref();
      dprintfx(D_REFCOUNT, "%s: ProxyProcess reference count incremented to %d\n", "void ScheddStep::proxy(GetDceProcess*)", n);
    }
    proxy_ = pp;
  }
  if (old) {
    int n = old->rel_ref();
    dprintfx(D_REFCOUNT, "%s: ProxyProcess reference count decremented to %d\n", "void ScheddStep::proxy(GetDceProcess*)", n);
  }
}

GetDceProcess* ScheddStep::proxy() {
  std::lock_guard<std::mutex> g(inner_lock_);
  if (!proxy_) return nullptr;
  int n = proxy_->get_ref();
  dprintfx(D_REFCOUNT, "%s: ProxyProcess reference count incremented to %d\n", "GetDceProcess* ScheddStep::proxy()", n);
  return proxy_;
}

int ScheddStep::startProxy() {
  static const char* fn = "int ScheddStep::startProxy()";
  Lock(fn);
  if (GetDceProcess* held = proxy()) {
    int n = held->rel_ref();
    dprintfx(D_REFCOUNT, "%s: ProxyProcess reference count decremented to %d\n", fn, n);
    UnLock(fn);
    return 1;
  }
  Job* job = step ? step->job() : nullptr;
  Credential* cred = job ? job->credential() : nullptr;
  GetDceProcess* pp = cred ? GetDceProcess::start(*cred) : nullptr;
  if (!pp) {
    dprintfx(D_ALWAYS, "ScheddStep::startProxy failed to start proxy for job step %s.\n", ssid.c_str());
    UnLock(fn);
    return -1;
  }
  proxy(pp);
  int n = pp->rel_ref();
  dprintfx(D_REFCOUNT, "%s: ProxyProcess reference count decremented to %d\n", fn, n);
  UnLock(fn);
  return 1;
}

}  // namespace schedd
