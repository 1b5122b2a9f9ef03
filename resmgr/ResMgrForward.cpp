// ResMgrForward: see ResMgrForward.h.
#include "resmgr/ResMgrForward.h"

#include <algorithm>
#include <map>
#include <vector>

#include "lib/config/VnConfig.h"
#include "lib/log/DebugFlags.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Elements.h"
#include "lib/model/ForwardedMachines.h"
#include "lib/net/VnStream.h"
#include "lib/thread/ControlLock.h"
#include "lib/thread/LockTrace.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/MachineQueue.h"
#include "lib/model/VnAdapter.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnRegion.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/RmEvent.h"

namespace resmgr {


namespace {
constexpr unsigned kCmWord = 0xc30000e4u;  // resource manager to central manager, 228
constexpr int kMinForwardVersion = 220;
}  // namespace

bool isSilent(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point contact,
              int interval_s) {
  return now - contact > std::chrono::seconds(interval_s);
}

// ---- the timers

void MonitorMachines::IntervalAction() {
  ResMgrDaemon* d = ResMgrDaemon::theResMgr;
  if (!d) return;
  d->check_orphan();
  d->monitor_machines(interval() / 1000);
}

void ForwardStartdUpdateTimer::IntervalAction() {
  ResMgrDaemon* d = ResMgrDaemon::theResMgr;
  if (!d) return;
  d->check_orphan();
  // A run of the action that a report's wake-up started late must not
  // count as a quiet tick: the reports must also have paused for most of
  // an interval by the monotonic clock.
  if (d->_need_update && d->_can_update && d->reportsQuietFor(std::chrono::milliseconds(900))) {
    d->_need_update = false;
    dprintfx(D_FULLDEBUG, "need_update flag is set to %d.\n", 0);
    d->forwardStartdUpdateInfo();
  } else if (d->_need_update || !d->_can_update) {
    d->_can_update = true;
    dprintfx(D_FULLDEBUG, "can_update flag is set to %d.\n", 1);
  }
}

// ---- the daemon's side

void ResMgrDaemon::add_startd_node(ResMgrMachine* m) {
  std::lock_guard<std::mutex> g(forward_version_startd_list_lock);
  m->get_ref("ResMgrDaemon::add_startd_node");
  forward_version_startd_list.push_back(m);
}

bool ResMgrDaemon::localMachineInRegion() {
  Machine* me = Machine::find_machine(my_hostname, 1);
  auto* vm = dynamic_cast<VnMachine*>(me);
  bool in = vm && !vm->getMyRegion().empty();
  if (me) me->rel_ref("ResMgrDaemon::localMachineInRegion");
  return in;
}

bool ResMgrDaemon::cmTakesForwards() {
  const string cm_host = cmName();
  if (cm_host.empty()) return false;
  Machine* cm = Machine::find_machine(cm_host, 1);
  if (!cm) return true;  // not met yet: counts as current
  int v = cm->lastKnownVersion();
  cm->rel_ref("ResMgrDaemon::cmTakesForwards");
  return v < 0 || v >= kMinForwardVersion;
}

bool ResMgrDaemon::reportsQuietFor(std::chrono::milliseconds quiet) {
  std::lock_guard<std::mutex> g(forward_version_startd_list_lock);
  return std::chrono::steady_clock::now() - last_report_ >= quiet;
}

void ResMgrDaemon::reportArrived() {
  if (!cmTakesForwards()) return;
  {
    std::lock_guard<std::mutex> g(forward_version_startd_list_lock);
    last_report_ = std::chrono::steady_clock::now();
  }
  _need_update = true;
  dprintfx(D_FULLDEBUG, "need_update flag is set to %d.\n", 1);
  if (_can_update.exchange(false)) dprintfx(D_FULLDEBUG, "can_update flag is set to %d.\n", 0);
  forward_startd_update_thread.wakeup();
}

void ResMgrDaemon::forwardStartdUpdateInfo() {
  static const char* fn = "void ResMgrDaemon::forwardStartdUpdateInfo()";
  dprintfx(D_FULLDEBUG, "Enter %s\n", fn);
  dprintfx(D_FULLDEBUG, "%s: Forwarding startd version to schedd daemons.\n", fn);
  std::vector<ResMgrMachine*> none;
  forwardStartdUpdateInfoToSchedd(none, 1);
  dprintfx(D_FULLDEBUG, "%s: Forwarding startd update info to central manager daemon.\n", fn);
  auto* t = new SendStartdInfoOutboundTransaction();
  if (!queueCollector(t)) {
    t->get_ref(fn);
    t->rel_ref(fn);
  }
  dprintfx(D_FULLDEBUG, "Leave %s\n", fn);
}

void ResMgrDaemon::get_active_schedds(std::vector<ResMgrMachine*>& out, int mode) {
  for (Machine* base : Machine::all_machines()) {
    auto* m = dynamic_cast<ResMgrMachine*>(base);
    if (!m) continue;
    MachineLock hold(m, "void get_active_schedds(Vector<ResMgrMachine*>&, int)", MachineLock::Read);
    if (mode == 0) {
      if (m->isCurrent() && m->schedd_runs_here && m->schedd_state == scheddRunning)
        out.push_back(m);
    } else if (m->hasBits(RM_SCHEDD_UP)) {
      dprintfx(D_FULLDEBUG, "%s, schedd daemon on machine %s is running\n",
               "void get_active_schedds(Vector<ResMgrMachine*>&, int)", m->name.c_str());
      out.push_back(m);
    }
  }
}

void ResMgrDaemon::forwardStartdUpdateInfoToSchedd(std::vector<ResMgrMachine*>& schedds, int startd_flag) {
  static const char* fn = "void ResMgrDaemon::forwardStartdUpdateInfoToSchedd(Vector<ResMgrMachine*>&, int)";
  dprintfx(D_FULLDEBUG, "%s: Enter\n", fn);
  dprintfx(D_FULLDEBUG, "schedd size: %d, startd_flag: %d\n", static_cast<int>(schedds.size()), startd_flag);
  Vector<string> names(0, 5);
  Vector<int> versions(0, 5);
  auto add = [&](ResMgrMachine* m) {
    MachineLock hold(m, fn, MachineLock::Read);
    names.insert(m->name);
    int v = m->lastKnownVersion();
    versions.insert(v);
    dprintfx(D_MACHINE, "machine %s protocol version is %d.\n", m->name.c_str(), v);
  };
  if (startd_flag) {
    std::vector<ResMgrMachine*> taken;
    {
      std::lock_guard<std::mutex> g(forward_version_startd_list_lock);
      dprintfx(D_FULLDEBUG, "forward_version_startd_list size: %d\n", static_cast<int>(forward_version_startd_list.size()));
      taken.swap(forward_version_startd_list);
    }
    if (taken.empty()) {
      dprintfx(D_FULLDEBUG, "Not need forwarding any startd version to schedd daemons (empty startd list).\n");
    } else {
      if (schedds.empty()) get_active_schedds(schedds, 1);
      if (schedds.empty())
        dprintfx(D_FULLDEBUG, "Not need forwarding any startd version to schedd daemons (empty schedd list).\n");
      else
        for (ResMgrMachine* m : taken) add(m);
    }
    for (ResMgrMachine* m : taken) m->rel_ref("ResMgrDaemon::add_startd_node");
  } else {
    if (schedds.empty()) get_active_schedds(schedds, 1);
    if (schedds.empty()) {
      dprintfx(D_FULLDEBUG, "Not need forwarding any startd version to schedd daemons (empty schedd list).\n");
    } else {
      for (Machine* base : Machine::all_machines()) {
        auto* m = dynamic_cast<ResMgrMachine*>(base);
        if (!m) continue;
        if (m->hasBits(RM_STARTD_UP))
          add(m);
        else
          dprintfx(D_FULLDEBUG, "startd daemon on machine %s is not started.\n", m->name.c_str());
      }
      if (names.count == 0)
        dprintfx(D_FULLDEBUG, "Not need forwarding any startd version to schedd daemons (empty startd list).\n");
    }
  }
  dprintfx(D_FULLDEBUG, "schedd size: %d, mach_list size: %d\n", static_cast<int>(schedds.size()), names.count);
  if (names.count > 0) {
    for (ResMgrMachine* s : schedds) {
      auto* t = new ForwardStartdInfoOutboundTransaction(names, versions);
      dprintfx(D_FULLDEBUG, "Forwarding startd update info to schedd on machine %s.\n", s->name.c_str());
      MachineQueue* q = s->schedd_queue();
      if (!q || !q->enqueue(t)) {
        t->get_ref(fn);
        t->rel_ref(fn);
      }
    }
  }
  dprintfx(D_FULLDEBUG, "%s: Leave\n", fn);
}

void ResMgrDaemon::refreshStartdInfo() {
  for (Machine* base : Machine::all_machines()) {
    auto* m = dynamic_cast<ResMgrMachine*>(base);
    if (!m) continue;
    MachineLock hold(m, "void ResMgrDaemon::refreshStartdInfo()");
    m->change_bits.setAll();
  }
}

void ResMgrDaemon::monitor_machines(int interval) {
  static const char* fn = "void ResMgrDaemon::monitor_machines(int)";
  const auto now = std::chrono::steady_clock::now();
  dprintfx(D_FULLDEBUG, "Entering Monitor Machines interval - %d secs \n", interval);
  const bool regions = my_cluster && my_cluster->region_list.count > 0;
  std::vector<ResMgrMachine*> silent, silent_regmgrs;
  for (Machine* base : Machine::all_machines()) {
    auto* m = dynamic_cast<ResMgrMachine*>(base);
    if (!m || !m->isCurrent()) continue;
    MachineLock hold(m, fn, MachineLock::Read);
    if (regions && m->hasBits(RM_REGMGR_UP) && isSilent(now, m->regmgrContactTime(), interval)) {
      m->get_ref(fn);
      silent_regmgrs.push_back(m);
    }
    long since = std::chrono::duration_cast<std::chrono::seconds>(now - m->contactTime()).count();
    dprintfx(D_FULLDEBUG, "DEBUG resd_machine %s current time - time_stamp %d, update %d \n", m->name.c_str(),
             static_cast<int>(since), interval);
    if ((m->hasBits(RM_CONNECTED) || (!regions && m->hasBits(RM_STARTD_UP))) &&
        isSilent(now, m->contactTime(), interval)) {
      m->get_ref(fn);
      silent.push_back(m);
    }
  }
  // A job-queue daemon whose job list the queries await and that has been
  // silent since the start for longer than the interval is down: the
  // queries no longer wait for it.
  for (const std::string& host : job_intake.awaited()) {
    Machine* base = Machine::find_machine(string(host.c_str()), 1);
    auto* m = dynamic_cast<ResMgrMachine*>(base);
    bool quiet = true;
    if (m) {
      MachineLock hold(m, fn, MachineLock::Read);
      quiet = isSilent(now, std::max(m->contactTime(), job_intake.since()), interval);
    }
    if (base) base->rel_ref(fn);
    if (quiet) job_intake.gone(host);
  }
  if (!silent_regmgrs.empty()) {
    regionManagersDown(silent_regmgrs);
    for (ResMgrMachine* m : silent_regmgrs) m->rel_ref(fn);
  }
  if (silent.empty()) return;
  lockQueues("monitor_machines");
  bool startd_gone = false;
  for (ResMgrMachine* m : silent) {
    {
      MachineLock hold(m, fn);
      if (m->hasBits(RM_CONNECTED) && isSilent(now, m->contactTime(), interval)) m->schedd_down();
      if (!regions && m->hasBits(RM_STARTD_UP) && isSilent(now, m->contactTime(), interval)) {
        m->startd_down();
        startd_gone = true;
      }
    }
    m->rel_ref(fn);
  }
  unlockQueues("monitor_machines");
  // The central manager learns the node daemons that went down (their
  // changed state) with the next forward, as it learns a report.
  if (startd_gone) reportArrived();
}

void ResMgrDaemon::region_manager_update(ResMgrMachine* m) {
  std::lock_guard<std::mutex> g(active_region_manager_list_lock);
  for (ResMgrMachine* x : active_region_manager_list)
    if (x == m) return;
  m->get_ref("ResMgrDaemon::region_manager_update");
  active_region_manager_list.push_back(m);
}

void ResMgrDaemon::regionManagersDown(const std::vector<ResMgrMachine*>& silent) {
  static const char* fn = "void ResMgrDaemon::monitor_machines(int)";
  constexpr int HB_REGION_DOWN = 3;
  lockQueues("monitor_machines");
  for (ResMgrMachine* m : silent) {
    m->this_region_manager_down();
    string region;
    {
      MachineLock hold(m, fn);
      m->clearBits(RM_REGMGR_UP);
      region = m->getMyRegion();
    }
    VnRegion* r = my_cluster ? my_cluster->getRegion(region) : nullptr;
    if (!r) {
      dprintfx(D_ALWAYS, "%s: Cannot find region data for region '%s'. Ignored!\n", fn, region.c_str());
    } else {
      r->set_activeRegMgr("None");
      r->rel_ref("VnCluster::getRegion");
    }
  }
  unlockQueues("monitor_machines");
  std::vector<ResMgrMachine*> marked;
  for (Machine* base : Machine::all_machines()) {
    auto* m = dynamic_cast<ResMgrMachine*>(base);
    if (!m || !m->isCurrent()) continue;
    string region;
    {
      MachineLock hold(m, fn, MachineLock::Read);
      region = m->getMyRegion();
    }
    if (region.empty()) continue;
    VnRegion* r = my_cluster ? my_cluster->getRegion(region) : nullptr;
    if (!r) {
      dprintfx(D_ALWAYS, "%s: Cannot find region data for region '%s'. Ignored!\n", fn, region.c_str());
      continue;
    }
    string active;
    r->get_activeRegMgr(active);
    r->rel_ref("VnCluster::getRegion");
    if (active != "None") continue;
    {
      MachineLock hold(m, fn);
      for (int i = 0; i < m->adapter_list.size(); ++i) {
        VnAdapter* a = m->adapter_list[i];
        if (a && !a->interface_address.empty() && a->adapterHeartbeatStatusValue() != HB_REGION_DOWN)
          a->set_heartbeat_status(HB_REGION_DOWN);
      }
    }
    m->get_ref(fn);
    marked.push_back(m);
  }
  for (ResMgrMachine* m : marked) {
    auto* ev = new MachineUpdateAdapterRmEvent();
    ev->machines.insert(m->name);
    raiseEvent(ev, "Send VNR_MACHINE_UPDATE_ADAPTER_EVENT for machine %s to all registered processes.\n",
               m->name.c_str());
    m->rel_ref(fn);
  }
  // The central manager learns the node daemons that went down.
  reportArrived();
}

// ---- 228 to the central manager

SendStartdInfoOutboundTransaction::SendStartdInfoOutboundTransaction()
    : OutboundTransAction(ForwardStartdInfoTransaction, SockStream) {
  origin = VN_XactResd;
  destination = VN_XactCM;
}

void SendStartdInfoOutboundTransaction::set_thread_control() { fwork::loseControl(); }

bool SendStartdInfoOutboundTransaction::buildBuffer(datum& out) {
  VnStream buf(out, XDR_ENCODE);
  buf.routeFlag(kCmWord);
  buf.encode();
  // Group the machines of the table by their configured group.
  std::map<std::string, std::vector<ResMgrMachine*>> groups;
  for (Machine* base : Machine::all_machines()) {
    auto* m = dynamic_cast<ResMgrMachine*>(base);
    if (m && m->isCurrent()) groups[m->machine_group_name.c_str()].push_back(m);
  }
  for (auto& [gname, members] : groups) {
    VnMachineGroup group;
    group._name = gname.c_str();
    std::vector<ResMgrMachine*> sent;
    for (ResMgrMachine* m : members) {
      MachineLock hold(m, "SendStartdInfoOutboundTransaction::do_command", MachineLock::Read);
      group.members.insert(m->name);
      if (m->enableRoute()) sent.push_back(m);
    }
    if (!forwarded::encodeGroup<MachineLock>(buf, group, sent, "SendStartdInfoOutboundTransaction::do_command"))
      return false;
  }
  string end = "END";
  if (!buf.route(end)) {
    dprintfx(D_ALWAYS, "FORWARD_STARTD_INFO: Failed to buffer END.\n");
    return false;
  }
  buf.xdrbuf_flush();
  buf.clearRouteFlag();
  return true;
}

void SendStartdInfoOutboundTransaction::do_command() {
  ResMgrDaemon* d = ResMgrDaemon::theResMgr;
  if (!d || !d->cmTakesForwards()) return;
  dprintfx(D_ALWAYS, "Forwarding startd info to CM\n");
  datum data;
  // The current thread's transaction is this one: the machines' filter
  // sees the routing word of the forward.
  if (!buildBuffer(data)) {
    status = 0;
    return;
  }
  stream->encode();
  status = stream->route(data);
  if (!status) {
    dprintfx(D_ALWAYS, "FORWARD_STARTD_INFO: Failed to send datum.\n");
    return;
  }
  status = stream->endofrecord(1);
  if (!status) dprintfx(D_ALWAYS, "FORWARD_STARTD_INFO: Failed to send endofrecord.\n");
}

int SendStartdInfoOutboundTransaction::reInit(int) {
  // The next attempt sends every value, not only those changed since.
  if (ResMgrDaemon* d = ResMgrDaemon::theResMgr) d->refreshStartdInfo();
  return --_retries > 0 ? RETRY : DEQUEUE;
}

// ---- 228 to a job-queue daemon

ForwardStartdInfoOutboundTransaction::ForwardStartdInfoOutboundTransaction(const Vector<string>& names,
                                                                           const Vector<int>& versions)
    : OutboundTransAction(ForwardStartdInfoTransaction, SockStream) {
  origin = VN_XactResd;
  destination = VN_XactSchedd;
  retry_max = kTries - 1;
  for (int i = 0; i < names.count; ++i) _mach_list.insert(names.rep[i]);
  for (int i = 0; i < versions.count; ++i) _protocol_list.insert(versions.rep[i]);
}

void ForwardStartdInfoOutboundTransaction::set_thread_control() { fwork::loseControl(); }

void ForwardStartdInfoOutboundTransaction::do_command() {
  if (stream->peerVersion() < kMinForwardVersion) return;
  stream->encode();
  status = _mach_list.route(*stream);
  if (!status) {
    dprintfx(D_ALWAYS, "FORWARD_STARTD_INFO: Failed to send _mach_list.\n");
    return;
  }
  status = _protocol_list.route(*stream);
  if (!status) {
    dprintfx(D_ALWAYS, "FORWARD_STARTD_INFO: Failed to send _protocol_list.\n");
    return;
  }
  status = stream->endofrecord(1);
  if (!status) dprintfx(D_ALWAYS, "FORWARD_STARTD_INFO: Failed to send endofrecord.\n");
}

int ForwardStartdInfoOutboundTransaction::reInit(int) {
  return ++retry_count <= retry_max ? RETRY : DEQUEUE;
}

}  // namespace resmgr
