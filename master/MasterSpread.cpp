// MasterSpread: the spread of a new central manager's name through the
// masters of the cluster (the recipients are ManagerSpread's), the protocol
// versions that choose between passing it on and direct notices, and the
// threads it runs on.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "lib/config/VnConfig.h"
#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnMachine.h"
#include "lib/model/VnRegion.h"
#include "lib/net/VN_RouteDaemon.h"
#include "lib/thread/Thread.h"
#include "lib/trans/MachineQueueTable.h"
#include "lib/trans/PeerMachine.h"
#include "master/Master.h"
#include "master/MasterManagerTimeouts.h"

namespace master {

namespace {

// How long a spread waits for the versions of the peers it told: the
// queues' own attempts end well before.
constexpr int kLatchWaitMs = 120000;

bool simulator() {
  const char* v = std::getenv("VN_SIMULATOR");
  return v && std::strcmp(v, "1") == 0;
}

// The machine table's spelling of `name` (the name itself when unknown).
std::string canonical(const string& name, std::string* region = nullptr) {
  Machine* m = Machine::find_machine(name, 1);
  std::string n = m ? fwork::machineName(m) : std::string();
  if (region) {
    auto* vm = dynamic_cast<VnMachine*>(m);
    *region = vm ? vm->getMyRegion().c_str() : "";
  }
  if (m) m->rel_ref(__PRETTY_FUNCTION__);
  return n.empty() ? std::string(name.c_str()) : n;
}

std::vector<std::string> canonicalList(const Vector<string>& v) {
  std::vector<std::string> out;
  for (int i = 0; i < v.count; ++i) out.push_back(canonical(v.rep[i]));
  return out;
}

int indexOf(const std::vector<std::string>& list, const std::string& name) {
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i] == name) return static_cast<int>(i);
  return 0;
}

// One notice of the manager `cm` of `role` to the master of `host`.
void notifyMaster(ManagerRole role, const std::string& host, const std::string& cm,
                  std::shared_ptr<NoticeLatch> latch = nullptr, std::function<void(int)> learned = nullptr) {
  dprintfx(D_FULLDEBUG,
           role == ManagerRole::Central ? "Notifying %s, that central manager is %s\n"
                                        : "Notifying %s, that resource manager is %s\n",
           escapeForLog(host).c_str(), escapeForLog(cm).c_str());
  auto* out = new ManagerNotifyStreamCommandOut(role, string(cm.c_str()));
  out->destination = VN_XactMaster;
  out->latch = std::move(latch);
  out->learned = std::move(learned);
  out->get_ref(__PRETTY_FUNCTION__);
  MachineQueueTable::queueStreamMaster(host, out);
  out->rel_ref(__PRETTY_FUNCTION__);
}

void notifyAll(ManagerRole role, const NameSet& hosts, const std::string& cm) {
  for (const std::string& h : hosts) notifyMaster(role, h, cm);
}

// A region's share of a spread, on a thread of its own.
struct RegionJob {
  Master* master;
  ManagerRole role;
  SpreadLayout layout;
  std::string region, cm;
  VnRegion* object;  // referenced by the starter
};

void regionSpread(RegionJob& j) {
  // A central manager's name passes by the resource and central manager
  // machines, a resource manager's by the resource manager machines.
  const NameSet managers = j.role == ManagerRole::Central ? unite(resdMachines(j.layout), cmMachines(j.layout))
                                                          : resdMachines(j.layout);
  RegionPlan p = planRegion(j.layout, j.region, managers);
  VnRegion* r = j.object;
  std::shared_ptr<NoticeLatch> latch;
  if (r->oldestRegMgrVersion() == -1) {
    if (p.ask.empty())
      r->oldestRegMgrVersion(kOwnProtocolVersion);
    else
      latch = std::make_shared<NoticeLatch>(static_cast<int>(p.ask.size()));
  }
  for (const std::string& h : p.ask) {
    if (!latch) {
      notifyMaster(j.role, h, j.cm);
      continue;
    }
    // Each notice holds its own reference on the region.
    r->get_ref(__PRETTY_FUNCTION__);
    std::shared_ptr<VnRegion> held(r, [](VnRegion* x) { x->rel_ref("region notice"); });
    notifyMaster(j.role, h, j.cm, latch, [held](int v) { held->oldestRegMgrVersion(v); });
  }
  if (latch && !latch->wait(kLatchWaitMs))
    dprintfx(D_ALWAYS, "%s: the region managers of %s did not all answer within %d s.\n", __PRETTY_FUNCTION__,
             escapeForLog(j.region).c_str(), kLatchWaitMs / 1000);
  const int v = r->oldestRegMgrVersion();
  if (v != -1 && !forwards(v)) {
    dprintfx(D_ALWAYS, "%s: oldest regmgr version, %d, is less than belmarc, %d.\n",
             j.role == ManagerRole::Central ? "void Master::forwardCMnotifyToRegion(VnRegion*)"
                                            : "void Master::sendRESDNotifyToRegion(VnRegion*)",
             v, kForwardingVersion);
    notifyAll(j.role, directRecipients(j.layout, unite(managers, p.managers), j.region), j.cm);
  }
}

void startRegionThread(void* arg) {
  std::unique_ptr<RegionJob> j(static_cast<RegionJob*>(arg));
  regionSpread(*j);
  j->object->rel_ref(__PRETTY_FUNCTION__);
}

// Every region, one thread each.
void startRegionThreads(Master& m, ManagerRole role, const SpreadLayout& l, const std::string& cm) {
  VnCluster* c = VnConfig::this_cluster;
  if (!c) return;
  const bool central = role == ManagerRole::Central;
  for (const SpreadLayout::Region& reg : l.regions) {
    VnRegion* r = c->getRegion(string(reg.name.c_str()));
    if (!r) continue;
    auto* job = new RegionJob{&m, role, l, reg.name, cm, r};
    int rc = Thread::start(&startRegionThread, job, UNCONTROLLED_THREAD,
                           central ? "Master::startFwdCMNotifytoRegion" : "Master::startSendRESDNotifytoRegion");
    if (rc < 0) {
      if (central)
        dprintfx(D_ALWAYS, "%s: Cannot start thread to forward CM notifications to region %s.  rc = %d\n",
                 "void Master::forwardCMnotifyToAllRegions()", escapeForLog(reg.name).c_str(), rc);
      else
        dprintfx(D_ALWAYS,
                 "%s: Cannot start thread to forward resource manager notifications to region %s.  rc = %d\n",
                 "void Master::sendRESDnotifications()", escapeForLog(reg.name).c_str(), rc);
      delete job;
      r->rel_ref(__PRETTY_FUNCTION__);
    }
  }
}

// A central manager's name to every region; without regions every machine
// but the managers' is told directly.
void forwardToAllRegions(Master& m, const SpreadLayout& l, const std::string& cm) {
  if (l.regionOf(l.local).empty()) {
    notifyAll(ManagerRole::Central, directRecipients(l, unite(resdMachines(l), cmMachines(l)), ""), cm);
    return;
  }
  startRegionThreads(m, ManagerRole::Central, l, cm);
}

// The region manager's share: its own region but the managers' machines
// (for a resource manager's name the central managers are told too).
void forwardToOwnRegion(ManagerRole role, const SpreadLayout& l, const std::string& name) {
  const std::string& region = l.regionOf(l.local);
  NameSet exclude = unite(resdMachines(l), planRegion(l, region, NameSet()).managers);
  if (role == ManagerRole::Central) exclude = unite(exclude, cmMachines(l));
  notifyAll(role, directRecipients(l, exclude, region), name);
}

struct SpreadJob {
  Master* master;
  ManagerRole role;
  bool start;       // this machine's manager starts the spread
  bool tell_local;  // the local daemons are still to be told
};

void forwardFromRoles(Master& m, ManagerRole role, const SpreadLayout& l, const std::string& name) {
  if (role == ManagerRole::Central && m.roleState(int(ManagerRole::Resource)) == 2) forwardToAllRegions(m, l, name);
  if (m.roleState(int(ManagerRole::Region)) == 2 && !l.regionOf(l.local).empty()) forwardToOwnRegion(role, l, name);
}

// Runs holding the configuration for reading (but not across the wait for
// the resource manager machines' versions).
void startSpread(Master& m, SpreadLayout l, const std::string& cm, bool tell_local) {
  CMSpreadPlan p = planCMSpread(l);
  std::shared_ptr<NoticeLatch> latch;
  if (m.oldestRESDVersion() == -1) {
    if (p.resd_machines.empty())
      m.oldestRESDVersion(kOwnProtocolVersion);
    else
      latch = std::make_shared<NoticeLatch>(static_cast<int>(p.resd_machines.size()));
  }
  for (const std::string& h : p.resd_machines) {
    if (latch)
      notifyMaster(ManagerRole::Central, h, cm, latch, [&m](int v) { m.oldestRESDVersion(v); });
    else
      notifyMaster(ManagerRole::Central, h, cm);
  }
  notifyAll(ManagerRole::Central, p.later_cms, cm);
  if (tell_local) m.sendLocalCMnotifications();
  if (simulator()) return;
  NameSet skip = unite(unite(p.exclude, p.resd_machines), p.later_cms);
  if (latch) {
    // The wait may be long (a resource manager machine that does not
    // answer): the configuration is not held meanwhile, so that a
    // reconfiguration goes through, and what the rest of the spread reads
    // is read again after it.
    m.config_lock.v(__PRETTY_FUNCTION__);
    const bool all = latch->wait(kLatchWaitMs);
    m.config_lock.pr(__PRETTY_FUNCTION__);
    if (!all)
      dprintfx(D_ALWAYS, "%s: the resource manager machines did not all answer within %d s.\n", __PRETTY_FUNCTION__,
               kLatchWaitMs / 1000);
    if (!VnConfig::this_cluster || std::string(m.Last_known_CM.c_str()) != cm) {
      dprintfx(D_ALWAYS, "%s: the central manager changed during the wait; the spread of %s ends.\n",
               __PRETTY_FUNCTION__, escapeForLog(cm).c_str());
      return;
    }
    // Those told already are not told again; a machine the new
    // configuration added is.
    l = m.spreadLayout();
    skip = unite(planCMSpread(l).exclude, unite(p.resd_machines, p.later_cms));
  }
  const int v = m.oldestRESDVersion();
  if (forwards(v)) {
    forwardFromRoles(m, ManagerRole::Central, l, cm);
    return;
  }
  dprintfx(D_ALWAYS, "%s: oldest resd version, %d, is less than belmarc, %d.\n", "void Master::sendCMnotifications()",
           v, kForwardingVersion);
  notifyAll(ManagerRole::Central, directRecipients(l, skip, ""), cm);
}

// The resource manager of this machine: the later candidates, the local
// daemons, then every region (or, without regions, every other machine).
void startRESDSpread(Master& m, const SpreadLayout& l, const std::string& name) {
  RESDSpreadPlan p = planRESDSpread(l);
  for (const std::string& h : p.later_resds) {
    dprintfx(D_FULLDEBUG, " Notifying %s, resource manager is %s\n", escapeForLog(h).c_str(),
             escapeForLog(name).c_str());
    notifyMaster(ManagerRole::Resource, h, name);
  }
  m.sendLocalRESDnotifications();
  if (!simulator()) {
    if (!l.regionOf(l.local).empty()) {
      startRegionThreads(m, ManagerRole::Resource, l, name);
      forwardFromRoles(m, ManagerRole::Resource, l, name);
    } else {
      notifyAll(ManagerRole::Resource, directRecipients(l, unite(p.exclude, p.later_resds), ""), name);
    }
  }
  dprintfx(D_FULLDEBUG, "sendRESDnotifications end\n");
}

// The spread's thread: the configuration stays as it is meanwhile (a read
// hold, given up only while the first step waits for versions); the global
// control lock is not held, so that heartbeats and control requests are
// served while it waits.
void spreadThread(void* arg) {
  std::unique_ptr<SpreadJob> j(static_cast<SpreadJob*>(arg));
  Master& m = *j->master;
  m.config_lock.pr(__PRETTY_FUNCTION__);
  const bool central = j->role == ManagerRole::Central;
  const std::string name = central ? m.Last_known_CM.c_str() : m.Last_known_RESD.c_str();
  if (!name.empty() && VnConfig::this_cluster) {
    SpreadLayout l = m.spreadLayout();
    if (!j->start)
      forwardFromRoles(m, j->role, l, name);
    else if (central)
      startSpread(m, l, name, j->tell_local);
    else
      startRESDSpread(m, l, name);
  }
  m.config_lock.v(__PRETTY_FUNCTION__);
}

void runSpread(Master& m, ManagerRole role, bool start, bool tell_local) {
  auto* job = new SpreadJob{&m, role, start, tell_local};
  if (Thread::start(&spreadThread, job, UNCONTROLLED_THREAD, "Master::spreadNotifications") < 0) {
    dprintfx(D_ALWAYS, "%s: Cannot start thread to spread %s manager notifications.\n", __PRETTY_FUNCTION__,
             role == ManagerRole::Central ? "central" : "resource");
    delete job;
  }
}

}  // namespace

SpreadLayout Master::spreadLayout() {
  SpreadLayout l;
  VnCluster* c = VnConfig::this_cluster;
  if (!c) return l;
  const Vector<string>& machines = c->get_machine_list();
  for (int i = 0; i < machines.count; ++i) {
    SpreadLayout::Node n;
    n.name = canonical(machines.rep[i], &n.region);
    l.machines.push_back(n);
  }
  l.cm_list = canonicalList(c->get_cm_list());
  l.resd_list = canonicalList(c->get_resd_list());
  SimpleVector<VnRegion*>& regions = c->get_region_list();
  for (int i = 0; i < regions.count; ++i) {
    VnRegion* r = regions[i];
    if (!r) continue;
    Vector<string> mgrs{0, 5};
    r->get_region_mgr_list(mgrs);
    l.regions.push_back({r->get_name().c_str(), canonicalList(mgrs)});
  }
  l.local = canonical(my_hostname);
  l.my_cm_index = indexOf(l.cm_list, l.local);
  l.my_resd_index = indexOf(l.resd_list, l.local);
  return l;
}

void Master::spreadCMnotifications(bool tell_local) { runSpread(*this, ManagerRole::Central, true, tell_local); }

void Master::sendRESDnotifications() { runSpread(*this, ManagerRole::Resource, true, true); }

void Master::forwardCMnotifications() {
  if (roleState(int(ManagerRole::Resource)) != 2 && roleState(int(ManagerRole::Region)) != 2) return;
  runSpread(*this, ManagerRole::Central, false, false);
}

void Master::forwardRESDnotifications() {
  if (roleState(int(ManagerRole::Region)) != 2) return;
  runSpread(*this, ManagerRole::Resource, false, false);
}

int Master::oldestRESDVersion() {
  std::shared_lock<std::shared_mutex> hold(oldest_RESD_version_lock);
  return oldest_RESD_version;
}

void Master::oldestRESDVersion(int v) {
  std::unique_lock<std::shared_mutex> hold(oldest_RESD_version_lock);
  oldest_RESD_version = lowerVersion(oldest_RESD_version, v);
}

}  // namespace master
