// VnAdapter and VnSwitchAdapter: setters, changed-only routing and the
// switch adapter's factory (see VnAdapter.h).
#include "lib/model/VnAdapter.h"

#include <mutex>

#include "lib/model/ModelFactories.h"
#include "lib/net/VnStream.h"

namespace {
// The comparison follows index order, so {1, 2} and {2, 1} differ, while two empty vectors are
// equal. The vector setters rely on it to leave the change bit alone when a new value equals the
// old one.
template <class V>
bool sameVector(const Vector<V>& a, const Vector<V>& b) {
  if (a.count != b.count) return false;
  for (int i = 0; i < a.count; ++i)
    if (!(a.rep[i] == b.rep[i])) return false;
  return true;
}

// The constructor of the one static object does the registration, so the allocator is added while
// this unit's statics are initialised, without a call from other code.
struct SwitchAdapterFactory {
  SwitchAdapterFactory() { register_switch_adapter_factory(); }
} switch_adapter_factory;
}  // namespace

void register_switch_adapter_factory() {
  context_factory()->add_context_allocator(VN_SwitchAdapterType, []() -> Context* { return new VnSwitchAdapter(); });
}

void VnAdapter::set_heartbeat_status(int v) {
  if (heartbeat_status == v) return;
  heartbeat_status = v;
  setChangeBit(VN_VarAdapterHeartbeatStatus);
}

void VnAdapter::set_interface_address(const string& v) {
  if (strcmpx(interface_address.c_str(), v.c_str()) == 0) return;
  interface_address = v;
  setChangeBit(VN_VarAdapterInterfaceAddress);
}

void VnAdapter::set_interface_netmask(const string& v) {
  if (strcmpx(interface_netmask.c_str(), v.c_str()) == 0) return;
  interface_netmask = v;
  setChangeBit(VN_VarAdapterInterfaceNetmask);
}

// The low 24 bits of the route flag hold the command and the top byte is masked off: 0x01000014
// gives 0x14, which is 20, so only marked fields go. With another command every field goes.
bool VnAdapter::routeField(int spec, VnStream& s) {
  if (spec == VN_VarAdapterName) return true;
  if ((s.routeFlag() & 0x00FFFFFFu) != 20) return true;
  return change_bits.test(spec);
}

// One fabric at 0 is enough: {1, 0, 1} answers 1. An empty list answers 0, so an adapter without
// fabric values counts as ready.
int VnSwitchAdapter::connectionState() const {
  for (int i = 0; i < fabric_connectivity.count; ++i)
    if (fabric_connectivity.rep[i] == 0) return 1;
  return 0;
}

int VnSwitchAdapter::record_status(string& message) {
  message = "";
  return 0;
}

// The result is copied while the shared lock is still held, so the caller can walk it without the
// lock.
Vector<int> VnSwitchAdapter::availableWindows() {
  std::shared_lock<std::shared_mutex> g(window_list_lock);
  return window_ids;
}

void VnSwitchAdapter::set_fabric_connectivity(const Vector<int>& v) {
  if (sameVector(fabric_connectivity, v)) return;
  fabric_connectivity = v;
  setChangeBit(VN_VarSwitchAdapterFabricConnectivity);
}

void VnSwitchAdapter::set_min_window_size(int v) {
  if (min_window_size == v) return;
  min_window_size = v;
  setChangeBit(VN_VarSwitchAdapterMinWindowSize);
}

void VnSwitchAdapter::set_max_window_size(int v) {
  if (max_window_size == v) return;
  max_window_size = v;
  setChangeBit(VN_VarSwitchAdapterMaxWindowSize);
}

void VnSwitchAdapter::set_adapter_memory(long v) {
  if (adapter_memory == v) return;
  adapter_memory = v;
  setChangeBit(VN_VarSwitchAdapterMemory);
}

// The comparison runs under the same exclusive lock as the assignment, so no other writer can
// change the list between the two.
void VnSwitchAdapter::set_window_ids(const Vector<int>& v) {
  std::unique_lock<std::shared_mutex> g(window_list_lock);
  if (sameVector(window_ids, v)) return;
  window_ids = v;
  setChangeBit(VN_VarSwitchAdapterWindowIds);
}

void VnSwitchAdapter::addBadWindows(const Vector<int>& wids) {
  std::unique_lock<std::shared_mutex> g(window_list_lock);
  for (int i = 0; i < wids.count; ++i) {
    bool known = false;
    // The bound is read again for each id, so ids added by this call are seen too: with {3} held,
    // adding {3, 5, 5} leaves {3, 5}.
    for (int j = 0; j < bad_windows.count; ++j) known = known || bad_windows.rep[j] == wids.rep[i];
    if (!known) bad_windows.insert(wids.rep[i]);
  }
}

void VnSwitchAdapter::resetBadWindows() {
  std::unique_lock<std::shared_mutex> g(window_list_lock);
  bad_windows.clear();
}

int VnSwitchAdapter::badWindowCount() {
  std::shared_lock<std::shared_mutex> g(window_list_lock);
  return bad_windows.count;
}

// Answers the number of windows dropped from the bad list. 0 means either that a fabric is not
// connected, and the list is kept, or that there was nothing to restore.
int VnSwitchAdapter::restoreWindows() {
  if (connectionState() != 0) return 0;
  std::unique_lock<std::shared_mutex> g(window_list_lock);
  int n = bad_windows.count;
  bad_windows.clear();
  return n;
}
