// The external scheduler's request records: see ExternalSchedulerParms.h.
#include "lib/model/ExternalSchedulerParms.h"

const char* VnrTaskData::mismatch() const {
  if (cpu_count < 0 || cpu_count != cpu_list.size()) return "a CPU count that is not the number of CPUs listed";
  for (int i = 0; i < cpu_list.size(); ++i)
    if (cpu_list[i] < 0 || cpu_list[i] > TaskInstance::kMaxCpu) return "a CPU number out of range";
  return nullptr;
}

int VnrMachineData::verify_content() {
  return machine_name.length() > 0 && machine_name.length() <= 1024 && task_list.size() <= RmStartJobStepParms::kMaxTasks
             ? 1
             : 0;
}

const char* VnrMachineData::mismatch() const {
  if (task_count < 0 || task_count > RmStartJobStepParms::kMaxTasks) return "a task count out of range";
  if (has_task_list && task_count != task_list.size()) return "a task count that is not the number of tasks listed";
  if (!has_task_list && task_list.size() != 0) return "tasks listed for a machine without a task list";
  for (int i = 0; i < task_list.size(); ++i)
    if (const char* why = task_list[i] ? task_list[i]->mismatch() : "an empty task entry") return why;
  return nullptr;
}

int VnrNetworkUsageData::verify_content() {
  if (instances < 0 || instances > 65535 || protocol.length() > 256) return 0;
  return mode == VNR_IP_MODE || mode == VNR_US_MODE ? 1 : 0;
}

int RmStartJobStepParms::verify_content() {
  if (step_id.length() == 0 || step_id.length() > 1024) return 0;
  if (machine_list.size() > kMaxMachines || network_usage_list.size() > kMaxNetworks) return 0;
  return CmdParms::verify_content();
}

const char* RmStartJobStepParms::mismatch() const {
  if (machine_count != machine_list.size()) return "a machine count that is not the number of machines listed";
  if (network_usage_count != network_usage_list.size())
    return "a network count that is not the number of networks listed";
  for (int i = 0; i < machine_list.size(); ++i)
    if (const char* why = machine_list[i] ? machine_list[i]->mismatch() : "an empty machine entry") return why;
  return nullptr;
}

void RmStartJobStepParms::freeResource() {
  machine_list.clearList();
  network_usage_list.clearList();
  machine_count = network_usage_count = 0;
}

int RmStartJobMigrationParms::verify_content() {
  if (step_id.length() == 0 || step_id.length() > 1024) return 0;
  if (from_list.size() > kMaxMachines || to_machine_list.size() > kMaxMachines) return 0;
  for (int i = 0; i < from_list.size(); ++i)
    if (from_list[i].length() == 0 || from_list[i].length() > 1024) return 0;
  return CmdParms::verify_content();
}

const char* RmStartJobMigrationParms::mismatch() const {
  for (int i = 0; i < to_machine_list.size(); ++i)
    if (const char* why = to_machine_list[i] ? to_machine_list[i]->mismatch() : "an empty machine entry") return why;
  return nullptr;
}

void RmStartJobMigrationParms::freeResource() { to_machine_list.clearList(); }
