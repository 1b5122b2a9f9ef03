// JobCache: the jobs and steps of all job-queue daemons, as their job
// events (203) report them, for the job queries.
// Input:  the job events: a job added, replaced (all jobs), deleted; a step
//         replaced or changing state; a job moving to another job-queue
//         daemon.
// Action: keeps of each job its listed record (ListedJob: what the listings
//         and the selections read), made from the event's job before the
//         lock is taken, by job id, and its steps by step id (one reference
//         each); the whole job is not kept (a query that needs it reads it
//         back from its job-queue daemon).  The results are those of the
//         job cache: 0 done, -1 not cached (or, for an add, cached
//         already), -2 a delete refused because a step of the job runs.
//         forEachListed walks the records in id order in chunks, holding
//         the lock for reading only while one chunk is handled, so that a
//         query of many jobs never holds event intake back for long.  The
//         records' credentials and step variables are shared: one object
//         per distinct value (a query encodes the same bytes).
// Caveat: one reader/writer lock over both trees ("jobpath" and
//         "global_steppath" in the traces); a step is found through its
//         job's record.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "lib/model/Job.h"
#include "lib/model/Rusage.h"
#include "lib/model/Step.h"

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
  // The step's listed record, with a reference for the caller, or null.
  ListedStep* findStep(const string& id);
  int jobCount();
  int stepCount();

  // Calls `fn` for each job's listed record in id order, at most `chunk`
  // at a time under the read lock, and fewer once `full` (when given) says
  // so after a job; `between` runs after each chunk without the lock
  // (false from either stops the walk).
  void forEachListed(size_t chunk, const std::function<bool(ListedJob*)>& fn,
                     const std::function<bool()>& between, const std::function<bool()>& full = nullptr);
  // With a reference for the caller, or null.
  ListedJob* findListed(const string& id);
  // The listed record of the job whose step `step_id` is (with a reference
  // for the caller), or null.
  ListedJob* findListedOfStep(const string& step_id);
  // The distinct credentials and step variables the listed records keep
  // (those no record holds any more included, until the next sweep).
  size_t sharedListedCount();
  // Each table is swept of objects no record holds once it has this many,
  // and again each time it doubles.
  static constexpr size_t kSharedSweep = 64;

 private:
  struct StepPlace {
    ListedJob* job;    // the record whose step it is
    ListedStep* step;  // the record's own
  };
  int addLocked(ListedJob* listed);
  ListedJob* listedOf(Job* job);
  void insertListedLocked(ListedJob* listed);
  void removeListedLocked(ListedJob* listed);

  std::shared_mutex lock_;
  std::map<std::string, ListedJob*> listed_;       // one reference each
  std::map<std::string, StepPlace> listed_steps_;  // the records' own

  std::mutex values_lock_;
  std::unique_ptr<ListedShares> listed_shares_;  // under values_lock_
};

}  // namespace resmgr
