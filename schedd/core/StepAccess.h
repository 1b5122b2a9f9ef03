// StepAccess: the few ways the job-queue daemon's core reads and changes the
// common data model's jobs, steps, statuses and machines, in one place.
// Input:  the data model's objects.
// Action: ids, states, the machines of a step with their statuses (in the
//         order of the step's machine-status set),
//         the steps of a job, locks, and the factories the daemon installs.
// Caveat: a step's machine-status set holds its machines and statuses; the
//         lookups here take no reference.
#pragma once

#include <vector>

#include "lib/model/VnMachine.h"
#include "lib/model/Job.h"
#include "lib/model/Status.h"
#include "lib/model/Step.h"
#include "lib/util/String.h"

namespace schedd {

class VxStep;
class VxJob;

namespace stepaccess {

inline string stepId(Step* s) { return s ? s->id() : string(""); }
inline Job* stepJob(Step* s) { return s ? s->job() : nullptr; }
inline int stepState(Step* s) { return s ? static_cast<int>(s->state) : 0; }
inline void setStepState(Step* s, int state) {
  if (s) s->setState(static_cast<Step::state_code>(state));
}
inline const char* stepStateName(Step* s) { return Step::stateName(stepState(s)); }
inline time_t dispatchTime(Step* s) { return s ? s->dispatch_time : 0; }
inline int jobKey(Step* s) { return s ? s->job_key : -1; }
inline bool isParallel(Step* s) { return s && s->parallel_type == Step::PARALLEL; }
inline void setAcctingBits(Step*) {}

// STEPVARS_FLAG_PENDING_MACHFAILURE in the step's options.
constexpr int kPendingMachFailure = 32768;
bool pendingMachineFailure(Step* s);
void clearPendingMachineFailure(Step* s);

inline string jobId(Job* j) { return j ? j->job_id : string(""); }
inline string jobScheddHost(Job* j) { return j ? j->schedd_host : string(""); }
inline string jobSchedulerId(Job* j) { return j ? j->scheduler_id : string(""); }
inline void setJobSchedulerId(Job* j, const char* id) {
  if (j) j->scheduler_id = id;
}
inline int jobQueueKey(Job* j) { return j ? j->spool_number : 0; }
inline int jobStepCount(Job* j) { return j ? j->steps.size() : 0; }
std::vector<VxStep*> jobSteps(Job* j);

// Machines of a step, in the order of its machine-status set.
inline int machineCount(Step* s) { return s ? s->machine_status.size() : 0; }
template <class F>
void forEachMachine(Step* s, F fn) {
  if (!s) return;
  UiLink<VnMachine>* c = nullptr;
  for (VnMachine* m = s->machine_status.next(c); m; m = s->machine_status.next(c))
    fn(m, s->machine_status.attribute(c));
}
Status* statusOf(Step* s, VnMachine* m);
// The status of `m` in step `s` when that machine may speak for the step
// (a node daemon's statuses and usages, a starter's requests): one of this
// cluster's machines; a machine of no machine stanza here only for a
// scale-across step, and only one that another cluster's central manager
// gave it (its cluster attribute holds the machine).  Null otherwise.
Status* senderStatusOf(Step* s, VnMachine* m);
inline int statusState(Status* st) { return st ? static_cast<int>(st->state) : 17; }
inline void setStatusState(Status* st, int state) {
  if (st) st->setState(static_cast<Status::state_code>(state));
}
inline string machineName(VnMachine* m) { return m ? m->name : string(""); }
void resolveAddresses(VnMachine* m);
inline int machineUsageCount(Step*) { return 0; }
inline void attachDispatchUsage(Step*, VnMachine*, Status*, bool) {}

void lockStep(Step* s, bool write);
void unlockStep(Step* s);
void lockJob(Job* j, bool write);
void unlockJob(Job* j);

// Installs the daemon's classes as the data model's factories.
void installFactories();

// The daemon's machine encoded for a machine report under `word`.
bool encodeMachine(VnMachine* m, unsigned word, std::string& out);
// Writes pre-encoded bytes into the stream's current record.
int writeRaw(VnStream& s, const std::string& bytes);

// Holds a job's read lock and the lock of each of its steps (the job first,
// then its steps in order), each step for reading but `exclusive` (which
// need not be one of them) for writing: a step's machines and statuses
// change under the step lock alone.
class JobLocks {
 public:
  explicit JobLocks(Job* job, Step* exclusive = nullptr);
  ~JobLocks();
  JobLocks(const JobLocks&) = delete;
  JobLocks& operator=(const JobLocks&) = delete;

 private:
  Job* job_;
  std::vector<Step*> held_;
};

// Encode a live step, or a live job with its steps, for a peer: the step
// under its read lock (a step's machines and statuses change under the step
// lock alone); the job under its read lock and the read lock of each of its
// steps (the job first, then its steps in order).  What is written is kept
// in the stream's output until the locks are gone, so no wait for the peer
// holds them.
int encodeStepLocked(VnStream& s, Step* step);
int encodeJobLocked(VnStream& s, Job* job);
// The same for a job whose write lock the caller holds: under the read
// lock of each of its steps only.
int encodeHeldJob(VnStream& s, Job* job);

}  // namespace stepaccess

}  // namespace schedd
