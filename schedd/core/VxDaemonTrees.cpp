// VxDaemon: the job, step and reservation trees and the step counters.
// Input:  jobs and steps entering the daemon (arrival, restart), lookups by
//         id from transactions and timers.
// Action: keeps one ScheddJob per job and one ScheddStep per step, ordered by
//         id; membership in a tree is a counted reference; lookups hand out a
//         new reference to the caller.
// Caveat: every public operation releases globalScheddTreeLock before it
//         returns, and no step or job lock is taken while it is held.
#include <cstdlib>
#include <vector>

#include "lib/thread/LockTrace.h"
#include "lib/log/dprintfx.h"
#include "schedd/arrival/JobArrivalTransactions.h"
#include "schedd/core/JobRecord.h"
#include "schedd/core/RecoveryTable.h"
#include "schedd/core/ScheddJob.h"
#include "schedd/core/ScheddMachine.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxJob.h"
#include "schedd/core/VxStep.h"

namespace schedd {

namespace {
// The traced name of a lock; made only when lock traces are written.
string label128(const char* prefix, const char* label) {
  if (!dprintf_flag_is_set(kLockTraceFlag) && !dprintf_flag_is_set(kLockHistoryFlag)) return string();
  char buf[128];
  std::snprintf(buf, sizeof buf, prefix, label ? label : "");
  return string(buf);
}
}  // namespace

void VxDaemon::shareScheddTree(const char* label) {
  traced_read_lock(globalScheddTreeLock, label128("globalScheddTreeLock in %s", label).c_str(),
                   "void VxDaemon::shareScheddTree(const char*)", __LINE__);
}

void VxDaemon::lockScheddTree(const char* label) {
  traced_write_lock(globalScheddTreeLock, label128("globalScheddTreeLock in %s", label).c_str(),
                    "void VxDaemon::lockScheddTree(const char*)", __LINE__);
}

void VxDaemon::unlockScheddTree(const char* label) {
  traced_release(globalScheddTreeLock, label128("globalScheddTreeLock in %s", label).c_str(),
                 "void VxDaemon::unlockScheddTree(const char*)", __LINE__);
}

void VxDaemon::shareScheddReservationTree(const char* label) {
  traced_read_lock(globalScheddReservationTreeLock,
                   label128("globalScheddReservationTreeLock in %s", label).c_str(),
                   "void VxDaemon::shareScheddReservationTree(const char*)", __LINE__);
}

void VxDaemon::lockScheddReservationTree(const char* label) {
  traced_write_lock(globalScheddReservationTreeLock,
                    label128("globalScheddReservationTreeLock in %s", label).c_str(),
                    "void VxDaemon::lockScheddReservationTree(const char*)", __LINE__);
}

void VxDaemon::unlockScheddReservationTree(const char* label) {
  traced_release(globalScheddReservationTreeLock,
                 label128("globalScheddReservationTreeLock in %s", label).c_str(),
                 "void VxDaemon::unlockScheddReservationTree(const char*)", __LINE__);
}

void VxDaemon::countLock(const char* label) {
  traced_write_lock(count_lock, label128("count_lock in %s", label).c_str(),
                    "void VxDaemon::countLock(const char*)", 239);
}

void VxDaemon::countUnLock(const char* label) {
  traced_release(count_lock, label128("count_lock in %s", label).c_str(),
                 "void VxDaemon::countUnLock(const char*)", 244);
}

#define SHARE_TREE(label) shareScheddTree(label)
#define LOCK_TREE(label) lockScheddTree(label)

// --- lookups ---

ScheddStep* VxDaemon::doFindStep(const string& step_id, const char*) {
  auto it = globalScheddStepTree.find(stepTreeKey(step_id));
  if (it == globalScheddStepTree.end()) return nullptr;
  it->second->get_stepRef("virtual ScheddStep* VxDaemon::doFindStep(const string&, const char*)");
  return it->second;
}

ScheddStep* VxDaemon::doFindStep(VxStep* step, const char*) {
  auto it = globalScheddStepTree.find(stepTreeKey(stepaccess::stepId(step)));
  if (it == globalScheddStepTree.end()) return nullptr;
  it->second->get_stepRef("virtual ScheddStep* VxDaemon::doFindStep(VxStep*, const char*)");
  return it->second;
}

ScheddJob* VxDaemon::doFindJob(const string& job_id) {
  auto it = globalScheddJobTree.find(job_id);
  if (it == globalScheddJobTree.end()) return nullptr;
  ScheddJob* sj = it->second;
  int n = sj->get_ref("virtual ScheddJob* VxDaemon::doFindJob(string&)");
  if (sj->_job && !stepaccess::jobScheddHost(sj->_job).empty())
    dprintfx(D_REFCOUNT, "%s: Job %s, jobRef count incremented to %d.\n",
             "virtual ScheddJob* VxDaemon::doFindJob(string&)", job_id.c_str(), n);
  return sj;
}

ScheddStep* VxDaemon::doGetStep(VxStep* step, const char*) {
  string key = stepaccess::stepId(step);
  auto it = globalScheddStepTree.find(stepTreeKey(key));
  if (it != globalScheddStepTree.end()) return it->second;
  ScheddStep* ss = new ScheddStep(step);
  globalScheddStepTree.emplace(stepTreeKey(ss->ssid), ss);
  ss->schedd_job = doFindJob(stepaccess::jobId(stepaccess::stepJob(step)));
  ss->get_stepRef("virtual ScheddStep* VxDaemon::doGetStep(VxStep*, const char*)");
  return ss;
}

ScheddJob* VxDaemon::doGetJob(VxJob* job) {
  string key = stepaccess::jobId(job);
  auto it = globalScheddJobTree.find(key);
  if (it != globalScheddJobTree.end()) return it->second;
  ScheddJob* sj = new ScheddJob(job);
  globalScheddJobTree.emplace(key, sj);
  int n = sj->get_ref("virtual ScheddJob* VxDaemon::doGetJob(VxJob*)");
  if (!stepaccess::jobScheddHost(job).empty())
    dprintfx(D_REFCOUNT, "%s: Job %s, jobRef count incremented to %d.\n",
             "virtual ScheddJob* VxDaemon::doGetJob(VxJob*)", key.c_str(), n);
  return sj;
}

ScheddStep* VxDaemon::findStep(const string& step_id, const char* label) {
  SHARE_TREE(label);
  ScheddStep* ss = doFindStep(step_id, label);
  unlockScheddTree(label);
  return ss;
}

ScheddStep* VxDaemon::findStep(VxStep* step, const char* label) {
  SHARE_TREE(label);
  ScheddStep* ss = doFindStep(step, label);
  unlockScheddTree(label);
  return ss;
}

ScheddStep* VxDaemon::getStep(VxStep* step, const char* label) {
  LOCK_TREE(label);
  ScheddStep* ss = doGetStep(step, label);
  unlockScheddTree(label);
  return ss;
}

ScheddJob* VxDaemon::findJob(const string& job_id) {
  LOCK_TREE("VxDaemon::findJob");
  ScheddJob* sj = doFindJob(job_id);
  unlockScheddTree("VxDaemon::findJob");
  return sj;
}

ScheddJob* VxDaemon::getJob(VxJob* job) {
  LOCK_TREE("VxDaemon::getJob");
  ScheddJob* sj = doGetJob(job);
  unlockScheddTree("VxDaemon::getJob");
  return sj;
}

Job* VxDaemon::fetchJob(const string& job_id) {
  ScheddJob* sj = findJob(job_id);
  if (!sj) {
    displayScheddJobTree("fetchJob");
    return nullptr;
  }
  Job* job = sj->_job;
  sj->rel_jobRef("Job* VxDaemon::fetchJob(string&)");
  return job;
}

ScheddStep* VxDaemon::insertStep(VxStep* step, int initializing) {
  static const char* label = "ScheddStep* VxDaemon::insertStep(VxStep*, int)";
  ScheddStep* dup = findStep(step, label);
  if (dup) {
    dprintfx(D_ALWAYS, "insertStep: ATTENTION Step %s is a duplicate.\n", dup->ssid.c_str());
    dup->rel_stepRef(label);
    return nullptr;
  }
  ScheddStep* ss = getStep(step, label);
  if (initializing) ss->flags |= INITIALIZING | RECOVERED;
  ss->Lock(label);
  enqueueStep(ss);
  syncNewStep(ss);
  ss->UnLock(label);
  dprintfx(D_REFCOUNT, "insertStep: Step %s reference count incremented to %d.\n",
           ss->ssid.c_str(), ss->stepRefCount());
  return ss;
}

int VxDaemon::insertJob(VxJob* job, int initializing) {
  static const char* label = "int VxDaemon::insertJob(VxJob*, int)";
  if (!job) return 1;
  // Each step of the job keeps its spool bytes before any other thread can
  // find the job (a record stored for one step is made with them).
  jobrecord::prepareJob(job);
  LOCK_TREE("VxDaemon::insertJob");
  ScheddJob* dup = doFindJob(stepaccess::jobId(job));
  if (dup) {
    dprintfx(D_ALWAYS, "insertJob: ATTENTION Job %s is a duplicate.\n",
             stepaccess::jobId(job).c_str());
    dup->rel_jobRef(label);
    unlockScheddTree("VxDaemon::insertJob");
    return 1;
  }
  // A step of this job already in the step tree would make the trees
  // contradict each other: refuse the job before anything is inserted.
  std::vector<VxStep*> steps = stepaccess::jobSteps(job);
  for (VxStep* s : steps) {
    if (globalScheddStepTree.count(stepTreeKey(stepaccess::stepId(s)))) {
      dprintfx(D_ALWAYS, "insertJob: Cannot insert Step %s into ScheddStep tree.\n",
               stepaccess::stepId(s).c_str());
      unlockScheddTree("VxDaemon::insertJob");
      return 1;
    }
  }
  doGetJob(job);
  unlockScheddTree("VxDaemon::insertJob");
  if (stepaccess::jobSchedulerId(job).empty())
    stepaccess::setJobSchedulerId(job, "_Varnock_scheduler_ID_");
  for (VxStep* s : steps) {
    stepaccess::setAcctingBits(s);
    if (!insertStep(s, initializing)) {
      dprintfx(D_ALWAYS, "insertJob: Cannot insert Step %s into ScheddStep tree.\n",
               stepaccess::stepId(s).c_str());
      dprintfx(D_ALWAYS, "insertJob: ATTENTION Unable to recover from this error. Aborting.\n");
      std::abort();
    }
  }
  return 0;
}

void VxDaemon::deleteJob(Job* job) {
  static const char* label = "void VxDaemon::deleteJob(Job*)";
  if (!job) return;
  ScheddJob* sj = findJob(stepaccess::jobId(job));
  if (sj) sj->rel_jobRef(label);
  // The steps that leave the tree leave the step counters too; each is
  // held here until it is off them.
  std::vector<ScheddStep*> leaving;
  for (VxStep* s : stepaccess::jobSteps(job))
    if (ScheddStep* ss = findStep(s, label)) leaving.push_back(ss);
  LOCK_TREE("VxDaemon::deleteJob");
  doDeleteJob(job);
  for (ScheddStep*& ss : leaving) {
    auto it = globalScheddStepTree.find(stepTreeKey(ss->ssid));
    if (it != globalScheddStepTree.end() && it->second == ss) {
      ss->rel_stepRef(label);  // still in the tree: still counted
      ss = nullptr;
    }
  }
  unlockScheddTree("VxDaemon::deleteJob");
  for (ScheddStep* ss : leaving) {
    if (!ss) continue;
    ss->Lock(label);
    dequeueStep(ss);
    ss->UnLock(label);
    ss->rel_stepRef(label);
  }
}

void VxDaemon::doDeleteJob(Job* job) {
  static const char* label = "virtual void VxDaemon::doDeleteJob(Job*)";
  string id = stepaccess::jobId(job);
  auto it = globalScheddJobTree.find(id);
  if (it == globalScheddJobTree.end()) return;
  ScheddJob* sj = it->second;
  for (VxStep* s : stepaccess::jobSteps(job)) {
    auto st = globalScheddStepTree.find(stepTreeKey(stepaccess::stepId(s)));
    if (st == globalScheddStepTree.end()) continue;
    ScheddStep* ss = st->second;
    globalScheddStepTree.erase(st);
    ss->rel_stepRef(label);
  }
  globalScheddJobTree.erase(it);
  sj->rel_jobRef(label);
  dprintfx(D_FULLDEBUG, "Send VNR_JOB_DELETE_EVENT for job %s.\n", id.c_str());
  queueRmEvent(new DeleteJobRmEvent(job ? job->scheduler_id : string(""), id));
}

void VxDaemon::requeueAllSteps() {
  static const char* label = "void VxDaemon::requeueAllSteps()";
  std::vector<ScheddStep*> all;
  SHARE_TREE(label);
  for (auto& [id, ss] : globalScheddStepTree) {
    ss->get_stepRef(label);
    all.push_back(ss);
  }
  unlockScheddTree(label);
  for (ScheddStep* ss : all) {
    ss->Lock(label);
    ss->flags &= ~INITIALIZING;
    requeueStep(ss, ss->step->state);
    ss->UnLock(label);
    ss->rel_stepRef(label);
  }
}

void VxDaemon::requeueJobSteps(VxJob* job) {
  static const char* label = "void VxDaemon::requeueJobSteps(VxJob*)";
  for (VxStep* step : stepaccess::jobSteps(job)) {
    ScheddStep* ss = findStep(step, label);
    if (!ss) continue;
    ss->Lock(label);
    ss->flags &= ~INITIALIZING;
    requeueStep(ss, ss->step->state);
    ss->UnLock(label);
    ss->rel_stepRef(label);
  }
}

void VxDaemon::displayScheddJobTree(const char* label) {
  if (!dprintf_flag_is_set(D_TREE)) return;
  SHARE_TREE(label);
  if (!globalScheddJobTree.empty()) {
    dprintfx(D_TREE, "%s: Display ScheddJobTree: \n", label);
    for (auto& [id, sj] : globalScheddJobTree) dprintfx(D_TREE, "Job id: %s \n", id.c_str());
  }
  unlockScheddTree(label);
}

void VxDaemon::displayScheddStepTree(const char* label) {
  if (!dprintf_flag_is_set(D_TREE)) return;
  SHARE_TREE(label);
  if (!globalScheddStepTree.empty()) {
    dprintfx(D_TREE, "%s: Display ScheddStepTree: \n", label);
    for (auto& [id, ss] : globalScheddStepTree)
      dprintfx(D_TREE, "Step id: %s, State: %s \n", ss->ssid.c_str(),
               stepaccess::stepStateName(ss->step));
  }
  unlockScheddTree(label);
}

int VxDaemon::stepTreeCount() {
  SHARE_TREE("VxDaemon::stepTreeCount");
  int n = static_cast<int>(globalScheddStepTree.size());
  unlockScheddTree("VxDaemon::stepTreeCount");
  return n;
}

int VxDaemon::jobTreeCount() {
  SHARE_TREE("VxDaemon::jobTreeCount");
  int n = static_cast<int>(globalScheddJobTree.size());
  unlockScheddTree("VxDaemon::jobTreeCount");
  return n;
}

int VxDaemon::reservationTreeCount() {
  shareScheddReservationTree("VxDaemon::reservationTreeCount");
  int n = static_cast<int>(globalScheddReservationTree.size());
  unlockScheddReservationTree("VxDaemon::reservationTreeCount");
  return n;
}

// The step counters and the state changes: VxDaemonStepQueues.cpp.

}  // namespace schedd
