// JobCache: see JobCache.h.
#include "resmgr/JobCache.h"

#include "resmgr/ListedJob.h"

#include <algorithm>
#include <mutex>

#include "lib/log/dprintfx.h"
#include "lib/model/Ref.h"

namespace resmgr {

namespace {
// Keeps two maps under one reader/writer lock, records by job id and step places by step id, and
// answers queries by id or in chunked walks. Incoming jobs and steps are turned into listed
// records under a second lock, which also guards the tables of shared values, and that lock is let
// go of before the maps are locked. The job map owns one reference to each record, while a step
// place only points into its record, so both maps must change within one exclusive hold. Methods
// ending in Locked expect that hold from their caller.
std::string key(const string& s) { return s.c_str(); }
constexpr const char* kRef = "JobCache";

// Whether a step in `state` runs or is on its way to or from running
// (the states of Step::isRunningLike): its job is not deleted then.
bool runningLike(Step::state_code state) {
  // A state not named here falls to the default, so a state added to Step lets its job be deleted
  // until it is listed.
  switch (state) {
    case Step::STATE_PENDING: case Step::STATE_STARTING: case Step::STATE_RUNNING:
    case Step::STATE_COMPLETE_PENDING: case Step::STATE_REJECT_PENDING: case Step::STATE_REMOVE_PENDING:
    case Step::STATE_VACATE_PENDING: case Step::STATE_PREEMPT_PENDING: case Step::STATE_RESUME_PENDING:
    case Step::STATE_PREEMPTED: case Step::STATE_MIGRATE_PENDING: case Step::STATE_MIGRATE_RUNNING:
    case Step::STATE_MIGRATE_PAUSED: case Step::STATE_MIGRATE_TERMINATING:
      return true;
    default:
      return false;
  }
}
}  // namespace

// The tables are made at once because listedOf, updateStep and sharedListedCount use them without
// a null test.
JobCache::JobCache() : listed_shares_(std::make_unique<ListedShares>()) {}

// Takes no lock, so no other call may be under way. The step places need no release of their own.
// The records go before the members are destroyed, so the shared tables drop their references
// last.
JobCache::~JobCache() {
  for (auto& [k, l] : listed_) l->rel_ref(kRef);
}

// Drops the table's references only; an object that a record still holds lives on.
template <class T>
SharedValues<T>::~SharedValues() {
  for (auto& [k, v] : values_) v->rel_ref(kRef);
}

// Returns at once until the table has grown enough to make a full pass worthwhile. The first pass
// comes at 64 entries; if 50 stay, the next comes at max(64, 100) = 100, and if 20 stay, at 64
// again.
template <class T>
void SharedValues<T>::sweep() {
  if (values_.size() < std::max<size_t>(JobCache::kSharedSweep, 2 * kept_)) return;
  // A count of one is the table's own: no cached record holds the object,
  // and none takes it but through the table (under the cache's values
  // lock).
  for (auto it = values_.begin(); it != values_.end();) {
    if (it->second->display_ref() == 1) {
      // Released while the iterator still leads to the object; erase then gives the next entry, so
      // this branch does not advance the iterator itself.
      it->second->rel_ref(kRef);
      it = values_.erase(it);
    } else {
      ++it;
    }
  }
  kept_ = values_.size();
}

template <class T>
void SharedValues<T>::share(T*& slot, const std::string& k) {
  if (!slot) return;
  T* shared = nullptr;
  auto [from, to] = values_.equal_range(k);
  size_t seen = 0;
  // The limit is tested after the search, so an equal object among the eight is still found. With
  // eight unequal ones under the key, a ninth value stays out of the table.
  for (auto it = from; it != to && !shared; ++it, ++seen)
    if (it->second == slot || it->second->fieldsEqual(*slot)) shared = it->second;
  // Keys leave out little, so many unequal values under one are rare: past
  // a few the value stays the record's own (no search grows with the jobs).
  if (!shared && seen >= kMaxUnderOneKey) return;
  if (!shared) {
    // The record keeps the reference it came with; this second one belongs to the table and is
    // what sweep later sees as a count of one.
    slot->get_ref(kRef);
    values_.emplace(k, slot);
    return;
  }
  if (shared == slot) return;  // (a cached object is never written here)
  // The shared object gets its reference before the slot points to it, and the record's own is
  // released last, through `own`, because the slot no longer leads there.
  shared->get_ref(kRef);
  T* own = slot;
  slot = shared;
  own->rel_ref(kRef);
}

// The member bodies stand in this file only, so a further value type needs its own line here to
// link.
template class SharedValues<ListedCredential>;
template class SharedValues<ListedStepVars>;

// Callers run this before they take lock_, so the work of making a record holds back no query. The
// sweep comes first, and the result carries one reference that addLocked takes over.
ListedJob* JobCache::listedOf(Job* job) {
  std::lock_guard<std::mutex> g(values_lock_);
  listed_shares_->sweep();
  return ListedJob::of(*job, listed_shares_.get());
}

// Values left to their record because their key was full are not counted.
size_t JobCache::sharedListedCount() {
  std::lock_guard<std::mutex> g(values_lock_);
  return listed_shares_->credentials.size() + listed_shares_->step_vars.size();
}

// Expects the job id to be absent. If a step id is already placed, the first place stays, and the
// later step is reached only through its job's record.
void JobCache::insertListedLocked(ListedJob* listed) {
  static const char* fn = "int ResMgrDaemon::addJob(Job*)";
  listed_.emplace(key(listed->job_id), listed);
  for (int i = 0; i < listed->steps.size(); ++i) {
    ListedStep* s = listed->steps[i];
    if (!s) continue;
    if (listed_steps_.emplace(key(s->step_id), StepPlace{listed, s}).second)
      dprintfx(D_FULLDEBUG, "%s: Step %s added to steppath\n", fn, s->step_id.c_str());
    else
      dprintfx(D_ALWAYS, "%s: Step %s already exists in steppath\n", fn, s->step_id.c_str());
  }
}

// Gives back no reference: the caller must already have taken over the cache's, since the record
// is read here to the end.
void JobCache::removeListedLocked(ListedJob* listed) {
  for (int i = 0; i < listed->steps.size(); ++i) {
    ListedStep* s = listed->steps[i];
    if (!s) continue;
    auto it = listed_steps_.find(key(s->step_id));
    // The id may be placed for another record's step; erasing it then would make that step
    // unfindable.
    if (it == listed_steps_.end() || it->second.step != s) continue;
    dprintfx(D_FULLDEBUG, "%s: Step %s removed from steppath\n", "int ResMgrDaemon::deleteJob(String&)",
             s->step_id.c_str());
    listed_steps_.erase(it);
  }
  listed_.erase(key(listed->job_id));
}

// `listed` (the job's listed record, one reference) passes to the cache,
// or is let go of with the job refused.
int JobCache::addLocked(ListedJob* listed) {
  static const char* fn = "int ResMgrDaemon::addJob(Job*)";
  // Tested before anything is inserted, so a refused job leaves both maps as they were.
  if (listed_.count(key(listed->job_id))) {
    dprintfx(D_ALWAYS, "%s: Job %s already exists in jobpath\n", fn, listed->job_id.c_str());
    listed->rel_ref("ListedJob::of");
    return -1;
  }
  dprintfx(D_FULLDEBUG, "%s: Job %s added to jobpath\n", fn, listed->job_id.c_str());
  insertListedLocked(listed);  // the made reference becomes the cache's
  return 0;
}

int JobCache::addJob(Job* job) {
  if (!job) return -1;
  ListedJob* listed = listedOf(job);
  std::unique_lock<std::shared_mutex> g(lock_);
  return addLocked(listed);
}

// An unknown job is added and a known one replaced. Either way the id is free when addLocked runs,
// so the result is 0 for any non-null job.
int JobCache::updateJob(Job* job) {
  if (!job) return -1;
  ListedJob* listed = listedOf(job);
  Ref<ListedJob> old;  // let go of after the lock
  int rc;
  {
    // One hold of the lock: a query sees the old job or the new one.
    std::unique_lock<std::shared_mutex> g(lock_);
    auto it = listed_.find(key(listed->job_id));
    if (it == listed_.end()) {
      dprintfx(D_FULLDEBUG, "%s: Job %s does not exists in jobpath, job will be added\n",
               "int ResMgrDaemon::updateJob(Job*)", listed->job_id.c_str());
    } else {
      // Takes over the map's reference without raising the count. It has to precede the removal,
      // which erases the entry it is read from.
      old = Ref<ListedJob>::adopt(it->second, kRef);
      removeListedLocked(it->second);
    }
    rc = addLocked(listed);
  }
  return rc;
}

int JobCache::deleteJob(const string& id) {
  static const char* fn = "int ResMgrDaemon::deleteJob(String&)";
  Ref<ListedJob> old;  // let go of after the lock
  {
    std::unique_lock<std::shared_mutex> g(lock_);
    auto it = listed_.find(key(id));
    if (it == listed_.end()) {
      dprintfx(D_ALWAYS, "%s: Job %s not in jobpath Btree\n", fn, id.c_str());
      return -1;
    }
    ListedJob* job = it->second;
    // All steps are looked at before anything changes, so a refusal with -2 leaves the job whole.
    for (int i = 0; i < job->steps.size(); ++i) {
      ListedStep* s = job->steps[i];
      if (s && runningLike(s->state)) {
        dprintfx(D_ALWAYS, "%s: Job %s not deleted because step %s in %s state\n'", fn, id.c_str(),
                 s->step_id.c_str(), Step::stateName(s->state));
        return -2;
      }
    }
    old = Ref<ListedJob>::adopt(job, kRef);
    removeListedLocked(job);
  }
  dprintfx(D_FULLDEBUG, "%s: Job %s removed from jobpath\n", fn, id.c_str());
  return 0;
}

int JobCache::updateStep(Step* step) {
  static const char* fn = "int ResMgrDaemon::updateStep(Step*)";
  if (!step) return -1;
  ListedStep* listed = nullptr;
  {
    std::lock_guard<std::mutex> v(values_lock_);
    listed = ListedStep::of(*step, listed_shares_.get());
  }
  // Both let go of after the lock: the listed step made here unless it
  // is placed, and the one it replaces.
  Ref<ListedStep> made = Ref<ListedStep>::adopt(listed, "ListedStep::of");
  Ref<ListedStep> replaced;
  // Declared after `made` and `replaced`, so it is destroyed first and both records are released
  // with the lock already open.
  std::unique_lock<std::shared_mutex> g(lock_);
  auto it = listed_steps_.find(key(step->id()));
  if (it == listed_steps_.end()) {
    dprintfx(D_FULLDEBUG, "%s: Step %s not found, step can not be updated\n", fn, step->id().c_str());
    return -1;
  }
  // The old step is found in its job's vector by pointer, and the new one takes the same position,
  // so the order of the steps stays.
  ContextVector<ListedStep>& steps = it->second.job->steps;
  for (int i = 0; i < steps.items.count; ++i)
    if (steps.items.rep[i] == it->second.step) {
      // The vector's reference to the old step passes to `replaced`, the
      // made one's to the vector.
      replaced = Ref<ListedStep>::adopt(steps.items.rep[i], "ContextVector::clear");
      steps.items.rep[i] = made.release();
      // The place must follow the vector within the same hold, or findStep would hand out the
      // replaced record.
      it->second.step = steps.items.rep[i];
      break;
    }
  return 0;
}

int JobCache::changeStepState(const StepStateChange& c) {
  static const char* fn = "int ResMgrDaemon::changeStepState(vnr_state_change_event_data_t*)";
  string id = c.job_step_id;
  id.strtrunc('@');
  std::unique_lock<std::shared_mutex> g(lock_);
  auto it = listed_steps_.find(key(id));
  if (it == listed_steps_.end()) {
    dprintfx(D_ALWAYS, "%s: Step %s not found\n", fn, id.c_str());
    return -1;
  }
  ListedStep* s = it->second.step;
  // The state arrives as a plain int and is checked before the cast. A refused event changes
  // nothing, the completion fields included.
  if (c.job_step_state < Step::STATE_IDLE || c.job_step_state > Step::STATE_MIGRATE_TERMINATING) {
    dprintfx(D_ALWAYS, "%s: state %d of step %s is not a step state; not applied.\n", fn, c.job_step_state,
             id.c_str());
    return -1;
  }
  auto next = static_cast<Step::state_code>(c.job_step_state);
  // A repeated event must not overwrite the previous state. After STARTING to RUNNING, a second
  // RUNNING leaves prev_state at STARTING.
  if (next != s->state) {
    dprintfx(D_FULLDEBUG, "VN: Step %s: state change %s(old)->%s(cur)->%s(new)\n", id.c_str(),
             Step::stateName(s->prev_state), Step::stateName(s->state), Step::stateName(next));
    s->prev_state = s->state;
    s->state = next;
  }
  // Stored even when the state stays the same. The event's flags, rejecting machine and usage are
  // not kept in the record.
  s->completion_date = c.completion_date;
  s->completion_code = c.completion_code;
  return 0;
}

// Only the host is rewritten; the ids are the map keys and stay. QueryJobs::sendFetched uses this
// host to choose where a whole job is read from.
int JobCache::changeJobMgr(const string& id, const string& mgr) {
  std::unique_lock<std::shared_mutex> g(lock_);
  auto it = listed_.find(key(id));
  if (it == listed_.end()) {
    dprintfx(D_ALWAYS, "%s: Job %s not in jobpath Btree\n", "int ResMgrDaemon::changeJobMgr(String&, String&)",
             id.c_str());
    return -1;
  }
  it->second->schedd_host = mgr;
  return 0;
}

int JobCache::setEligibleTime(const string& step_id, int when) {
  std::unique_lock<std::shared_mutex> g(lock_);
  auto it = listed_steps_.find(key(step_id));
  if (it == listed_steps_.end()) {
    dprintfx(D_ALWAYS, "%s: Step %s not found\n", "void ResMgrDaemon::jobEligibleCommand(VnStream&)",
             step_id.c_str());
    return -1;
  }
  it->second.step->eligible_time = when;
  return 0;
}

bool JobCache::hasJob(const string& id) {
  std::shared_lock<std::shared_mutex> g(lock_);
  return listed_.count(key(id)) != 0;
}

ListedStep* JobCache::findStep(const string& id) {
  std::shared_lock<std::shared_mutex> g(lock_);
  auto it = listed_steps_.find(key(id));
  if (it == listed_steps_.end()) return nullptr;
  // Counted under the lock, so an update cannot free the record before the caller has it. Once
  // replaced, it stays valid for the caller but is no longer the cached one.
  it->second.step->get_ref("JobCache::findStep");
  return it->second.step;
}

int JobCache::jobCount() {
  std::shared_lock<std::shared_mutex> g(lock_);
  return static_cast<int>(listed_.size());
}

// Counts distinct step ids; null steps and repeated ids add nothing.
int JobCache::stepCount() {
  std::shared_lock<std::shared_mutex> g(lock_);
  return static_cast<int>(listed_steps_.size());
}

ListedJob* JobCache::findListed(const string& id) {
  std::shared_lock<std::shared_mutex> g(lock_);
  auto it = listed_.find(key(id));
  if (it == listed_.end()) return nullptr;
  it->second->get_ref("JobCache::findListed");
  return it->second;
}

ListedJob* JobCache::findListedOfStep(const string& step_id) {
  std::shared_lock<std::shared_mutex> g(lock_);
  auto it = listed_steps_.find(key(step_id));
  if (it == listed_steps_.end()) return nullptr;
  it->second.job->get_ref("JobCache::findListed");
  return it->second.job;
}

// `chunk` must be at least 1, or the walk would not advance. `fn` runs with lock_ held for
// reading, so it must not call back into this cache.
void JobCache::forEachListed(size_t chunk, const std::function<bool(ListedJob*)>& fn,
                             const std::function<bool()>& between, const std::function<bool()>& full) {
  std::string last;
  bool first = true;
  for (;;) {
    size_t done = 0;
    bool more = false;
    {
      std::shared_lock<std::shared_mutex> g(lock_);
      // Resumes by id, since an iterator may be invalid once the lock was open. If the last id was
      // "b" and "b" is deleted meanwhile, the walk goes on at the next greater id; a job added
      // below "b" is not visited.
      auto it = first ? listed_.begin() : listed_.upper_bound(last);
      while (it != listed_.end() && done < chunk) {
        // Stopping here skips `between` for the chunk begun.
        if (!fn(it->second)) return;
        last = it->first;
        ++it;
        ++done;
        // Tested after the iterator has moved on, so the job just handled is not repeated, and
        // `more` tells whether another follows.
        if (full && full()) break;
      }
      more = it != listed_.end();
    }
    first = false;
    // Runs after the last chunk too, and once for an empty cache, so a caller can send what it has
    // gathered there.
    if (between && !between()) return;
    if (!more) return;
  }
}

}  // namespace resmgr
