// MasterNames: the names the master gives its daemons and the fixed texts of
// its version listing.
// Input:  none; constants.
// Action: each daemon name is its program's name, the argument 0 of its
//         command line and the name in every message about it.
// Caveat: the central manager's name is the stand-in's program name.
#pragma once

namespace master {

namespace master_names {

constexpr const char* masterName = "Varn_master";
constexpr const char* masterName_DCE = "Varn_master";
constexpr const char* cmName = "Varn_negotiator";
constexpr const char* scheddName = "Varn_schedd";
constexpr const char* startdName = "Varn_startd";
constexpr const char* kbddName = "Varn_kbdd";
constexpr const char* regmgrName = "Varn_region_mgr";
constexpr const char* resdName = "Varn_resource_mgr";
constexpr const char* starterName = "Varn_starter";
constexpr const char* MasterService = "Varn_master";

// The release the version line and the security message name.
constexpr const char* kRelease = "5.1.0.6";

// Installation version files compared at the first start.
constexpr const char* kSchedulerVersionFile = "/opt/halvikvn/Varn/scheduler/vrmfFile";
constexpr const char* kResmgrVersionFile = "/opt/halvikvn/Varn/resmgr/vrmfFile";
// Where the resource manager commands of the -E listing live.
constexpr const char* kResmgrBin = "/opt/halvikvn/Varn/resmgr/full/bin";

// The kernel's recycling of connections in TIME-WAIT.
constexpr const char* kTcpReuseFile = "/proc/sys/net/ipv4/tcp_tw_recycle";

}  // namespace master_names

}  // namespace master
