// RegMgrMachine: see RegMgrMachine.h.
#include "regmgr/RegMgrMachine.h"

#include "lib/config/VnConfig.h"
#include "lib/log/DebugFlags.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Elements.h"
#include "lib/model/Ref.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/TransAction.h"
#include "lib/thread/ControlLock.h"
#include "lib/model/MachineGroupInstances.h"
#include "regmgr/RegMgrDaemon.h"
#include "lib/process/DaemonRas.h"

namespace varn::regmgr {

// Applies a node daemon's update to its machine object and keeps the configured region and group
// apart from the fields that the update decodes into. startdInfo() holds the write lock
// throughout, takes the group instance first and then routes the machine's values. decode() sets a
// change bit for each value it accepts, and enableRoute() later reads those bits and the status
// flags to choose what a forward carries. markCurrent() has to come first: while the configured
// group is empty, a running daemon drops the update.
MachineLock::MachineLock(Machine* m, const char* who, Mode mode) : m_(m), who_(who), mode_(mode) {
  if (!m_) return;
  dprintfx(D_LOCKS, "%s: Requesting lock for machine %s.\n", who_, m_->name.c_str());
  if (mode_ == Write)
    m_->object_lock.lock();
  else
    m_->object_lock.lock_shared();
  dprintfx(D_LOCKS, "%s: Acquired lock for machine %s.\n", who_, m_->name.c_str());
}

MachineLock::~MachineLock() {
  if (!m_) return;
  if (mode_ == Write)
    m_->object_lock.unlock();
  else
    m_->object_lock.unlock_shared();
  dprintfx(D_LOCKS, "%s: Released lock for machine %s.\n", who_, m_->name.c_str());
}

RegMgrMachine::~RegMgrMachine() {
  if (group_instance_) group_instance_->rel_ref("RegMgrMachine::group_instance");
}

// The count starts at -1, so a machine that was never marked is not current.
bool RegMgrMachine::isCurrent() const {
  return current_config_.load() >= 0 && current_config_.load() == VnConfig::global_config_count;
}

// The copies come from the routed fields, so call this while those still hold the configuration's
// values. The count is stored last: a thread that sees it also finds the copies made.
void RegMgrMachine::markCurrent(int config_count) {
  {
    std::lock_guard<std::mutex> g(configured_lock_);
    configured_region_ = region_name.c_str();
    configured_group_ = machine_group_name.c_str();
  }
  configured_startd_ = startd_runs_here != 0;
  current_config_ = config_count;
}

std::string RegMgrMachine::configuredRegion() const {
  std::lock_guard<std::mutex> g(configured_lock_);
  return configured_region_;
}

std::string RegMgrMachine::configuredGroup() const {
  std::lock_guard<std::mutex> g(configured_lock_);
  return configured_group_;
}

int RegMgrMachine::routeChangedOnly(VnStream& s) {
  // Only the low 24 bits select the command; the top byte is masked off before the comparison.
  const unsigned command = s.routeFlag() & 0x00FFFFFFu;
  return command == StartdInfoTransaction || command == ForwardStartdInfoTransaction;
}

int RegMgrMachine::decode(VN_Specification spec, VnStream& s) {
  // A machine without a name yet skips this branch and takes its name and group from the stream.
  if (s.decoding() && !name.empty()) {
    if (spec == VN_VarMachineName || spec == VN_VarMachineGroupName) {
      // An update names its sender's machine and group: both stay the
      // configuration's.
      Element* e = nullptr;
      // The value is read even though it is thrown away, so that the stream stands at the next
      // one.
      int ok = Element::route_decode(s, e);
      Element::discard(e);
      return ok;
    }
    int ok = VnMachine::decode(spec, s);
    if (ok) setChangeBit(spec);
    if (ok && spec == VN_VarRefreshAdapterList) adapter_refresh_ = refresh_adapter_flag != 0;
    return ok;
  }
  return VnMachine::decode(spec, s);
}

int RegMgrMachine::enableRoute() {
  TransAction* t = fwork::currentTransaction();
  // Only a forward is filtered. Both report flags must be set, since hasFlags() wants every bit
  // asked for.
  if (t && t->routeFlag() == kForwardWord) {
    if (!change_bits.any() || !hasFlags(kReported | kStartdReported)) return 0;
  }
  return VnMachine::enableRoute();
}

int RegMgrMachine::receive_machine_group_instance(VnStream& s) {
  Ref<VnMachineGroupInstance> hold = Ref<VnMachineGroupInstance>::adopt(
      MachineGroupInstances::decodeReported(s, *this, group_instance_), "MachineGroupInstances::copyOf");
  if (!hold.get()) return 0;
  RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
  if (!d) return 1;
  const std::string group = configuredGroup();
  if (group.empty()) {
    dprintfx(D_ALWAYS, "Machine %s has a NULL machine group; its update is dropped.\n", name.c_str());
    return 0;
  }
  d->group_instances.refile(group, name.c_str(), group_instance_, hold.get(), "RegMgrMachine::group_instance");
  return 1;
}

int RegMgrMachine::startdInfo(VnStream& s) {
  RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
  const char* who = "int RegMgrMachine::startdInfo(VnStream&)";
  dprintfx(D_FULLDEBUG, "STARTD update for \"%s\"\n", name.c_str());
  MachineLock hold(this, who);
  int type = 0;
  // Cleared first, so that a refresh left over from an earlier update is not taken for this one's.
  adapter_refresh_ = false;
  int ok = s.route(type);
  if (!ok || type != VN_MachineGroupInstanceType) {
    dprintfx(D_ALWAYS, "Cannot receive VnMachineGroupInstance update info from startd at %s\n", name.c_str());
    return 0;
  }
  if (!receive_machine_group_instance(s)) return 0;
  // The short-circuit matters: leaveNested() runs only after enterNested() succeeded.
  ok = s.route(type) && type == VN_MachineType && s.enterNested();
  if (ok) {
    ok = route(s);
    s.leaveNested();
  }
  // The configured region stays the machine's, whatever the update said.
  const std::string region = configuredRegion();
  // Done before the failure check, because a decode that broke off halfway may already have
  // replaced the region.
  if (strcmpx(region_name.c_str(), region.c_str()) != 0) setMyRegion(region.c_str());
  if (!ok) {
    dprintfx(D_ALWAYS, "Cannot receive update info from startd at %s\n", name.c_str());
    adapter_refresh_ = false;
    if (d) d->flags.noteUpdate();
    return 0;
  }
  setStartdStamp(std::time(nullptr));
  if (!hasFlags(kStartdAvailable)) {
    setFlags(kStartdAvailable);
    dprintfx(D_ALWAYS, "Marking startd available in machine object for %s\n", name.c_str());
  }
  // Set before noteUpdate(), so that a forward it leads to finds the machine reported.
  setFlags(kReported | kStartdReported);
  if (d) d->flags.noteUpdate();
  if (adapter_refresh_) setChangeBit(VN_VarAdapterList);
  return 1;
}

void RegMgrMachine::startd_down() {
  setStartdStamp(std::time(nullptr));
  // Only the change from available to down sets the state and its change bit; the stamp and the
  // reliability record are made on every call.
  if (hasFlags(kStartdAvailable)) {
    clearFlags(kStartdAvailable);
    set_startd_state("Down");
    setChangeBit(VN_VarStartdState);
    dprintfx(D_ALWAYS, "Startd on machine %s is down\n", name.c_str());
  }
  RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
  daemonras::record("VN001001", "Varn_startd on machine %s is down.\n", "Varn_startd", name.c_str(),
                    d ? d->my_hostname.c_str() : "", "Varn_region_mgr");
}

}  // namespace varn::regmgr
