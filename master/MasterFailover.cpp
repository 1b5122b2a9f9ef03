// MasterFailover: see MasterFailover.h.  The master's hooks of the role
// state machines, the candidate lists' builds, the role daemons' start and
// stop, and the last-known manager records.
#include "master/MasterFailover.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>

#include "lib/config/VnConfig.h"
#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnMachine.h"
#include "lib/model/VnRegion.h"
#include "lib/net/VN_RouteDaemon.h"
#include "lib/net/VnStream.h"
#include "lib/process/Mailer.h"
#include "lib/process/RASModule.h"
#include "lib/process/RASMsg.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/MachineQueueTable.h"
#include "lib/trans/PeerMachine.h"
#include "master/DaemonProcess.h"
#include "master/Master.h"
#include "master/MasterNames.h"
#include "master/MasterScheddHosts.h"
#include "master/OrvexErrorLog.h"

namespace master {

namespace {

// The texts, numbers and members of one role.
struct FailoverText {
  int heartbeat_cmd, retiring_cmd;
  int slot;                       // Master::daemon_index
  int primary_bit, alternate_bit;  // of MachineType
  unsigned error_id;
  const char* timer_name;
  const char* check_line;
  const char* heartbeat_in, *heartbeat_trace;
  const char* retiring_in, *retiring_trace, *retiring_receipt;
  const char* recycle;  // null: restarted without a line
  const char* silent;
  const char* take_log, *take_error;
  const char* take_mail;
  const char* back_log, *back_error;  // back_error null: no entry
  const char* retiring_sent;
  const char* back_mail;
  const char* switching;
  const char* ras_id, *ras_msg;
  const char* record;  // the last-known record's file in the log directory
  const char* holder_line, *primary_line, *alternate_line;
  const char* unable_log, *unable_error, *unable_mail;
  int unable_lines;
  const char* adding;
};

const FailoverText kCentralText = {
    CMheartbeatCmd, CMretiringCmd, 0, 0x1, 0x40, 0xEF583C1A, "CMRTimer::IntervalAction", "Checking for heartbeat.\n",
    "CMheartbeatCommandIn::do_command: Received CMheartbeat from machine = %s\n", "@@@ CMheartbeat machine %s\n",
    "CMretiringCommand::do_command:Received CMretiring from machine = %s\n", "@@@ CMretiring machine %s\n",
    "Received CM_retiring from machine = %s\n", "Recycling %s due to retiring alternate central manager %s\n",
    "NOT receiving heartbeat from central manager %s\n",
    "Alternate central manager %s will become an active central manager\n",
    "Alternate Central Manager %s will become an active Central Manager.", "Central manager recovery took place",
    "Alternate central manager %s will return to stand-by state\n",
    "Alternate Central Manager %s will return to stand-by state",
    "Master::exit_CM_state - about to send CM_RETIRING to %s\n",
    "Alternate central manager returned to stand-by state", "Switching central manager to %s\n", "VN001003",
    "The central_manager on machine %s is down.\n", "Last_known_CM", "CentralManager = %s\n",
    "Primary CM machine is %s\n", "%s is an alternate CM machine \n",
    "%s is unable to serve as alternate central manager\n", "%s is unable to serve as alternate Central Manager",
    "Machine is unable to serve as an alternate central manager", 5, "Adding machine %s to cmr_list\n"};

const FailoverText kResourceText = {
    RESDheartbeatCmd, RESDretiringCmd, 5, 0x800, 0x1000, 0xE0C3C6F7, "RESDRTimer::IntervalAction",
    "Checking for resource manager heartbeat.\n",
    "RESDheartbeatCommandIn::do_command: Received RESDheartbeat from machine = %s\n", "@@@ RESDheartbeat machine %s\n",
    "RESDretiringCommand::do_command:Received RESDretiring from machine = %s\n", "@@@ RESDretiring machine %s\n",
    "Received resd_retiring from machine = %s\n", nullptr, "NOT receiving heartbeat from resource manager %s\n",
    "Alternate resource manager %s will become an active resource manager\n",
    "Alternate Resource Manager %s will become an active Resource Manager.", "Resource manager recovery took place",
    "Alternate resource manager %s will return to stand-by state\n", nullptr,
    "Master::exit_RESD_state - about to send RESD_RETIRING to %s\n",
    "Alternate resource manager returned to stand-by state", "Switching resource manager to %s\n", "VN001004",
    "The resource manager on machine %s is down.\n", "Last_known_RESD", "ResourceManager = %s\n",
    "Primary RESD machine is %s\n", "%s is an alternate RESD machine \n",
    "%s is unable to serve as alternate resource manager\n", "%s is unable to serve as alternate Resource Manager",
    "Machine is unable to serve as an alternate resource manager", 5, "Adding machine %s to resdr_list\n"};

const FailoverText kRegionText = {
    RegMgrHeartbeatCmd, RegMgrRetiringCmd, 4, 0x200, 0x400, 0x3AD5F53E, "RegMgrRTimer::IntervalAction",
    "Checking for heartbeat.\n",
    "RegMgrheartbeatCommandIn::do_command: Received RegMgrheartbeat from machine = %s\n",
    "@@@ RegMgrheartbeat machine %s\n",
    "RegMgrretiringCommand::do_command:Received RegMgrretiring from machine = %s\n", "@@@ RegMgrretiring machine %s\n",
    "Received REGMGR_retiring from machine = %s\n", "Recycling %s due to retiring alternate region manager %s\n",
    "NOT receiving heartbeat from region manager %s\n",
    "Alternate region manager %s will become an active region manager\n",
    "Alternate Region Manager %s will become an active Region Manager.", "Region manager recovery took place",
    "Alternate region manager %s will return to stand-by state\n", nullptr,
    "Master::exit_RegMgr_state - about to send REGMGR_RETIRING to %s\n",
    "Alternate region manager returned to stand-by state", "Switching region manager to %s\n", "VN001005",
    "The region manager on machine %s is down.\n", "Last_known_RegMgr", "Primary region manager machine is %s\n",
    "Primary Region Manager machine is %s\n", "%s is an Alternate Region Manager machine \n",
    "%s is unable to serve as alternate region manager\n", "%s is unable to serve as alternate Region Manager",
    "Machine is unable to serve as an alternate region manager", 0, "Adding machine %s to regmgrr_list\n"};

const FailoverText& texts(ManagerRole r) {
  return r == ManagerRole::Central ? kCentralText : r == ManagerRole::Resource ? kResourceText : kRegionText;
}

constexpr const char* kInformation = "Varnock Information\n";
// Lines of the master's log a take-over or hand-back mail carries.
constexpr int kMailLines = 20;

std::string shown(const std::string& s) { return escapeForLog(s); }

bool sameMachine(const std::string& a, const std::string& b) {
  return Machine::nameCompare(string(a.c_str()), string(b.c_str())) == 0;
}

// The connection's machine, by its proven address.
std::string senderHost(Machine* m, const PeerIdentity& id) {
  std::string n = m ? fwork::machineName(m) : std::string();
  return n.empty() ? id.host : n;
}

// Whether `name` is a machine of the cluster's machine list.
bool configuredMachine(const VnCluster* c, const std::string& name) {
  if (!c) return false;
  const Vector<string>& machines = c->get_machine_list();
  for (int i = 0; i < machines.count; ++i)
    if (sameMachine(machines.rep[i].c_str(), name)) return true;
  return false;
}

// A candidate that is no machine of the cluster gets nothing sent.
bool usable(const std::string& name) {
  if (configuredMachine(VnConfig::this_cluster, name)) return true;
  dprintfx(D_ALWAYS, "Candidate %s of the manager role is no machine of the cluster; it is skipped.\n",
           shown(name).c_str());
  return false;
}

// The master's hooks of a role's state machine.
class MasterRoleHooks : public FailoverHooks {
 public:
  explicit MasterRoleHooks(Master& m) : m_(m) {}

  void startDaemon(ManagerRole r) override {
    if (r == ManagerRole::Central) m_.startCentralManager();
    else if (r == ManagerRole::Resource) m_.startResourceManager();
    else m_.startRegionalManager();
  }
  void stopDaemon(ManagerRole r) override {
    if (r == ManagerRole::Central) m_.stopCentralManager();
    else if (r == ManagerRole::Resource) m_.stopResourceManager();
    else m_.stopRegionalManager();
  }
  void sendHeartbeats(ManagerRole r, const std::vector<std::string>& to) override {
    const VnCluster* c = VnConfig::this_cluster;
    const int port = c ? c->get_master_dgram_port() : 0;
    for (const std::string& host : to) {
      if (!usable(host)) continue;
      auto* out = new ManagerHeartbeatCommandOut(r, SockDgram, host);
      out->get_ref(__PRETTY_FUNCTION__);
      MachineQueueTable::queueTransaction(host, "master", port, out, SockDgram, 0);
      out->rel_ref(__PRETTY_FUNCTION__);
    }
  }
  void sendRetiring(ManagerRole r, const std::string& to) override {
    if (!usable(to)) return;
    dprintfx(D_FULLDEBUG, texts(r).retiring_sent, shown(to).c_str());
    auto* out = new ManagerRetiringCommandOut(r);
    out->get_ref(__PRETTY_FUNCTION__);
    MachineQueueTable::queueStreamMaster(to, out);
    out->rel_ref(__PRETTY_FUNCTION__);
  }
  void recordHolder(ManagerRole r, const std::string& name) override {
    const string n(name.c_str());
    if (r == ManagerRole::Central) {
      m_.changeLastKnownCM(n);
      m_.sendLocalCMnotifications();
      // This machine has taken the role over: the cluster learns it.
      if (sameMachine(name, m_.my_hostname.c_str())) m_.spreadCMnotifications(false);
    } else if (r == ManagerRole::Resource) {
      m_.changeLastKnownRESD(n);
      m_.sendLocalRESDnotifications();
    } else {
      m_.changeLastKnownRegMgr(n);
      m_.sendLocalRegMgrnotifications();
    }
  }
  void takeOverBegins(ManagerRole r) override {
    const FailoverText& t = texts(r);
    // The central manager's new machine keeps the job-queue host list.
    if (r == ManagerRole::Central && m_.theScheddHostTimer) m_.theScheddHostTimer->update_interval(kScheddHostFirstMs);
    dprintfx(D_ALWAYS, t.take_log, m_.my_hostname.c_str());
    char text[1024];
    std::snprintf(text, sizeof text, t.take_error, m_.my_hostname.c_str());
    VN_ERROR_LOG(t.error_id, text);
  }
  void takeOverDone(ManagerRole r, const std::string& silent) override {
    const FailoverText& t = texts(r);
    m_.mail_to_admin(MAIL_SUBJECT_PROBLEM, t.take_mail, kMailLines);
    RASModule* ras = RASModule::getDefRASModule();
    if (!ras || !ras->isEnvEnabled()) return;
    RASMsg msg(RAS_ERROR, master_names::cmName);
    msg.setEventId(t.ras_id);
    msg.setMsgType(RAS_ERROR);
    msg.setMsg(t.ras_msg, silent.c_str());
    msg.setNode(silent.c_str());
    msg.setReporter("%s:%s", silent.c_str(), "Varn_master");
    ras->printVOSKMsg(&msg);
    ras->flush();
  }
  void handBackBegins(ManagerRole r) override {
    const FailoverText& t = texts(r);
    if (r == ManagerRole::Central && m_.theScheddHostTimer) m_.theScheddHostTimer->update_interval(0);
    dprintfx(D_ALWAYS, t.back_log, m_.my_hostname.c_str());
    if (t.back_error) {
      char text[1024];
      std::snprintf(text, sizeof text, t.back_error, m_.my_hostname.c_str());
      VN_ERROR_LOG(t.error_id, text);
    }
  }
  void handBackDone(ManagerRole r) override { m_.mail_to_admin(kInformation, texts(r).back_mail, kMailLines); }
  void setPeriod(ManagerRole r, int seconds) override {
    ManagerRoleTimer* timer = r == ManagerRole::Central    ? m_.theCMRTimer.get()
                              : r == ManagerRole::Resource ? m_.theRESDRTimer.get()
                                                           : m_.theRegMgrRTimer.get();
    if (timer) timer->update_interval(seconds > 0 ? seconds * 1000 : 0);
  }
  void holderSilent(ManagerRole r, const std::string& name) override {
    dprintfx(D_ALWAYS, texts(r).silent, shown(name).c_str());
  }

 private:
  Master& m_;
};

FailoverRole& roleOf(Master& m, ManagerRole r) {
  return r == ManagerRole::Central ? m.cmr : r == ManagerRole::Resource ? m.resdr : m.regmgrr;
}

// The last-known record of a role: the holder's name and a new line,
// written to a temporary file and renamed over the record.
void writeRecord(const string& dir, const char* file, const string& name) {
  if (dir.empty()) return;
  const std::string path = std::string(dir.c_str()) + "/" + file;
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    dprintfx(D_ALWAYS, "Cannot write %s: %s\n", tmp.c_str(), std::strerror(errno));
    return;
  }
  std::string text = std::string(name.c_str()) + "\n";
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    dprintfx(D_ALWAYS, "Cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    ::unlink(tmp.c_str());
  }
}

void removeRecord(const string& dir, const char* file) {
  if (dir.empty()) return;
  ::unlink((std::string(dir.c_str()) + "/" + file).c_str());
}

}  // namespace

// ---- 68, 194, 198 ----

ManagerHeartbeatCommandOut::ManagerHeartbeatCommandOut(ManagerRole r, SocketType type, std::string to)
    : OutboundTransAction(texts(r).heartbeat_cmd, type), role(r), sock_type(type), host(std::move(to)) {
  origin = VN_XactMaster;
  destination = VN_XactMaster;
}
ManagerHeartbeatCommandOut::~ManagerHeartbeatCommandOut() = default;

void ManagerHeartbeatCommandOut::do_command() {
  dprintfx(D_FULLDEBUG, "Sending heartbeat to %s.\n", shown(host).c_str());
  stream->encode();
  status = stream->endofrecord(1);
}

// A datagram that could not be sent goes once more as a stream.
int ManagerHeartbeatCommandOut::reInit(int) {
  if (sock_type != SockDgram) return DEQUEUE;
  Master* m = Master::theMaster;
  if (!m || m->isShuttingDown()) return DEQUEUE;
  auto* again = new ManagerHeartbeatCommandOut(role, SockStream, host);
  again->get_ref(__PRETTY_FUNCTION__);
  MachineQueueTable::queueStreamMaster(host, again);
  again->rel_ref(__PRETTY_FUNCTION__);
  return DEQUEUE;
}

void ManagerHeartbeatCommandIn::senderRefused() {
  dprintfx(D_ALWAYS, "%s from %s refused: only a master of the cluster sends heartbeats.\n",
           transaction_name(texts(role).heartbeat_cmd), shown(identity().host).c_str());
}

void ManagerHeartbeatCommandIn::do_command() {
  const FailoverText& t = texts(role);
  const std::string host = senderHost(machine, identity());
  dprintfx(D_FULLDEBUG, t.heartbeat_in, shown(host).c_str());
  dprintfx(D_TRACE, t.heartbeat_trace, shown(host).c_str());
  status = 1;
  Master* m = Master::theMaster;
  if (!m || host.empty()) return;
  const string name(host.c_str());
  if (role == ManagerRole::Region && !m->isOwnRegionManager(name)) {
    dprintfx(D_ALWAYS,
             "BAD_REGMGR_HEARTBEAT: Received a bad RegMgrheartbeat from machine %s, which cannot be the region manager "
             "for local machine. So I will ignore this message\n",
             shown(host).c_str());
    return;
  }
  // Only the master of a candidate of the role keeps a holder alive.
  if (!m->isCandidate(int(role), name)) {
    dprintfx(D_ALWAYS, "%s from %s ignored: %s is no candidate of the role.\n", transaction_name(t.heartbeat_cmd),
             shown(host).c_str(), shown(host).c_str());
    return;
  }
  if (role == ManagerRole::Central)
    m->cm_heartbeat(name);
  else if (role == ManagerRole::Resource)
    m->resd_heartbeat(name);
  else
    m->regmgr_heartbeat(name);
}

// ---- 70, 196, 200 ----

ManagerRetiringCommandOut::ManagerRetiringCommandOut(ManagerRole r)
    : OutboundTransAction(texts(r).retiring_cmd, SockStream), role(r) {
  origin = VN_XactMaster;
  destination = VN_XactMaster;
}
ManagerRetiringCommandOut::~ManagerRetiringCommandOut() = default;

void ManagerRetiringCommandOut::do_command() {
  stream->encode();
  status = stream->endofrecord(1);
}

void ManagerRetiringCommandIn::senderRefused() {
  dprintfx(D_ALWAYS, "%s from %s refused: only a master of the cluster retires from a role.\n",
           transaction_name(texts(role).retiring_cmd), shown(identity().host).c_str());
}

void ManagerRetiringCommandIn::do_command() {
  const FailoverText& t = texts(role);
  const std::string host = senderHost(machine, identity());
  dprintfx(D_FULLDEBUG, t.retiring_in, shown(host).c_str());
  dprintfx(D_TRACE, t.retiring_trace, shown(host).c_str());
  status = 1;
  Master* m = Master::theMaster;
  if (!m || host.empty()) return;
  if (!m->isCandidate(int(role), string(host.c_str()))) {
    dprintfx(D_ALWAYS, "%s from %s ignored: %s is no candidate of the role.\n", transaction_name(t.retiring_cmd),
             shown(host).c_str(), shown(host).c_str());
    return;
  }
  if (role == ManagerRole::Central)
    m->cm_retiring(host.c_str());
  else if (role == ManagerRole::Resource)
    m->resd_retiring(host.c_str());
  else
    m->regmgr_retiring(host.c_str());
}

// ---- the role timers ----

void ManagerRoleTimer::IntervalAction() {
  Master* m = Master::theMaster;
  if (!m) return;
  const time_t now = std::time(nullptr);
  dprintfx(D_FULLDEBUG, "Entering %s at %d.\n", texts(role).timer_name, static_cast<int>(now));
  // The lists are rebuilt under the configuration lock: the action reads
  // them under a read hold.
  m->config_lock.pr(texts(role).timer_name);
  m->managerTimerAction(int(role), now);
  m->config_lock.v(texts(role).timer_name);
}

void Master::managerTimerAction(int role, time_t now) {
  const ManagerRole r = static_cast<ManagerRole>(role);
  const FailoverText& t = texts(r);
  MasterRoleHooks hooks(*this);
  std::lock_guard<std::mutex> hold(failover_lock);
  FailoverRole& fr = roleOf(*this, r);
  if (fr.state == 1) {
    dprintfx(D_FULLDEBUG, "In stand-by state, Last heartbeat check was at %d.\n",
             static_cast<int>(fr.last_heartbeat_check));
    if (now - fr.last_heartbeat_check >= fr.timeout) dprintfx(D_FULLDEBUG, "%s", t.check_line);
  }
  const time_t sent = fr.last_heartbeat_sent;
  fr.timerAction(now, hooks);
  if (fr.state == 2) {
    dprintfx(D_FULLDEBUG, "In active state, Last heartbeat was sent at %d.\n", static_cast<int>(sent));
    if (fr.last_heartbeat_sent != sent) dprintfx(D_FULLDEBUG, "Queuing heartbeats.\n");
  }
}

// ---- the lists ----

static void buildRole(Master& m, ManagerRole r, const std::vector<std::string>& names,
                      const std::function<bool(const std::string&)>& is_local) {
  const FailoverText& t = texts(r);
  const VnCluster* c = VnConfig::this_cluster;
  FailoverRole& fr = roleOf(m, r);
  const time_t now = std::time(nullptr);
  auto can_serve = [&] {
    DaemonProcess* d = DaemonProcess::allocateDaemonProcess(t.slot);
    if (!d) return false;
    d->get_ref(__PRETTY_FUNCTION__);
    int v = d->validate();
    d->rel_ref(__PRETTY_FUNCTION__);
    return v > 0;
  };
  const int what = fr.build(names, is_local, can_serve, now);
  // The first reading comes before the log opens: the terminal shows only
  // what the start-up shows, the log the rest.
  const bool logged = m.printer_initialized;
  if (!fr.list.empty() && logged) dprintfx(D_ALWAYS, t.holder_line, shown(fr.holder).c_str());
  m.LogDir = c ? c->get_log_directory() : string();
  removeRecord(m.LogDir, t.record);
  if (what == 2) {
    m.MachineType |= t.primary_bit;
    if (logged) dprintfx(D_FULLDEBUG, t.primary_line, m.my_hostname.c_str());
  } else if (what == 1 || what == -1) {
    m.MachineType |= t.alternate_bit;
    if (logged) dprintfx(D_FULLDEBUG, t.alternate_line, m.my_hostname.c_str());
  }
  if (what == -1) {
    dprintfx(D_ALWAYS, t.unable_log, m.my_hostname.c_str());
    char text[1024];
    std::snprintf(text, sizeof text, t.unable_error, m.my_hostname.c_str());
    VN_ERROR_LOG(t.error_id, text);
    m.mail_to_admin(MAIL_SUBJECT_PROBLEM, t.unable_mail, t.unable_lines);
    m.MachineType &= ~t.alternate_bit;
  }
  if (logged)
    for (const CM_ENTRY& e : fr.list) dprintfx(D_FULLDEBUG, t.adding, shown(e.name).c_str());
  fr.last_heartbeat_sent = fr.last_heartbeat_check = 0;
  string holder(fr.holder.c_str());
  if (r == ManagerRole::Central) {
    m.Last_known_CM = holder;
    m.CentralManager_runs_here = fr.primary ? 1 : 0;
  } else if (r == ManagerRole::Resource) {
    m.Last_known_RESD = holder;
    m.ResourceManager_runs_here = fr.primary ? 1 : 0;
  } else {
    m.Last_known_RegMgr = holder;
    m.RegMgr_runs_here = fr.primary ? 1 : 0;
  }
}

void Master::cmr_init() {
  const VnCluster* c = VnConfig::this_cluster;
  std::vector<std::string> names;
  if (c)
    for (int i = 0; i < c->get_cm_list().count; ++i) names.push_back(c->get_cm_list().rep[i].c_str());
  std::lock_guard<std::mutex> hold(failover_lock);
  buildRole(*this, ManagerRole::Central, names, [&](const std::string& n) { return sameMachine(n, my_hostname.c_str()); });
}

void Master::resdr_init() {
  const VnCluster* c = VnConfig::this_cluster;
  std::vector<std::string> names;
  if (c)
    for (int i = 0; i < c->get_resd_list().count; ++i) names.push_back(c->get_resd_list().rep[i].c_str());
  std::lock_guard<std::mutex> hold(failover_lock);
  buildRole(*this, ManagerRole::Resource, names, [&](const std::string& n) { return sameMachine(n, my_hostname.c_str()); });
}

void Master::regmgrr_init() {
  VnCluster* c = const_cast<VnCluster*>(VnConfig::this_cluster);
  std::lock_guard<std::mutex> hold(failover_lock);
  regmgrr.state = 0;
  regmgrr.active_index = regmgrr.my_index = 0;
  if (!c) return;
  Machine* local = Machine::find_machine(my_hostname, 1);
  auto* vm = dynamic_cast<VnMachine*>(local);
  const string region_name = vm ? vm->getMyRegion() : string();
  VnRegion* region = region_name.empty() ? nullptr : c->getRegion(region_name);
  if (!region) {
    if (local) local->rel_ref(__PRETTY_FUNCTION__);
    if (printer_initialized) dprintfx(D_ALWAYS, "No region definition.\n");
    return;
  }
  if (printer_initialized) dprintfx(D_ALWAYS, "This machine is in region %s.\n", region_name.c_str());
  Vector<string> managers(0, 5);
  region->get_region_mgr_list(managers);
  region->rel_ref(__PRETTY_FUNCTION__);
  std::vector<std::string> names;
  for (int i = 0; i < managers.count; ++i) names.push_back(managers.rep[i].c_str());
  buildRole(*this, ManagerRole::Region, names, [&](const std::string& n) {
    Machine* found = Machine::find_machine(string(n.c_str()), 1);
    const bool mine = found && found == local;
    if (found) found->rel_ref(__PRETTY_FUNCTION__);
    return mine;
  });
  if (local) local->rel_ref(__PRETTY_FUNCTION__);
}

void Master::setManagerTimers() {
  MasterRoleHooks hooks(*this);
  std::lock_guard<std::mutex> hold(failover_lock);
  const int heartbeats[] = {CM_heartbeat, RESD_heartbeat, RegMgr_heartbeat};
  const int timeouts[] = {CM_timeout, RESD_timeout, RegMgr_timeout};
  int i = 0;
  for (FailoverRole* fr : {&cmr, &resdr, &regmgrr}) {
    fr->heartbeat_interval = heartbeats[i];
    fr->timeout = timeouts[i];
    ++i;
    // A machine that is no candidate keeps its period.
    if (!fr->primary && !fr->alternate) continue;
    const int period = fr->periodAfterBuild();
    fr->interval = period;
    hooks.setPeriod(fr->role, period);
    // The primary tells the candidates below it at once that it holds the
    // role: an alternate that took it over meanwhile hands it back now,
    // not one heartbeat interval later.
    if (fr->primary) {
      fr->last_heartbeat_sent = std::time(nullptr);
      hooks.sendHeartbeats(fr->role, fr->below());
    }
  }
}

bool Master::isCandidate(int role, const string& name) {
  std::lock_guard<std::mutex> hold(failover_lock);
  for (const CM_ENTRY& e : roleOf(*this, static_cast<ManagerRole>(role)).list)
    if (sameMachine(e.name, name.c_str())) return true;
  return false;
}

std::vector<std::string> Master::candidates(int role) {
  std::lock_guard<std::mutex> hold(failover_lock);
  std::vector<std::string> names;
  for (const CM_ENTRY& e : roleOf(*this, static_cast<ManagerRole>(role)).list) names.push_back(e.name);
  return names;
}

int Master::roleState(int role) {
  std::lock_guard<std::mutex> hold(failover_lock);
  return roleOf(*this, static_cast<ManagerRole>(role)).state;
}

// ---- heartbeats, notices, retiring ----

namespace {

void takeHeartbeat(Master& m, ManagerRole r, const string& name) {
  dprintfx(D_FULLDEBUG, "Received heartbeat from machine = %s\n", shown(name.c_str()).c_str());
  MasterRoleHooks hooks(m);
  std::lock_guard<std::mutex> hold(m.failover_lock);
  FailoverRole& fr = roleOf(m, r);
  if (fr.heartbeat(name.c_str(), std::time(nullptr), sameMachine))
    fr.notify(name.c_str(), std::time(nullptr), sameMachine, hooks);
}

void takeRetiring(Master& m, ManagerRole r, const char* name) {
  const FailoverText& t = texts(r);
  dprintfx(D_FULLDEBUG, t.retiring_receipt, shown(name).c_str());
  std::lock_guard<std::mutex> hold(m.failover_lock);
  if (!roleOf(m, r).retiring(std::time(nullptr))) return;
  MasterRoleHooks hooks(m);
  if (t.recycle) {
    string program;
    {
      std::shared_lock<std::shared_mutex> list(m.daemon_list_lock);
      if (DaemonProcess* d = m.daemon_processes[size_t(t.slot)]) program = d->getExecutable();
    }
    dprintfx(D_ALWAYS, t.recycle, program.c_str(), shown(name).c_str());
  }
  hooks.stopDaemon(r);
  hooks.startDaemon(r);
}

}  // namespace

void Master::cm_heartbeat(const string& name) { takeHeartbeat(*this, ManagerRole::Central, name); }
void Master::resd_heartbeat(const string& name) { takeHeartbeat(*this, ManagerRole::Resource, name); }
void Master::regmgr_heartbeat(const string& name) { takeHeartbeat(*this, ManagerRole::Region, name); }

void Master::cm_notify(const string& name) {
  dprintfx(D_FULLDEBUG, "Received CM_NOTIFY. CM machine = %s\n", shown(name.c_str()).c_str());
  if (followHolder(int(ManagerRole::Central), name)) forwardCMnotifications();
}

bool Master::followHolder(int role, const string& name) {
  MasterRoleHooks hooks(*this);
  std::lock_guard<std::mutex> hold(failover_lock);
  return roleOf(*this, static_cast<ManagerRole>(role)).notify(name.c_str(), std::time(nullptr), sameMachine, hooks);
}

void Master::cm_retiring(const char* name) { takeRetiring(*this, ManagerRole::Central, name); }
void Master::resd_retiring(const char* name) { takeRetiring(*this, ManagerRole::Resource, name); }
void Master::regmgr_retiring(const char* name) { takeRetiring(*this, ManagerRole::Region, name); }

void Master::handBackForReconfig() {
  MasterRoleHooks hooks(*this);
  std::lock_guard<std::mutex> hold(failover_lock);
  for (FailoverRole* fr : {&cmr, &resdr, &regmgrr})
    if (fr->state == 2 && fr->alternate) fr->exit(0, std::time(nullptr), hooks);
}

// ---- the holder's record ----

void Master::changeLastKnownCM(const string& name) {
  cmChange(name);
  Last_known_CM = name;
  dprintfx(D_ALWAYS, kCentralText.switching, shown(name.c_str()).c_str());
  writeRecord(LogDir, kCentralText.record, name);
}

void Master::changeLastKnownRESD(const string& name) {
  resdChange(name);
  Last_known_RESD = name;
  dprintfx(D_ALWAYS, kResourceText.switching, shown(name.c_str()).c_str());
  writeRecord(LogDir, kResourceText.record, name);
}

void Master::changeLastKnownRegMgr(const string& name) {
  regmgrChange(name);
  Last_known_RegMgr = name;
  dprintfx(D_ALWAYS, kRegionText.switching, shown(name.c_str()).c_str());
  writeRecord(LogDir, kRegionText.record, name);
}

// ---- the role daemons ----

namespace {

void startRoleDaemon(Master& m, int slot) {
  std::shared_lock<std::shared_mutex> down(m.shutting_down_lock);
  if (m.shutting_down != Master::SHUTDOWN_NOT_ACTIVE) return;
  std::unique_lock<std::shared_mutex> hold(m.daemon_list_lock);
  DaemonProcess*& d = m.daemon_processes[size_t(slot)];
  if (d) {
    // It runs already: no second process.
    if (d->validate() > 0) d->reconfigDaemon();
    return;
  }
  DaemonProcess* fresh = DaemonProcess::allocateDaemonProcess(slot);
  if (!fresh) return;
  int count = fresh->get_ref(__PRETTY_FUNCTION__);
  dprintfx(D_REFCOUNT, "%s : %s reference count incremented to %d\n", __PRETTY_FUNCTION__, fresh->_name.c_str(), count);
  if (fresh->validate() < 1) {
    string name = fresh->_name;
    count = fresh->rel_ref(__PRETTY_FUNCTION__);
    dprintfx(D_REFCOUNT, "%s : %s reference count decremented to %d\n", __PRETTY_FUNCTION__, name.c_str(), count);
    return;
  }
  d = fresh;
  fresh->startDaemonThread();
}

// Ends the daemon of `slot` and waits for its end: a daemon that does not
// end within `grace_ms` of SIGTERM is killed.
void stopRoleDaemon(Master& m, int slot, int grace_ms) {
  DaemonProcess* d = nullptr;
  {
    std::unique_lock<std::shared_mutex> hold(m.daemon_list_lock);
    std::swap(d, m.daemon_processes[size_t(slot)]);
    if (d) d->terminateDaemon();
  }
  if (!d) return;
  if (!d->waitFor(grace_ms)) {
    dprintfx(D_ALWAYS, "%s did not end within %d ms of SIGTERM; it is killed.\n", d->_name.c_str(), grace_ms);
    d->killGroup();
    d->waitFor(grace_ms);
  }
  string name = d->_name;
  int count = d->rel_ref(__PRETTY_FUNCTION__);
  dprintfx(D_REFCOUNT, "%s : %s reference count decremented to %d\n", __PRETTY_FUNCTION__, name.c_str(), count);
}

// A role's daemon gets one heartbeat interval to end (at least a second, at
// most a minute): the returning holder's runs meanwhile.
int graceOf(int heartbeat) { return std::min(std::max(heartbeat, 1), 60) * 1000; }

}  // namespace

void Master::startCentralManager() { startRoleDaemon(*this, CM); }
void Master::startResourceManager() { startRoleDaemon(*this, RESD); }
void Master::startRegionalManager() { startRoleDaemon(*this, REGMGR); }
void Master::stopCentralManager() { stopRoleDaemon(*this, CM, graceOf(CM_heartbeat)); }
void Master::stopResourceManager() { stopRoleDaemon(*this, RESD, graceOf(RESD_heartbeat)); }
void Master::stopRegionalManager() { stopRoleDaemon(*this, REGMGR, graceOf(RegMgr_heartbeat)); }

}  // namespace master
