// MachineSpecNumbers: the range of the machine attributes the node daemon
// computes and reports, and their names in report traces.
// Input:  the data model's specification numbers (VN_Specification).
// Action: bit i of a machine's change bits stands for
//         VN_VnMachineORIGIN + 1 + i, up to VN_VnMachineMAX (exclusive).
// Caveat: the numbers themselves are the data model's.
#pragma once

#include "lib/model/VN_Specification.h"

namespace startd {

constexpr int VN_VnMachineORIGIN = VN_VarMachineORIGIN;
constexpr int VN_VnMachineMAX = VN_VarMachineMAX;

// "VN_VarCpus" for 25010.
const char* machineSpecName(int spec);

}  // namespace startd
