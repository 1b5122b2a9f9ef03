// MachineSpecNumbers: names of the machine specification numbers.
#include "startd/MachineSpecNumbers.h"

const char* machineSpecName(int spec) {
  switch (spec) {
    case VN_VarAdapterList: return "VN_VarAdapterList";
    case VN_VarArchitecture: return "VN_VarArchitecture";
    case VN_VarCpus: return "VN_VarCpus";
    case VN_VarCustomMetric: return "VN_VarCustomMetric";
    case VN_VarDisk: return "VN_VarDisk";
    case VN_VarFeatureList: return "VN_VarFeatureList";
    case VN_VarKeyboardIdle: return "VN_VarKeyboardIdle";
    case VN_VarLoadAverage: return "VN_VarLoadAverage";
    case VN_VarMachineRunpolicy: return "VN_VarMachineRunpolicy";
    case VN_VarMachineSpeed: return "VN_VarMachineSpeed";
    case VN_VarMachineTmp: return "VN_VarMachineTmp";
    case VN_VarMasterNodeExclusive: return "VN_VarMasterNodeExclusive";
    case VN_VarOpSys: return "VN_VarOpSys";
    case VN_VarProtocol: return "VN_VarProtocol";
    case VN_VarRealMemory: return "VN_VarRealMemory";
    case VN_VarScheddRunsHere: return "VN_VarScheddRunsHere";
    case VN_VarStartdConfigTime: return "VN_VarStartdConfigTime";
    case VN_VarStartdRunning: return "VN_VarStartdRunning";
    case VN_VarStartdRunsHere: return "VN_VarStartdRunsHere";
    case VN_VarStartdEnteredCurrentState: return "VN_VarStartdEnteredCurrentState";
    case VN_VarStartdState: return "VN_VarStartdState";
    case VN_VarSubnet: return "VN_VarSubnet";
    case VN_VarSwapSpace: return "VN_VarSwapSpace";
    case VN_VarPagesPagedIn: return "VN_VarPagesPagedIn";
    case VN_VarPagesPagedOut: return "VN_VarPagesPagedOut";
    case VN_VarPagesFreed: return "VN_VarPagesFreed";
    case VN_VarPagesScanned: return "VN_VarPagesScanned";
    case VN_VarFreeRealMemory: return "VN_VarFreeRealMemory";
    case VN_VarMachineLevelDelay: return "VN_VarMachineLevelDelay";
    case VN_VarLargePageSize: return "VN_VarLargePageSize";
    case VN_VarLargePageCount: return "VN_VarLargePageCount";
    case VN_VarLargePageFree: return "VN_VarLargePageFree";
    case VN_VarLargePageMemory: return "VN_VarLargePageMemory";
    case VN_VarTotalMemory: return "VN_VarTotalMemory";
    case VN_VarStartdMicroSecTime: return "VN_VarStartdMicroSecTime";
    case VN_VarCpuManager: return "VN_VarCpuManager";
    case VN_VarMcmManager: return "VN_VarMcmManager";
    case VN_VarRSetSupType: return "VN_VarRSetSupType";
    case VN_VarSmtOriginalState: return "VN_VarSmtOriginalState";
    case VN_VarSmtState: return "VN_VarSmtState";
    case VN_VarPCoreManager: return "VN_VarPCoreManager";
    case VN_VarRefreshAdapterList: return "VN_VarRefreshAdapterList";
    case VN_VarMachineEnergyAwareEnabled: return "VN_VarMachineEnergyAwareEnabled";
    case VN_VarMachinePowerFrequency: return "VN_VarMachinePowerFrequency";
    case VN_VarMachineFrequencies: return "VN_VarMachineFrequencies";
    case VN_VarMachineRefreshMachine: return "VN_VarMachineRefreshMachine";
    default: return "";
  }
}
