// RegMgrMachine: the region manager's machine object, one per machine of
// the machine table (the daemon registers the factory).
// Input:  a node daemon's machine update (20): a decode stream over its
//         buffer, the group instance first, then the machine's changed
//         values.
// Action: startdInfo() files the machine under its group instance, decodes
//         the values into this object (marking each one changed, so that the
//         next forward carries it), stamps the node daemon's last word and
//         marks it available; startd_down() marks it down with its
//         reliability record.  enableRoute() keeps a machine out of a
//         forward (228) when nothing of it changed or it never reported.
// Caveat: the caller of startdInfo holds no machine lock (it takes it);
//         the caller of startd_down holds it for writing.  The name of a
//         decoded machine stays the table's.
#pragma once

#include <atomic>
#include <ctime>
#include <mutex>
#include <string>

#include "lib/model/VnMachine.h"

class VnStream;

namespace varn::regmgr {

// Status flags of a region manager's machine.
constexpr unsigned kStartdAvailable = 0x4;
constexpr unsigned kReported = 0x200;
constexpr unsigned kStartdReported = 0x1000;

class RegMgrMachine : public VnMachine {
 public:
  static Machine* create() { return new RegMgrMachine(); }

  int decode(VN_Specification spec, VnStream& s) override;
  int enableRoute() override;
  int routeChangedOnly(VnStream& s) override;

  // Nonzero when the group instance and the machine were both decoded.
  int startdInfo(VnStream& s);
  int receive_machine_group_instance(VnStream& s);
  // Marks the node daemon down (the caller holds the machine's lock).
  void startd_down();

  bool hasFlags(unsigned f) const { return (flags_.load() & f) == f; }
  void setFlags(unsigned f) { flags_.fetch_or(f); }
  void clearFlags(unsigned f) { flags_.fetch_and(~f); }
  time_t startdStamp() const { return stamp_.load(); }
  void setStartdStamp(time_t t) { stamp_.store(t); }

  // Whether the machine belongs to the configuration in force; its
  // configured region and group are kept apart from the routed fields,
  // which a node's update decodes into.
  bool isCurrent() const;
  void markCurrent(int config_count);
  std::string configuredRegion() const;
  std::string configuredGroup() const;
  bool configuredStartd() const { return configured_startd_.load(); }
  VnMachineGroupInstance* groupInstance() const { return group_instance_; }
  // Whether the last decoded update carried the node's full adapter list
  // (its refresh flag set); answers it once.
  bool takeAdapterRefresh() { return adapter_refresh_.exchange(false); }

  ~RegMgrMachine() override;

 private:
  mutable std::mutex configured_lock_;
  std::string configured_region_, configured_group_;
  std::atomic<bool> configured_startd_{false};
  std::atomic<int> current_config_{-1};
  VnMachineGroupInstance* group_instance_ = nullptr;
  std::atomic<unsigned> flags_{0};
  std::atomic<time_t> stamp_{0};
  std::atomic<bool> adapter_refresh_{false};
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

 private:
  Machine* m_;
  const char* who_;
  Mode mode_;
};

}  // namespace varn::regmgr
