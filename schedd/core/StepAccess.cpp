// StepAccess: the daemon core's access to the common data model.
#include "schedd/core/StepAccess.h"

#include <netdb.h>
#include <rpc/rpc.h>

#include "lib/model/StepVars.h"
#include "lib/model/VnMCluster.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Context.h"
#include "lib/net/VnStream.h"
#include "lib/net/datum.h"
#include "lib/process/VnNetProcess.h"
#include "lib/trans/CommandRow.h"
#include "schedd/core/ScheddMachine.h"
#include "schedd/core/VxClusterAttribute.h"
#include "schedd/core/VxJob.h"
#include "schedd/core/VxStep.h"

namespace schedd {

namespace stepaccess {

bool pendingMachineFailure(Step* s) {
  return s && s->step_vars && (s->step_vars->step_flags & kPendingMachFailure);
}

void clearPendingMachineFailure(Step* s) {
  if (s && s->step_vars) s->step_vars->step_flags &= ~kPendingMachFailure;
}

std::vector<VxStep*> jobSteps(Job* j) {
  std::vector<VxStep*> out;
  if (!j) return out;
  for (int i = 0; i < j->steps.size(); ++i)
    if (auto* s = dynamic_cast<VxStep*>(j->steps[i])) out.push_back(s);
  return out;
}

Status* statusOf(Step* s, VnMachine* m) {
  if (!s || !m) return nullptr;
  return s->machine_status.find(*m);
}

namespace {

// Whether the scale-across step `s` has `m` among the machines one of its
// clusters' central managers gave it.
bool givenByStepCluster(VxStep* s, VnMachine* m) {
  if (!s || !s->step_vars || !(s->step_vars->step_flags & StepVars::STEPVARS_FLAG_SCALE_ACROSS) || !s->step_clusters)
    return false;
  UiLink<VnMCluster>* c = nullptr;
  while (s->step_clusters->next(c)) {
    VxClusterAttribute* a = s->step_clusters->attribute(c);
    if (a && a->machine_set.find(*m)) return true;
  }
  return false;
}

}  // namespace

Status* senderStatusOf(Step* s, VnMachine* m) {
  Status* st = statusOf(s, m);
  if (!st) return nullptr;
  VnNetProcess* p = VnNetProcess::theVnNetProcess;
  if (p && p->configuredAs(m, sender::ClusterDaemon)) return st;
  return givenByStepCluster(dynamic_cast<VxStep*>(s), m) ? st : nullptr;
}

void resolveAddresses(VnMachine* m) {
  if (!m || m->name.len == 0) return;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(m->name.c_str(), nullptr, &hints, &res) == 0 && res) freeaddrinfo(res);
}

void lockStep(Step* s, bool write) {
  if (write) s->context_lock.p();
  else s->context_lock.pr();
}
void unlockStep(Step* s) { s->context_lock.v(); }

// The job's object lock is released in the mode it was taken; the wrapper's
// callers pair the calls on one thread.
namespace {
thread_local int job_lock_mode = 0;
}

void lockJob(Job* j, bool write) {
  if (write) j->object_lock.lock();
  else j->object_lock.lock_shared();
  job_lock_mode = write ? 2 : 1;
}

void unlockJob(Job* j) {
  if (job_lock_mode == 1) j->object_lock.unlock_shared();
  else j->object_lock.unlock();
  job_lock_mode = 0;
}

namespace {
Machine* allocateMachine() { return new ScheddMachine(); }
Job* allocateJob() { return VxJob::createVxJob(); }
Step* allocateStep() { return VxStep::createVxStep(); }
Context* makeJob() { return VxJob::createVxJob(); }
Context* makeStep() { return VxStep::createVxStep(); }
Context* makeMachine() { return new ScheddMachine(); }
}  // namespace

void installFactories() {
  Machine::_allocFcn = allocateMachine;
  Job::_allocFcn = allocateJob;
  Step::_allocFcn = allocateStep;
  context_factory()->add_context_allocator(VN_JobType, makeJob);
  context_factory()->add_context_allocator(VN_StepType, makeStep);
  context_factory()->add_context_allocator(VN_MachineType, makeMachine);
  context_factory()->add_context_allocator(VN_VxClusterAttributeType, VxClusterAttribute::createNew);
}

bool encodeMachine(VnMachine* m, unsigned word, std::string& out) {
  if (!m) return false;
  datum buf;
  VnStream s(buf, XDR_ENCODE);
  s.routeFlag(word);
  if (!Element::route_encode(s, m) || !s.xdrbuf_flush()) return false;
  out.assign(buf.dptr ? buf.dptr : "", static_cast<size_t>(buf.dsize));
  return true;
}

int writeRaw(VnStream& s, const std::string& bytes) {
  if (bytes.empty()) return 1;
  return xdr_opaque(s.stream, const_cast<char*>(bytes.data()), static_cast<u_int>(bytes.size()));
}


int encodeStepLocked(VnStream& s, Step* step) {
  KeptOutput keep(s);
  if (step) lockStep(step, false);
  int ok = Element::route_encode(s, step);
  if (step) unlockStep(step);
  return ok;
}

JobLocks::JobLocks(Job* job, Step* exclusive) : job_(job) {
  bool mine = false;
  if (job_) {
    lockJob(job_, false);
    for (int i = 0; i < job_->steps.size(); ++i)
      if (Step* st = job_->steps[i]) {
        lockStep(st, st == exclusive);
        mine = mine || st == exclusive;
        held_.push_back(st);
      }
  }
  if (exclusive && !mine) {
    lockStep(exclusive, true);
    held_.push_back(exclusive);
  }
}

JobLocks::~JobLocks() {
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) unlockStep(*it);
  if (job_) unlockJob(job_);
}

int encodeJobLocked(VnStream& s, Job* job) {
  KeptOutput keep(s);
  JobLocks locks(job);
  return Element::route_encode(s, job);
}

int encodeHeldJob(VnStream& s, Job* job) {
  KeptOutput keep(s);
  std::vector<Step*> steps;
  for (int i = 0; job && i < job->steps.size(); ++i)
    if (Step* st = job->steps[i]) steps.push_back(st);
  for (Step* st : steps) lockStep(st, false);
  Element* e = job;
  const int ok = Element::route_encode(s, e);
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) unlockStep(*it);
  return ok;
}

}  // namespace stepaccess

}  // namespace schedd
