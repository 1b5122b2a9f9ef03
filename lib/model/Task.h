// TaskVars, TaskInstance, Task and Node: what a step runs and where: a node
// is a set of machines of one kind, each task a program with its
// arguments, each task instance one process of a task on one machine.
// Input:  the submitted job, then the central manager's assignment.
// Action: routed with the step; each container holds one reference on
//         each object it holds.
// Caveat: TaskInstance::machine is found from the routed machine name
//         after decoding (null when the machine is not in the table).
#pragma once

#include <vector>

#include "lib/model/ContextVector.h"
#include "lib/model/FieldTable.h"
#include "lib/model/SideBlock.h"
#include "lib/model/VnResourceReq.h"

class VnMachine;

class TaskVars : public Context {
 public:
  string executable;
  string exec_args;
  int executable_index = 0;

  using Fields = FieldTable<Field<VN_VarTaskVarsExecutable, &TaskVars::executable>,
                            Field<VN_VarTaskVarsExecArgs, &TaskVars::exec_args>,
                            Field<VN_VarTaskVarsExecutableIndex, &TaskVars::executable_index>>;
  VN_ROUTABLE(TaskVars, Context, VN_TaskVarsType)
};

class TaskInstance : public Context {
 public:
  enum state_code {
    STATE_PENDING = 0, STATE_READY = 1, STATE_RUNNING = 2, STATE_COMPLETED = 3, STATE_REJECTED = 4,
    STATE_REMOVED = 5, STATE_VACATED = 6, STATE_CANCELED = 7,
  };

  int task_id = 0;  // 0: the primary task of an interactive job
  string machine_name;
  int index = 0;
  // The CPUs the node daemon gave the instance, in ascending order; empty
  // when the step asks for no CPUs of its own.
  Vector<int> cpu_usage{0, 5};
  VnMachine* machine = nullptr;  // not routed; looked up after decoding
  // The instance's state on its machine and whether it was taken as
  // running without a start report of its own: the starter's, not routed.
  state_code state = STATE_PENDING;
  bool assumedRunning = false;

  static const char* stateName(int code) {
    static const char* const names[] = {"PENDING", "READY",   "RUNNING", "COMPLETED",
                                        "REJECTED", "REMOVED", "VACATED", "CANCELED"};
    return (code >= 0 && code <= STATE_CANCELED) ? names[code] : "UNKNOWN";
  }
  const char* stateName() const { return stateName(state); }
  // After these the instance runs no more.
  int isTerminated() const { return state >= STATE_COMPLETED ? 1 : 0; }
  // The instance's CPU numbers, ascending.
  std::vector<int> getProcIds() const;
  // Replaces the instance's CPUs (sorted, duplicates and numbers outside
  // 0..kMaxCpu dropped).
  void setProcIds(const std::vector<int>& cpus);
  static constexpr int kMaxCpu = 1023;

  // Drops a decoded CPU list that names a number outside 0..kMaxCpu or is
  // not ascending, and finds the machine.
  int verify_content() override;

  using Fields = FieldTable<Field<VN_VarTaskInstanceTaskId, &TaskInstance::task_id>,
                            Field<VN_VarTaskInstanceMachineName, &TaskInstance::machine_name>,
                            Field<VN_VarTaskInstanceIndex, &TaskInstance::index>,
                            Field<VN_VarTaskInstanceCpuUsage, &TaskInstance::cpu_usage>>;
  // An instance without CPUs sends no list.
  bool routeField(int spec, VnStream&) const { return spec != VN_VarTaskInstanceCpuUsage || cpu_usage.size() > 0; }
  VN_ROUTABLE(TaskInstance, Context, VN_TaskInstanceType)
};

class Task : public Context {
 public:
  enum task_type { UNKNOWN = 0, MASTER = 1, PARALLEL = 2 };
  VN_ENUM_RANGE(task_type, UNKNOWN, PARALLEL)
  Task() = default;
  ~Task() override;

  string name;
  task_type _task_type = PARALLEL;
  int num_tasks = 1;
  TaskVars* task_vars = nullptr;
  ContextVector<TaskInstance> task_instances;

  // What most tasks leave empty: read through name(), written through
  // name_w(), kept in a block made on the first write.
  struct SideFields {
    // The consumable resources each instance of the task asks for.
    ResourceReqList resource_reqs;
  };
  SideBlock<SideFields> side_;
  VN_SIDE_FIELD(resource_reqs)

  // Appends a requirement of that name and amount.
  void addResourceReq(const string& name, long amount) { resource_reqs_w().add(new VnResourceReq(name, amount)); }

  using Fields = FieldTable<Field<VN_VarTaskName, &Task::name>, Field<VN_VarTaskType, &Task::_task_type>,
                            Field<VN_VarTaskNumTasks, &Task::num_tasks>,
                            Field<VN_VarTaskVars, &Task::task_vars>,
                            Field<VN_VarTaskInstances, &Task::task_instances>,
                            SideField<VN_VarTaskResourceReqs, &Task::SideFields::resource_reqs>>;
  // A task that asks for no resources sends no list.
  bool routeField(int spec, VnStream&) { return spec != VN_VarTaskResourceReqs || resource_reqs().size() > 0; }
  // A side block that holds only defaults after decoding is freed.
  int verify_content() override {
    side_.trim([this](const SideFields&) { return Fields::sideAtDefault(*this); });
    return 1;
  }
  VN_ROUTABLE(Task, Context, VN_TaskType)
};

class Node : public Context {
 public:
  string name;
  int min_instances = 1;
  int max_instances = 1;
  string requirements;
  ContextVector<Task> tasks;

  // What a queued step's nodes leave empty: read through name(), written
  // through name_w(), kept in a block made on the first write.
  struct SideFields {
    // The machines the step's node runs on (filled when the step is started).
    Vector<string> machines{0, 5};
    // The consumable resources the node as a whole asks for.
    ResourceReqList resource_reqs;
  };
  SideBlock<SideFields> side_;
  VN_SIDE_FIELD(machines)
  VN_SIDE_FIELD(resource_reqs)

  using Fields = FieldTable<Field<VN_VarNodeName, &Node::name>,
                            Field<VN_VarNodeMinInstances, &Node::min_instances>,
                            Field<VN_VarNodeMaxInstances, &Node::max_instances>,
                            Field<VN_VarNodeTasks, &Node::tasks>,
                            Field<VN_VarNodeRequirements, &Node::requirements>,
                            SideField<VN_VarNodeMachines, &Node::SideFields::machines>,
                            SideField<VN_VarNodeResourceReqs, &Node::SideFields::resource_reqs>>;
  bool routeField(int spec, VnStream&) { return spec != VN_VarNodeResourceReqs || resource_reqs().size() > 0; }
  // A side block that holds only defaults after decoding is freed.
  int verify_content() override {
    side_.trim([this](const SideFields&) { return Fields::sideAtDefault(*this); });
    return 1;
  }
  VN_ROUTABLE(Node, Context, VN_NodeType)
};
