// ResMgrMachine: a machine as the resource manager sees it.
// Input:  made by the machine table through the daemon's factory (every
//         machine object of the resource manager is one); changed by the
//         daemons' reports and notices, the liveness monitor and
//         reconfiguration.
// Action: adds to the data model's machine the state word `connected`
//         (RM_* bits), the job-queue daemon's state, the last-contact times,
//         the region manager that forwards the machine's node information
//         and, for a region manager, the machines it forwards; the up and
//         down changes raise events for the registered schedulers and write
//         reliability records.
// Caveat: unless an operation says otherwise its caller holds the machine's
//         lock (object_lock, "lock for machine %s") for writing; MachineLock
//         takes and traces it.  Lock order: the daemon's Queues lock, then a
//         machine's lock, then the registration lock.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>

#include "lib/model/VnMachine.h"
#include "lib/thread/Semaphore.h"
#include "lib/util/UiList.h"

class VnCluster;

namespace resmgr {

class RmEvent;

enum RmConnectedBits : unsigned {
  RM_CONNECTED = 0x1,
  RM_SCHEDD_UP = 0x2,
  RM_STARTD_UP = 0x4,
  RM_REGMGR_UP = 0x10,
  RM_REPORTED = 0x200,
  RM_STARTD_REPORTED = 0x1000,
};

enum ScheddState { scheddRunning = 0, scheddDown = 7 };

class ResMgrMachine : public VnMachine {
 public:
  ResMgrMachine();
  ~ResMgrMachine() override;

  static Machine* create() { return new ResMgrMachine(); }

  int init(const string& name) override;
  void resdInit(const string& name);
  int enableRoute() override;
  // Reports and forwards carry only changed values (commands 20 and 228).
  int routeChangedOnly(VnStream& s) override;
  // A report is applied in place: the name stays the machine's own, and on
  // a report of changed values (20, 228) the adapters sent are merged into
  // the machine's adapters by name, the others kept.
  int decode(VN_Specification spec, VnStream& s) override;

  // ---- reports (ResMgrMachineReport.cpp) ----
  // Applies a node daemon's report (the group instance, when sent, then the
  // machine's changed values); non-zero when decoded.  Takes its locks.
  int startdInfo(VnStream& s);
  // Applies a machine of a region manager's forward (the stream stands at
  // its values after its name) as a node-daemon report, and files the
  // machine under that region manager; non-zero when decoded.  Takes its
  // locks.
  int forwardedInfo(VnStream& s, ResMgrMachine* region_manager);
  // Applies a job-queue daemon's report; non-zero when decoded.
  int scheddInfo(VnStream& s);
  // The machine's group instance (referenced), or null.
  VnMachineGroupInstance* groupInstance() const { return group_instance_; }

  void set_connected(int on);
  bool hasBits(unsigned bits) const { return (connected.load() & bits) == bits; }
  void setBits(unsigned bits) { connected.fetch_or(bits); }
  void clearBits(unsigned bits) { connected.fetch_and(~bits); }

  // Takes its own lock.
  int check_schedd();
  void schedd_reset(int command);
  // Takes its locks itself (the caller holds none).
  void schedd_up();
  void schedd_down();
  void startd_down();
  // This machine, a region manager, is down; takes its locks itself.
  void this_region_manager_down();
  void add_to_machine_list_of_this_region(ResMgrMachine* m);
  void remove_from_machine_list_of_this_region(ResMgrMachine* m);

  // Time of the last contact with the machine's daemons: the epoch time
  // (time_stamp) and the monotonic clock the liveness monitor measures by.
  void touch();
  std::chrono::steady_clock::time_point contactTime();
  void touchRegmgr();
  std::chrono::steady_clock::time_point regmgrContactTime();

  // Whether the machine belongs to the configuration in force.
  bool isCurrent() const;
  // The roles the configuration gives the machine are kept apart from its
  // routed fields, which a peer's report or event may decode into while a
  // sender check reads them.
  void markCurrent(int config_count) {
    configured_roles = (schedd_runs_here ? kRoleSchedd : 0u) | (startd_runs_here ? kRoleStartd : 0u);
    current_config = config_count;
  }
  bool configuredSchedd() const { return (configured_roles.load() & kRoleSchedd) != 0; }
  bool configuredStartd() const { return (configured_roles.load() & kRoleStartd) != 0; }

  unsigned admin_consumable_cpu = 0;
  // Keeps the consumable resources within what the node daemon reported
  // (the caller holds the machine's lock): ConsumableCpus given as ALL
  // becomes the reported CPU count; with the cluster's and this machine's
  // enforcement on, each enforced resource is brought to what the machine
  // has (CPUs both ways, the memories only down).  `cluster` may be null.
  void checkConsumableResources(const VnCluster* cluster);
  UiList<ResMgrMachine> machine_list_of_this_region;
  Semaphore machine_list_of_this_region_lock{1, 0};
  std::atomic<ResMgrMachine*> my_region_manager{nullptr};

  std::atomic<unsigned> connected{0};
  int schedd_state = scheddDown;
  std::atomic<int> time_stamp{0};
  std::atomic<int> regmgr_time_stamp{0};
  unsigned state_flags = 0;
  std::atomic<int> current_config{-1};
  static constexpr unsigned kRoleSchedd = 1, kRoleStartd = 2;
  std::atomic<unsigned> configured_roles{0};

 private:
  void setAdminConsumableCpu();
  // After a node-daemon report is decoded (the caller holds the lock): the
  // node daemon's availability and the event to raise once unlocked.
  void noteStartdReport(int configtime, RmEvent*& event, const char*& line);
  int receive_machine_group_instance(VnStream& s);
  int mergeAdapterList(VnStream& s);
  VnMachineGroupInstance* group_instance_ = nullptr;
  std::mutex contact_lock_;
  std::chrono::steady_clock::time_point contact_{};
  std::chrono::steady_clock::time_point regmgr_contact_{};
};

// Takes a machine's object lock for writing (or reading) with the traces
// "%s: Requesting lock for machine %s.\n" and their like; releases at the
// end of its scope.
class MachineLock {
 public:
  enum Mode { Write, Read };
  MachineLock(Machine* m, const char* who, Mode mode = Write);
  ~MachineLock();
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;
  void release();

 private:
  Machine* m_;
  const char* who_;
  Mode mode_;
  bool held_ = false;
};

}  // namespace resmgr
