// TaskInstances: see TaskInstances.h.
#include "platform/negotiator/TaskInstances.h"

#include <algorithm>

#include "lib/model/Step.h"
#include "lib/model/Task.h"

namespace taskinstances {

namespace {

// A serial step whose task is to run on CPUs of its own: its one task gets
// the one instance on the step's machine the node daemon gives CPUs to.
void assignSerial(Step& step, const std::vector<std::string>& machines) {
  if (step.rset_req.rset_type == RSetReq::RSET_NONE || machines.empty() || step.nodes.size() < 1 || !step.nodes[0])
    return;
  Node* node = step.nodes[0];
  Task* task = node->tasks.size() > 0 ? node->tasks[0] : nullptr;
  if (!task || task->task_instances.size() > 0) return;
  auto* ti = new TaskInstance();
  ti->task_id = 0;
  ti->machine_name = machines.front().c_str();
  task->task_instances.add(ti);
}

}  // namespace

void assign(Step& step, const std::vector<std::string>& machines) {
  if (step.parallel_type == Step::SERIAL) assignSerial(step, machines);
  if (step.parallel_type != Step::PARALLEL) return;
  // The chosen machines go to the nodes in order, each node its instance
  // count; the master task runs on the step's first machine.
  size_t next = 0;
  int task_id = 0;
  bool master_placed = false;
  for (int n = 0; n < step.nodes.size(); ++n) {
    Node* node = step.nodes[n];
    if (!node) continue;
    std::vector<std::string> mine;
    for (int k = 0; k < std::max(1, node->min_instances) && next < machines.size(); ++k)
      mine.push_back(machines[next++]);
    for (int t = 0; t < node->tasks.size(); ++t) {
      Task* task = node->tasks[t];
      if (!task) continue;
      task->task_instances.clearList();
      auto add = [&](int id, const std::string& machine) {
        auto* ti = new TaskInstance();
        ti->task_id = id;
        ti->machine_name = machine.c_str();
        ti->index = task->task_instances.size();
        task->task_instances.add(ti);
      };
      if (task->_task_type == Task::MASTER) {
        if (!master_placed && !machines.empty()) add(-1, machines.front());
        master_placed = true;
        continue;
      }
      for (const std::string& m : mine)
        for (int i = 0; i < std::max(0, task->num_tasks); ++i) add(task_id++, m);
    }
  }
}

}  // namespace taskinstances
