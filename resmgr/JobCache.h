// JobCache: the jobs and steps of all job-queue daemons, as their job
// events (203) report them, for the job queries.
// Input:  the job events: a job added, replaced (all jobs), deleted; a step
//         replaced or changing state; a job moving to another job-queue
//         daemon.
// Action: keeps the jobs by job id and the steps by step id (one reference
//         each); the results are those of the job cache: 0 done, -1 not
//         cached (or, for an add, cached already), -2 a delete refused
//         because a step of the job runs.  forEachJob walks the jobs in id
//         order in chunks, holding the lock for reading only while one
//         chunk is handled, so that a query of many jobs never holds event
//         intake back for long.
//         The cached jobs' credentials, step variables, nodes (with their
//         tasks) and task variables are shared: one object per distinct
//         value (a query encodes the same bytes).
//         Each job also has its listed record (ListedJob: what the listings
//         print), made before the lock is taken and kept by the same
//         events; the listed records' credentials and step variables are
//         shared likewise.
// Caveat: one reader/writer lock over both trees ("jobpath" and
//         "global_steppath" in the traces); a job's steps are the job's
//         (ContextVector); a step reaches its job through job().
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/model/Rusage.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/model/Task.h"

namespace resmgr {

class ListedJob;
class ListedStep;
struct ListedShares;

struct StepStateChange {
  string job_step_id;
  int job_step_state = 0;  // a Step::state_code
  int job_step_state_flags = 0;
  string rejecting_machine;
  bool has_usage = false;
  Rusage job_step_usage;
  int completion_date = 0;
  int completion_code = 0;
};

// Field-for-field equal value objects of the cached jobs, one object each
// (one reference each), by a key text that equal objects share (unequal
// ones may share it too).
template <class T>
class SharedValues {
 public:
  SharedValues() = default;
  ~SharedValues();
  SharedValues(const SharedValues&) = delete;
  SharedValues& operator=(const SharedValues&) = delete;
  // `slot`, holding one reference, becomes the table's equal object (its
  // own reference moved), or joins the table.
  void share(T*& slot, const std::string& key);
  // Lets go of the objects no job holds, once the table has grown.
  void sweep();
  size_t size() const { return values_.size(); }
  // Unequal values one key may hold.
  static constexpr size_t kMaxUnderOneKey = 8;

 private:
  std::multimap<std::string, T*> values_;
  size_t kept_ = 0;  // after the last sweep
};

class JobCache {
 public:
  JobCache();
  ~JobCache();
  JobCache(const JobCache&) = delete;
  JobCache& operator=(const JobCache&) = delete;

  int addJob(Job* job);
  int updateJob(Job* job);
  int deleteJob(const string& id);
  int updateStep(Step* step);
  int changeStepState(const StepStateChange& change);
  int changeJobMgr(const string& id, const string& mgr);
  // A step's new eligibility time (235): 0 stored, -1 not cached.
  int setEligibleTime(const string& step_id, int when);

  bool hasJob(const string& id);
  // With a reference for the caller, or null.
  Step* findStep(const string& id);
  int jobCount();
  int stepCount();

  // Calls `fn` for each job in id order, at most `chunk` jobs at a time
  // under the read lock, and fewer once `full` (when given) says so after a
  // job; `between` runs after each chunk without the lock (false from
  // either stops the walk).
  void forEachJob(size_t chunk, const std::function<bool(Job*)>& fn, const std::function<bool()>& between,
                  const std::function<bool()>& full = nullptr);
  // The same walk over the jobs' listed records (what the listings print):
  // each job's listed record follows its job's events as the job does.
  void forEachListed(size_t chunk, const std::function<bool(ListedJob*)>& fn,
                     const std::function<bool()>& between, const std::function<bool()>& full = nullptr);
  // With a reference for the caller, or null.
  ListedJob* findListed(const string& id);
  // The listed record of the job whose step `step_id` is (with a reference
  // for the caller), or null.
  ListedJob* findListedOfStep(const string& step_id);
  // The distinct credentials and step variables the listed records keep.
  size_t sharedListedCount();
  // The distinct credentials and task variables the cache keeps (those no
  // job holds any more included, until the next sweep).
  size_t sharedCount();
  // The distinct step variables and nodes it keeps (likewise).
  size_t sharedStepCount();
  // Each table is swept of objects no job holds once it has this many, and
  // again each time it doubles.
  static constexpr size_t kSharedSweep = 64;

 private:
  int addLocked(Job* job, ListedJob* listed);
  ListedJob* listedOf(Job* job);
  void insertListedLocked(ListedJob* listed);
  void removeListedLocked(ListedJob* listed);
  void insertStepsLocked(Job* job);
  void removeStepsLocked(Job* job);

  std::shared_mutex lock_;
  std::map<std::string, Job*> jobs_;
  std::map<std::string, Step*> steps_;
  std::map<std::string, ListedJob*> listed_;          // one reference each
  std::map<std::string, ListedStep*> listed_steps_;   // the listed jobs' own

  // A job's credentials, its steps' variables, their nodes and their tasks'
  // variables become the cache's object for a field-for-field equal one
  // (the jobs of one owner share a credential, the jobs of one command file
  // their step variables and nodes); before the cache's lock is taken.
  // Nothing here writes a cached job's values: events replace a job or a
  // step, or write the step's own fields.
  void shareValues(Job* job);
  void shareValues(Step* step);
  void shareStepLocked(Step* step);
  std::mutex values_lock_;
  SharedValues<Credential> credentials_;
  SharedValues<StepVars> step_vars_;
  SharedValues<Node> nodes_;
  SharedValues<TaskVars> task_vars_;
  std::unique_ptr<ListedShares> listed_shares_;  // under values_lock_
};

}  // namespace resmgr
