// VxStepStart: what starting a step needs of the daemon's step: the oldest
// protocol version of its machines, the version query to the resource
// manager, the machine-list checks and the dispatch data.
#include <set>

#include "lib/log/dprintfx.h"
#include "lib/process/VnNetProcess.h"
#include "schedd/dispatch/ForwardStartdInfoInboundTransaction.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxClusterAttribute.h"
#include "schedd/core/VxStep.h"

namespace schedd {

void VxStep::ask_nodes_version_to_resmgr() {
  // The query is only queued here: the method returns without an answer, and without a process
  // object it asks nothing.
  VnNetProcess* p = VnNetProcess::theVnNetProcess;
  if (p) p->queueResourceManager(new QueryMachineVersionOutboundTransaction());
}

void VxStep::removeDispatchData() {
  UiLink<VnMCluster>* c = nullptr;
  // The loop goes by x, but the attribute is looked up through the cursor c, which
  // firstStepCluster and nextStepCluster move along.
  for (VnMCluster* x = firstStepCluster(c); x; x = nextStepCluster(c)) {
    VxClusterAttribute* a = clusterAttribute(c);
    if (!a) continue;
    a->machine_set.clearList();
    a->_state = STATE_IDLE;
    a->dispatch_time = 0;
  }
  machine_status.clearList();
  oldest_vn_version = -1;
  fanout = 0;
}

void VxStep::clearMessages() {
  messages_lock.p();
  messages = "";
  messages_lock.v();
}

bool VxStep::verifyMasterMachine() {
  // An empty list fails here, since the walk below would find nothing wrong with it and leave ok
  // true.
  if (machine_status.size() <= 0) return false;
  bool ok = true;
  std::set<std::string> seen;
  stepaccess::forEachMachine(this, [&](VnMachine* m, Status* st) {
    if (!m || !st || m->name.empty()) {
      // The return ends only this visit. The walk goes on, and ok never turns true again.
      ok = false;
      return;
    }
    std::string key = m->name.c_str();
    // Names are compared without regard to case: NodeA and nodea give one key, so the second
    // insert fails and the list is refused. The cast to unsigned char is needed because tolower is
    // undefined for negative values.
    for (char& c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (!seen.insert(key).second) ok = false;
  });
  return ok;
}

void VxStep::displayMachineList() {
  int i = 0;
  stepaccess::forEachMachine(this, [&](VnMachine* m, Status* st) {
    dprintfx(D_ALWAYS, "Step %s machine list [%d]: %s, status %s\n", step_id.c_str(), i++,
             m ? m->name.c_str() : "(none)", st ? "present" : "missing");
  });
}

void VxStep::displayAssignedMachines() {
  // The number runs on across nodes and tasks: two tasks of two instances each are shown as 0 to
  // 3.
  int i = 0;
  for (int n = 0; n < nodes.size(); ++n) {
    Node* node = nodes[n];
    if (!node) continue;
    for (int t = 0; t < node->tasks.size(); ++t) {
      Task* task = node->tasks[t];
      if (!task) continue;
      for (int k = 0; k < task->task_instances.size(); ++k) {
        TaskInstance* ti = task->task_instances[k];
        dprintfx(D_ALWAYS, "Step %s assigned machine [%d]: %s\n", step_id.c_str(), i++,
                 ti && ti->machine ? ti->machine->name.c_str() : "(none)");
      }
    }
  }
}

int VxStep::taskInstanceCount() {
  // Adds up the list sizes, so an empty slot in task_instances counts too, as it does in
  // displayAssignedMachines. Tasks with 4 and 2 instances give 6.
  int count = 0;
  for (int n = 0; n < nodes.size(); ++n) {
    Node* node = nodes[n];
    if (!node) continue;
    for (int t = 0; t < node->tasks.size(); ++t)
      if (node->tasks[t]) count += node->tasks[t]->task_instances.size();
  }
  return count;
}

void VxStep::createAcctKey() { acct_key = job_key; }

}  // namespace schedd
