// ScheddJob: the run-time wrapper of a job.
#include "schedd/core/ScheddJob.h"

#include <cstdlib>
#include <string>

#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Credential.h"
#include "lib/model/StepVars.h"
#include "schedd/notices/HeartbeatTimer.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxJob.h"

namespace schedd {

// Ties the life of a job's run-time data to a reference count and passes locking on to the job
// itself. The constructor takes one reference on the VxJob and the destructor gives it back, so
// the job stays reachable while the wrapper lives. The wrapper's own count starts at zero, so a
// creator has to call get_ref before any release. The number of steps is read once at
// construction, and incrementCompletedCount measures against that value.
ScheddJob::ScheddJob(VxJob* job) : _job(job) {
  if (_job) {
    _job->get_ref("ScheddJob::ScheddJob(VxJob*)");
    stepCount = stepaccess::jobStepCount(_job);
    // The API process of an interactive job is watched, unless its first
    // step can be checkpointed.
    Step* first = _job->steps.size() > 0 ? _job->steps[0] : nullptr;
    if (_job->job_type == Job::INTERACTIVE && first && first->step_vars &&
        first->step_vars->checkpoint == StepVars::CHECKPOINT_NO) {
      heartbeat_timer = new HeartbeatTimer(this);
      heartbeat_timer->update_interval(60000);
    }
  }
}

int ScheddJob::resolvePathNames(VxJob& job) {
  if (job.steps.size() < 1) return 1;
  // Every step is checked before the first one is changed, so a return of 1 leaves the job as it
  // was.
  for (int i = 0; i < job.steps.size(); ++i)
    if (!job.steps[i] || !job.steps[i]->step_vars) return 1;
  const Credential* owner = job.credential();
  // No home folder (or a name that is none): the root folder, as a login.
  const char* dir = owner ? owner->home_dir.c_str() : nullptr;
  const std::string home(dir && dir[0] == '/' ? dir : "/");
  for (int i = 0; i < job.steps.size(); ++i) job.steps[i]->step_vars->iwd = home.c_str();
  dprintfx(D_MCLUSTER, "(VODEVA) resolvePathNames: job %s starts from %s here.\n",
           escapeForLog(job.job_id.c_str()).c_str(), escapeForLog(home).c_str());
  return 0;
}

ScheddJob::~ScheddJob() {
  // The timer was given a pointer to this wrapper, so it goes first, while the job reference is
  // still held.
  delete heartbeat_timer;  // stops it first
  if (_job) _job->rel_ref("virtual ScheddJob::~ScheddJob()");
}

int ScheddJob::get_ref(const char*) { return ++ref_count; }

int ScheddJob::rel_ref(const char*) {
  // The decision rests on the value of this one atomic decrement, so of several threads releasing
  // at once only one sees zero and deletes. After the delete no member may be touched, hence the
  // local copy for the return.
  int n = --ref_count;
  if (n < 0) {
    dprintfx(D_ALWAYS, "%s: reference count of job wrapper below zero.\n",
             "virtual int ScheddJob::rel_ref(const char*)");
    std::abort();
  }
  if (n == 0) delete this;
  return n;
}

int ScheddJob::display_ref() { return ref_count; }

int ScheddJob::rel_jobRef(const char* label) {
  // The id is copied before the release, because the release may delete the wrapper and drop its
  // job reference; the traces below use only locals.
  string id = _job ? stepaccess::jobId(_job) : string("");
  int n = rel_ref(label);
  if (n > 0)
    dprintfx(D_REFCOUNT, "%s: Job %s, jobRef count decremented to %d.\n", label ? label : "",
             id.c_str(), n);
  else
    dprintfx(D_ALWAYS, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n",
             label ? label : "", id.c_str(), 0);
  return n;
}

void ScheddJob::Lock(const char*) {
  // Without a job nothing is locked, and UnLock skips the same case, so a pair of calls stays
  // balanced.
  if (!_job) {
    dprintfx(D_LOCKS, "%s: Attempt to lock null Job exclusive at line %d\n",
             "void ScheddJob::Lock(const char*)", 126);
    return;
  }
  dprintfx(D_LOCKS, "%s: Attempting to lock Job %s for write, value = %d\n",
           "void ScheddJob::Lock(const char*)", stepaccess::jobId(_job).c_str(), 0);
  stepaccess::lockJob(_job, true);
  dprintfx(D_LOCKS, "%s: Got Job write lock, value = %d\n", "void ScheddJob::Lock(const char*)", 0);
}

void ScheddJob::ShareLock(const char*) {
  if (!_job) {
    dprintfx(D_LOCKS, "%s: Attempt to lock null Job shared at line %d\n",
             "void ScheddJob::ShareLock(const char*)", 134);
    return;
  }
  dprintfx(D_LOCKS, "%s: Attempting to lock Job %s for read, value = %d\n",
           "void ScheddJob::ShareLock(const char*)", stepaccess::jobId(_job).c_str(), 0);
  // False asks for the shared lock, where Lock passes true for the exclusive one; UnLock releases
  // either kind.
  stepaccess::lockJob(_job, false);
  dprintfx(D_LOCKS, "%s: Got Job read lock, value = %d\n", "void ScheddJob::ShareLock(const char*)",
           0);
}

void ScheddJob::UnLock(const char*) {
  if (!_job) {
    dprintfx(D_LOCKS, "%s: Attempt to release lock on null Job at line %d\n",
             "void ScheddJob::UnLock(const char*)", 130);
    return;
  }
  // The trace reads the job's id while the lock is still held, so it has to come before the
  // release.
  dprintfx(D_LOCKS, "%s: Releasing lock on Job %s , value = %d\n",
           "void ScheddJob::UnLock(const char*)", stepaccess::jobId(_job).c_str(), 0);
  stepaccess::unlockJob(_job);
}

// Answers how many steps are still to complete. With stepCount 3 the calls give 2, 1 and 0. The
// result comes from the value this call's own increment replaced, so with steps ending on several
// threads just one call gets 0.
int ScheddJob::incrementCompletedCount() {
  int old = completedStepCount++;
  return stepCount - old - 1;
}

void ScheddJob::restoreJobToIdle() { completedStepCount = 0; }

}  // namespace schedd
