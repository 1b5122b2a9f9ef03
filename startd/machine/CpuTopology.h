// CpuTopology: the node daemon's Linux processor inventories: the usable
// logical CPUs (StartdLinuxCpuManager), the NUMA nodes or MCMs
// (StartdLinuxMcmManager, StartdLinuxMcm), the physical cores
// (StartdLinuxPCoreManager, StartdLinuxPCore), and the SMT state and switch.
// Input:  "/sys/devices/system/cpu/", "/sys/devices/system/node/", the
//         device tree and CPUID, all kernel paths through KernelRoot.
// Action: each evaluate() re-reads the trees and returns true when the
//         inventory changed, so unchanged machines report nothing new.
// Caveat: the MCM and core inventories read and narrow the machine's
//         available-CPU set, so they hold the machine's CPU manager; the
//         caller holds the machine lock.  setSmtState writes "online" files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "startd/machine/CpuSet.h"

namespace startd {

enum SmtStateType { SMT_DISABLED = 0, SMT_ENABLED = 1, SMT_NOT_SUPPORT = 2, SMT_SMT2 = 3 };

const char* smtStateName(SmtStateType s);

// A core's id: the decimal concatenation of the kernel core id and the node
// number ("%d%d"): core 3 on node 1 is 31.
long long pcoreId(int kernel_core_id, int node);

class StartdLinuxCpuManager {
 public:
  StartdLinuxCpuManager() = default;
  StartdLinuxCpuManager(const StartdLinuxCpuManager&) = default;
  virtual ~StartdLinuxCpuManager() = default;

  static StartdLinuxCpuManager* allocCpuMgr() { return new StartdLinuxCpuManager(); }

  // Online CPUs that have a core id, within the usable-CPU limit.
  bool evaluate();

  const CpuSet& availCpusBArray() const { return avail_; }
  void availCpusBArray(const CpuSet& s) { avail_ = s; }

  int usable_cpu_count = 0;  // 0 or -1: no limit
  CpuSet usable_cpu_set;

 private:
  CpuSet avail_;
};

class StartdLinuxMcm {
 public:
  StartdLinuxMcm(int logical_id, StartdLinuxCpuManager* machine_cpus)
      : mcm_id_(logical_id), cpus_mgr_(machine_cpus) {}
  virtual ~StartdLinuxMcm() = default;

  bool evaluate();

  int mcmId() const { return mcm_id_; }
  int getPhysicalId() const { return physical_id_; }
  void setPhysicalId(const int& id) { physical_id_ = id; }
  void fresh(int f) { fresh_ = f; }
  int fresh() const { return fresh_; }
  const CpuSet& cpus() const { return cpus_; }
  long long memoryKb() const { return memory_kb_; }

 private:
  int mcm_id_;
  int physical_id_ = -1;
  int fresh_ = 0;
  long long memory_kb_ = 0;
  CpuSet cpus_;
  StartdLinuxCpuManager* cpus_mgr_;
};

class StartdLinuxMcmManager {
 public:
  explicit StartdLinuxMcmManager(StartdLinuxCpuManager* machine_cpus) : cpus_mgr_(machine_cpus) {}
  virtual ~StartdLinuxMcmManager() = default;

  bool evaluate();
  bool addMCM(int physical_id, int logical_id);

  // The MCM of a network interface from its device-tree associativity, or -1.
  virtual int getDeviceMcmId(const char* interface) const;

  const std::vector<std::unique_ptr<StartdLinuxMcm>>& mcms() const { return mcms_; }

 private:
  std::vector<std::unique_ptr<StartdLinuxMcm>> mcms_;  // in logical-id order
  StartdLinuxCpuManager* cpus_mgr_;
};

class StartdLinuxPCore {
 public:
  StartdLinuxPCore(long long core_id, int mcm_id, StartdLinuxCpuManager* machine_cpus)
      : id_(core_id), mcm_id_(mcm_id), cpus_mgr_(machine_cpus) {}
  virtual ~StartdLinuxPCore() = default;

  bool evaluate();

  long long id() const { return id_; }
  int mcmId() const { return mcm_id_; }
  bool present() const { return present_; }
  void present(bool p) { present_ = p; }
  const CpuSet& cpus() const { return cpus_; }

 private:
  long long id_;
  int mcm_id_;
  bool present_ = false;
  CpuSet cpus_;
  StartdLinuxCpuManager* cpus_mgr_;
};

class StartdLinuxPCoreManager {
 public:
  explicit StartdLinuxPCoreManager(StartdLinuxCpuManager* machine_cpus) : cpus_mgr_(machine_cpus) {}
  virtual ~StartdLinuxPCoreManager() = default;

  // CPUID vendor: 1 Intel, 3 AMD, 2 any other; 0 where CPUID is missing.
  int findCPUType() const;
  // Tests and machines without CPUID may fix the type (-1: ask CPUID).
  void setCPUType(int type) { cpu_type_ = type; }

  int findNumCpus() const;
  int findNumMcms() const;
  int findMaxCoreId() const;
  int findNumCores() const;
  SmtStateType findSmtState() const;

  bool setSmtState(char mode, SmtStateType state);
  bool enableSMT(SmtStateType state) { return setSmtState('1', state); }
  bool disableSMT() { return setSmtState('0', SMT_DISABLED); }

  bool evaluate();
  bool addPCore(int core_id, int mcm_id);

  const std::vector<std::unique_ptr<StartdLinuxPCore>>& cores() const { return cores_; }

 private:
  int cpu_type_ = -1;
  std::vector<std::unique_ptr<StartdLinuxPCore>> cores_;
  StartdLinuxCpuManager* cpus_mgr_;
};

}  // namespace startd
