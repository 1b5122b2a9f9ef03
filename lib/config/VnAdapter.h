// VnAdapter: one network adapter of a machine (an adapter stanza of the
// configuration, or an interface the node daemon found).
// Input:  the adapter stanza's keywords, or the node daemon's discovery.
// Action: holds the adapter's names, address, netmask, network type and
//         heartbeat status; routed whole inside the machine's adapter list.
// Caveat: the machine holds one reference on each of its adapters.
#pragma once

#include "lib/config/ChangeBits.h"
#include "lib/config/ConfigContext.h"

class VnAdapter : public ConfigContext {
 public:
  VnAdapter() = default;
  ~VnAdapter() override = default;

  string adapter_name;       // e.g. "eth0"
  string interface_name;     // host name of the interface
  string interface_address;  // IPv4 or IPv6 text
  string interface_netmask;
  string network_type;
  int heartbeat_status = 0;  // HeartbeatStatus_t

  ChangeBits change_bits{VN_VarAdapterORIGIN, VN_VarAdapterMAX - VN_VarAdapterORIGIN - 1};
  void setChangeBits() { change_bits.setAll(); }
  void resetChangeBits() { change_bits.reset(); }

  const string& interfaceName() const { return interface_name; }
  int adapterHeartbeatStatusValue() const { return heartbeat_status; }

  using Fields = FieldTable<Field<VN_VarAdapterName, &VnAdapter::adapter_name>,
                            Field<VN_VarAdapterInterfaceName, &VnAdapter::interface_name>,
                            Field<VN_VarAdapterInterfaceAddress, &VnAdapter::interface_address>,
                            Field<VN_VarAdapterInterfaceNetmask, &VnAdapter::interface_netmask>,
                            Field<VN_VarAdapterNetworkType, &VnAdapter::network_type>,
                            Field<VN_VarAdapterHeartbeatStatus, &VnAdapter::heartbeat_status>>;
  VN_ROUTABLE(VnAdapter, ConfigContext, VN_AdapterType)
};
