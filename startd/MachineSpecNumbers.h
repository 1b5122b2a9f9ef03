// MachineSpecNumbers: specification numbers of the machine attributes the
// node daemon computes and reports, and their names in report traces and
// in expressions.
// Input:  none.
// Action: the numbers are the attributes' keys in the machine report; bit i
//         of a machine's change bits stands for VN_VnMachineORIGIN + 1 + i.
// Caveat: these are the data model's numbers; keep them in step with it.
#pragma once

#include "platform/vnrapi/model/VN_Specification.h"

// The machine's numbers are the data model's (VN_Specification); the node
// daemon's report covers the range up to VN_VnMachineMAX.
enum VN_MachineSpecification : int {
  VN_VnMachineORIGIN = VN_VarMachineORIGIN,
  VN_VnMachineMAX = 25192,
};

// "VN_VarCpus" for 25010; "" for numbers without a name here.
const char* machineSpecName(int spec);
