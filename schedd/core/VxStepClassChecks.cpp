// The class checks of a step that is to be spread over clusters: see
// VxStep.h.
#include <strings.h>

#include <string>

#include "lib/log/dprintfx.h"
#include "lib/model/StepVars.h"
#include "lib/model/Task.h"
#include "lib/util/TimeLimitText.h"
#include "schedd/core/VxStep.h"

namespace schedd {

// Checks a step's wall-clock limits and scale-across permission against its class, and fills in
// the class's default resources. The two checks only read the step and report a refusal through
// message, which they leave untouched on success. The defaults change the step's nodes and tasks,
// and reach them only when the step names no such resources itself.
bool VxStep::validClass(const ClassValues& c, std::string& message) const {
  if (c.allow_scale_across) return true;
  dprintfToBuf(message, D_ALWAYS, "Class %s does not allow jobs that require scale-across scheduling.\n",
               c.name.c_str());
  return false;
}

// A step limit of -1 or a negative class limit skips that comparison, and equal limits pass: a
// hard limit of 7200 is refused against a class limit of 3600, but 3600 is accepted.
bool VxStep::validWallClockLimit(const ClassValues& c, std::string& message) const {
  if (!step_vars) return true;
  const long hard = step_vars->wall_clock_limit.hard_limit, soft = step_vars->wall_clock_limit.soft_limit;
  std::string hard_text, soft_text;
  if (hard != -1 && c.wall_clock_hard >= 0 && hard > c.wall_clock_hard)
    dprintfToBuf(hard_text, D_ALWAYS,
                 "The hard wall clock limit, %s, for step %s, exceeds the hard wall clock limit, %s, for class %s. ",
                 FormatTimeLimit(hard).c_str(), step_id.c_str(), FormatTimeLimit(c.wall_clock_hard).c_str(),
                 c.name.c_str());
  if (soft != -1 && c.wall_clock_soft >= 0 && soft > c.wall_clock_soft)
    dprintfToBuf(soft_text, D_ALWAYS,
                 "The soft wall clock limit, %s, for step %s, exceeds the soft wall clock limit, %s, for class %s. ",
                 FormatTimeLimit(soft).c_str(), step_id.c_str(), FormatTimeLimit(c.wall_clock_soft).c_str(),
                 c.name.c_str());
  // Both limits are tested before returning, so one refusal can carry both sentences.
  if (hard_text.empty() && soft_text.empty()) return true;
  message = hard_text + soft_text;
  return false;
}

void VxStep::applyClassDefaultResources(const ClassValues& c) {
  const bool node_defaults = c.default_node_resources && c.default_node_resources->size() > 0;
  const bool task_defaults = c.default_task_resources && c.default_task_resources->size() > 0;
  if (!node_defaults && !task_defaults) return;
  // These flags cover the whole step: one node naming a resource other than RDMA keeps the node
  // defaults from every node. They are settled before anything is added, otherwise defaults given
  // to the first node would look like the step's own requests.
  bool node_named = false, task_named = false;
  for (int n = 0; n < nodes.size(); ++n) {
    Node* node = nodes[n];
    const ResourceReqList& reqs = node->resource_reqs();
    for (int r = 0; r < reqs.size(); ++r)
      if (::strcasecmp(reqs[r]->_name.c_str(), "RDMA") != 0) node_named = true;
    for (int t = 0; t < node->tasks.size(); ++t)
      if (node->tasks[t]->resource_reqs().size() > 0) task_named = true;
  }
  for (int n = 0; n < nodes.size(); ++n) {
    Node* node = nodes[n];
    if (!node_named && node_defaults)
      for (int r = 0; r < c.default_node_resources->size(); ++r)
        node->resource_reqs_w().add(*(*c.default_node_resources)[r]);
    // Tasks are decided separately, so a node may have just received node defaults and still skip
    // task defaults here.
    if (task_named || !task_defaults) continue;
    for (int t = 0; t < node->tasks.size(); ++t) {
      Task* task = node->tasks[t];
      // The master task is passed over only in a parallel step; in other steps it gets the
      // defaults too.
      if (task->_task_type == Task::MASTER && parallel_type == Step::PARALLEL) continue;
      for (int r = 0; r < c.default_task_resources->size(); ++r) {
        const VnResourceReq* d = (*c.default_task_resources)[r];
        task->addResourceReq(d->_name, d->amount);
      }
    }
  }
}

}  // namespace schedd
