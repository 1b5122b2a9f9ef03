// ResMgrMachineReport: how the reports of a machine's daemons are applied
// to its ResMgrMachine (see ResMgrMachine.h).
// Input:  a decode stream over a node daemon's report (20: the group
//         instance when the node has one, then the machine's changed
//         values) or a job-queue daemon's report (19: its machine object).
// Action: the report is decoded into the existing machine object: values
//         not sent keep what they were; adapters sent are merged into the
//         adapter of the same name; the group instance is filed through the
//         daemon's MachineGroupInstances; the node daemon's availability
//         and the job-queue daemon's up state follow the report, with their
//         events.
// Caveat: the caller holds no machine lock; events are raised after the
//         machine's lock is released.
#include <memory>
#include <vector>

#include "lib/log/DebugFlags.h"
#include "lib/log/dprintfx.h"
#include "lib/model/ContextVector.h"
#include "lib/model/Elements.h"
#include "lib/model/Ref.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"
#include "lib/model/MachineGroupInstances.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrMachine.h"

namespace resmgr {


namespace {

// The job-queue daemon's state travels in its machine report.
constexpr int kScheddStateSpec = VN_VarMachineScheddState;

bool changedOnlyCommand(int command) {
  return command == StartdInfoTransaction || command == ForwardStartdInfoTransaction;
}

// Decodes one object's (specification, value) pairs into `obj`, noting the
// specification numbers that came.
int decodeNoting(Context* obj, VnStream& s, std::vector<int>& specs) {
  if (!s.enterNested()) return 0;
  int ok = 1;
  for (;;) {
    int spec = 0;
    if (!s.route(spec)) {
      ok = 0;
      break;
    }
    if (spec == VN_VarEndOfContext) break;
    if (!obj->decode(static_cast<VN_Specification>(spec), s)) {
      ok = 0;
      break;
    }
    specs.push_back(spec);
  }
  s.leaveNested();
  return ok && obj->verify_content();
}

}  // namespace

int ResMgrMachine::routeChangedOnly(VnStream& s) { return changedOnlyCommand(s.routeCommand()); }

int ResMgrMachine::decode(VN_Specification spec, VnStream& s) {
  if (s.decoding() && !name.empty()) {
    if (spec == VN_VarMachineName) {
      // A report names its sender's machine: the name stays ours.
      Element* e = nullptr;
      int ok = Element::route_decode(s, e);
      Element::discard(e);
      return ok;
    }
    if (spec == VN_VarAdapterList && changedOnlyCommand(s.routeCommand())) {
      int ok = mergeAdapterList(s);
      if (ok) setChangeBit(VN_VarAdapterList);
      return ok;
    }
    if (spec == kScheddStateSpec && s.routeCommand() == ScheddInfoTransaction) {
      Element* e = nullptr;
      if (!Element::route_decode(s, e)) return 0;
      int v = 0;
      if (e && e->to_int(v)) schedd_state = v;
      Element::discard(e);
      return 1;
    }
    // What a report changed goes on to the central manager.
    int ok = VnMachine::decode(spec, s);
    if (ok) setChangeBit(spec);
    return ok;
  }
  return VnMachine::decode(spec, s);
}

int ResMgrMachine::mergeAdapterList(VnStream& s) {
  int wire = 0;
  if (!s.route(wire)) return 0;
  if (wire == VN_NullType) return 1;
  if (wire != VN_ContextVectorType) {
    dprintfx(D_ALWAYS, "%s: the adapter list of %s arrived as a %d.\n", __PRETTY_FUNCTION__, name.c_str(), wire);
    return 0;
  }
  int n = 0;
  if (!s.route(n)) return 0;
  long left = s.remaining();
  if (n < 0 || n > ContextVector<VnAdapter>::kMaxCount || (left >= 0 && static_cast<long>(n) * 4 > left)) {
    dprintfx(D_ALWAYS, "%s: adapter count %d of %s is out of bounds.\n", __PRETTY_FUNCTION__, n, name.c_str());
    return 0;
  }
  for (int i = 0; i < n; ++i) {
    int type = 0;
    if (!s.route(type)) return 0;
    if (type == VN_NullType) continue;
    Context* made = Context::allocate_context(type);
    auto* fresh = dynamic_cast<VnAdapter*>(made);
    if (!fresh) {
      dprintfx(D_ALWAYS, "%s: a %d is not an adapter; the report of %s is refused.\n", __PRETTY_FUNCTION__, type,
               name.c_str());
      Element::discard(made);
      return 0;
    }
    fresh->get_ref(__PRETTY_FUNCTION__);
    std::vector<int> specs;
    int ok = decodeNoting(fresh, s, specs);
    if (ok) {
      VnAdapter* existing = nullptr;
      for (int k = 0; k < adapter_list.size(); ++k) {
        VnAdapter* a = adapter_list[k];
        if (a && a->sub_type() == fresh->sub_type() &&
            strcmpx(a->adapter_name.c_str(), fresh->adapter_name.c_str()) == 0)
          existing = a;
      }
      if (!existing) {
        adapter_list.add(fresh);
      } else {
        for (int spec : specs) {
          Element* v = fresh->fetch(static_cast<VN_Specification>(spec));
          if (v) existing->insert(static_cast<VN_Specification>(spec), v);
        }
      }
    }
    fresh->rel_ref(__PRETTY_FUNCTION__);
    if (!ok) return 0;
  }
  return 1;
}

int ResMgrMachine::receive_machine_group_instance(VnStream& s) {
  // decodeReported's reference goes back on every way out.
  Ref<VnMachineGroupInstance> hold = Ref<VnMachineGroupInstance>::adopt(
      MachineGroupInstances::decodeReported(s, *this, group_instance_), "MachineGroupInstances::copyOf");
  if (!hold.get()) return 0;
  if (ResMgrDaemon* d = ResMgrDaemon::theResMgr)
    d->group_instances.refile(machine_group_name.c_str(), name.c_str(), group_instance_, hold.get(),
                              "ResMgrMachine::group_instance");
  return 1;
}

int ResMgrMachine::startdInfo(VnStream& s) {
  ResMgrDaemon* d = ResMgrDaemon::theResMgr;
  const char* who = "int ResMgrMachine::startdInfo(VnStream&)";
  dprintfx(D_FULLDEBUG, "STARTD update for \"%s\"\n", name.c_str());
  RmEvent* event = nullptr;
  const char* line = nullptr;
  {
    MachineLock hold(this, who);
    int type = 0;
    int ok = s.route(type);
    if (ok && type == VN_MachineGroupInstanceType) {
      if (!receive_machine_group_instance(s)) return 0;
      ok = s.route(type);
    }
    const int configtime = startd_configtime;
    if (ok && type == VN_MachineType && s.enterNested()) {
      ok = route(s);
      s.leaveNested();
    } else {
      ok = 0;
    }
    if (!ok) {
      dprintfx(D_ALWAYS, "Cannot receive update info from startd at %s\n", name.c_str());
      return 0;
    }
    noteStartdReport(configtime, event, line);
  }
  if (event) {
    if (d)
      d->raiseEvent(event, line, name.c_str());
    else
      Element::discard(event);
  }
  return 1;
}

void ResMgrMachine::noteStartdReport(int configtime, RmEvent*& event, const char*& line) {
  ResMgrDaemon* d = ResMgrDaemon::theResMgr;
  event = nullptr;
  line = nullptr;
  setBits(RM_STARTD_REPORTED);
  touch();
  if (strcmpx(startd_state.c_str(), "Down") == 0) {
    startd_down();
    return;
  }
  if (!hasBits(RM_STARTD_UP)) {
    setBits(RM_STARTD_UP);
    if (d) d->add_startd_node(this);
    dprintfx(D_ALWAYS, "Marking startd available in machine object for %s\n", name.c_str());
    event = new MachineConfigRmEvent();
    line = "Send VNR_MACHINE_CONFIG_EVENT for machine %s to all registered processes.\n";
  } else if (startd_configtime == configtime) {
    event = new MachineUpdateRmEvent();
    line = "Send VNR_MACHINE_UPDATE_EVENT for machine %s to all registered processes.\n";
  } else {
    event = new MachineConfigRmEvent();
    line = "Send VNR_MACHINE_CONFIG_EVENT for machine %s to all registered processes.\n";
  }
  static_cast<MachinesRmEvent*>(event)->machines.insert(name);
  checkConsumableResources(d ? d->my_cluster : nullptr);
}

int ResMgrMachine::forwardedInfo(VnStream& s, ResMgrMachine* region_manager) {
  ResMgrDaemon* d = ResMgrDaemon::theResMgr;
  const char* who = "int ResMgrMachine::forwardedInfo(VnStream&, ResMgrMachine*)";
  RmEvent* event = nullptr;
  const char* line = nullptr;
  {
    MachineLock hold(this, who);
    int ok = s.enterNested();
    if (ok) {
      ok = route(s);
      s.leaveNested();
    }
    if (!ok) return 0;
    // A forwarded machine that is available raises an update event, also
    // when the forward changed its configuration time.
    const int configtime = startd_configtime;
    dprintfx(D_FULLDEBUG, "Receive forward startd transaction from %s for startd %s.\n",
             region_manager->name.c_str(), name.c_str());
    setBits(RM_REPORTED);
    noteStartdReport(configtime, event, line);
  }
  if (event) {
    if (d)
      d->raiseEvent(event, line, name.c_str());
    else
      Element::discard(event);
  }
  // The machine follows the region manager that forwarded it last; the
  // lists are changed holding no machine lock (a manager's list lock comes
  // before its members' locks).
  ResMgrMachine* old = my_region_manager.exchange(region_manager);
  if (old != region_manager) {
    if (old) old->remove_from_machine_list_of_this_region(this);
    dprintfx(D_ALWAYS, "Machine %s is now under region manager %s.\n", name.c_str(), region_manager->name.c_str());
    region_manager->add_to_machine_list_of_this_region(this);
  }
  return 1;
}

int ResMgrMachine::scheddInfo(VnStream& s) {
  ResMgrDaemon* d = ResMgrDaemon::theResMgr;
  const char* who = "int ResMgrMachine::scheddInfo(VnStream&)";
  dprintfx(D_FULLDEBUG, "SCHEDD update for \"%s\"\n", name.c_str());
  MachineLock hold(this, who);
  int type = 0;
  int ok = s.route(type) && type == VN_MachineType && s.enterNested();
  if (ok) {
    if (schedd_fenced) {
      auto* scratch = new VnMachine();
      scratch->get_ref(who);
      ok = scratch->route(s);
      scratch->rel_ref(who);
    } else {
      ok = route(s);
    }
    s.leaveNested();
  }
  if (!ok) {
    dprintfx(D_ALWAYS, "Cannot receive machine from schedd\n");
    return 0;
  }
  if (schedd_fenced) {
    dprintfx(D_ALWAYS, "SCHEDD update for \"%s\" discarded. Schedd has been fenced.\n", name.c_str());
    return ok;
  }
  touch();
  set_connected(1);
  dprintfx(D_FULLDEBUG, "SCHEDD state of \"%s\" is %d, %s.\n", name.c_str(), schedd_state,
           hasBits(RM_SCHEDD_UP) ? "up" : "not up");
  bool disagree = (schedd_state == scheddRunning) != hasBits(RM_SCHEDD_UP);
  if (disagree && d) {
    hold.release();
    d->lockQueues("ScheddInfoCommand::do_command");
    {
      MachineLock again(this, who);
      if (schedd_state != scheddRunning && hasBits(RM_SCHEDD_UP))
        schedd_down();
      else if (schedd_state == scheddRunning && !hasBits(RM_SCHEDD_UP))
        schedd_reset(22);
    }
    d->unlockQueues("ScheddInfoCommand::do_command");
  }
  return ok;
}

}  // namespace resmgr
