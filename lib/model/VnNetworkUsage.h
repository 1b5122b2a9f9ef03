// VnNetworkUsage: one network a parallel step asks for (protocol, mode,
// instances, windows, context id); VnNetworkReq: one allocation asked of
// an adapter for one entry of the step's network tables.
// Input:  the step's network statements.
// Action: plain values; to_string() for the traces.
//         Routed with the step (the step's network usage list).
// Caveat: a network id of 0 stands for every network of the machine; the
//         id is an unsigned 64-bit value carried in a 64-bit integer.
#pragma once

#include <cstdint>
#include <string>

#include "lib/model/FieldTable.h"

class VnNetworkUsage : public Context {
 public:
  long network_id = 0;
  int instances = 1;  // 0 to 65535
  int windows = 1;
  int endpoints = 1;  // table entries per task instance, 1 to 65535
  string protocol = "MPI";
  int context_id = 0;
  int imm_send_buffers = 0, imm_send_buffers_spec = 1;
  int collective_groups = 0, collective_groups_spec = 1;
  int subsystem = 0;     // 0 user space, else IP
  int network_type = 0;  // _Network_Type
  long migration_network_id = 0;

  uint64_t networkId() const { return uint64_t(network_id); }
  std::string to_string() const {
    return std::string("protocol=") + protocol.c_str() + " network_id=" + std::to_string(networkId()) + " mode=" +
           (subsystem == 0 ? "US" : "IP") + " instances=" + std::to_string(instances) +
           " windows=" + std::to_string(windows) + " endpoints=" + std::to_string(endpoints) + " context_id=" + std::to_string(context_id) +
           " network_type=" + std::to_string(network_type);
  }
  // Decoded values out of range are refused (instances, windows, end
  // points, types).
  int verify_content() override;

  using Fields = FieldTable<Field<VN_VarNetworkUsageNetworkId, &VnNetworkUsage::network_id>,
                            Field<VN_VarNetworkUsageInstances, &VnNetworkUsage::instances>,
                            Field<VN_VarNetworkUsageWindows, &VnNetworkUsage::windows>,
                            Field<VN_VarNetworkUsageProtocol, &VnNetworkUsage::protocol>,
                            Field<VN_VarNetworkUsageContextId, &VnNetworkUsage::context_id>,
                            Field<VN_VarNetworkUsageImmSendBuffers, &VnNetworkUsage::imm_send_buffers>,
                            Field<VN_VarNetworkUsageImmSendBuffersSpec, &VnNetworkUsage::imm_send_buffers_spec>,
                            Field<VN_VarNetworkUsageCollectiveGroups, &VnNetworkUsage::collective_groups>,
                            Field<VN_VarNetworkUsageCollectiveGroupsSpec, &VnNetworkUsage::collective_groups_spec>,
                            Field<VN_VarNetworkUsageSubsystem, &VnNetworkUsage::subsystem>,
                            Field<VN_VarNetworkUsageNetworkType, &VnNetworkUsage::network_type>,
                            Field<VN_VarNetworkUsageEndpoints, &VnNetworkUsage::endpoints>>;
  VN_ROUTABLE(VnNetworkUsage, Context, VN_NetworkUsageType)
};

class VnNetworkReq {
 public:
  int mcm_id = -1;
  std::string protocol;
  int windows = 1;
  int ip = 0;
  uint64_t network_id = 0;
  int entry_index = 0;
  std::string to_string() const {
    return "protocol=" + protocol + " network_id=" + std::to_string(network_id) + " windows=" +
           std::to_string(windows) + " ip=" + std::to_string(ip) + " entry=" + std::to_string(entry_index) +
           " mcm=" + std::to_string(mcm_id);
  }
};
