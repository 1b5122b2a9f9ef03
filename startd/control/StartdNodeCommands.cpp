// StartdNodeCommands: node-wide commands and the manager notices (see
// StartdNodeCommands.h).
#include "startd/control/StartdNodeCommands.h"

#include <errno.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "lib/log/dprintfx.h"
#include "lib/model/CtlParms.h"
#include "lib/model/VnCluster.h"
#include "lib/model/Element.h"
#include "lib/model/VnAdapter.h"
#include "lib/model/VnAdapterHeartbeat.h"
#include "lib/model/QueryParms.h"
#include "lib/net/VnSocket.h"
#include "lib/net/VnStream.h"
#include "lib/thread/ControlLock.h"
#include "lib/trans/AllCommands.h"
#include "lib/thread/ControlReleased.h"
#include "startd/machine/GetEnergyCoefficientsOutboundTransaction.h"
#include "startd/core/LogText.h"
#include "startd/core/Startd.h"

namespace startd {

namespace {

constexpr unsigned long long kTrace = D_TRACE;
constexpr int kMaxName = 1024;

const char* const kUnlocked =
    "LOCK: %s: Unlocked Configuration, (Current state is %s, remaining shared locks = %d)\n";
const char* const kTryWrite = "LOCK: %s: Attempting to lock Configuration for write, (Current state is %s)\n";
const char* const kGotWrite = "%s: Got Configuration write lock, (Current state is %s)\n";
const char* const kTryRead = "LOCK: %s: Attempting to lock Configuration for read, (Current state is %s)\n";
const char* const kGotRead = "%s: Got Configuration read lock, (Current state is %s, shared locks = %d)\n";

// Decodes one CtlParms from the stream into `words`; false when the stream
// held none.
bool readCtlParms(VnStream& s, std::vector<std::string>& words) {
  s.decode();
  Element* e = nullptr;
  bool ok = Element::route_decode(s, e) && e;
  auto* p = ok ? dynamic_cast<CtlParms*>(e) : nullptr;
  if (p)
    for (int i = 0; i < p->command_list.size(); ++i) words.emplace_back(p->command_list[i].c_str());
  Element::discard(e);
  return p != nullptr;
}

void notFromLocalMaster(InboundStartd* t, const char* what) {
  dprintfx(D_ALWAYS, "%s from %s refused: only the master of this machine may send it.\n", what,
           escapeForLog(t->identity().host).c_str());
}

// Runs `change` holding the configuration lock for writing instead of the
// transaction's read hold (and without the control lock while it waits).
template <class F>
void withConfigWriteLock(const char* who, F change) {
  Startd* sd = Startd::theStartd;
  SemaphoreConfig& l = sd->config_lock;
  fwork::ControlReleased lent;
  l.v(who);
  dprintfx(D_LOCKS, kUnlocked, who, l.state(), l.sharedLocks());
  dprintfx(D_LOCKS, kTryWrite, who, l.state());
  l.p(who);
  dprintfx(D_LOCKS, kGotWrite, who, l.state());
  change();
  l.v(who);
  dprintfx(D_LOCKS, kUnlocked, who, l.state(), l.sharedLocks());
  dprintfx(D_LOCKS, kTryRead, who, l.state());
  l.pr(who);
  dprintfx(D_LOCKS, kGotRead, who, l.state(), l.sharedLocks());
}

}  // namespace

// ---- class drain and resume (85, 86) ----

void DrainClassInboundTransaction::senderRefused() { notFromLocalMaster(this, "DrainClass"); }

void DrainClassInboundTransaction::do_command() {
  dprintfx(kTrace, "@@@ DrainClass\n");
  std::vector<std::string> classes;
  if (!readCtlParms(*stream, classes)) {
    status = 0;
    dprintfx(D_ALWAYS, "Startd: Cannot receive drain class parameters, command not executed.\n");
    return;
  }
  if (classes.empty()) {
    dprintfx(D_ALWAYS, "Startd: No drain class list specified, command not executed.\n");
    return;
  }
  if (StartdMachine* m = Startd::theStartd->local_machine) m->drain_class(classes);
}

void ResumeClassInboundTransaction::senderRefused() { notFromLocalMaster(this, "ResumeClass"); }

void ResumeClassInboundTransaction::do_command() {
  dprintfx(kTrace, "@@@ ResumeClass\n");
  std::vector<std::string> classes;
  if (!readCtlParms(*stream, classes)) {
    status = 0;
    dprintfx(D_ALWAYS, "Startd: Cannot receive resume class parameters, command not executed.\n");
    return;
  }
  if (classes.empty()) {
    dprintfx(D_ALWAYS, "Startd: No resume class list specified, command not executed.\n");
    return;
  }
  if (StartdMachine* m = Startd::theStartd->local_machine) m->resume_class(classes);
}

// ---- workload-manager statistics (97) ----

void WlmStatCommand::do_command() {
  dprintfx(kTrace, "@@@ QueryWlmStatCmd\n");
  dprintfx(D_FULLDEBUG, "WLM(WlmStatCommand): Processing WlmStatCommand.\n");
  stream->decode();
  Element* e = nullptr;
  bool ok = Element::route_decode(*stream, e) && e;
  auto* q = ok ? dynamic_cast<QueryParms*>(e) : nullptr;
  if (!q) {
    dprintfx(D_ALWAYS, "WLM(WlmStatCommand): Failure routing QueryParms.\n");
    Element::discard(e);
    status = 0;
    return;
  }
  int reply = 1;
  if (q->query_flags & QueryParms::QUERY_STEPID) {
    // No workload manager enforces resources for the steps of a Linux
    // machine, whatever the cluster and the machine ask.
    Startd* sd = Startd::theStartd;
    if (sd && sd->my_cluster && sd->my_cluster->enforce_resource_usage && sd->local_machine &&
        sd->local_machine->enforce_resources)
      dprintfx(D_FULLDEBUG, "WLM(WlmStatCommand): Resources are not enforced for Linux machines.\n");
    else
      dprintfx(D_FULLDEBUG, "WLM(WlmStatCommand): Resources are not enforced for this machine.\n");
    reply = 3;
  } else {
    dprintfx(D_ALWAYS, "WLM(WlmStatCommand): The query flag specified for this transaction is not valid.\n");
    dprintfx(D_ALWAYS, "WLM(WlmStatCommand): Transaction not performed.\n");
  }
  Element::discard(e);
  stream->encode();
  status = stream->route(reply) && stream->endofrecord(1);
  if (status) status = stream->endofrecord(1);
  if (!status) dprintfx(D_ALWAYS, "WLM(WlmStatCommand): Cannot send ack.\n");
}

// ---- X event (28) ----

int XEventCommand::commandFilter() {
  if (int rc = InboundStartd::commandFilter()) return rc;
  const PeerIdentity& id = identity();
  Startd* sd = Startd::theStartd;
  if (id.authenticated && (!strcasecmp(id.host.c_str(), VnSocket::localHostName().c_str()) ||
                           (sd && !strcasecmp(id.host.c_str(), sd->hostname.c_str()))))
    return 0;
  dprintfx(D_ALWAYS, "XEvent from %s refused: only a process of this machine may send it.\n",
           escapeForLog(id.host).c_str());
  return 1;
}

void XEventCommand::do_command() {
  dprintfx(kTrace, "@@@ XEvent\n");
  dprintfx(D_DAEMON, "X_EVENT_NOTIFICATION: Starting.\n");
  Startd::theStartd->xEvent();
  dprintfx(D_ALWAYS, "X_EVENT_NOTIFICATION: Completed.\n");
}

// ---- manager notices (67, 193, 189) ----

void ManagerNoticeCommand::senderRefused() {
  notFromLocalMaster(this, kind == CENTRAL    ? "CMnotifyStartd"
                           : kind == RESOURCE ? "RESDnotifyStartd"
                                              : "RegMgrNotifyStartd");
}

void ManagerNoticeCommand::do_command() {
  static const char* const who = "ManagerNoticeCommand::do_command";
  Startd* sd = Startd::theStartd;
  stream->decode();
  status = stream->route(manager, kMaxName);
  if (!status || manager.empty()) {
    status = 0;
    dprintfx(D_ALWAYS, kind == CENTRAL    ? "CM_NOTIFY: Can't receive CM name from master.\n"
                       : kind == RESOURCE ? "RESD_NOTIFY: Can't receive RESD name from master.\n"
                                          : "REGION_MGR_NOTIFY: Can't receive region manager name from master.\n");
    return;
  }
  std::string name = escapeForLog(manager.c_str());
  switch (kind) {
    case CENTRAL:
      dprintfx(kTrace, "@@@ CMnotifyStartd cm %s\n", name.c_str());
      dprintfx(D_DAEMON, "CM_NOTIFY: Received new central manager %s.\n", name.c_str());
      break;
    case RESOURCE:
      dprintfx(kTrace, "@@@ RESDnotifyStartd resmgr %s\n", name.c_str());
      dprintfx(D_DAEMON, "RESD_NOTIFY: Received new resource manager %s.\n", name.c_str());
      break;
    case REGION:
      dprintfx(kTrace, "@@@ REGION_MGR Notification from %s\n", name.c_str());
      dprintfx(D_DAEMON, "REGION_MGR_NOTIFY: Received new region manager %s.\n", name.c_str());
      break;
  }
  // The whole machine goes to the new manager.
  if (StartdMachine* m = sd->local_machine) {
    m->withLock(__PRETTY_FUNCTION__, [&] {
      m->setChangeBits();
      m->set_refresh_adapter_list(1);
      if (kind != REGION) m->set_refresh_machine(1);
    });
  }
  withConfigWriteLock(who, [&] {
    if (kind == CENTRAL) sd->cmChange(manager);
    if (kind == RESOURCE) sd->resdChange(manager);
    if (kind == REGION) sd->regmgrChange(manager);
  });
  int version = stream->peerVersion();
  if (kind == RESOURCE && version >= 230 && sd->energyUnknown() && !sd->resmgrName().empty() &&
      !sd->knowsRegionManager()) {
    auto* t = new GetEnergyCoefficientsOutboundTransaction(1, *sd);
    t->get_ref(__PRETTY_FUNCTION__);
    sd->queueResourceManager(t);
    t->rel_ref(__PRETTY_FUNCTION__);
  }
  sd->forceReport();
  if (kind == REGION && version >= 230 && sd->energyUnknown() && sd->knowsRegionManager()) {
    auto* t = new GetEnergyCoefficientsOutboundTransaction(2, *sd);
    t->get_ref(__PRETTY_FUNCTION__);
    sd->queueRegionalManager(t);
    t->rel_ref(__PRETTY_FUNCTION__);
  }
}

// ---- notices about the region manager ----

RemoveStartdMonitoringOutboundTransaction::RemoveStartdMonitoringOutboundTransaction(const string& old)
    : OutboundTransAction(RemoveStartdMonitoringCmd, SockStream), region_mgr(old) {
  origin = VN_XactStartd;
  destination = VN_XactRegMgr;
}

void RemoveStartdMonitoringOutboundTransaction::do_command() {
  stream->encode();
  status = stream->endofrecord(1);
}

RegMgrtimeoutOutboundTransaction::RegMgrtimeoutOutboundTransaction(const string& rm)
    : OutboundTransAction(RegMgrTimeoutCmd, SockStream), region_manager(rm) {
  origin = VN_XactStartd;
  destination = VN_XactMaster;
}

void RegMgrtimeoutOutboundTransaction::do_command() {
  stream->encode();
  status = stream->route(region_manager);
  if (status) status = stream->endofrecord(1);
}

// ---- the heartbeat map (190) ----

int AdapterHeartbeatInboundTransaction::commandFilter() {
  if (int rc = InboundStartd::commandFilter()) return rc;
  // The map makes this node send datagrams to the addresses it names: only
  // the region manager the node reports to may send it.
  const PeerIdentity& id = identity();
  Startd* sd = Startd::theStartd;
  if (id.authenticated && sd && sd->knowsRegionManager() &&
      Machine::nameCompare(string(id.host.c_str()), sd->regmgr_name) == 0 && VnNetProcess::isClusterDaemonUser(id))
    return 0;
  senderRefused();
  return 1;
}

void AdapterHeartbeatInboundTransaction::senderRefused() {
  dprintfx(D_ALWAYS, "AdapterHeartbeatCmd from %s refused: only the current region manager may send it.\n",
           escapeForLog(identity().host).c_str());
}

void AdapterHeartbeatInboundTransaction::do_command() {
  static const char* const fn = "void AdapterHeartbeatInboundTransaction::do_command()";
  Startd* sd = Startd::theStartd;
  dprintfx(kTrace, "@@@ AdapterHeartbeatInboundTransaction from machine %s\n", escapeForLog(identity().host).c_str());
  std::shared_ptr<VnAdapterHeartbeat> map = sd ? sd->hb : nullptr;
  if (!map) {
    dprintfx(D_ALWAYS,
             "HB: Startd has no VnAdapterHeartbeat object. Cannot receive AdapterHeartbeatInboundTransaction\n");
    status = 0;
    return;
  }
  // Decoded into a map of its own, with no lock held: the stream gives up
  // the control lock while it waits for the peer, and takes it back, which
  // must never happen under the map's lock (the timer takes the two the
  // other way round).  The node's map then changes whole.
  VnAdapterHeartbeat incoming;
  stream->routeFlag(0xB40000BEu);
  stream->decode();
  status = incoming.routeFastPath(*stream) && stream->skiprecord();
  {
    std::unique_lock<std::shared_mutex> hold(map->lock);
    map->pairs.clear();
    if (status) {
      map->interval = incoming.interval;
      map->port = incoming.port;
      map->pairs = std::move(incoming.pairs);
    }
  }
  if (!status) {
    dprintfx(D_ALWAYS, "HB: Error while decoding AdapterHeartbeatInboundTransaction\n");
    return;
  }
  dprintfx(D_DAEMON, "HB: Decoded AdapterHeartbeatInboundTransaction\n");
  stream->encode();
  int ack = 0;
  status = stream->route(ack) && stream->endofrecord(1);
  if (!status) {
    dprintfx(D_ALWAYS, "HB: %s: Error sending ack(%d) to region manager.\n", fn, 0);
    return;
  }
  int interval;
  {
    std::shared_lock<std::shared_mutex> hold(map->lock);
    dprintfx(D_DAEMON, "HB: Starting AdapterheartbeatTimer\n");
    // The addresses were checked as numbers when decoded.
    dprintfx(D_FULLDEBUG | D_ADAPTER, "%s", map->dump().c_str());
    interval = map->interval;
  }
  dprintfx(D_FULLDEBUG, "HB: adapter heartbeat interval is %d\n", interval);
  dprintfx(D_FULLDEBUG | D_ADAPTER, "HB: Starting heartbeat timer with interval %d\n", interval);
  sd->hbTimer.update_interval(interval * 1000);
  sd->hbTimer.wakeup();
}

// ---- adapter windows a starter could not clean up (92) ----

void SwitchTableFailureInboundTransaction::senderRefused() { notFromLocalMaster(this, "SwitchTableFailureCmd"); }

void SwitchTableFailureInboundTransaction::do_command() {
  dprintfx(kTrace, "@@@ SwitchTableFailureCmd\n");
  Vector<int> wids(0, 5);
  stream->decode();
  status = stream->route(adapter_name, kMaxName) && stream->route(wids);
  if (!status || wids.count > 4096) {
    status = 0;
    dprintfx(D_ALWAYS,
             "SWITCHTABLEFAILURE: Cannot receive SwitchTableFailureInboundTransaction data from Starter. "
             "errno = %d\n",
             errno);
    return;
  }
  std::string list;
  for (int i = 0; i < wids.count; ++i) list += std::to_string(wids.rep[i]) + " ";
  std::string name = escapeForLog(adapter_name.c_str());
  dprintfx(D_ALWAYS, "Received Switch Table error ( adapter %s, windows %s) from starter.\n", name.c_str(),
           list.c_str());
  stream->encode();
  int ack = 0;
  if (!stream->route(ack) || !stream->endofrecord(1))
    dprintfx(D_ALWAYS, "%s: Error sending acknowledgement.\n", __PRETTY_FUNCTION__);
  Startd* sd = Startd::theStartd;
  StartdMachine* m = sd->local_machine;
  if (!m) return;
  VnSwitchAdapter* found = nullptr;
  {
    auto g = m->readLockMachineManagedSemaphore(__PRETTY_FUNCTION__);
    for (int i = 0; i < m->adapter_list.size(); ++i) {
      VnAdapter* a = m->adapter_list[i];
      if (!a || !a->isKindOf(VN_SwitchAdapterType)) continue;
      if (strcmp(a->adapter_name.c_str(), adapter_name.c_str()) && strcmp(a->_name.c_str(), adapter_name.c_str()))
        continue;
      found = static_cast<VnSwitchAdapter*>(a);
      found->get_ref(__PRETTY_FUNCTION__);
      break;
    }
  }
  if (!found) {
    dprintfx(D_ALWAYS, "%s: %s is no switch adapter of this machine.\n", __PRETTY_FUNCTION__, name.c_str());
    return;
  }
  found->addBadWindows(wids);
  sd->adapterFailure(found);
  found->rel_ref(__PRETTY_FUNCTION__);
}

}  // namespace startd
