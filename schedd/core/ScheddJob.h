// ScheddJob: the job-queue daemon's run-time wrapper of one job.
// Input:  a VxJob from the job tree; the wrapper holds one job reference.
// Action: counts the job's steps and its completed steps; counted references
//         of its own (get_ref/rel_ref/rel_jobRef); the job's object lock.
// Caveat: the job tree holds one reference and every step wrapper of the job
//         one more; the wrapper is deleted when the last reference goes.  A
//         release below zero ends the program.  The heartbeat timer of
//         interactive jobs belongs to later work and is null here.
#pragma once

#include <atomic>
#include <mutex>

#include "lib/util/String.h"

class IntervalTimer;

namespace schedd {

class VxJob;

class ScheddJob {
 public:
  explicit ScheddJob(VxJob* job);

  virtual int get_ref(const char* label);
  virtual int rel_ref(const char* label);
  virtual int display_ref();
  int rel_jobRef(const char* label);

  void Lock(const char* who);
  void ShareLock(const char* who);
  void UnLock(const char* who);

  int incrementCompletedCount();
  void restoreJobToIdle();
  // The job's path names as this cluster knows them (see the static form).
  int resolvePathNames() { return _job ? resolvePathNames(*_job) : 1; }
  // A job from another cluster names folders of that cluster: where its
  // submit command ran there is no folder here.  Here its steps start from
  // the owner's home folder (the owner's credential is this cluster's by
  // now), and the parse of its job command file as the owner here makes
  // the initial folder and the standard files from that (absolute names
  // stay as written).  0, or 1 when the job has a step missing.
  static int resolvePathNames(VxJob& job);
  VxJob* job() const { return _job; }

  VxJob* _job;
  int stepCount = 0;
  std::atomic<int> completedStepCount{0};
  int receivedComplete = 0;
  IntervalTimer* heartbeat_timer = nullptr;
  // False for a job read from the queue at start until the daemon has
  // settled it (VxDaemon::settleRecoveredJobs); queries wait for it.
  std::atomic<bool> settled{true};

 protected:
  virtual ~ScheddJob();

 private:
  std::atomic<int> ref_count{0};
};

}  // namespace schedd
