// MachineSpecNumbers: specification numbers of the machine attributes the
// node daemon computes and reports, and their names in report traces and
// in expressions.
// Input:  none.
// Action: the numbers are the attributes' keys in the machine report; bit i
//         of a machine's change bits stands for VN_VnMachineORIGIN + 1 + i.
// Caveat: these are the data model's numbers; keep them in step with it.
#pragma once

enum VN_MachineSpecification : int {
  VN_VnMachineORIGIN = 25000,
  VN_VarAdapterList = 25003,
  VN_VarArchitecture = 25006,
  VN_VarCpus = 25010,
  VN_VarCustomMetric = 25012,
  VN_VarDisk = 25014,
  VN_VarFeatureList = 25016,
  VN_VarKeyboardIdle = 25029,
  VN_VarLoadAverage = 25031,
  VN_VarMachineRunpolicy = 25034,
  VN_VarMachineSpeed = 25035,
  VN_VarMachineTmp = 25037,
  VN_VarMasterNodeExclusive = 25041,
  VN_VarOpSys = 25054,
  VN_VarProtocol = 25058,
  VN_VarRealMemory = 25059,
  VN_VarScheddRunsHere = 25074,
  VN_VarStartdConfigTime = 25083,
  VN_VarStartdRunning = 25086,
  VN_VarStartdRunsHere = 25087,
  VN_VarStartdEnteredCurrentState = 25090,
  VN_VarStartdState = 25091,
  VN_VarSubnet = 25098,
  VN_VarSwapSpace = 25099,
  VN_VarPagesPagedIn = 25116,
  VN_VarPagesPagedOut = 25117,
  VN_VarPagesFreed = 25118,
  VN_VarPagesScanned = 25119,
  VN_VarFreeRealMemory = 25120,
  VN_VarMachineLevelDelay = 25132,
  VN_VarLargePageSize = 25134,
  VN_VarLargePageCount = 25135,
  VN_VarLargePageFree = 25136,
  VN_VarLargePageMemory = 25137,
  VN_VarTotalMemory = 25138,
  VN_VarStartdMicroSecTime = 25149,
  VN_VarCpuManager = 25155,
  VN_VarMcmManager = 25156,
  VN_VarRSetSupType = 25157,
  VN_VarSmtOriginalState = 25162,
  VN_VarSmtState = 25163,
  VN_VarPCoreManager = 25164,
  VN_VarRefreshAdapterList = 25172,
  VN_VarMachineEnergyAwareEnabled = 25178,
  VN_VarMachinePowerFrequency = 25179,
  VN_VarMachineFrequencies = 25181,
  VN_VarMachineRefreshMachine = 25191,
  VN_VnMachineMAX = 25192,
};

// "VN_VarCpus" for 25010; "" for numbers without a name here.
const char* machineSpecName(int spec);
