// The requests of an external scheduler: RmRegistrationParms registers or
// unregisters it with the resource manager (202); RmStartJobStepParms and
// RmStartJobMigrationParms are what it sends the job-queue daemon to start
// a step on the machines it chose (217) or to move a running step to
// machines it chose (251), with
// the resource description of the scheduler interface: per machine its
// name, task count and tasks (each its task id and CPU numbers), per
// network its id, instances, protocol, mode and type.
// Input:  filled by the scheduler; decoded by the job-queue daemon.
// Action: routed by specification numbers after the command parameters
//         (the step id is CmdParms::step_id).  A machine's task list may be
//         absent (has_task_list 0).  verify_content() bounds what one
//         request may carry; mismatch() names the first count that does not
//         match the lists the request carries (a machine count that is not
//         the number of machines, a task count that is not the number of
//         listed tasks, a CPU count that is not the number of CPU numbers, a
//         CPU number outside 0..TaskInstance::kMaxCpu), so that the receiver
//         can refuse it with an answer.
// Caveat: the counts are the sender's; only what mismatch() checked may be
//         relied on.  Checks against the machines themselves belong to the
//         receiver.
#pragma once

#include <cstdint>

#include "lib/model/CmdParms.h"
#include "lib/model/ContextVector.h"
#include "lib/model/Task.h"

// The register command's parameters: the sender's user name and id (from
// CmdParms) and the operation.
class RmRegistrationParms : public CmdParms {
 public:
  enum registration_op { REGISTER = 0, UNREGISTER = 1 };
  RmRegistrationParms() = default;
  static Context* createNew() { return new RmRegistrationParms(); }
  int verify_content() override { return op == REGISTER || op == UNREGISTER; }

  int op = REGISTER;

  using Fields = FieldTable<Field<VN_VarRmRegistrationParmsOp, &RmRegistrationParms::op>>;
  VN_ROUTABLE(RmRegistrationParms, CmdParms, VN_RmRegistrationParmsType)
};

class VnrTaskData : public Context {
 public:
  int task_id = 0;
  int cpu_count = 0;
  Vector<int> cpu_list{0, 5};

  const char* mismatch() const;

  using Fields = FieldTable<Field<VN_VarVnrTaskDataTaskId, &VnrTaskData::task_id>,
                            Field<VN_VarVnrTaskDataCpuCount, &VnrTaskData::cpu_count>,
                            Field<VN_VarVnrTaskDataCpus, &VnrTaskData::cpu_list>>;
  VN_ROUTABLE(VnrTaskData, Context, VN_VnrTaskDataType)
};

class VnrMachineData : public Context {
 public:
  string machine_name;
  int task_count = 0;
  int has_task_list = 0;  // 0: the machine's tasks are not listed
  ContextVector<VnrTaskData> task_list;

  int verify_content() override;
  const char* mismatch() const;

  using Fields = FieldTable<Field<VN_VarVnrMachineDataName, &VnrMachineData::machine_name>,
                            Field<VN_VarVnrMachineDataTaskCount, &VnrMachineData::task_count>,
                            Field<VN_VarVnrMachineDataHasTaskList, &VnrMachineData::has_task_list>,
                            Field<VN_VarVnrMachineDataTasks, &VnrMachineData::task_list>>;
  VN_ROUTABLE(VnrMachineData, Context, VN_VnrMachineDataType)
};

class VnrNetworkUsageData : public Context {
 public:
  enum vnr_network_mode_t { VNR_IP_MODE = 0, VNR_US_MODE = 1 };
  enum vnr_network_type_t { VNR_SWITCH_NETWORK = 0, VNR_ETHERNET_NETWORK = 1, VNR_MULTILINK_NETWORK = 2 };
  long network_id = 0;  // an unsigned 64-bit id carried in a 64-bit integer
  int instances = 1;
  int window_count = 0, adapter_memory = 0;
  string protocol;
  int mode = VNR_IP_MODE;
  int network_type = VNR_ETHERNET_NETWORK;
  int collective_groups = 0, imm_send_buffers = 0, endpoints = 0;

  int verify_content() override;

  using Fields = FieldTable<Field<VN_VarVnrNetworkUsageNetworkId, &VnrNetworkUsageData::network_id>,
                            Field<VN_VarVnrNetworkUsageInstances, &VnrNetworkUsageData::instances>,
                            Field<VN_VarVnrNetworkUsageWindowCount, &VnrNetworkUsageData::window_count>,
                            Field<VN_VarVnrNetworkUsageAdapterMemory, &VnrNetworkUsageData::adapter_memory>,
                            Field<VN_VarVnrNetworkUsageProtocol, &VnrNetworkUsageData::protocol>,
                            Field<VN_VarVnrNetworkUsageMode, &VnrNetworkUsageData::mode>,
                            Field<VN_VarVnrNetworkUsageNetworkType, &VnrNetworkUsageData::network_type>,
                            Field<VN_VarVnrNetworkUsageCollectiveGroups, &VnrNetworkUsageData::collective_groups>,
                            Field<VN_VarVnrNetworkUsageImmSendBuffers, &VnrNetworkUsageData::imm_send_buffers>,
                            Field<VN_VarVnrNetworkUsageEndpoints, &VnrNetworkUsageData::endpoints>>;
  VN_ROUTABLE(VnrNetworkUsageData, Context, VN_VnrNetworkUsageDataType)
};

class RmStartJobStepParms : public CmdParms {
 public:
  static constexpr int kMaxMachines = 4096, kMaxTasks = 4096, kMaxNetworks = 64;
  RmStartJobStepParms() : CmdParms(CMD_FROM_USER) {}

  int flag = 0;  // copied into the step as 0 or 1
  int machine_count = 0;
  ContextVector<VnrMachineData> machine_list;
  int network_usage_count = 0;
  ContextVector<VnrNetworkUsageData> network_usage_list;

  // A step id and lists within the bounds above.
  int verify_content() override;
  // Null when every count matches its list, else what does not.
  const char* mismatch() const;
  // Drops the resource description.
  void freeResource();

  using Fields = FieldTable<Field<VN_VarRmStartJobStepParmsFlag, &RmStartJobStepParms::flag>,
                            Field<VN_VarRmStartJobStepParmsMachineCount, &RmStartJobStepParms::machine_count>,
                            Field<VN_VarRmStartJobStepParmsMachines, &RmStartJobStepParms::machine_list>,
                            Field<VN_VarRmStartJobStepParmsNetworkUsageCount,
                                  &RmStartJobStepParms::network_usage_count>,
                            Field<VN_VarRmStartJobStepParmsNetworkUsages, &RmStartJobStepParms::network_usage_list>>;
  VN_ROUTABLE(RmStartJobStepParms, CmdParms, VN_RmStartJobStepParmsType)
};

class RmStartJobMigrationParms : public CmdParms {
 public:
  static constexpr int kMaxMachines = 4096;
  RmStartJobMigrationParms() : CmdParms(CMD_FROM_USER) {}

  Vector<string> from_list{0, 5};
  ContextVector<VnrMachineData> to_machine_list;

  // A step id, and both lists within the bound above.
  int verify_content() override;
  // Null when each target's counts match its lists, else what does not.
  const char* mismatch() const;
  void freeResource();

  using Fields = FieldTable<Field<VN_VarRmMigrationFromList, &RmStartJobMigrationParms::from_list>,
                            Field<VN_VarRmMigrationToMachines, &RmStartJobMigrationParms::to_machine_list>>;
  VN_ROUTABLE(RmStartJobMigrationParms, CmdParms, VN_RmStartJobMigrationParmsType)
};
