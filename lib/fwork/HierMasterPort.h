// HierMasterPort: the port of a parallel step's master task, as a
// hierarchical communique carries it to the step's node daemons.
// Input:  the sender fills the step id, the port and the master's host.
// Action: routes those values (type VN_HierMasterPortType); a decoded item
//         is made through _allocFcn, so each daemon gets its own class.
#pragma once

#include "lib/fwork/HierarchicalData.h"
#include "lib/model/FieldTable.h"

class HierMasterPort : public HierarchicalData {
 public:
  using AllocFcn = HierMasterPort* (*)();
  static AllocFcn _allocFcn;
  static HierMasterPort* createHierMasterPort() { return new HierMasterPort(); }
  static void installFactory();

  HierMasterPort() = default;
  ~HierMasterPort() override = default;

  string step_id;
  int port = -1;
  string master;

  using Fields = FieldTable<Field<VN_VarHierMasterPortStepId, &HierMasterPort::step_id>,
                            Field<VN_VarHierMasterPortPort, &HierMasterPort::port>,
                            Field<VN_VarHierMasterPortMaster, &HierMasterPort::master>>;
  VN_ROUTABLE(HierMasterPort, HierarchicalData, VN_HierMasterPortType)
};
