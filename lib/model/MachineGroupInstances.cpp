// MachineGroupInstances: see MachineGroupInstances.h.
#include "lib/model/MachineGroupInstances.h"

#include <algorithm>

#include "lib/log/DebugFlags.h"
#include "lib/log/dprintfx.h"
#include "lib/model/VnMachine.h"
#include "lib/net/VnStream.h"


// Groups machines that report the same level and subnet into shared instances, listed per group
// name. A report is decoded into a private copy by decodeReported(), then refile() has file() find
// or create the matching instance and swaps the caller's pointer. The registry holds one reference
// to each listed instance, given back here or when its last machine leaves, and each caller holds
// another for its current one. Filing and listing run under lock_.
MachineGroupInstances::~MachineGroupInstances() {
  for (auto& [g, list] : groups_)
    for (VnMachineGroupInstance* i : list) i->rel_ref("MachineGroupInstances");
}

// Only level and subnet decide; names, members and swap space play no part.
bool MachineGroupInstances::similar(const VnMachineGroupInstance& a, const VnMachineGroupInstance& b) {
  return strcmpx(a.level.c_str(), b.level.c_str()) == 0 && strcmpx(a.subnet.c_str(), b.subnet.c_str()) == 0;
}

VnMachineGroupInstance* MachineGroupInstances::decodeReported(VnStream& s, VnMachine& m,
                                                              const VnMachineGroupInstance* current) {
  // Decoding starts from the machine's current values, so the shared instance itself is not
  // written to.
  VnMachineGroupInstance* reported = copyOf(current);
  const bool nested = s.enterNested();
  const int ok = nested ? reported->route(s) : 0;
  if (nested) s.leaveNested();
  if (!ok) {
    dprintfx(D_ALWAYS, "Cannot receive VnMachineGroupInstance update info from startd at %s\n", m.name.c_str());
    reported->rel_ref("MachineGroupInstances::copyOf");
    return nullptr;
  }
  // copyOf() sets the swap space to 0, so a positive value came with the report. It belongs to the
  // machine: a reported 4096 goes to m, and the record is marked -1.
  if (reported->swap_space > 0) {
    m.set_swap_space(reported->swap_space);
    reported->swap_space = -1;
  }
  return reported;
}

void MachineGroupInstances::refile(const std::string& group, const std::string& host, VnMachineGroupInstance*& current,
                                   VnMachineGroupInstance* reported, const char* label) {
  // file() hands back a reference in either case. If the instance is unchanged, the caller already
  // owns one and the extra is dropped.
  VnMachineGroupInstance* now = file(group, host, current, reported);
  if (now == current) {
    now->rel_ref("MachineGroupInstances::file");
    return;
  }
  // The caller's old reference is released only now, as it keeps the old instance alive while
  // file() takes the machine out of it.
  if (current) current->rel_ref(label);
  current = now;  // keeps file()'s reference
}

// The member list is not copied, so the result has no machines. It comes with one reference, which
// the receiver must release or pass on.
VnMachineGroupInstance* MachineGroupInstances::copyOf(const VnMachineGroupInstance* current) {
  auto* n = new VnMachineGroupInstance();
  if (current) {
    n->_name = current->_name;
    n->level = current->level;
    n->subnet = current->subnet;
  }
  n->swap_space = 0;
  n->get_ref("MachineGroupInstances::copyOf");
  return n;
}

// Expects lock_ to be held by the caller. An instance left without machines is also unlisted and
// loses the registry's reference, so the caller needs its own to use it afterwards.
void MachineGroupInstances::removeMember(const std::string& group, VnMachineGroupInstance* inst,
                                         const std::string& host) {
  dprintfx(D_FULLDEBUG | D_MACHINE, "%s: removing machine %s from cur_mgi %s.\n", log_fn_, host.c_str(),
           inst->_name.c_str());
  Vector<string> kept(0, 5);
  for (int i = 0; i < inst->machines.count; ++i)
    if (strcmpx(inst->machines.rep[i].c_str(), host.c_str()) != 0) kept.insert(inst->machines.rep[i]);
  inst->machines.clear();
  for (int i = 0; i < kept.count; ++i) inst->machines.insert(kept.rep[i]);
  if (inst->machines.count > 0) return;
  auto& list = groups_[group];
  auto it = std::find(list.begin(), list.end(), inst);
  if (it != list.end()) {
    list.erase(it);
    inst->rel_ref("MachineGroupInstances");
  }
}

VnMachineGroupInstance* MachineGroupInstances::file(const std::string& group, const std::string& host,
                                                    VnMachineGroupInstance* current,
                                                    VnMachineGroupInstance* reported) {
  std::lock_guard<std::mutex> g(lock_);
  // Nothing moves if the machine still fits its instance; it only gains the reference every result
  // carries.
  if (current && reported && similar(*current, *reported)) {
    current->get_ref("MachineGroupInstances::file");
    return current;
  }
  auto& list = groups_[group];
  VnMachineGroupInstance* target = nullptr;
  for (VnMachineGroupInstance* i : list)
    if (reported && similar(*i, *reported)) target = i;
  // The target was looked up first and differs from current, so emptying current cannot remove it.
  if (current) removeMember(group, current, host);
  auto& same = groups_[group];
  if (target) {
    dprintfx(D_FULLDEBUG | D_MACHINE, "%s: adding machine %s to similar_mgi %s.\n", log_fn_, host.c_str(),
             target->_name.c_str());
  } else {
    target = copyOf(reported);
    // Numbers start at 1 for each group and are not reused: if "g.1" is dropped while "g.2"
    // exists, the next is "g.3".
    target->_name = (group + "." + std::to_string(++next_number_[group])).c_str();
    same.push_back(target);  // the registry takes copyOf's reference
    dprintfx(D_FULLDEBUG | D_MACHINE, "%s: adding machine %s to new_mgi %s.\n", log_fn_, host.c_str(),
             target->_name.c_str());
  }
  target->add_machine(host.c_str());
  target->get_ref("MachineGroupInstances::file");
  return target;
}

std::vector<std::pair<std::string, std::vector<std::string>>> MachineGroupInstances::instances(
    const std::string& group) {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  // The names are copied out under the lock, so the result stays valid when machines move later.
  // An unknown group gives an empty result.
  for (VnMachineGroupInstance* i : groups_[group]) {
    std::vector<std::string> members;
    for (int k = 0; k < i->machines.count; ++k) members.emplace_back(i->machines.rep[k].c_str());
    out.emplace_back(i->_name.c_str(), members);
  }
  return out;
}

