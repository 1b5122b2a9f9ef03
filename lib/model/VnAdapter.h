// VnAdapter: one network adapter of a machine (an adapter stanza of the
// configuration, or an interface the node daemon found); VnSwitchAdapter:
// an adapter of a switch network, with fabric connectivity and
// communication windows.
// Input:  the adapter stanza's keywords, or the node daemon's discovery;
//         a switch adapter's record_status() refreshes its device state.
// Action: holds the adapter's names, address, netmask, network type and
//         heartbeat status; routed inside the machine's adapter list.
//         The setters mark a value only when it changes; on a machine
//         report stream (command 20) only the marked values go, the adapter
//         name always (the receiver finds the adapter by it).
// Caveat: the machine holds one reference on each of its adapters.  A
//         switch adapter's window list is read and changed under its
//         window-list lock ("Adapter Window List").
#pragma once

#include <shared_mutex>

#include "lib/model/ChangeBits.h"
#include "lib/model/ConfigContext.h"
#include "lib/model/Vector.h"
#include "lib/model/VnNetworkUsage.h"
#include "lib/model/VnSwitchTable.h"

class Step;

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
  // The address and netmask came from the system's interface, not from the
  // stanza (not routed): the next harvest may replace them.
  bool address_from_system = false;
  // A switch adapter's network values from its stanza (not routed):
  // network id, logical id, adapter type, number of windows, device name.
  long switch_network_id = 0;
  int logical_id = 0;
  int adapter_type = 0;
  int window_count = 0;
  string device_name;
  // The network-table calls ("unload", "free") the switch services fail for
  // this adapter (a test's way to see a clean-up fail).
  Vector<string> failing_calls{0, 5};

  ChangeBits change_bits{VN_VarAdapterORIGIN, VN_VarAdapterMAX - VN_VarAdapterORIGIN - 1};
  void setChangeBit(int spec) { change_bits.set(spec); }
  void setChangeBits() { change_bits.setAll(); }
  void resetChangeBits() { change_bits.reset(); }

  const string& interfaceName() const { return interface_name; }
  int adapterHeartbeatStatusValue() const { return heartbeat_status; }
  void set_heartbeat_status(int v);
  void set_interface_address(const string& v);
  void set_interface_netmask(const string& v);

  // Whether the adapter is of type `t` or derives from it
  // (VN_AdapterType, VN_SwitchAdapterType).
  virtual bool isKindOf(int t) const { return t == VN_AdapterType; }
  // The adapter's connection state: 0 ready, 1 not connected, ... (the
  // texts of the full adapter list's trace).
  virtual int connectionState() const { return 0; }
  const char* adapterName() const { return adapter_name.c_str(); }

  // Network-table work of a switch adapter (a plain adapter serves no
  // table: allocation answers 0, every other operation fails with 1).
  // Allocation answers nonzero when `usage` was filled; the others 0 on
  // success, with the adapter's message in `msg`.  actSwitchTable answers
  // 0 for a done enable or disable and, for DWQ_CHECKFORDISABLE, the
  // table's preemption state.
  virtual int allocateResources(const VnNetworkReq&, VnAdapterUsage&) { return 0; }
  virtual int loadSwitchTable(Step&, VnSwitchTable*, std::string& msg);
  virtual int unloadSwitchTable(Step&, VnSwitchTable*, std::string& msg);
  virtual int freeSwitchTable(VnSwitchTable*, std::string& msg);
  virtual int consumeSwitchTable(VnSwitchTable*, std::string& msg);
  virtual int preemptSwitchTable(VnSwitchTable*, std::string& msg);
  virtual int actSwitchTable(VnSwitchTable&, DWQ_ACTION) { return 1; }
  virtual int allSwitchTablesRequired() { return 1; }
  virtual void clearPreemptedResources() {}

  bool routeField(int spec, VnStream& s);

  using Fields = FieldTable<Field<VN_VarAdapterName, &VnAdapter::adapter_name>,
                            Field<VN_VarAdapterInterfaceName, &VnAdapter::interface_name>,
                            Field<VN_VarAdapterInterfaceAddress, &VnAdapter::interface_address>,
                            Field<VN_VarAdapterInterfaceNetmask, &VnAdapter::interface_netmask>,
                            Field<VN_VarAdapterNetworkType, &VnAdapter::network_type>,
                            Field<VN_VarAdapterHeartbeatStatus, &VnAdapter::heartbeat_status>>;
  VN_ROUTABLE(VnAdapter, ConfigContext, VN_AdapterType)
};

class VnSwitchAdapter : public VnAdapter {
 public:
  Vector<int> fabric_connectivity{0, 5};  // one value per fabric: 1 connected
  int min_window_size = 0;
  int max_window_size = 0;
  long adapter_memory = 0;
  Vector<int> window_ids{0, 5};  // the available window ids
  std::shared_mutex window_list_lock;  // "Adapter Window List"

  // A switch adapter is also the aggregate adapter of its network.
  bool isKindOf(int t) const override {
    return t == VN_SwitchAdapterType || t == VN_AggregateAdapterType || VnAdapter::isKindOf(t);
  }
  uint64_t networkId() const;
  int logicalId() const;
  int adapterType() const;
  const char* deviceName() const;
  uint64_t savedNetworkId() const { return networkId(); }

  // The network-table work, done by the machine's switch services
  // (SwitchServices.cpp), which keep each table's state per adapter name
  // and log every call.
  int allocateResources(const VnNetworkReq& req, VnAdapterUsage& usage) override;
  int loadSwitchTable(Step& step, VnSwitchTable* t, std::string& msg) override;
  int unloadSwitchTable(Step& step, VnSwitchTable* t, std::string& msg) override;
  int freeSwitchTable(VnSwitchTable* t, std::string& msg) override;
  int consumeSwitchTable(VnSwitchTable* t, std::string& msg) override;
  int preemptSwitchTable(VnSwitchTable* t, std::string& msg) override;
  int actSwitchTable(VnSwitchTable& t, DWQ_ACTION action) override;
  int allSwitchTablesRequired() override { return 1; }
  void clearPreemptedResources() override;
  // Not connected while any of its fabrics is not.
  int connectionState() const override;

  // Refreshes the adapter's state from its device; 0, or negative with the
  // reason in `message`.  This adapter has no device to ask: the state is
  // what the setters gave it.
  virtual int record_status(string& message);

  // The available window ids, read under the window-list lock.
  Vector<int> availableWindows();

  void set_fabric_connectivity(const Vector<int>& v);
  void set_min_window_size(int v);
  void set_max_window_size(int v);
  void set_adapter_memory(long v);
  // Replaces the available windows under the window-list lock.
  void set_window_ids(const Vector<int>& v);

  // Windows whose network table could not be unloaded (not routed; read and
  // changed under the window-list lock).
  Vector<int> bad_windows{0, 5};
  // Adds windows whose network table could not be unloaded.
  void addBadWindows(const Vector<int>& wids);
  // Forgets the bad windows.
  void resetBadWindows();
  int badWindowCount();
  // Tries again to unload the network tables of the bad windows; answers
  // how many were restored.  This adapter's tables are only the ones this
  // system keeps, so every retry succeeds while the adapter is connected.
  virtual int restoreWindows();

  using Fields = FieldTable<Field<VN_VarSwitchAdapterFabricConnectivity, &VnSwitchAdapter::fabric_connectivity>,
                            Field<VN_VarSwitchAdapterMinWindowSize, &VnSwitchAdapter::min_window_size>,
                            Field<VN_VarSwitchAdapterMaxWindowSize, &VnSwitchAdapter::max_window_size>,
                            Field<VN_VarSwitchAdapterMemory, &VnSwitchAdapter::adapter_memory>,
                            Field<VN_VarSwitchAdapterWindowIds, &VnSwitchAdapter::window_ids>>;
  VN_ROUTABLE(VnSwitchAdapter, VnAdapter, VN_SwitchAdapterType)
};
