// MachineRouter: see MachineRouter.h.
#include "lib/model/MachineRouter.h"

#include <mutex>
#include <shared_mutex>

#include "lib/model/Elements.h"
#include "lib/model/VnMachine.h"
#include "lib/model/VnMachineGroup.h"
#include "lib/net/VnStream.h"

// Gathers host names and groups without duplicates, then encodes the groups followed by the
// machines, returning 0 at the first object that fails to encode. Groups are held by reference
// until destruction, while hosts are kept only as names, so a selection must be complete before
// route_machines runs.
MachineRouter::~MachineRouter() {
  for (VnMachineGroup* g : groups_) g->rel_ref("MachineRouter::addMachineGroup");
}

void MachineRouter::addHost(const std::string& name) {
  if (name.empty() || !host_set_.insert(name).second) return;
  hosts_.push_back(name);
}

void MachineRouter::addMachineGroup(VnMachineGroup* g) {
  if (!g) return;
  for (VnMachineGroup* x : groups_)
    if (x == g) return;
  g->get_ref("MachineRouter::addMachineGroup");
  groups_.push_back(g);
}

int MachineRouter::route_machines(VnStream& s, const Enable& enable) {
  s.encode();
  for (VnMachineGroup* g : groups_) {
    if (enable && !enable(g)) continue;
    if (!Element::route_encode(s, g)) return 0;
  }
  // A group the filter left out still contributes its members here; each machine meets the filter
  // itself below.
  if (all_machines_) {
    // The members of the groups: the machines of the table that name one of
    // them as their group.
    for (Machine* base : Machine::all_machines()) {
      auto* m = dynamic_cast<VnMachine*>(base);
      if (!m) continue;
      std::string group;
      {
        std::shared_lock<std::shared_mutex> hold(m->object_lock);
        group = m->machine_group_name.c_str();
      }
      for (VnMachineGroup* g : groups_)
        if (group == g->_name.c_str() || g->has_member(m->name)) {
          addHost(m->name.c_str());
          break;
        }
    }
  }
  for (const std::string& name : hosts_) {
    Machine* base = Machine::find_machine(name.c_str(), 1);
    auto* m = dynamic_cast<VnMachine*>(base);
    // Stays 1 for a name that is not found or is filtered out, so skipping a machine is no
    // failure.
    int ok = 1;
    if (m && (!enable || enable(m))) {
      std::shared_lock<std::shared_mutex> hold(m->object_lock);
      ok = Element::route_encode(s, m);
    }
    // Given back before the failure return, and also when base is not a VnMachine.
    if (base) base->rel_ref("Machine::find_machine");
    if (!ok) return 0;
  }
  return 1;
}
