// RegMgrCommands: see RegMgrCommands.h.
#include "regmgr/RegMgrCommands.h"

#include <map>
#include <shared_mutex>
#include <vector>

#include "lib/log/DebugFlags.h"
#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Elements.h"
#include "lib/model/ForwardedMachines.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnMachineGroup.h"
#include "lib/model/VnRegion.h"
#include "lib/net/VN_RouteDaemon.h"
#include "lib/net/VnStream.h"
#include "lib/process/SenderRules.h"
#include "lib/thread/ControlLock.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/CommandDriver.h"
#include "lib/trans/CommandTable.h"
#include "lib/trans/MachineQueueTable.h"
#include "lib/process/ProtocolReset.h"
#include "regmgr/RegMgrDaemon.h"
#include "regmgr/RegMgrMachine.h"

namespace varn::regmgr {

namespace regmgrcmd {
void fillCommandTable(CommandTable& t) {
#define VN_COMMAND(command, name, cls, rule, lock) VN_COMMAND_ROW(command, name, cls, rule, lock)
  static const CommandRow rows[] = {
#include "regmgr/RegMgrCommands.def"
  };
#undef VN_COMMAND
  t.fill(rows);
}
}  // namespace regmgrcmd

namespace {

// A host name is at most this long on the wire.
constexpr int kMaxName = 1024;

std::string hostOf(Machine* m) { return m ? escapeForLog(m->name.c_str()) : std::string("an unknown machine"); }

void queueLocal(RegMgrMachine* m, OutboundTransAction* t) {
  if (!MachineQueueTable::queueLocal(m, t)) {
    t->get_ref("regmgr queueLocal");
    t->rel_ref("regmgr queueLocal");  // never queued: gone with its buffer
  }
}

}  // namespace

// ---- the region's requests

void RegionInbound::senderRefused() {
  dprintfx(D_ALWAYS, "%s from %s refused: not the daemon user of a node daemon of the configuration.\n",
           transaction_name(stream ? stream->routeCommand() : 0), hostOf(machine).c_str());
}

RegMgrMachine* RegionInbound::regionSender(const char* what) {
  RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
  auto* m = dynamic_cast<RegMgrMachine*>(machine);
  if (d && m && d->isRegionMachine(m)) return m;
  const std::string region = d ? d->myRegion() : std::string();
  dprintfx(D_ALWAYS, "%s from %s dropped: not a machine of region %s.\n", what, hostOf(machine).c_str(),
           region.empty() ? "(none)" : escapeForLog(region).c_str());
  if (stream) {
    stream->decode();
    stream->skiprecord();
  }
  status = 0;
  return nullptr;
}

void StartdInfoInboundTransaction::do_command() {
  RegMgrMachine* m = regionSender("StartdInfo");
  if (!m) return;
  auto data = std::make_unique<datum>();
  stream->decode();
  if (!stream->route(*data)) {
    dprintfx(D_ALWAYS, "Cannot receive context buffer from startd at %s\n", hostOf(m).c_str());
    status = 0;
    return;
  }
  stream->skiprecord();
  dprintfx(D_TRACE, "@@@ StartdInfo machine %s\n", m->name.c_str());
  status = 1;
  queueLocal(m, new StartdLocalTransaction(StartdInfoTransaction, m, std::move(data)));
}

void SendAllAdaptersInboundTransaction::do_command() {
  dprintfx(D_TRACE, "@@@ SendAllAdaptersInboundTransaction\n");
  RegMgrMachine* m = regionSender("SendAllAdapters");
  if (!m) return;
  datum data;
  stream->decode();
  if (!stream->route(data)) {
    dprintfx(D_ALWAYS, "SendAllAdapters: Cannot receive machine's adapter list buffer from Startd at %s\n",
             hostOf(m).c_str());
    status = 0;
    return;
  }
  stream->skiprecord();
  status = 1;
  auto owned = std::make_unique<datum>(std::move(data));
  queueLocal(m, new StartdLocalTransaction(SendAllAdapters, m, std::move(owned)));
}

void StartdShutdownCommand::do_command() {
  RegMgrMachine* m = regionSender("StartdShutdown");
  if (!m) return;
  stream->decode();
  stream->skiprecord();
  dprintfx(D_ALWAYS | D_TRACE, "@@@ StartdShutdown machine %s\n", m->name.c_str());
  status = 1;
  queueLocal(m, new StartdLocalTransaction(StartdShutdownCmd, m, nullptr));
}

void AdapterStatusInboundTransaction::do_command() {
  dprintfx(D_TRACE, "@@@ AdapterStatusInboundTransaction\n");
  RegMgrMachine* m = regionSender("AdapterStatus");
  if (!m) return;
  stream->decode();
  bool ok;
  {
    MachineLock hold(m, "virtual void AdapterStatusInboundTransaction::do_command()");
    int type = 0;
    ok = stream->route(type) && type == VN_MachineType && stream->enterNested();
    if (ok) {
      ok = m->route(*stream) != 0;
      stream->leaveNested();
    }
  }
  if (!ok)
    dprintfx(D_ALWAYS, "AdapterStatusInboundTransaction::do_command: Error receiving machine context from Startd at %s\n",
             hostOf(m).c_str());
  stream->skiprecord();
  status = ok ? 1 : 0;
}

void RemoveStartdMonitoringInboundTransaction::do_command() {
  RegMgrMachine* m = regionSender("RemoveStartdMonitoring");
  if (!m) return;
  stream->decode();
  stream->skiprecord();
  dprintfx(D_ALWAYS, "RemoveStartdMonitoring: machine %s has left this region manager.\n", m->name.c_str());
  if (RegMgrDaemon* d = RegMgrDaemon::theRegMgr) d->heartbeats.forgetMachine(m);
  {
    // Watched no longer: the monitoring skips it until its next update.
    MachineLock hold(m, "virtual void RemoveStartdMonitoringInboundTransaction::do_command()");
    m->clearFlags(kStartdAvailable);
  }
  status = 1;
}

void GetEnergyCoEfficientsCommand::do_command() {
  static const char* fn = "virtual void GetEnergyCoEfficientsCommand::do_command()";
  RegMgrMachine* m = regionSender("GetNodeCoEfficients");
  if (!m) return;
  dprintfx(D_FULLDEBUG, "%s: Enter\n", fn);
  dprintfx(D_FULLDEBUG, "RegMgr: get coefficients request from stard %s.\n", m->name.c_str());
  stream->decode();
  stream->skiprecord();
  RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
  if (!d) return;
  // Held for reading until the coefficients are written: no answer of the
  // resource manager replaces them meanwhile.
  std::shared_lock<std::shared_mutex> energy(d->energy_lock);
  int has_eng_data = -1;
  if (d->hasData == 1) {
    dprintfx(D_FULLDEBUG, "%s: The regmgr has data from resmgr\n", fn);
    has_eng_data = d->engCoeff ? 1 : -1;
  } else if (d->hasData == 0) {
    dprintfx(D_FULLDEBUG, "%s: The energy function is disabled.\n", fn);
    has_eng_data = 0;
  } else if (d->prepareEnergyData) {
    dprintfx(D_FULLDEBUG, "%s: The regmgr is downloading coefficients, try later.\n", fn);
  }
  dprintfx(D_FULLDEBUG, "%s: send back hasEngData %d to startd.\n", fn, has_eng_data);
  stream->encode();
  status = stream->route(has_eng_data);
  if (status && has_eng_data == 1) status = Element::route_encode(*stream, d->engCoeff);
  energy.unlock();
  if (status) status = stream->endofrecord(1);
  if (!status) dprintfx(D_ALWAYS, "ENERGY:%s: Cannot send end of record for node %s.\n", fn, m->name.c_str());
  dprintfx(D_FULLDEBUG, "%s: Leave\n", fn);
}

// ---- 193 from the local master

void RESDnotifyInboundTransaction::senderRefused() {
  dprintfx(D_ALWAYS, "%s from %s refused: only the master of this machine names the resource manager.\n",
           transaction_name(RESDnotifyCmd), escapeForLog(identity().host).c_str());
}

void RESDnotifyInboundTransaction::do_command() {
  dprintfx(D_TRACE, "@@@ RESDnotifyInboundTransaction\n");
  stream->decode();
  if (!stream->route(resource_manager, kMaxName) || resource_manager.empty()) {
    dprintfx(D_ALWAYS, "RESD_NOTIFY: Can't receive RESD name from master.\n");
    status = 0;
    return;
  }
  stream->skiprecord();
  const std::string shown = escapeForLog(resource_manager.c_str());
  dprintfx(D_ALWAYS, "RESDnotifyStartd resmgr %s\n", shown.c_str());
  RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
  status = 1;
  if (!d) return;
  if (!Machine::get_machine(resource_manager)) {
    dprintfx(D_ALWAYS, "RESD_NOTIFY: %s is not a machine of the configuration; ignored.\n", shown.c_str());
    return;
  }
  d->resourceManagerChanged(resource_manager.c_str());
}

// ---- the local application

StartdLocalTransaction::StartdLocalTransaction(int command_, RegMgrMachine* m, std::unique_ptr<datum> data)
    : OutboundTransAction(command_, SockStream), machine_(m), data_(std::move(data)) {
  origin = VN_XactRegMgr;
  destination = VN_XactRegMgr;
  if (machine_) machine_->get_ref("StartdLocalTransaction");
}

StartdLocalTransaction::~StartdLocalTransaction() {
  if (machine_) machine_->rel_ref("StartdLocalTransaction");
}

void StartdLocalTransaction::set_thread_control() { fwork::loseControl(); }

int StartdLocalTransaction::reInit(int) { return DEQUEUE; }

void StartdLocalTransaction::do_command() {
  RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
  status = 1;
  if (!machine_) return;
  if (command == StartdInfoTransaction) {
    if (!data_) return;
    VnStream in(*data_, XDR_DECODE);
    in.routeFlag(VN_XactStartd, VN_XactRegMgr, StartdInfoTransaction);
    if (machine_->startdInfo(in) && machine_->takeAdapterRefresh() && d) {
      d->monitor_thread.wakeup();
      d->forward_startd_update_thread.wakeup();
      dprintfx(D_FULLDEBUG, "This is startd update with full adapter list.\n");
      queueLocal(machine_, new StartdLocalTransaction(SendAllAdapters, machine_, nullptr));
    }
    return;
  }
  if (command == SendAllAdapters) {
    dprintfx(D_TRACE, "@@@ SendAllAdaptersLocalTransaction from %s\n", machine_->name.c_str());
    if (data_) {
      VnStream in(*data_, XDR_DECODE);
      in.routeFlag(VN_XactStartd, VN_XactRegMgr, SendAllAdapters);
      int type = 0;
      bool ok;
      {
        MachineLock hold(machine_, "virtual void SendAllAdaptersLocalTransaction::do_command()");
        ok = in.route(type) && type == VN_MachineType && in.enterNested();
        if (ok) {
          ok = machine_->route(in) != 0;
          in.leaveNested();
        }
      }
      if (!ok) {
        dprintfx(D_ALWAYS, "%s: Error receiving machine context from Startd at %s\n",
                 "virtual void SendAllAdaptersLocalTransaction::do_command()", hostOf(machine_).c_str());
        status = 0;
        return;
      }
    }
    if (d) d->heartbeats.watchMachine(machine_);
    return;
  }
  // 27: the node daemon ends.
  dprintfx(D_ALWAYS | D_TRACE, "@@@ StartdShutdownLocal machine %s\n", machine_->name.c_str());
  {
    MachineLock hold(machine_, "virtual void StartdShutdownLocalTransaction::do_command()");
    machine_->setStartdStamp(std::time(nullptr));
    machine_->set_startd_running(0);
    machine_->setChangeBit(VN_VarStartdRunning);
    machine_->clearFlags(kStartdAvailable);
    machine_->set_startd_state("Down");
    machine_->setChangeBit(VN_VarStartdState);
  }
  if (d) d->flags.raiseNeedUpdate();
}

// ---- outbound notices

RegMgrNotifyOutboundTransAction::RegMgrNotifyOutboundTransAction()
    : OutboundTransAction(RegMgrNotifyCmd, SockStream) {
  origin = VN_XactRegMgr;
  destination = VN_XactMaster;
}
void RegMgrNotifyOutboundTransAction::set_thread_control() { fwork::loseControl(); }
void RegMgrNotifyOutboundTransAction::do_command() {
  stream->encode();
  status = stream->endofrecord(1);
  dprintfx(D_FULLDEBUG, "%s, status = %d.\n", __PRETTY_FUNCTION__, status);
}

RegMgrInfoOutboundTransAction::RegMgrInfoOutboundTransAction()
    : OutboundTransAction(RegmgrInfoTransaction, SockStream) {
  origin = VN_XactRegMgr;
  destination = VN_XactResd;
}
void RegMgrInfoOutboundTransAction::set_thread_control() { fwork::loseControl(); }
void RegMgrInfoOutboundTransAction::do_command() {
  stream->encode();
  status = stream->endofrecord(1);
  dprintfx(D_FULLDEBUG, "%s, status = %d.\n", __PRETTY_FUNCTION__, status);
}

RegMgrnotifyRESDOutboundTransaction::RegMgrnotifyRESDOutboundTransaction()
    : OutboundTransAction(RegMgrNotifyCmd, SockStream) {
  origin = VN_XactRegMgr;
  destination = VN_XactResd;
}
void RegMgrnotifyRESDOutboundTransaction::set_thread_control() { fwork::loseControl(); }

void RegMgrnotifyRESDOutboundTransaction::do_command() {
  RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
  dprintfx(D_TRACE, "RegMgrnotifyRESDOutboundTransaction\n");
  status = 0;
  if (!d || !d->my_cluster) return;
  const std::string name = d->myRegion();
  VnRegion* configured = name.empty() ? nullptr : d->my_cluster->getRegion(string(name.c_str()));
  if (!configured) {
    dprintfx(D_ALWAYS, "RegMgrnotifyRESDOutboundTransaction: the local machine %s has no region; nothing is sent.\n",
             d->my_hostname.c_str());
    return;
  }
  dprintfx(D_FULLDEBUG, "%s: notify resource manager that %s is the manager of region %s\n", __PRETTY_FUNCTION__,
           d->my_hostname.c_str(), name.c_str());
  // A copy of the region goes, with the cluster's heartbeat settings.
  auto* region = new VnRegion();
  region->get_ref(__PRETTY_FUNCTION__);
  region->_name = name.c_str();
  configured->get_region_mgr_list(region->region_mgr_list);
  configured->rel_ref("VnCluster::getRegion");
  int interval = d->my_cluster->adapter_heartbeat_interval;
  int retries = d->my_cluster->adapter_heartbeat_retries;
  if (interval <= 0) {
    dprintfx(D_ALWAYS, "Warning: adapter_heartbeat_interval %d is not above 0; 30 is used.\n", interval);
    interval = 30;
  }
  if (retries <= 0) {
    dprintfx(D_ALWAYS, "Warning: adapter_heartbeat_retries %d is not above 0; 2 is used.\n", retries);
    retries = 2;
  }
  region->adapterHeartbeatInterval = interval;
  region->adapterHeartbeatRetries = retries;
  stream->encode();
  status = Element::route_encode(*stream, region);
  region->rel_ref(__PRETTY_FUNCTION__);
  if (!status) {
    dprintfx(D_ALWAYS, "RegMgrnotifyRESDOutboundTransaction: Failed to send VnRegion object.\n");
    return;
  }
  status = stream->endofrecord(1);
  if (!status) {
    dprintfx(D_ALWAYS, "RegMgrnotifyRESDOutboundTransaction: Failed to send endofrecord.\n");
    return;
  }
  // A resource manager of 229 or older is never asked for coefficients.
  if (stream->peerVersion() > 229) d->askForCoefficients();
}

// ---- 249 to the resource manager

GetEnergyCoefficientsOutboundTransaction::GetEnergyCoefficientsOutboundTransaction()
    : OutboundTransAction(GetEnergyCoEfficientsCmd, SockStream) {
  origin = VN_XactRegMgr;
  destination = VN_XactResd;
}

void GetEnergyCoefficientsOutboundTransaction::set_thread_control() { fwork::loseControl(); }

void GetEnergyCoefficientsOutboundTransaction::do_command() {
  static const char* fn = "virtual void GetEnergyCoefficientsOutboundTransaction::do_command()";
  RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
  status = 0;
  if (!d || !stream) return;
  dprintfx(D_FULLDEBUG, "%s: Enter\n", fn);
  dprintfx(D_FULLDEBUG, "RegMgr: get coefficients from Resource Manager.\n");
  stream->encode();
  status = stream->endofrecord(1);
  if (!status) dprintfx(D_ALWAYS, "GetEnergyCoefficients: Failed to send endofrecord.\n");
  stream->decode();
  int has_data = -1;
  const bool read = stream->route(has_data);
  dprintfx(D_FULLDEBUG, "%s: resmgr has energy data = %d\n", fn, has_data);
  if (read && has_data == 1) {
    Element* coefficients = nullptr;
    if (routeElement(*stream, coefficients) && coefficients) {
      d->energyAnswered(1, coefficients);
      dprintfx(D_FULLDEBUG, "%s: The energy function is enabled!\n", fn);
    } else {
      dprintfx(D_ALWAYS, "ENERGY: Error while receiving node coefficients from %s .\n",
               escapeForLog(getQueueMachineName()).c_str());
      Element::discard(coefficients);
    }
  } else if (read && has_data == 0) {
    d->energyAnswered(0, nullptr);
    dprintfx(D_FULLDEBUG, "%s: The energy function is disabled!\n", fn);
  }
  stream->skiprecord();
  dprintfx(D_FULLDEBUG, "Leave %s:\n", fn);
}

// ---- 228 to the resource manager

ForwardStartdInfoOutboundTransaction::ForwardStartdInfoOutboundTransaction()
    : OutboundTransAction(ForwardStartdInfoTransaction, SockStream) {
  origin = VN_XactRegMgr;
  destination = VN_XactResd;
}

void ForwardStartdInfoOutboundTransaction::set_thread_control() { fwork::loseControl(); }

bool ForwardStartdInfoOutboundTransaction::buildBuffer(datum& out, const std::string& region) {
  VnStream buf(out, XDR_ENCODE);
  buf.routeFlag(kForwardWord);
  buf.encode();
  dprintfx(D_MACHINE, "FORWARD_STARTD_INFO: Preparing startd info buffer to send to resource manager.\n");
  // The region's machines by their configured group, in name order.
  std::map<std::string, std::vector<RegMgrMachine*>> groups;
  {
    std::shared_lock<std::shared_mutex> table(Machine::MachineSync);
    for (Machine* base : Machine::all_machines()) {
      auto* m = dynamic_cast<RegMgrMachine*>(base);
      if (!m || !m->isCurrent() || region.empty() || m->configuredRegion() != region) continue;
      const std::string g = m->configuredGroup();
      if (g.empty()) continue;
      m->get_ref("ForwardStartdInfoOutboundTransaction::buildBuffer");
      groups[g].push_back(m);
    }
  }
  bool ok = true;
  for (auto& [gname, members] : groups) {
    VnMachineGroup group;
    group._name = gname.c_str();
    group.region_name = region.c_str();
    std::vector<RegMgrMachine*> sent;
    for (RegMgrMachine* m : members) {
      MachineLock hold(m, "ForwardStartdInfoOutboundTransaction::buildBuffer", MachineLock::Read);
      group.members.insert(m->name);
      // Only machines that reported and changed since the last forward.
      if (m->change_bits.any() && m->hasFlags(kReported | kStartdReported)) sent.push_back(m);
    }
    if (!(ok = forwarded::encodeGroup<MachineLock>(buf, group, sent,
                                                   "ForwardStartdInfoOutboundTransaction::buildBuffer")))
      break;
  }
  for (auto& [gname, members] : groups)
    for (RegMgrMachine* m : members) m->rel_ref("ForwardStartdInfoOutboundTransaction::buildBuffer");
  if (!ok) return false;
  string end = "END";
  if (!buf.route(end)) {
    dprintfx(D_ALWAYS, "FORWARD_STARTD_INFO: Failed to buffer END.\n");
    return false;
  }
  buf.xdrbuf_flush();
  buf.clearRouteFlag();
  return true;
}

void ForwardStartdInfoOutboundTransaction::refreshStartdInfo() {
  std::shared_lock<std::shared_mutex> table(Machine::MachineSync);
  for (Machine* base : Machine::all_machines()) {
    auto* m = dynamic_cast<RegMgrMachine*>(base);
    if (!m) continue;
    MachineLock hold(m, "void ForwardStartdInfoOutboundTransaction::refreshStartdInfo()");
    m->change_bits.setAll();
  }
}

void ForwardStartdInfoOutboundTransaction::do_command() {
  RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
  status = 0;
  if (!d || !stream) return;
  datum data;
  if (!buildBuffer(data, d->myRegion())) return;
  stream->encode();
  status = stream->route(data);
  if (!status) {
    dprintfx(D_ALWAYS, "FORWARD_STARTD_INFO: Failed to send datum.\n");
    return;
  }
  status = stream->endofrecord(1);
  if (!status) dprintfx(D_ALWAYS, "FORWARD_STARTD_INFO: Failed to send endofrecord.\n");
}

int ForwardStartdInfoOutboundTransaction::reInit(int) {
  // The next attempt sends every value, not only those changed since.
  refreshStartdInfo();
  return --_retries > 0 ? RETRY : DEQUEUE;
}

}  // namespace varn::regmgr
