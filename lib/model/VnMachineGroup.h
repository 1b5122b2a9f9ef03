// VnMachineGroup and VnMachineGroupInstance: a group of machines (a
// machine_group stanza) and the instances the node daemons make of it.
// Input:  the machine_group stanza; each machine stanza names its group.
// Action: holds the members' names and region; instances hold their
//         machines' names, level and change bits.
// Caveat: referenced; the configuration holds one reference per group.
#pragma once

#include "lib/model/ChangeBits.h"
#include "lib/model/ConfigContext.h"
#include "lib/model/Vector.h"

class VnMachineGroupInstance : public ConfigContext {
 public:
  string level;
  long swap_space = 0;
  Vector<string> machines{0, 5};
  string subnet;
  ChangeBits change_bits{VN_VarMachineGroupInstanceORIGIN,
                         VN_VarMachineGroupInstanceMAX - VN_VarMachineGroupInstanceORIGIN - 1};

  void add_machine(const string& host);
  int size() const { return machines.count; }

  // Change bits: a setter marks a value when it changes; on a machine
  // report stream (command 20) only the marked values go, the name always.
  void setChangeBit(int spec) { change_bits.set(spec); }
  void setChangeBits() { change_bits.setAll(); }
  void resetChangeBits() { change_bits.reset(); }
  // Everything but the swap space: what a manager rebuilding its view of
  // the node needs of its instance.
  void setChangeBitsForRefresh() {
    change_bits.setAll();
    change_bits.clear(VN_VarMachineGroupInstanceSwapSpace);
  }
  void set_level(const string& v);
  void set_swap_space(long v);
  void set_subnet(const string& v);
  bool routeField(int spec, VnStream& s);

  using Fields = FieldTable<Field<VN_VarMachineGroupInstanceName, &VnMachineGroupInstance::_name>,
                            Field<VN_VarMachineGroupInstanceLevel, &VnMachineGroupInstance::level>,
                            Field<VN_VarMachineGroupInstanceSwapSpace, &VnMachineGroupInstance::swap_space>,
                            Field<VN_VarMachineGroupInstanceMachines, &VnMachineGroupInstance::machines>,
                            Field<VN_VarMachineGroupInstanceSubnet, &VnMachineGroupInstance::subnet>>;
  VN_ROUTABLE(VnMachineGroupInstance, ConfigContext, VN_MachineGroupInstanceType)
};

class VnMachineGroup : public ConfigContext {
 public:
  string region_name;
  Vector<string> members{0, 5};

  // Whether `host` is a member (Machine::nameCompare).
  int has_member(const string& host) const;

  using Fields = FieldTable<Field<VN_VarMachineGroupNameOfGroup, &VnMachineGroup::_name>,
                            Field<VN_VarMachineGroupRegion, &VnMachineGroup::region_name>,
                            Field<VN_VarMachineGroupMembers, &VnMachineGroup::members>>;
  VN_ROUTABLE(VnMachineGroup, ConfigContext, VN_MachineGroupType)
};
