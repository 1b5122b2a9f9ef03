// StartdManagers: the node daemon's managers: which region manager its
// region has, a new region manager named by the master, the time-outs of a
// silent central manager or region manager, and the keyboard daemon's
// X events.
// Input:  the configuration's region and its region managers; the master's
//         notices; the library's news that a manager has been silent.
// Action: reports, shutdown notices and energy questions go to the region
//         manager while one with a known machine is current, else to the
//         resource manager.  A new region manager first tells the old one
//         (201) that it may stop watching this node.  A manager silent for
//         longer than its time-out is reported to the local master (66 for
//         the central manager, 197 for the region manager).
// Caveat: the names change only under the configuration lock held for
//         writing (a reconfiguration or a notice); the timer threads read
//         them holding it for reading.
#include <strings.h>

#include "lib/log/dprintfx.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnMachine.h"
#include "lib/model/VnRegion.h"
#include "lib/trans/CMtimeoutOutboundTransaction.h"
#include "lib/trans/MachineQueueTable.h"
#include "startd/core/LogText.h"
#include "startd/core/Startd.h"
#include "startd/control/StartdNodeCommands.h"

namespace startd {

namespace {

// Whether `host` is a machine of the configuration's machine table.  A
// region manager is taken to speak at least this daemon's protocol: a
// known version of 230 or less becomes 231.
bool knownMachine(const std::string& host, bool region_manager = false) {
  Machine* m = Machine::find_machine(host.c_str(), 1);
  if (!m) return false;
  if (region_manager && m->lastKnownVersion() <= 230) m->setVersion(231);
  m->rel_ref("Startd::knownMachine");
  return true;
}

}  // namespace

bool Startd::knowsRegionManager() const { return !regmgr_name.empty() && regmgr_known; }

bool Startd::energyUnknown() {
  std::shared_lock<std::shared_mutex> g(energylock);
  return isEnergyAware == -1;
}

int Startd::init_regional_manager() {
  std::string before = regmgr_name.c_str();
  if (settings.region.empty()) {
    regmgr_name = "";
    regmgr_known = false;
    return 0;
  }
  regmgr_name = settings.region_mgr_list.empty() ? "" : settings.region_mgr_list.front().c_str();
  regmgr_known = false;
  if (regmgr_name.empty()) {
    dprintfx(D_ALWAYS, "%1$s: 6381-644 No region manager was defined for region %2$s. The region is ignored.\n",
             program_name.c_str(), settings.region.c_str());
    return 0;
  }
  dprintfx(D_ALWAYS, "region manager will run on %s\n", regmgr_name.c_str());
  if (!knownMachine(regmgr_name.c_str(), true)) {
    hb.reset();
    hbTimer.setMap(nullptr);
    dprintfx(D_ALWAYS, "Error: cannot find machine %s, Ignored!\n", regmgr_name.c_str());
    dprintfx(D_ALWAYS, "%1$s: Verify configuration files and reconfigure this daemon.\n", program_name.c_str());
    return 0;
  }
  regmgr_known = true;
  (void)before;  // the region manager's queue follows the name (queueRegionalManager)
  // A new, empty heartbeat map; the region manager fills it with its next
  // one.  A heartbeat round still on the old map keeps it until it ends.
  hb = std::make_shared<VnAdapterHeartbeat>();
  hbTimer.setMap(hb);
  return 0;
}

void Startd::regmgrChange(string name) {
  dprintfx(D_DAEMON, "%s: old region manager is %s, new region manager is %s\n", __PRETTY_FUNCTION__,
           escapeForLog(regmgr_name.c_str()).c_str(), escapeForLog(name.c_str()).c_str());
  if (strcmp(name.c_str(), regmgr_name.c_str()) != 0) {
    dprintfx(D_DAEMON, "%s: the old region manager will be notified.\n", __PRETTY_FUNCTION__);
    if (!regmgr_name.empty() && regmgr_known) {
      // Still queued to the old region manager: it stops watching this node.
      auto* t = new RemoveStartdMonitoringOutboundTransaction(regmgr_name);
      t->get_ref(__PRETTY_FUNCTION__);
      queueRegionalManager(t);
      t->rel_ref(__PRETTY_FUNCTION__);
    } else {
      dprintfx(D_FULLDEBUG,
               "%s: No previous region manager found; therefore, do not need to stop previous region "
               "manager from monitoring. \n",
               __PRETTY_FUNCTION__);
    }
    regmgr_name = name;
    regmgr_known = knownMachine(name.c_str(), true);
    if (!regmgr_known) {
      dprintfx(D_ALWAYS, "%1$s: Verify configuration files and reconfigure this daemon.\n", program_name.c_str());
      return;
    }
    // The region's active region manager.  A machine without its region in
    // the configuration only logs it (the notice changes nothing else).
    VnRegion* region = my_cluster && !settings.region.empty()
                           ? my_cluster->getRegion(string(settings.region.c_str()))
                           : nullptr;
    if (region) {
      region->set_activeRegMgr(name);
      region->rel_ref(__PRETTY_FUNCTION__);
    } else {
      dprintfx(D_ALWAYS, "%s: the region \"%s\" of this machine is not in the configuration.\n",
               __PRETTY_FUNCTION__, escapeForLog(settings.region).c_str());
    }
  }
  // The region manager's queue follows regmgr_name at the next transaction.
}

void Startd::cmRecovery(string name, int seconds) {
  if (seconds <= cm_recovery_timeout) return;
  dprintfx(D_ALWAYS, "cmRecovery: CM \"%s\" timed out after %d seconds.\n", escapeForLog(name.c_str()).c_str(),
           seconds);
  if (!local_machine) {
    dprintfx(D_ALWAYS, "cmRecovery: Unable to queue CMtimeout to %s.\n", hostname.c_str());
    return;
  }
  auto* t = new CMtimeoutOutboundTransaction(name, VN_XactStartd);
  t->get_ref(__PRETTY_FUNCTION__);
  if (!MachineQueueTable::queueStreamMaster(hostname, t))
    dprintfx(D_ALWAYS, "cmRecovery: Unable to queue CMtimeout to %s.\n", hostname.c_str());
  t->rel_ref(__PRETTY_FUNCTION__);
}

void Startd::regmgrRecovery(string name, int seconds) {
  if (seconds <= regmgr_recovery_timeout) return;
  dprintfx(D_ALWAYS, "regmgrRecovery: Region Manager \"%s\" timed out after %d seconds.\n",
           escapeForLog(name.c_str()).c_str(), seconds);
  if (!local_machine) {
    dprintfx(D_ALWAYS, "regmgrRecovery: Unable to queue RegMgrTimeout to %s.\n", hostname.c_str());
    return;
  }
  auto* t = new RegMgrtimeoutOutboundTransaction(name);
  t->get_ref(__PRETTY_FUNCTION__);
  if (!MachineQueueTable::queueStreamMaster(hostname, t))
    dprintfx(D_ALWAYS, "regmgrRecovery: Unable to queue RegMgrTimeout to %s.\n", hostname.c_str());
  t->rel_ref(__PRETTY_FUNCTION__);
}

void Startd::xEvent() {
  if (!local_machine) return;
  local_machine->withLock(__PRETTY_FUNCTION__, [&] { local_machine->idle.last_x_event = int(time(nullptr)); });
  if (local_machine->settings.suppress_update_wakeup) return;
  std::shared_lock<std::shared_mutex> g(shutdown_lock);
  if (!shutting_down) context_timer.wakeup();
}

}  // namespace startd
