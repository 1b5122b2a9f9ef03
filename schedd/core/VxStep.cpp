// VxStep: the job-queue daemon's step.
// ContextList's debug flag names come before the machine header's macro.
#include "lib/model/ContextList.h"
#include "schedd/core/VxStep.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "lib/config/VnConfig.h"
#include "lib/model/StepVars.h"
#include "lib/model/Task.h"
#include "lib/model/VnMachine.h"
#include "lib/log/dprintfx.h"
#include "lib/net/VnStream.h"
#include "lib/thread/Event.h"
#include "lib/thread/Timer.h"
#include "schedd/core/VxClusterAttribute.h"
#include "schedd/core/RecoveryTable.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/TimeText.h"

namespace schedd {

VxStep::VxStep() = default;
VxStep::~VxStep() {
  if (WorkState* w = workIfMade()) {
    if (w->sa_timer) w->sa_timer->cancel();
    delete w->sa_timer;
    delete w->sa_event;
  }
  deleteMigrateTimer();
  delete step_clusters;
  step_clusters = nullptr;
}

Step* VxStep::createVxStep() { return new VxStep(); }

int VxStep::establishMachineState() const { return recovery::machineStateFor(state); }

void VxStep::getStartdNodes(std::vector<std::vector<string>>& groups) const {
  if (isScaleAcross() && step_clusters) {
    static const char* fn = "void VxStep::getStartdNodes(SimpleVector<SimpleVector<string> >&)";
    UiLink<VnMCluster>* c = nullptr;
    for (VnMCluster* x = step_clusters->next(c); x; x = step_clusters->next(c)) {
      VxClusterAttribute* a = step_clusters->find(*x);
      if (!a) continue;
      size_t i = groups.size();
      groups.emplace_back();
      dprintfx(D_HIERARCHY, "%s: Step %s, cluster %s, machine count is %d.\n", fn, step_id.c_str(),
               x->_name.c_str(), a->machine_set.size());
      UiLink<VnMachine>* m = nullptr;
      for (VnMachine* vm = a->machine_set.next(m); vm; vm = a->machine_set.next(m)) {
        dprintfx(D_HIERARCHY, "%s: Step %s, cluster %s, adding machine %s as element %d to vector %d.\n", fn,
                 step_id.c_str(), x->_name.c_str(), vm->name.c_str(), static_cast<int>(groups[i].size()),
                 static_cast<int>(i));
        groups[i].push_back(vm->name);
      }
    }
    return;
  }
  std::vector<string> names;
  stepaccess::forEachMachine(const_cast<VxStep*>(this),
                             [&](VnMachine* m, Status*) { names.push_back(m->name); });
  groups.push_back(names);
}

void VxStep::incrementMoveSpoolMachineCount() {
  ++movespool_machine_count;
  dprintfx(D_FULLDEBUG, "%s: movespool_machine_count = %d\n",
           "void VxStep::incrementMoveSpoolMachineCount()", movespool_machine_count);
}

void VxStep::decrementMoveSpoolMachineCount() {
  --movespool_machine_count;
  dprintfx(D_FULLDEBUG, "%s: movespool_machine_count = %d\n",
           "void VxStep::decrementMoveSpoolMachineCount()", movespool_machine_count);
}

// --- the step's clusters ---

namespace {
// Job-queue daemon (2) to job queue file (6), command 0; to the central
// manager (3), SendAllJobs (25); to a command (1), QueryJobs (31).
constexpr unsigned kSpoolWord = (2u << 28) | (6u << 24);
constexpr unsigned kAllJobsWord = (2u << 28) | (3u << 24) | 25u;
constexpr unsigned kQueryWord = (2u << 28) | (1u << 24) | 31u;

// The job whose steps' spool encodings write their kept bytes (SplicedRecord).
thread_local const Job* spliced_job = nullptr;

}  // namespace

VxStep::SplicedRecord::SplicedRecord(const Job* job) : was_(spliced_job) { spliced_job = job; }
VxStep::SplicedRecord::~SplicedRecord() { spliced_job = was_; }

bool VxStep::isScaleAcross() const {
  return step_vars && (step_vars->step_flags & StepVars::STEPVARS_FLAG_SCALE_ACROSS);
}

VxStep::ClusterSet* VxStep::getStepClusters() {
  if (!step_clusters) step_clusters = new ClusterSet();
  return step_clusters;
}

VnMCluster* VxStep::firstStepCluster(UiLink<VnMCluster>*& cursor) {
  cursor = nullptr;
  return step_clusters ? step_clusters->next(cursor) : nullptr;
}

VnMCluster* VxStep::nextStepCluster(UiLink<VnMCluster>*& cursor) {
  return step_clusters ? step_clusters->next(cursor) : nullptr;
}

VnMCluster* VxStep::stepCluster(const string& name, UiLink<VnMCluster>*& cursor) {
  for (VnMCluster* c = firstStepCluster(cursor); c; c = nextStepCluster(cursor))
    if (strcmpx(c->_name.c_str(), name.c_str()) == 0) return c;
  cursor = nullptr;
  return nullptr;
}

VxClusterAttribute* VxStep::clusterAttribute(UiLink<VnMCluster>*& cursor) {
  if (!step_clusters || !cursor || !cursor->elem) return nullptr;
  return step_clusters->find(*cursor->elem);
}

void VxStep::addStepCluster(VnMCluster* cluster) {
  if (!cluster) return;
  UiLink<VnMCluster>* c = nullptr;
  for (VnMCluster* x = firstStepCluster(c); x; x = nextStepCluster(c))
    if (x == cluster) return;
  auto* attr = static_cast<VxClusterAttribute*>(VxClusterAttribute::createNew());
  attr->setCluster(cluster);
  attr->cluster_name = cluster->_name;
  c = nullptr;
  getStepClusters()->insert_last(*cluster, attr, c);
}

void VxStep::addStepCluster(const string& name) {
  VnCluster* here = VnConfig::this_cluster;
  if (!here) return;
  VnMCluster* local = here->getMCluster();
  if (!local) return;
  for (int i = 0; i < here->mcluster_list.count; ++i) {
    VnMCluster* x = here->mcluster_list.rep[i];
    if (x && x != local && !x->local && strcmpx(x->_name.c_str(), name.c_str()) == 0) {
      addStepCluster(x);
      break;
    }
  }
  local->rel_ref("VxStep::addStepCluster");
}

void VxStep::addStepClusters(const std::vector<string>& names) {
  for (const string& name : names) addStepCluster(name);
}

void VxStep::removeStepCluster(VnMCluster* cluster) {
  if (!step_clusters || !cluster) return;
  UiLink<VnMCluster>* c = nullptr;
  for (VnMCluster* x = firstStepCluster(c); x; x = nextStepCluster(c)) {
    if (x != cluster) continue;
    UiLink<VnMCluster>* d = nullptr;
    step_clusters->delete_elem(*x, d);
    return;
  }
}

void VxStep::removeStepCluster(const string& name) {
  UiLink<VnMCluster>* c = nullptr;
  if (VnMCluster* x = stepCluster(name, c)) removeStepCluster(x);
}

void VxStep::removeAllStepClusters() {
  if (step_clusters) step_clusters->clearList();
}

void VxStep::markClusterStates(Step::state_code s) {
  UiLink<VnMCluster>* c = nullptr;
  for (VnMCluster* x = firstStepCluster(c); x; x = nextStepCluster(c))
    if (VxClusterAttribute* a = clusterAttribute(c)) a->_state = s;
}

void VxStep::prepareStepClusters() {
  if (!step_clusters) return;
  std::vector<VnMCluster*> without;
  UiLink<VnMCluster>* c = nullptr;
  for (VnMCluster* x = firstStepCluster(c); x; x = nextStepCluster(c)) {
    VxClusterAttribute* a = clusterAttribute(c);
    if (!a || !a->cluster_job_map) without.push_back(x);
  }
  for (VnMCluster* x : without) removeStepCluster(x);
}

bool VxStep::matchingDispatchTimes() {
  static const char* fn = "bool VxStep::matchingDispatchTimes()";
  bool match = true;
  UiLink<VnMCluster>* c = nullptr;
  for (VnMCluster* x = firstStepCluster(c); x; x = nextStepCluster(c)) {
    VxClusterAttribute* a = clusterAttribute(c);
    if (!a) break;
    if (a->dispatch_time == dispatch_time) continue;
    dprintfx(D_ALWAYS,
             "%s: Dispatch time (%s) sent by cluster %s for step %s is inconsistent with the step "
             "dispatch time (%s).\n",
             fn, localTimeText(a->dispatch_time).c_str(), x->_name.c_str(), step_id.c_str(),
             localTimeText(dispatch_time).c_str());
    match = false;
  }
  return match;
}

namespace {

// A specification number and an integer element with `value`.
bool routeInteger(VnStream& s, VN_Specification spec, int value) {
  int n = spec;
  Element* e = Element::allocate_int(value);
  const bool ok = s.route(n) && Element::route_encode(s, e);
  e->deallocate();
  return ok;
}

}  // namespace

VxStep::Assignments VxStep::assignments() {
  // Each machine of a node is one assignment; it runs the node's tasks
  // (every task but the master has that many instances on each of the
  // node's machines) once for every time the node names it.
  Assignments out;
  for (int i = 0; i < nodes.size(); ++i) {
    Node* node = nodes[i];
    if (!node) continue;
    long initiators = 0;
    for (int t = 0; t < node->tasks.size(); ++t)
      if (Task* task = node->tasks[t]; task && task->_task_type != Task::MASTER)
        initiators += std::max(0, task->num_tasks);
    const Vector<string>& names = node->machines();
    std::vector<std::pair<std::string, long>> usage;
    for (int m = 0; m < names.size(); ++m) {
      const std::string name(names[m].c_str());
      auto it = std::find_if(usage.begin(), usage.end(), [&](const auto& u) {
        return Machine::nameCompare(u.first.c_str(), name.c_str()) == 0;
      });
      if (it == usage.end()) usage.emplace_back(name, 1);
      else ++it->second;
    }
    out.machines += static_cast<long>(usage.size());
    for (const auto& u : usage) out.tasks += u.second * initiators;
  }
  const long cap = std::numeric_limits<int>::max();
  out.machines = std::min(out.machines, cap);
  out.tasks = std::min(out.tasks, cap);
  return out;
}

int VxStep::encode(VnStream& s) {
  if (spliced_job && spliced_job == job() && spool_bytes && !spool_bytes->empty() &&
      s.routeFlag() == kSpoolWord)
    return s.putEncoded(spool_bytes->data(), spool_bytes->size());
  int rc = Step::encode(s);
  if (!rc) return 0;
  unsigned word = s.routeFlag();
  if (word == kSpoolWord) {
    if (!isScaleAcross() || !step_clusters) return 1;
    int n = VN_VarStepClusters;
    return s.route(n) && Element::route_encode(s, step_clusters) ? 1 : 0;
  }
  if (word != kAllJobsWord && word != kQueryWord) return 1;
  // The clusters that hold a job map (and their attributes, for queries).
  ContextList<VnMCluster> clusters;
  ContextList<VxClusterAttribute> attributes;
  UiLink<VnMCluster>* c = nullptr;
  for (VnMCluster* x = firstStepCluster(c); x; x = nextStepCluster(c)) {
    VxClusterAttribute* a = clusterAttribute(c);
    if (!a || !a->cluster_job_map) continue;
    clusters.insert_last(x);
    attributes.insert_last(a);
  }
  int ok = 1;
  if (clusters.list.count > 0) {
    int n = VN_VarStepScaleAcrossClusterList;
    ok = s.route(n) && Element::route_encode(s, &clusters);
    if (ok && word == kQueryWord) {
      n = VN_VarStepScaleAcrossClusterAttributes;
      ok = s.route(n) && Element::route_encode(s, &attributes);
    }
    if (ok && word == kAllJobsWord) {
      const Assignments given = assignments();
      if (ok && given.machines > 0) ok = routeInteger(s, VN_VarStepAssignedNodes, static_cast<int>(given.machines));
      if (ok && given.tasks > 0) ok = routeInteger(s, VN_VarStepAssignedTasks, static_cast<int>(given.tasks));
    }
  }
  clusters.clearList();
  attributes.clearList();
  return ok ? 1 : 0;
}

int VxStep::decode(VN_Specification spec, VnStream& s) {
  if (spec == VN_VarStepClusters) {
    Element* e = getStepClusters();
    int rc = Element::route_decode(s, e);
    if (s.routeFlag() == kSpoolWord) prepareStepClusters();
    return rc;
  }
  return Step::decode(spec, s);
}

void VxStep::updateOldestVNVersion() {
  static const char* fn = "void VxStep::updateOldestVNVersion()";
  bool first = true;
  stepaccess::forEachMachine(this, [&](VnMachine* m, Status*) {
    dprintfx(D_LOCKS, "%s: Requesting shared lock for machine %s.\n", fn, m->name.c_str());
    m->object_lock.lock_shared();
    dprintfx(D_LOCKS, "%s: Acquired shared lock for machine %s.\n", fn, m->name.c_str());
    int v = m->lastKnownVersion();
    if (first) {
      first = false;
      oldest_vn_version = v;
      dprintfx(D_TREE | D_FULLDEBUG,
               "Initialize the Oldest VN version of Step %s to %d from the first machine (%s) assigned to Step.\n",
               step_id.c_str(), v, m->name.c_str());
      if (v == -1) dprintfx(D_TREE | D_FULLDEBUG, "schedd does not know the machine (%s) protocol version.\n", m->name.c_str());
    } else {
      if (v < oldest_vn_version) {
        dprintfx(D_TREE | D_FULLDEBUG,
                 "The Oldest VN version of Step %s is %d and the VN verison on the machine (%s) assigned to Step is %d.\n",
                 step_id.c_str(), oldest_vn_version, m->name.c_str(), v);
        oldest_vn_version = v;
      }
      if (v == -1) dprintfx(D_TREE | D_FULLDEBUG, "schedd does not know the machine (%s) version.\n", m->name.c_str());
    }
    m->object_lock.unlock_shared();
    dprintfx(D_LOCKS, "%s: Released lock for machine %s.\n", fn, m->name.c_str());
  });
}

}  // namespace schedd
