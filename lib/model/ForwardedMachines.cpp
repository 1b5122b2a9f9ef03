// ForwardedMachines: see ForwardedMachines.h.
#include "lib/model/ForwardedMachines.h"

#include "lib/model/Elements.h"
#include "lib/model/VnMachine.h"

namespace forwarded {

bool skipMachineValues(VnStream& in) {
  auto* scratch = new VnMachine();
  scratch->get_ref("forwarded::skipMachineValues");
  scratch->name = "scratch";  // decodes in place, its name kept
  bool ok = in.enterNested();
  if (ok) {
    ok = scratch->route(in) != 0;
    in.leaveNested();
  }
  scratch->rel_ref("forwarded::skipMachineValues");
  return ok;
}

bool decode(VnStream& in, const ApplyMachine& apply, std::string& error) {
  for (;;) {
    string group;
    if (!in.route(group, kMaxNameBytes)) {
      error = "Unable to decode machine group name.";
      return false;
    }
    if (group == string("END")) return true;
    const std::string gname = group.c_str();
    Element* g = nullptr;
    int n = 0;
    const bool head = Element::route_decode(in, g) && g && g->sub_type() == VN_MachineGroupType;
    Element::discard(g);
    if (!head || !in.route(n) || n < 0 || n > kMaxMachinesPerGroup) {
      error = "Unable to decode machine group " + gname + ".";
      return false;
    }
    for (int i = 0; i < n; ++i) {
      int type = 0, spec = 0;
      Element* name = nullptr;
      if (!in.route(type) || type != VN_MachineType || !in.route(spec) || spec != VN_VarMachineName ||
          !Element::route_decode(in, name) || !name) {
        Element::discard(name);
        error = "Unable to decode machine " + std::to_string(i) + " of machine group " + gname + ".";
        return false;
      }
      string text;
      name->to_string(text);
      Element::discard(name);
      if (text.empty() || !apply(gname, text.c_str(), in)) {
        error = "Unable to decode machine " + std::string(text.c_str()) + " of machine group " + gname + ".";
        return false;
      }
    }
  }
}

}  // namespace forwarded
