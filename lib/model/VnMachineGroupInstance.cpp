// VnMachineGroupInstance: setters and the changed-only routing of a machine
// group instance (see VnMachineGroup.h).
#include "lib/model/VnMachineGroup.h"
#include "lib/net/VnStream.h"

// The set_ methods compare before storing, so they mark a change bit only for a value that
// differs, and routeField reads those bits to choose what travels.
void VnMachineGroupInstance::set_level(const string& v) {
  if (strcmpx(level.c_str(), v.c_str()) == 0) return;
  level = v;
  setChangeBit(VN_VarMachineGroupInstanceLevel);
}

void VnMachineGroupInstance::set_swap_space(long v) {
  if (swap_space == v) return;
  swap_space = v;
  setChangeBit(VN_VarMachineGroupInstanceSwapSpace);
}

void VnMachineGroupInstance::set_subnet(const string& v) {
  if (strcmpx(subnet.c_str(), v.c_str()) == 0) return;
  subnet = v;
  setChangeBit(VN_VarMachineGroupInstanceSubnet);
}

bool VnMachineGroupInstance::routeField(int spec, VnStream& s) {
  if (spec == VN_VarMachineGroupInstanceName) return true;
  // Only when the low 24 bits of the route flag equal 20 do the change bits matter; otherwise each
  // field goes.
  if ((s.routeFlag() & 0x00FFFFFFu) != 20) return true;
  return change_bits.test(spec);
}

void VnMachineGroupInstance::add_machine(const string& host) {
  // Nothing is compared here, so even a repeated name marks the list as changed.
  machines.insert(host);
  setChangeBit(VN_VarMachineGroupInstanceMachines);
}
