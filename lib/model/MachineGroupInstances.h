// MachineGroupInstances: the machine-group instances of a manager's
// machines (the resource manager's, a region manager's), per machine group.
// Input:  the instance a node daemon reports at the head of its machine
//         report (decoded into a copy of the machine's current instance).
// Action: file() keeps the machine in its instance while the reported one is
//         similar (same level and subnet), else moves it to a similar
//         instance of its group or to a new one named "<group>.<n>"; an
//         instance left without members is deleted.  A reported swap space
//         above 0 goes to the machine and not into the instance.
// Caveat: one lock over all groups; the instances are referenced by the
//         registry and by the machines filed under them.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lib/model/VnMachineGroup.h"

class VnMachine;
class VnStream;

class MachineGroupInstances {
 public:
  // `log_fn` names the manager's receiving function in the log lines.
  explicit MachineGroupInstances(const char* log_fn) : log_fn_(log_fn) {}
  ~MachineGroupInstances();
  MachineGroupInstances(const MachineGroupInstances&) = delete;
  MachineGroupInstances& operator=(const MachineGroupInstances&) = delete;

  static bool similar(const VnMachineGroupInstance& a, const VnMachineGroupInstance& b);
  // A new instance holding the values of `current` (none: empty), with one
  // reference for the caller, to decode the reported instance into.
  static VnMachineGroupInstance* copyOf(const VnMachineGroupInstance* current);

  // The instance machine `m` reports at the head of `s` (nested), decoded
  // into a copy of `current`, with one reference for the caller; a swap
  // space above 0 goes to `m` and not into the instance.  Null (logged)
  // when it cannot be decoded.
  static VnMachineGroupInstance* decodeReported(VnStream& s, VnMachine& m, const VnMachineGroupInstance* current);
  // Files `host` of `group` under the instance similar to `reported` and
  // makes it `current` (whose reference, `label`, goes to the new one).
  void refile(const std::string& group, const std::string& host, VnMachineGroupInstance*& current,
              VnMachineGroupInstance* reported, const char* label);
  // Files `host` of `group` under the instance similar to `reported`;
  // `current` is the machine's instance (null: none).  Answers the instance
  // the machine is in now, with one reference for the caller.
  VnMachineGroupInstance* file(const std::string& group, const std::string& host,
                               VnMachineGroupInstance* current, VnMachineGroupInstance* reported);
  // The names of the instances of `group`, and of the members of each.
  std::vector<std::pair<std::string, std::vector<std::string>>> instances(const std::string& group);

 private:
  void removeMember(const std::string& group, VnMachineGroupInstance* inst, const std::string& host);

  std::mutex lock_;
  std::map<std::string, std::vector<VnMachineGroupInstance*>> groups_;
  std::map<std::string, int> next_number_;
  const char* const log_fn_;
};
