// JobCache: see JobCache.h.
#include "resmgr/JobCache.h"

#include "resmgr/ListedJob.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "lib/log/dprintfx.h"
#include "lib/model/Ref.h"

namespace resmgr {

namespace {
std::string key(const string& s) { return s.c_str(); }
}  // namespace

JobCache::JobCache() : listed_shares_(std::make_unique<ListedShares>()) {}

JobCache::~JobCache() {
  for (auto& [k, s] : steps_) s->rel_ref("JobCache");
  for (auto& [k, j] : jobs_) j->rel_ref("JobCache");
  for (auto& [k, l] : listed_) l->rel_ref("JobCache");
}

template <class T>
SharedValues<T>::~SharedValues() {
  for (auto& [k, v] : values_) v->rel_ref("JobCache");
}

template <class T>
void SharedValues<T>::sweep() {
  if (values_.size() < std::max<size_t>(JobCache::kSharedSweep, 2 * kept_)) return;
  // A count of one is the table's own: no cached job holds the object, and
  // none takes it but through the table (under the cache's values lock).
  for (auto it = values_.begin(); it != values_.end();) {
    if (it->second->display_ref() == 1) {
      it->second->rel_ref("JobCache");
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
  for (auto it = from; it != to && !shared; ++it, ++seen)
    if (it->second == slot || it->second->fieldsEqual(*slot)) shared = it->second;
  // Keys leave out little, so many unequal values under one are rare: past
  // a few the value stays the job's own (no search grows with the jobs).
  if (!shared && seen >= kMaxUnderOneKey) return;
  if (!shared) {
    slot->get_ref("JobCache");
    values_.emplace(k, slot);
    return;
  }
  if (shared == slot) return;  // (a cached object is never written here)
  shared->get_ref("JobCache");
  T* own = slot;
  slot = shared;
  own->rel_ref("JobCache");
}

template class SharedValues<Credential>;
template class SharedValues<StepVars>;
template class SharedValues<Node>;
template class SharedValues<TaskVars>;
template class SharedValues<ListedCredential>;
template class SharedValues<ListedStepVars>;

namespace {
// What equal values share: all of a task's variables; of a credential all
// but the group list and the flags; of a step's variables the folders, the
// files, the class, account and group, and the environment's size (its
// values are compared only among those).
std::string keyOf(const TaskVars& v) {
  return std::string(v.executable.c_str()) + '\0' + v.exec_args.c_str() + '\0' + std::to_string(v.executable_index);
}
std::string keyOf(const StepVars& v) {
  std::string k;
  for (const string* s : {&v.iwd, &v.job_class, &v.account, &v.group, &v.input, &v.output, &v.error, &v.shell,
                          &v.notify_user}) {
    k += s->c_str();
    k += '\0';
  }
  return k + std::to_string(v.environment.size()) + '\0' + std::to_string(v.start_date);
}
// A node's own texts and counts, and its tasks' variables by object (equal
// variables are shared before their node is).
std::string keyOf(const Node& n) {
  std::string k = std::string(n.name.c_str()) + '\0' + n.requirements.c_str() + '\0' +
                  std::to_string(n.min_instances) + '\0' + std::to_string(n.max_instances);
  for (int t = 0; t < n.tasks.size(); ++t) {
    const Task* task = n.tasks.items.rep[t];
    k += '\0';
    k += std::to_string(reinterpret_cast<uintptr_t>(task ? task->task_vars : nullptr));
  }
  return k;
}
std::string keyOf(const Credential& c) {
  return std::string(c.user_name.c_str()) + '\0' + std::to_string(c.uid) + '\0' + c.group_name.c_str() + '\0' +
         std::to_string(c.gid) + '\0' + c.home_dir.c_str();
}
}  // namespace

void JobCache::shareStepLocked(Step* step) {
  if (step->step_vars) step_vars_.share(step->step_vars, keyOf(*step->step_vars));
  for (int n = 0; n < step->nodes.size(); ++n) {
    Node*& node = step->nodes.items.rep[n];
    if (!node) continue;
    for (int t = 0; t < node->tasks.size(); ++t)
      if (Task* task = node->tasks[t]; task && task->task_vars)
        task_vars_.share(task->task_vars, keyOf(*task->task_vars));
    // After its tasks' variables: equal nodes then hold the same objects.
    nodes_.share(node, keyOf(*node));
  }
}

void JobCache::shareValues(Job* job) {
  std::lock_guard<std::mutex> g(values_lock_);
  credentials_.sweep();
  step_vars_.sweep();
  nodes_.sweep();
  task_vars_.sweep();
  if (job->credential_) credentials_.share(job->credential_, keyOf(*job->credential_));
  if (job->submit_credential) credentials_.share(job->submit_credential, keyOf(*job->submit_credential));
  for (int i = 0; i < job->steps.size(); ++i)
    if (Step* s = job->steps[i]) shareStepLocked(s);
}

ListedJob* JobCache::listedOf(Job* job) {
  std::lock_guard<std::mutex> g(values_lock_);
  listed_shares_->sweep();
  return ListedJob::of(*job, listed_shares_.get());
}

size_t JobCache::sharedListedCount() {
  std::lock_guard<std::mutex> g(values_lock_);
  return listed_shares_->credentials.size() + listed_shares_->step_vars.size();
}

void JobCache::shareValues(Step* step) {
  std::lock_guard<std::mutex> g(values_lock_);
  step_vars_.sweep();
  nodes_.sweep();
  task_vars_.sweep();
  shareStepLocked(step);
}

size_t JobCache::sharedCount() {
  std::lock_guard<std::mutex> g(values_lock_);
  return credentials_.size() + task_vars_.size();
}

size_t JobCache::sharedStepCount() {
  std::lock_guard<std::mutex> g(values_lock_);
  return step_vars_.size() + nodes_.size();
}

void JobCache::insertStepsLocked(Job* job) {
  static const char* fn = "int ResMgrDaemon::addJob(Job*)";
  for (int i = 0; i < job->steps.size(); ++i) {
    Step* s = job->steps[i];
    if (!s) continue;
    s->job(job);
    if (steps_.emplace(key(s->id()), s).second) {
      s->get_ref("JobCache");
      dprintfx(D_FULLDEBUG, "%s: Step %s added to steppath\n", fn, s->id().c_str());
    } else {
      dprintfx(D_ALWAYS, "%s: Step %s already exists in steppath\n", fn, s->id().c_str());
    }
  }
}

void JobCache::removeStepsLocked(Job* job) {
  for (int i = 0; i < job->steps.size(); ++i) {
    Step* s = job->steps[i];
    if (!s) continue;
    auto it = steps_.find(key(s->id()));
    if (it == steps_.end() || it->second != s) continue;
    dprintfx(D_FULLDEBUG, "%s: Step %s removed from steppath\n", "int ResMgrDaemon::deleteJob(String&)",
             s->id().c_str());
    steps_.erase(it);
    s->rel_ref("JobCache");
  }
}

void JobCache::insertListedLocked(ListedJob* listed) {
  listed_.emplace(key(listed->job_id), listed);
  for (int i = 0; i < listed->steps.size(); ++i)
    if (ListedStep* s = listed->steps[i]) listed_steps_.emplace(key(s->step_id), s);
}

void JobCache::removeListedLocked(ListedJob* listed) {
  for (int i = 0; i < listed->steps.size(); ++i) {
    ListedStep* s = listed->steps[i];
    if (!s) continue;
    auto it = listed_steps_.find(key(s->step_id));
    if (it != listed_steps_.end() && it->second == s) listed_steps_.erase(it);
  }
  listed_.erase(key(listed->job_id));
}

// `listed` (the job's listed record, one reference) passes to the cache,
// or is let go of with the job refused.
int JobCache::addLocked(Job* job, ListedJob* listed) {
  static const char* fn = "int ResMgrDaemon::addJob(Job*)";
  if (!jobs_.emplace(key(job->job_id), job).second) {
    dprintfx(D_ALWAYS, "%s: Job %s already exists in jobpath\n", fn, job->job_id.c_str());
    listed->rel_ref("ListedJob::of");
    return -1;
  }
  job->get_ref("JobCache");
  dprintfx(D_FULLDEBUG, "%s: Job %s added to jobpath\n", fn, job->job_id.c_str());
  insertStepsLocked(job);
  insertListedLocked(listed);
  return 0;
}

int JobCache::addJob(Job* job) {
  if (!job) return -1;
  shareValues(job);
  ListedJob* listed = listedOf(job);
  std::unique_lock<std::shared_mutex> g(lock_);
  return addLocked(job, listed);
}

int JobCache::updateJob(Job* job) {
  if (!job) return -1;
  shareValues(job);
  ListedJob* listed = listedOf(job);
  Job* old = nullptr;
  ListedJob* old_listed = nullptr;
  int rc;
  {
    // One hold of the lock: a query sees the old job or the new one.
    std::unique_lock<std::shared_mutex> g(lock_);
    auto it = jobs_.find(key(job->job_id));
    if (it == jobs_.end()) {
      dprintfx(D_FULLDEBUG, "%s: Job %s does not exists in jobpath, job will be added\n",
               "int ResMgrDaemon::updateJob(Job*)", job->job_id.c_str());
    } else {
      old = it->second;
      jobs_.erase(it);
      removeStepsLocked(old);
    }
    if (auto l = listed_.find(key(job->job_id)); l != listed_.end()) {
      old_listed = l->second;
      removeListedLocked(old_listed);
    }
    rc = addLocked(job, listed);
  }
  if (old) old->rel_ref("JobCache");
  if (old_listed) old_listed->rel_ref("JobCache");
  return rc;
}

int JobCache::deleteJob(const string& id) {
  static const char* fn = "int ResMgrDaemon::deleteJob(String&)";
  Job* old = nullptr;
  ListedJob* old_listed = nullptr;
  {
    std::unique_lock<std::shared_mutex> g(lock_);
    auto it = jobs_.find(key(id));
    if (it == jobs_.end()) {
      dprintfx(D_ALWAYS, "%s: Job %s not in jobpath Btree\n", fn, id.c_str());
      return -1;
    }
    Job* job = it->second;
    for (int i = 0; i < job->steps.size(); ++i) {
      Step* s = job->steps[i];
      if (!s) continue;
      auto st = steps_.find(key(s->id()));
      if (st != steps_.end() && st->second->isRunningLike()) {
        dprintfx(D_ALWAYS, "%s: Job %s not deleted because step %s in %s state\n'", fn, id.c_str(),
                 s->id().c_str(), Step::stateName(st->second->state));
        return -2;
      }
    }
    removeStepsLocked(job);
    jobs_.erase(it);
    old = job;
    if (auto l = listed_.find(key(id)); l != listed_.end()) {
      old_listed = l->second;
      removeListedLocked(old_listed);
    }
  }
  dprintfx(D_FULLDEBUG, "%s: Job %s removed from jobpath\n", fn, id.c_str());
  old->rel_ref("JobCache");
  if (old_listed) old_listed->rel_ref("JobCache");
  return 0;
}

int JobCache::updateStep(Step* step) {
  static const char* fn = "int ResMgrDaemon::updateStep(Step*)";
  if (!step) return -1;
  shareValues(step);
  ListedStep* listed = nullptr;
  {
    std::lock_guard<std::mutex> v(values_lock_);
    listed = ListedStep::of(*step, listed_shares_.get());
  }
  // Both let go of after the lock: the listed step made here unless it
  // is placed, and the one it replaces.
  Ref<ListedStep> made = Ref<ListedStep>::adopt(listed, "ListedStep::of");
  Ref<ListedStep> replaced;
  std::unique_lock<std::shared_mutex> g(lock_);
  auto it = steps_.find(key(step->id()));
  if (it == steps_.end()) {
    dprintfx(D_FULLDEBUG, "%s: Step %s not found, step can not be updated\n", fn, step->id().c_str());
    return -1;
  }
  Step* old = it->second;
  Job* job = old->job();
  if (!job) {
    dprintfx(D_LOCKS, "%s: Attempt to lock null Job exclusive at line %d\n", fn, __LINE__);
    return -1;
  }
  if (old == step) return 0;
  for (int i = 0; i < job->steps.items.count; ++i)
    if (job->steps.items.rep[i] == old) {
      step->get_ref("ContextVector::add");
      job->steps.items.rep[i] = step;
      old->rel_ref("ContextVector::clear");
    }
  step->job(job);
  step->get_ref("JobCache");
  it->second = step;
  old->rel_ref("JobCache");
  if (auto l = listed_.find(key(job->job_id)); l != listed_.end()) {
    ContextVector<ListedStep>& steps = l->second->steps;
    auto ls = listed_steps_.find(key(step->id()));
    for (int i = 0; ls != listed_steps_.end() && i < steps.items.count; ++i)
      if (steps.items.rep[i] == ls->second) {
        // The vector's reference to the old step passes to `replaced`, the
        // made one's to the vector.
        replaced = Ref<ListedStep>::adopt(steps.items.rep[i], "ContextVector::clear");
        steps.items.rep[i] = made.release();
        ls->second = steps.items.rep[i];
        break;
      }
  }
  return 0;
}

int JobCache::changeStepState(const StepStateChange& c) {
  static const char* fn = "int ResMgrDaemon::changeStepState(vnr_state_change_event_data_t*)";
  string id = c.job_step_id;
  id.strtrunc('@');
  std::unique_lock<std::shared_mutex> g(lock_);
  auto it = steps_.find(key(id));
  if (it == steps_.end()) {
    dprintfx(D_ALWAYS, "%s: Step %s not found\n", fn, id.c_str());
    return -1;
  }
  Step* s = it->second;
  if (c.job_step_state < Step::STATE_IDLE || c.job_step_state > Step::STATE_MIGRATE_TERMINATING) {
    dprintfx(D_ALWAYS, "%s: state %d of step %s is not a step state; not applied.\n", fn, c.job_step_state,
             id.c_str());
    return -1;
  }
  auto next = static_cast<Step::state_code>(c.job_step_state);
  if (next != s->state) {
    dprintfx(D_FULLDEBUG, "VN: Step %s: state change %s(old)->%s(cur)->%s(new)\n", id.c_str(),
             Step::stateName(s->prev_state), Step::stateName(s->state), Step::stateName(next));
    s->prev_state = s->state;
    s->state = next;
    s->saved_state = next;
    s->state_change_time = static_cast<int>(std::time(nullptr));
  }
  s->completion_date = c.completion_date;
  s->completion_code = c.completion_code;
  if (c.has_usage) s->step_rusage_w() = c.job_step_usage;
  if (auto l = listed_steps_.find(key(id)); l != listed_steps_.end()) {
    l->second->state = next;
    l->second->completion_date = c.completion_date;
    l->second->completion_code = c.completion_code;
  }
  return 0;
}

int JobCache::changeJobMgr(const string& id, const string& mgr) {
  std::unique_lock<std::shared_mutex> g(lock_);
  auto it = jobs_.find(key(id));
  if (it == jobs_.end()) {
    dprintfx(D_ALWAYS, "%s: Job %s not in jobpath Btree\n", "int ResMgrDaemon::changeJobMgr(String&, String&)",
             id.c_str());
    return -1;
  }
  it->second->schedd_host = mgr;
  if (auto l = listed_.find(key(id)); l != listed_.end()) l->second->schedd_host = mgr;
  return 0;
}

int JobCache::setEligibleTime(const string& step_id, int when) {
  std::unique_lock<std::shared_mutex> g(lock_);
  auto it = steps_.find(key(step_id));
  if (it == steps_.end()) {
    dprintfx(D_ALWAYS, "%s: Step %s not found\n", "void ResMgrDaemon::jobEligibleCommand(VnStream&)",
             step_id.c_str());
    return -1;
  }
  it->second->eligible_time = when;
  if (auto l = listed_steps_.find(key(step_id)); l != listed_steps_.end()) l->second->eligible_time = when;
  return 0;
}

bool JobCache::hasJob(const string& id) {
  std::shared_lock<std::shared_mutex> g(lock_);
  return jobs_.count(key(id)) != 0;
}

Step* JobCache::findStep(const string& id) {
  std::shared_lock<std::shared_mutex> g(lock_);
  auto it = steps_.find(key(id));
  if (it == steps_.end()) return nullptr;
  it->second->get_ref("JobCache::findStep");
  return it->second;
}

int JobCache::jobCount() {
  std::shared_lock<std::shared_mutex> g(lock_);
  return static_cast<int>(jobs_.size());
}

int JobCache::stepCount() {
  std::shared_lock<std::shared_mutex> g(lock_);
  return static_cast<int>(steps_.size());
}

ListedJob* JobCache::findListed(const string& id) {
  std::shared_lock<std::shared_mutex> g(lock_);
  auto it = listed_.find(key(id));
  if (it == listed_.end()) return nullptr;
  it->second->get_ref("JobCache::findListed");
  return it->second;
}

ListedJob* JobCache::findListedOfStep(const string& step_id) {
  // A step's id is its job's id, a dot and its number.
  std::string id = key(step_id);
  size_t dot = id.rfind('.');
  if (dot == std::string::npos) return nullptr;
  std::shared_lock<std::shared_mutex> g(lock_);
  auto st = listed_steps_.find(id);
  auto it = listed_.find(id.substr(0, dot));
  if (st == listed_steps_.end() || it == listed_.end()) return nullptr;
  for (int i = 0; i < it->second->steps.size(); ++i)
    if (it->second->steps[i] == st->second) {
      it->second->get_ref("JobCache::findListed");
      return it->second;
    }
  return nullptr;
}

namespace {
// Walks `records` (guarded by `lock`) in key order, `chunk` at a time under
// the read lock (see JobCache::forEachJob).
template <class T>
void walkInChunks(std::shared_mutex& lock, const std::map<std::string, T*>& records, size_t chunk,
                  const std::function<bool(T*)>& fn, const std::function<bool()>& between,
                  const std::function<bool()>& full) {
  std::string last;
  bool first = true;
  for (;;) {
    size_t done = 0;
    bool more = false;
    {
      std::shared_lock<std::shared_mutex> g(lock);
      auto it = first ? records.begin() : records.upper_bound(last);
      while (it != records.end() && done < chunk) {
        if (!fn(it->second)) return;
        last = it->first;
        ++it;
        ++done;
        if (full && full()) break;
      }
      more = it != records.end();
    }
    first = false;
    if (between && !between()) return;
    if (!more) return;
  }
}
}  // namespace

void JobCache::forEachJob(size_t chunk, const std::function<bool(Job*)>& fn, const std::function<bool()>& between,
                          const std::function<bool()>& full) {
  walkInChunks(lock_, jobs_, chunk, fn, between, full);
}

void JobCache::forEachListed(size_t chunk, const std::function<bool(ListedJob*)>& fn,
                             const std::function<bool()>& between, const std::function<bool()>& full) {
  walkInChunks(lock_, listed_, chunk, fn, between, full);
}

}  // namespace resmgr
