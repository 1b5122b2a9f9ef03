// HierJobCmd: a job command (kill, vacate, verify, complete, barrier, file
// removal, preempt, resume, signal, checkpoint and migration steps) as a
// hierarchical communique carries it to a step's node daemons.
// Input:  the sender fills the step id, the command number, the step's
//         dispatch time and, where the command has them, the machines named
//         as failed, the adapter-preemptable flag, a signal and the
//         departure and arrival machines of a migration.
// Action: routes those values (type VN_HierJobCmdType); a decoded command is
//         made through _allocFcn, so each daemon gets its own class.
// Caveat: an absent list is not sent; the signal counts only when its flag
//         is 1.
#pragma once

#include "lib/fwork/HierarchicalData.h"
#include "lib/model/Vector.h"
#include "lib/model/FieldTable.h"

class HierJobCmd : public HierarchicalData {
 public:
  using AllocFcn = HierJobCmd* (*)();
  static AllocFcn _allocFcn;
  static HierJobCmd* createHierJobCmd() { return new HierJobCmd(); }
  static void installFactory();

  HierJobCmd() = default;
  ~HierJobCmd() override = default;

  string step_id;
  int command = 0;
  int dispatch_time = 0;
  Vector<string> fail_nodes{0, 5};
  int adapter_preemptable = 0;
  int signal = 0;
  int signal_flag = 0;
  Vector<string> departure_nodes{0, 5};
  Vector<string> arrival_nodes{0, 5};

  // Empty lists stay off the wire.
  bool routeField(int spec, VnStream& s);

  using Fields = FieldTable<Field<VN_VarHierarchicalJobCmdStepId, &HierJobCmd::step_id>,
                            Field<VN_VarHierarchicalJobCmdCommand, &HierJobCmd::command>,
                            Field<VN_VarHierarchicalJobCmdDispatchTime, &HierJobCmd::dispatch_time>,
                            Field<VN_VarHierarchicalJobCmdFailNodes, &HierJobCmd::fail_nodes>,
                            Field<VN_VarHierarchicalStepAdapterPreemptable, &HierJobCmd::adapter_preemptable>,
                            Field<VN_VarHierarchicalSignalData, &HierJobCmd::signal>,
                            Field<VN_VarHierarchicalSignalFlag, &HierJobCmd::signal_flag>,
                            Field<VN_VarHierarchicalJobCmdDepartureNodes, &HierJobCmd::departure_nodes>,
                            Field<VN_VarHierarchicalJobCmdArrivalNodes, &HierJobCmd::arrival_nodes>>;
  VN_ROUTABLE(HierJobCmd, HierarchicalData, VN_HierJobCmdType)
};
