// TaskInstances: where the tasks of a started parallel step run.
// Input:  a plain parallel step and the machines chosen for it, in order.
// Action: assign() makes the step's task instances afresh: the chosen
//         machines go to the nodes in order (each node its instance count);
//         the master task's instance (task id -1) runs on the first
//         machine, then num_tasks instances of each parallel task on every
//         machine of its node, the task ids counting up across the step.
//         A serial step that asks for a resource set gets its one task's
//         instance on its machine (the node daemon gives it CPUs).
// Caveat: other steps (other serial ones, MPICH) are left as they are.
#pragma once

#include <string>
#include <vector>

class Step;

namespace taskinstances {

void assign(Step& step, const std::vector<std::string>& machines);

}  // namespace taskinstances
