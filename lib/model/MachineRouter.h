// MachineRouter: what a machine or machine-group query answers, collected
// and then written.
// Input:  the machines (by name) and machine groups the query selected;
//         an answer filter that decides for each object whether it goes.
// Action: route_machines writes each registered group (in the order
//         registered, once each) and then each registered machine (once
//         each, under its read lock), each as one object.
// Caveat: the router holds a reference on each registered group until it
//         is destroyed; machines are looked up again when written, so one
//         that has gone meanwhile is left out.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

class Element;
class VnMachineGroup;
class VnStream;

class MachineRouter {
 public:
  MachineRouter() = default;
  ~MachineRouter();
  MachineRouter(const MachineRouter&) = delete;
  MachineRouter& operator=(const MachineRouter&) = delete;

  // The query asked for every machine: the registered groups' member
  // machines are written after the groups.
  void setAllMachines(bool on) { all_machines_ = on; }
  void addHost(const std::string& name);
  // Takes a reference of its own on `g`.
  void addMachineGroup(VnMachineGroup* g);
  // The answer filter: false leaves the object out.
  using Enable = std::function<bool(Element*)>;
  // Writes the selection; non-zero when every object was written.
  int route_machines(VnStream& s, const Enable& enable);

  size_t hostCount() const { return hosts_.size(); }

 private:
  bool all_machines_ = false;
  std::vector<std::string> hosts_;
  std::set<std::string> host_set_;
  std::vector<VnMachineGroup*> groups_;
};
