// RegMgrDaemon: the region manager's daemon object, Varn_region_mgr.
// Exactly one exists per process, reached through RegMgrDaemon::theRegMgr.
// Input:  the command line (-f, -c, -C, -v), the cluster configuration, the
//         signals, and on its stream port and its Unix stream socket
//         (regional_mgr_stream in the communication folder) the node
//         daemons' updates (20),
//         shutdown notices (27), adapter lists (120), leaves (201) and
//         energy questions (249) and the local master's new resource
//         manager (193).
// Action: announces itself to the local master (189) and to the resource
//         manager (189 with its region, then 208) at start, after SIGHUP and
//         after a 193; repeats the 208 every region update interval; files
//         its region's machines under their group instances and forwards
//         the changed ones (228) once updates pause for a tick of one
//         second; marks a node daemon silent for longer than the machine
//         update interval down, with a reliability record in
//         RegionMgr.RAS; asks the resource manager for the energy
//         coefficients (249) after each 189 to it and answers its nodes by
//         what it heard; watches its region's interfaces by their heartbeats
//         (HeartbeatService: the 190 maps, the datagrams on the adapter
//         heartbeat port, the 206 reports, the mails); SIGUSR2 writes its
//         configuration, its region's machines and the heartbeat watch
//         (interfaces, subnets, watched machines) into the log.
// Caveat: the transactions give up the global control lock at once but the
//         193 (which changes the resource manager under the configuration
//         write lock); the forwarding flags are atomics.  A local machine of
//         no configured region sends no 189 to the resource manager.
#pragma once

#include <atomic>
#include <shared_mutex>
#include <string>

#include "lib/model/Element.h"
#include "lib/net/ListenInfo.h"
#include "lib/process/RASModule.h"
#include "lib/process/VnNetProcess.h"
#include "lib/thread/IntervalTimer.h"
#include "regmgr/ForwardFlags.h"
#include "regmgr/HeartbeatService.h"
#include "lib/model/MachineGroupInstances.h"
#include "regmgr/RegMgrMachine.h"

namespace varn::regmgr {

// The routing word of a forward to the resource manager: region manager
// (11) to resource manager (12), command 228.
constexpr unsigned kForwardWord = 0xbc0000e4u;

class ForwardStartdUpdateTimer : public IntervalTimer {
 public:
  ~ForwardStartdUpdateTimer() override { stop(); }
  void IntervalAction() override;
};

class MonitorMachines : public IntervalTimer {
 public:
  ~MonitorMachines() override { stop(); }
  int lock_needed() override { return 0; }
  void IntervalAction() override;
};

class RegionUpdateTimer : public IntervalTimer {
 public:
  ~RegionUpdateTimer() override { stop(); }
  void IntervalAction() override;
};

class RegMgrDaemon : public VnNetProcess {
 public:
  static RegMgrDaemon* theRegMgr;

  RegMgrDaemon();
  ~RegMgrDaemon() override;

  // ---- the skeleton's hooks ----
  int initialize(int argc, char** argv) override;
  int config() override;
  int init_params() override;
  int startThreads() override;
  void handleOpenReturn(int rc) override;
  int transactionOrigin() override { return VN_XactRegMgr; }
  const char* myName() override { return "Varn_region_mgr"; }
  const char* myDebugName() override { return "regm_debug"; }
  const char* netprocessService() override { return "Varn_region_mgr"; }
  int netprocessStreamPort() override;
  int netprocessDgramPort() override { return 0; }
  const char* netprocessUnixPath() override;
  VnConfig* allocateConfig() override;
  bool configuredAs(Machine* m, unsigned kind) override;

  void handleSigterm() override;
  void handleSigquit() override;
  void handleSigint() override;
  void handleSighup() override;
  void handleSigusr2() override;

  // ---- operations ----
  static Machine* allocRegMgrMachine() { return RegMgrMachine::create(); }
  void reconfig();
  void shutdown();
  void printConfig();
  // The region's current machines, one line each, framed.
  void dumpRegionMachineNames();
  // The region of the local machine in the configuration in force ("" when
  // it has none).
  std::string myRegion();
  // Whether `m` is a current machine of this region manager's region.
  bool isRegionMachine(Machine* m);
  // The three notices of a start: 189 to the local master, 189 and 208 to
  // the resource manager (the 189 and the 208 only when the local machine
  // has a region).
  void queueNotices(bool to_master);
  void updateRegionInfo();
  void forwardStartdUpdateInfo();
  void monitor_machines(int update_interval_s);
  // A new resource manager named by the local master.
  void resourceManagerChanged(const std::string& host);
  // The energy state under energy_lock: what the resource manager said
  // (-1 nothing yet, 0 the energy function is off, 1 coefficients held),
  // whether an answer is awaited, and the coefficients held (owned).
  void askForCoefficients();
  void energyAnswered(int has_data, Element* coefficients);
  std::shared_mutex energy_lock;
  int hasData = -1;
  bool prepareEnergyData = false;
  Element* engCoeff = nullptr;

  ForwardFlags flags;
  MachineGroupInstances group_instances{"int RegMgrMachine::receive_machine_group_instance(VnStream&)"};
  RASModuleTimer _ras_timer;
  // The watch of the region's interfaces, and its status management tick.
  HeartbeatService heartbeats;
  // Last, so that they stop first.
  StatusManagementTimer statusMgtTimer;
  MonitorMachines monitor_thread;
  ForwardStartdUpdateTimer forward_startd_update_thread;
  RegionUpdateTimer update_timer;

 private:
  void walkConfiguredMachines();

  std::string regional_mgr_unix_stream_path;
  InetListenInfo regionalManagerStreamListenInfo;
  UnixListenInfo regionalManagerUnixListenInfo;
  std::atomic<bool> started_{false};
  std::atomic<bool> shutting_down_{false};
};

}  // namespace varn::regmgr
