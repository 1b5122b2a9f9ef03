// MasterManagerTimeouts: see MasterManagerTimeouts.h.
#include "master/MasterManagerTimeouts.h"

#include <strings.h>

#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "lib/config/VnConfig.h"
#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnMachine.h"
#include "lib/model/VnRegion.h"
#include "lib/net/VN_RouteDaemon.h"
#include "lib/net/VnSocket.h"
#include "lib/net/VnStream.h"
#include "lib/process/Mailer.h"
#include "lib/thread/ControlReleased.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/MachineQueueTable.h"
#include "lib/trans/PeerMachine.h"
#include "master/DaemonProcess.h"
#include "master/Master.h"

namespace master {

namespace {

// A host name is at most this long on the wire.
constexpr int kMaxName = 1024;

// Runs `change` (a manager change another master told of) holding the
// configuration lock for writing instead of the transaction's read hold.
// The transaction's control lock must not be held while the write waits:
// another transaction that holds its share of the configuration and waits
// for the control lock would never let the write through.  It is given up
// meanwhile and taken back (after the configuration, in the lock order) at
// the scope's end.
template <class F>
void underConfigWrite(Master& m, const char* who, F change) {
  // Built first and therefore destroyed last: the control lock comes back after the closing pr()
  // has restored the read hold, which gives the order configuration first, control lock second.
  fwork::ControlReleased lent;
  // This is no atomic upgrade. Between v() and p() this thread holds nothing, so another writer
  // may get in first. `change` should look up what it needs itself and not rely on pointers taken
  // from the configuration before the call.
  m.config_lock.v(who);
  m.config_lock.p(who);
  change();
  // The caller's transaction began with a read hold and expects one on return, so the write hold
  // is traded back for it here.
  m.config_lock.v(who);
  m.config_lock.pr(who);
}

// The texts and numbers of one role.
struct RoleText {
  // timeout_cmd appears here just in the refusal text; request_cmd and notify_cmd are also the
  // numbers under which the outbound transactions are sent.
  int timeout_cmd, request_cmd, notify_cmd;
  // Most of these texts go to dprintfx or snprintf as the format itself. The count and type of
  // their conversions must fit the arguments at the place of use, for all three tables alike.
  const char* received;      // the inbound trace, with the sender
  const char* trace;         // "@@@ ..." with the sender
  const char* unreadable;    // the record could not be read
  const char* record_read;   // the name read
  const char* reaction;      // the reaction's first line
  // Takes two names in this order: the one the daemon reported, then the one this master knows.
  const char* stale;         // the daemon's name is not the master's
  const char* active;        // this machine holds the role
  // Formatted into a 2048-byte buffer that serves both as the mail's body and as the log line.
  const char* mail_body;     // with the local machine's name
  const char* request_count; // with the number of candidates
  const char* request_entry; // with a candidate's name
  const char* request_in;    // the question's trace (null: none)
  const char* request_trace; // "@@@ ..." with the asking machine
  const char* notify_fail;   // a notice that could not be sent
};

// The initialisers are matched to RoleText by position. Nearly all fields are plain character
// pointers, so two swapped lines still compile and show up later as a wrong text or a conversion
// without its argument. A new field needs an entry at the same place in all three tables.
const RoleText kCentral = {
    CMtimeoutCmd,
    CMrequestCmd,
    CMnotifyCmd,
    "CMtimeoutCommand::do_command: Received CMtimeout from machine = %s\n",
    "@@@ CMtimeout machine %s\n",
    "CM_TIMEOUT: Cannot receive central manager name.\n",
    "CM_TIMEOUT: Received timeout on central manager \"%s\"\n",
    "Received timeout on central manager \"%s\"\n",
    "A daemon's central manager \"%s\" does not match master's \"%s\"\n",
    "This machine is an active central manager\n",
    "A local Varnock daemon was unable to connect to the central manager on %s.\n",
    "Sending CM_REQUEST to %d potential central managers\n",
    "Sending central manager request to %s\n",
    "CMrequestCommandIn::do_command: Received CM_request from machine = %s\n",
    "@@@ CMrequest machine %s\n",
    "MasterCmnotifyStreamCommandOut: Cannot send Central Manager Name.\n",
};

const RoleText kResource = {
    RESDtimeoutCmd,
    RESDrequestCmd,
    RESDnotifyCmd,
    "RESDtimeoutCommand::do_command: Received RESDtimeout from machine = %s\n",
    "@@@ RESDtimeout machine %s\n",
    "RESD_TIMEOUT: Cannot receive resource manager name.\n",
    "RESD_TIMEOUT: Received timeout on resource manager \"%s\"\n",
    "Received timeout on resource manager \"%s\"\n",
    "A daemon's resource manager \"%s\" does not match master's \"%s\"\n",
    "This machine is an active resource manager\n",
    "A local Varnock daemon was unable to connect to the resource manager on %s.\n",
    "Sending RESD_REQUEST to %d potential resource managers\n",
    "Sending resource manager request to %s\n",
    "RESDrequestCommandIn::do_command: Received RESD_request from machine = %s\n",
    "@@@ RESDrequest machine %s\n",
    "MasterResdnotifyStreamCommandOut: Cannot send Resource Manager Name.\n",
};

// The null entry stands for request_in: a region question is logged by its "@@@" trace line alone,
// and ManagerRequestCommandIn::do_command tests the pointer before using it.
const RoleText kRegion = {
    RegMgrTimeoutCmd,
    RegMgrRequestCmd,
    RegMgrNotifyCmd,
    "RegMgrtimeoutCommand::do_command: Received RegMgrtimeout from machine = %s\n",
    "@@@ RegMgrtimeout machine %s\n",
    "RegMgr_TIMEOUT: Cannot receive region manager name.\n",
    "RegMgr_TIMEOUT: Received timeout on region manager \"%s\"\n",
    "Received timeout on region manager \"%s\"\n",
    "A daemon's region manager \"%s\" does not match master's \"%s\"\n",
    "This machine is an active region manager\n",
    "A local Varnock daemon was unable to connect to the region manager on %s.\n",
    "Sending REGMGR_REQUEST to %d potential region managers\n",
    "Sending region manager request to %s\n",
    nullptr,
    "@@@ RegMgrrequest machine %s\n",
    "MasterRegMgrnotifyStreamCommandOut: Cannot send Region Manager Name.\n",
};

// Whatever is neither Central nor Resource gets the region texts. The conditionals further down
// that pick a Last_known name fall through the same way, so a new role has to be added in each of
// those places too.
const RoleText& texts(ManagerRole r) {
  return r == ManagerRole::Central ? kCentral : r == ManagerRole::Resource ? kResource : kRegion;
}

// For log lines only. The machine's configured name is preferred; with a null machine or an empty
// name the host of the connection's identity is shown. The result is escaped, so code that needs
// an address builds the host again from the raw values.
std::string senderName(Machine* m, const PeerIdentity& id) {
  std::string n = m ? fwork::machineName(m) : std::string();
  return escapeForLog(n.empty() ? id.host : n);
}

}  // namespace

// ---- 66, 192, 197 ----

// Only a daemon of this machine, running as root or as the cluster's daemon
// user, reports its managers to this master (its row's rule).
void ManagerTimeoutCommand::senderRefused() {
  // The host is taken from the connection's identity, not from `machine`, and is escaped because
  // it is text from outside this process.
  dprintfx(D_ALWAYS, "%s from %s refused: only a daemon of this machine may report its managers.\n",
           transaction_name(texts(role).timeout_cmd), escapeForLog(identity().host).c_str());
}

// Reads the one name in the record and passes it to the Master method of this command's role;
// those three methods all end in managerTimeout(). The sender gets no answer on this stream: what
// it learns comes later, as a separate notice.
void ManagerTimeoutCommand::do_command() {
  const RoleText& t = texts(role);
  std::string from = senderName(machine, identity());
  dprintfx(D_FULLDEBUG, t.received, from.c_str());
  dprintfx(D_TRACE, t.trace, from.c_str());
  stream->decode();
  status = stream->route(manager, kMaxName);
  // An empty name counts as unreadable. In managerTimeout() it would equal a Last_known name that
  // is still empty and so pass for a report about the current holder.
  if (!status || manager.empty()) {
    status = 0;
    dprintfx(D_ALWAYS, "%s", t.unreadable);
    return;
  }
  dprintfx(D_FULLDEBUG, t.record_read, escapeForLog(manager.c_str()).c_str());
  Master* m = Master::theMaster;
  if (!m) return;
  switch (role) {
    case ManagerRole::Central: m->cm_timeout(manager); break;
    case ManagerRole::Resource: m->resd_timeout(manager); break;
    case ManagerRole::Region: m->regmgr_timeout(manager); break;
  }
}

// ---- 69, 195, 199 ----

void ManagerRequestCommandIn::senderRefused() {
  dprintfx(D_ALWAYS, "%s from %s refused: only a master of the cluster may ask.\n",
           transaction_name(texts(role).request_cmd), escapeForLog(identity().host).c_str());
}

// Nothing is decoded from the stream, since the command number is the whole question. The calls
// below queue an answer only if this master holds the role; otherwise the question ends here in
// silence, and the asker hears from the holder instead.
void ManagerRequestCommandIn::do_command() {
  const RoleText& t = texts(role);
  std::string from = senderName(machine, identity());
  if (t.request_in) dprintfx(D_FULLDEBUG, t.request_in, from.c_str());
  dprintfx(D_TRACE, t.request_trace, from.c_str());
  // The answer goes to the master of the machine the connection came from.
  std::string host = machine ? fwork::machineName(machine) : identity().host;
  Master* m = Master::theMaster;
  // Without a host there is no master to address the answer to.
  if (!m || host.empty()) return;
  switch (role) {
    case ManagerRole::Central: m->cm_request(host.c_str()); break;
    case ManagerRole::Resource: m->resd_request(host.c_str()); break;
    case ManagerRole::Region: m->regmgr_request(host.c_str()); break;
  }
}

ManagerRequestCommandOut::ManagerRequestCommandOut(ManagerRole r)
    : OutboundTransAction(texts(r).request_cmd, SockStream), role(r) {
  // Both ends are masters: the question leaves this one and is handled by ManagerRequestCommandIn
  // on the other.
  origin = VN_XactMaster;
  destination = VN_XactMaster;
}
ManagerRequestCommandOut::~ManagerRequestCommandOut() = default;

// Ends the record without having put anything in it, which matches a receiver that reads nothing.
void ManagerRequestCommandOut::do_command() {
  stream->encode();
  status = stream->endofrecord(1);
}

// The attempt number plays no part: after the first failure the question leaves the queue. The
// other candidates have their own copies, so one unreachable master does not hold up the search.
int ManagerRequestCommandOut::reInit(int) { return DEQUEUE; }

// ---- 67, 193, 189 ----

ManagerNotifyStreamCommandOut::ManagerNotifyStreamCommandOut(ManagerRole r, const string& name)
    : OutboundTransAction(texts(r).notify_cmd, SockStream), role(r), manager(name) {
  origin = VN_XactMaster;
  // A placeholder. The code that creates a notice sets the real destination (master, startd,
  // schedd, resd or regmgr) before queueing it.
  destination = VN_XactIgnore;
}
// The share is returned here and not after the send, because a notice that is dropped without
// being delivered also ends in this destructor. Returned anywhere else, such a notice would keep
// NoticeLatch::wait() waiting until its time limit.
ManagerNotifyStreamCommandOut::~ManagerNotifyStreamCommandOut() {
  if (latch) latch->release();
}

void ManagerNotifyStreamCommandOut::do_command() {
  stream->encode();
  status = stream->route(manager);
  // The record is closed only if the name went out; a failure of either step ends in the same log
  // line and a zero status.
  if (status) status = stream->endofrecord(1);
  if (!status) {
    dprintfx(D_ALWAYS, "%s", texts(role).notify_fail);
    return;
  }
  // The version is reported before the destructor releases the share. A waiter whose wait()
  // returned true can therefore count on `learned` having run for each notice that had a version
  // to give. A negative version means unknown and is not passed on.
  if (latch && learned) {
    const int v = stream->knownPeerVersion();
    if (v >= 0) learned(v);
  }
}

// Chooses between another try and giving up. retryNotice() gets the remaining budget together with
// the shutdown flag; a notice starts with 1 retry, or with kLocalNoticeRetries when it is meant
// for a daemon of this machine. Without a Master object the process counts as not shutting down.
int ManagerNotifyStreamCommandOut::reInit(int) {
  Master* m = Master::theMaster;
  const bool down = m && m->isShuttingDown();
  if (down)
    dprintfx(D_ALWAYS, "%s: Shutdown in progress, transaction will not be retried.\n", __PRETTY_FUNCTION__);
  return retryNotice(retries_left, down) ? RETRY : DEQUEUE;
}

// Gives back one share. With NoticeLatch(3) the count goes 2, 1, 0, and the third call wakes the
// waiters. The test is "zero or less", so a surplus release does no more than notify again.
void NoticeLatch::release() {
  std::lock_guard<std::mutex> hold(m_);
  if (--left_ <= 0) c_.notify_all();
}

// The condition is checked before sleeping and after each wake-up, so shares returned before the
// call are not missed and a spurious wake-up does not end the wait. A latch made with 0 shares
// returns true at once; false means the limit passed with shares still out.
bool NoticeLatch::wait(int limit_ms) {
  std::unique_lock<std::mutex> hold(m_);
  return c_.wait_for(hold, std::chrono::milliseconds(limit_ms), [this] { return left_ <= 0; });
}

// ---- 67 ----

void CMnotifyCommandIn::senderRefused() {
  dprintfx(D_ALWAYS, "%s from %s refused: only a daemon of the cluster may name its central manager.\n",
           transaction_name(CMnotifyCmd), escapeForLog(identity().host).c_str());
}

// Sorts a notice into three cases. No name and sent from this machine: the manager here announces
// itself, and the news is spread. No name from elsewhere: an error. A name: another master tells
// who holds the role, and it is taken if it is a candidate.
void CMnotifyCommandIn::do_command() {
  std::string from = senderName(machine, identity());
  dprintfx(D_FULLDEBUG, "CMnotifyCommandIn::do_command: Received CMnotify from machine = %s\n", from.c_str());
  dprintfx(D_TRACE, "@@@ CMnotify machine %s\n", from.c_str());
  Master* m = Master::theMaster;
  // Set before the first return, so that leaving early for want of a Master object does not count
  // as a failed transaction.
  status = 1;
  if (!m) return;
  stream->decode();
  // A failed read and an empty name are deliberately not told apart yet: whether a missing name is
  // an error depends on the sender, which is worked out next.
  const bool named = stream->route(central_manager, kMaxName) && !central_manager.empty();
  std::string host = machine ? fwork::machineName(machine) : identity().host;
  const bool local = !host.empty() && Machine::nameCompare(string(host.c_str()), m->my_hostname) == 0;
  if (!named && local) {
    dprintfx(D_FULLDEBUG,
             "CMnotifyCommandIn::do_command: Notification received from local CM. Forwarding notifications to the "
             "cluster.\n");
    m->sendCMnotifications();
    return;
  }
  if (!named) {
    status = 0;
    dprintfx(D_ALWAYS, "CM_NOTIFY: Cannot receive central manager name.\n");
    return;
  }
  dprintfx(D_ALWAYS, "CM_NOTIFY: Received new central manager: %s\n", escapeForLog(central_manager.c_str()).c_str());
  // Only a candidate of the role can hold it.
  if (!m->isCandidate(int(ManagerRole::Central), central_manager)) {
    dprintfx(D_ALWAYS, "CM_NOTIFY: %s is not a central manager of the configuration; the notice is ignored.\n",
             escapeForLog(central_manager.c_str()).c_str());
    // status stays 1: the record was read properly, and turning down its content is no failure of
    // the transaction.
    return;
  }
  // Reading and checking are finished by now, so the exclusive hold, which keeps other users of
  // the configuration out, covers just the change of the holder.
  underConfigWrite(*m, __PRETTY_FUNCTION__, [&] { m->cm_notify(central_manager); });
}

// ---- 193 ----

void RESDnotifyCommandIn::senderRefused() {
  dprintfx(D_ALWAYS, "%s from %s refused: only a daemon of the cluster may name its resource manager.\n",
           transaction_name(RESDnotifyCmd), escapeForLog(identity().host).c_str());
}

// Follows the same three cases as CMnotifyCommandIn::do_command, except that the candidate check
// is left to Master::resd_notify() and so takes place under the write hold.
void RESDnotifyCommandIn::do_command() {
  std::string from = senderName(machine, identity());
  dprintfx(D_FULLDEBUG, "RESDnotifyCommandIn::do_command: Received RESDnotify from machine = %s\n", from.c_str());
  dprintfx(D_TRACE, "@@@ RESDnotify machine %s\n", from.c_str());
  Master* m = Master::theMaster;
  status = 1;
  if (!m) return;
  // The resource manager's own notice is an empty record; a master's names
  // the manager (also one that reaches this master from itself).
  stream->decode();
  const bool named = stream->route(resource_manager, kMaxName) && !resource_manager.empty();
  std::string host = machine ? fwork::machineName(machine) : identity().host;
  const bool local = !host.empty() && Machine::nameCompare(string(host.c_str()), m->my_hostname) == 0;
  if (!named && local) {
    dprintfx(D_FULLDEBUG,
             "RESDnotifyCommandIn::do_command: Notification received from local RESD. Forwarding notifications to "
             "the cluster.\n");
    m->sendRESDnotifications();
    return;
  }
  if (!named) {
    status = 0;
    dprintfx(D_ALWAYS, "RESD_NOTIFY: Cannot receive resource manager name.\n");
    return;
  }
  dprintfx(D_ALWAYS, "RESD_NOTIFY: Received new resource manager: %s\n",
           escapeForLog(resource_manager.c_str()).c_str());
  underConfigWrite(*m, __PRETTY_FUNCTION__, [&] { m->resd_notify(resource_manager); });
}

// Runs inside underConfigWrite(), so the candidate list that is checked and the holder that is set
// belong to the same state of the configuration.
void Master::resd_notify(const string& name) {
  dprintfx(D_FULLDEBUG, "Received RESD_NOTIFY. RESD machine = %s\n", escapeForLog(name.c_str()).c_str());
  // Only a candidate of the role is taken: the notice cannot point the
  // daemons here at any other machine.
  if (!isCandidate(int(ManagerRole::Resource), name)) {
    dprintfx(D_ALWAYS, "RESD_NOTIFY: %s is not a resource manager of the configuration; the notice is ignored.\n",
             escapeForLog(name.c_str()).c_str());
    return;
  }
  // The name is passed on only when followHolder() returns true; otherwise the notice ends at this
  // master.
  if (followHolder(int(ManagerRole::Resource), name)) forwardRESDnotifications();
}

// ---- 189 ----

void RegMgrnotifyCommandIn::senderRefused() {
  dprintfx(D_ALWAYS, "%s from %s refused: only a daemon of the cluster may name its region manager.\n",
           transaction_name(RegMgrNotifyCmd), escapeForLog(identity().host).c_str());
}

// Like the other two notices, with a further condition in both accepted cases: whether this
// machine announces itself or a master names another, the manager must be among the candidates of
// this machine's own region.
void RegMgrnotifyCommandIn::do_command() {
  std::string from = senderName(machine, identity());
  dprintfx(D_FULLDEBUG, "RegMgrnotifyCommandIn::do_command: Received RegMgrnotify from machine = %s\n", from.c_str());
  dprintfx(D_TRACE, "@@@ RegMgrnotify machine %s\n", from.c_str());
  Master* m = Master::theMaster;
  status = 1;
  if (!m) return;
  // The region manager's own notice is an empty record; a master's names
  // the manager.
  stream->decode();
  const bool named = stream->route(regional_manager, kMaxName) && !regional_manager.empty();
  std::string host = machine ? fwork::machineName(machine) : identity().host;
  const bool local = !host.empty() && Machine::nameCompare(string(host.c_str()), m->my_hostname) == 0;
  if (!named && local) {
    // An empty record carries no name to check, so the local host name is checked in its place.
    // Without this test a region manager started on a machine that is not a candidate would be
    // announced to the others.
    if (!m->isOwnRegionManager(m->my_hostname)) {
      dprintfx(D_ALWAYS,
               "BAD_REGMGR_NOTIFY: Received a bad region manager notify from local RegMgr.But local machine cannot be "
               "the region manager for local machine. So I will ginore this notification.\n");
      return;
    }
    dprintfx(D_ALWAYS,
             "REGMGR_NOTIFY: Notification received from local RegMgr. Forwarding notifications to the cluster.\n");
    m->sendRegMgrnotifications();
    return;
  }
  if (!named) {
    status = 0;
    dprintfx(D_ALWAYS, "REGMGR_NOTIFY: Cannot receive region manager name.\n");
    return;
  }
  const std::string shown = escapeForLog(regional_manager.c_str());
  if (!m->isOwnRegionManager(regional_manager)) {
    dprintfx(D_ALWAYS,
             "BAD_REGMGR_NOTIFY: Received a bad region manager notify from machine %s, which cannot be the region "
             "manager for local machine. So I will ignore this notification.\n",
             shown.c_str());
    return;
  }
  dprintfx(D_ALWAYS, "REGMGR_NOTIFY: Received new region manager: %s\n", shown.c_str());
  underConfigWrite(*m, __PRETTY_FUNCTION__, [&] { m->regmgr_notify(regional_manager); });
}

// A linear search through the region's candidates with the host-name comparison used elsewhere
// here, not a plain text compare. An empty candidate list gives false, so then no region manager
// is accepted.
bool Master::isOwnRegionManager(const string& host) {
  for (const std::string& h : candidates(int(ManagerRole::Region)))
    if (Machine::nameCompare(string(h.c_str()), host) == 0) return true;
  return false;
}

// Tells three groups in turn: the candidates listed after this machine, the daemons of this
// machine, and the machines of the same region that are not candidates. With candidates A, B, C
// and this machine being B, C is told and A is not.
void Master::sendRegMgrnotifications() {
  const VnCluster* c = VnConfig::this_cluster;
  // Without a cluster nothing is sent at all, the local notices included.
  if (!c) return;
  // The notices carry the holder as this master knows it: the spread
  // changes neither it nor the role's state (only taking the role over or
  // handing it back does, together).
  auto notify = [&](const std::string& host) {
    dprintfx(D_FULLDEBUG, "Notifying %s, that region manager is %s\n", escapeForLog(host).c_str(),
             Last_known_RegMgr.c_str());
    auto* out = new ManagerNotifyStreamCommandOut(ManagerRole::Region, Last_known_RegMgr);
    out->destination = VN_XactMaster;
    // The extra reference keeps the notice alive until this function has finished with it, even if
    // the queue is done with it earlier. The destructor is protected, so a notice goes away by its
    // reference count and not by delete. The other senders below use the same pair of calls.
    out->get_ref(__PRETTY_FUNCTION__);
    MachineQueueTable::queueStreamMaster(host, out);
    out->rel_ref(__PRETTY_FUNCTION__);
  };
  // The region's managers after this machine's entry.
  bool after_me = false;
  for (const std::string& host : candidates(int(ManagerRole::Region))) {
    // This machine's own entry acts as the marker and is skipped itself. If it is not in the list,
    // the flag stays false and no candidate is told.
    if (Machine::nameCompare(string(host.c_str()), my_hostname) == 0) {
      after_me = true;
      continue;
    }
    if (after_me) notify(host);
  }
  sendLocalRegMgrnotifications();
  // Every other machine of the region.
  Machine* local = Machine::find_machine(my_hostname, 1);
  auto* lvm = dynamic_cast<VnMachine*>(local);
  // The region is copied while the reference from find_machine() is still held; `lvm` must not be
  // used after the rel_ref() below. A machine that is unknown or of another type gives an empty
  // region.
  const string region = lvm ? lvm->getMyRegion() : string();
  if (local) local->rel_ref(__PRETTY_FUNCTION__);
  const Vector<string>& machines = c->get_machine_list();
  for (int i = 0; i < machines.count; ++i) {
    const string& name = machines.rep[i];
    // Candidates are left out here because the first loop has already decided about them; without
    // this test C in the example above would be told twice.
    if (Machine::nameCompare(name, my_hostname) == 0 || isOwnRegionManager(name)) continue;
    Machine* mm = Machine::find_machine(name, 1);
    auto* vm = dynamic_cast<VnMachine*>(mm);
    // Worked out before the reference is given back, since `vm` points into the same object as
    // `mm`.
    const bool same = vm && strcmp(vm->getMyRegion().c_str(), region.c_str()) == 0;
    if (mm) mm->rel_ref(__PRETTY_FUNCTION__);
    if (same) notify(name.c_str());
  }
}

void Master::regmgr_notify(const string& name) {
  dprintfx(D_FULLDEBUG, "Received REGMGR_NOTIFY. RegMgr machine = %s\n", escapeForLog(name.c_str()).c_str());
  // The result is not used: unlike resd_notify(), this method forwards nothing itself. The caller
  // has already checked that the name is a candidate.
  followHolder(int(ManagerRole::Region), name);
}

// ---- the master's side ----

void Master::initManagerRoles() {
  // Until a region manager becomes known the name stays empty, and sendLocalNotifications() then
  // sends nothing. Name and port are both set before the three role set-ups run.
  Last_known_RegMgr = "";
  MachineQueueTable::setMasterPort(netprocessStreamPort());
  cmr_init();
  resdr_init();
  regmgrr_init();
}

// Reacts to a report in one of three ways. If the daemon reported "a" and this master knows "b",
// the daemon is merely out of date and the local daemons are told "b". If the names agree and the
// manager runs here, the administrators get a mail. In the remaining cases the candidates are
// asked who holds the role.
void Master::managerTimeout(int role, const string& name) {
  const ManagerRole r = static_cast<ManagerRole>(role);
  const RoleText& t = texts(r);
  std::string shown = escapeForLog(name.c_str());
  dprintfx(D_FULLDEBUG, t.reaction, shown.c_str());
  const string& known = r == ManagerRole::Central ? Last_known_CM : r == ManagerRole::Resource ? Last_known_RESD
                                                                                              : Last_known_RegMgr;
  if (strcmp(name.c_str(), known.c_str()) != 0) {
    dprintfx(D_FULLDEBUG, t.stale, shown.c_str(), escapeForLog(known.c_str()).c_str());
    sendLocalNotifications(role);
    return;
  }
  // State 2 means that this master holds the role; managerRequest() uses the same test before it
  // answers.
  if (roleState(role) == 2) {
    dprintfx(D_FULLDEBUG, "%s", t.active);
    int slot = r == ManagerRole::Central ? CM : r == ManagerRole::Resource ? RESD : REGMGR;
    bool runs;
    {
      // The lock covers just the look at the table. The result is kept in a bool, so that the mail
      // and the logging below run without holding up users of the daemon list.
      std::shared_lock<std::shared_mutex> hold(daemon_list_lock);
      runs = daemon_processes[slot] != nullptr;
    }
    // Holding the role is not enough: if the manager's process is gone, control falls through to
    // the questions, as if the role were held elsewhere.
    if (runs) {
      char body[2048];
      // snprintf cuts an overlong text to the buffer and still ends it with a null character, so
      // `body` can be mailed and logged as it is.
      std::snprintf(body, sizeof body, t.mail_body, my_hostname.c_str());
      mail_to_admin(MAIL_SUBJECT_PROBLEM, body, 0);
      dprintfx(D_ALWAYS, "%s", body);
      return;
    }
  }
  sendManagerRequests(role);
}

void Master::cm_timeout(string name) { managerTimeout(int(ManagerRole::Central), name); }
void Master::resd_timeout(string name) { managerTimeout(int(ManagerRole::Resource), name); }
void Master::regmgr_timeout(string name) { managerTimeout(int(ManagerRole::Region), name); }

// Queues one question per candidate and returns without waiting. An answer arrives later as a
// notify command from whichever master holds the role. With no candidates the count 0 is logged
// and nothing is sent.
void Master::sendManagerRequests(int role) {
  const ManagerRole r = static_cast<ManagerRole>(role);
  const RoleText& t = texts(r);
  const std::vector<std::string> list = candidates(role);
  dprintfx(D_FULLDEBUG, t.request_count, static_cast<int>(list.size()));
  // Every candidate, this machine's own entry included.
  for (const std::string& host : list) {
    dprintfx(D_FULLDEBUG, t.request_entry, escapeForLog(host).c_str());
    auto* out = new ManagerRequestCommandOut(r);
    out->get_ref(__PRETTY_FUNCTION__);
    MachineQueueTable::queueStreamMaster(host, out);
    out->rel_ref(__PRETTY_FUNCTION__);
  }
}

void Master::send_CM_requests() { sendManagerRequests(int(ManagerRole::Central)); }
void Master::send_RESD_requests() { sendManagerRequests(int(ManagerRole::Resource)); }
void Master::send_RegMgr_requests() { sendManagerRequests(int(ManagerRole::Region)); }

// The answer is a ManagerNotifyStreamCommandOut naming the holder as this master knows it. At the
// asking master it arrives as a named record and passes the candidate check there before it is
// followed.
void Master::managerRequest(int role, const char* host) {
  const ManagerRole r = static_cast<ManagerRole>(role);
  // Only the holder answers.
  if (roleState(role) != 2) return;
  const string& known = r == ManagerRole::Central ? Last_known_CM : r == ManagerRole::Resource ? Last_known_RESD
                                                                                              : Last_known_RegMgr;
  auto* out = new ManagerNotifyStreamCommandOut(r, known);
  out->retries_left = 1;
  out->destination = VN_XactMaster;
  out->get_ref(__PRETTY_FUNCTION__);
  MachineQueueTable::queueStreamMaster(host, out);
  out->rel_ref(__PRETTY_FUNCTION__);
}

void Master::cm_request(const char* name) { managerRequest(int(ManagerRole::Central), name); }
void Master::resd_request(const char* name) { managerRequest(int(ManagerRole::Resource), name); }
void Master::regmgr_request(const char* name) { managerRequest(int(ManagerRole::Region), name); }

namespace {
constexpr int kLocalNoticeRetries = 7;
}  // namespace

// Queues the known holder's name for the daemons that run on this machine. Who is told depends on
// the role: startd for all three, schedd for central and resource, resd for central only, regmgr
// for resource only.
void Master::sendLocalNotifications(int role) {
  const ManagerRole r = static_cast<ManagerRole>(role);
  const VnCluster* c = VnConfig::this_cluster;
  const string& known = r == ManagerRole::Central ? Last_known_CM : r == ManagerRole::Resource ? Last_known_RESD
                                                                                              : Last_known_RegMgr;
  bool startd, schedd, resd, regmgr;
  {
    // Takes the four answers under one lock, so they describe the same moment, and lets go before
    // queueing. A daemon that ends afterwards merely costs a notice that runs out of retries.
    std::shared_lock<std::shared_mutex> hold(daemon_list_lock);
    startd = daemon_processes[STARTD] != nullptr;
    schedd = daemon_processes[SCHEDD] != nullptr;
    resd = daemon_processes[RESD] != nullptr;
    regmgr = daemon_processes[REGMGR] != nullptr;
  }
  // Without a manager of its own to name, the master tells nobody.
  if (known.empty()) return;
  auto send = [&](int port, int to, bool via_resmgr) {
    auto* out = new ManagerNotifyStreamCommandOut(r, known);
    out->destination = to;
    // A daemon of this machine may still be opening its port (this master
    // started it a moment ago): its notice is tried for about 24 seconds
    // (the queue's growing waits), not once more only.
    out->retries_left = kLocalNoticeRetries;
    out->get_ref(__PRETTY_FUNCTION__);
    if (via_resmgr)
      queueResourceManager(out);
    else
      MachineQueueTable::queueTransaction(my_hostname.c_str(), "local daemon", port, out, SockStream, 0);
    out->rel_ref(__PRETTY_FUNCTION__);
  };
  // The node daemon; for the central and resource manager also the
  // job-queue daemon and the resource manager of this machine.
  if (startd && c) send(c->startd_stream_port, VN_XactStartd, false);
  // A region notice is for the node daemon alone, so the rest is skipped.
  if (r == ManagerRole::Region) return;
  if (schedd && c) send(c->schedd_stream_port, VN_XactSchedd, false);
  // The port 0 is not used: with via_resmgr set, the notice goes through queueResourceManager().
  // For the resource role this is skipped, as that daemon would be told about its own role.
  if (resd && r == ManagerRole::Central) send(0, VN_XactResd, true);
  // The region manager of this machine follows the resource manager.
  if (regmgr && c && r == ManagerRole::Resource)
    send(c->regmgr_stream_port > 0 ? c->regmgr_stream_port : 9680, VN_XactRegMgr, false);
}

void Master::sendLocalCMnotifications() { sendLocalNotifications(int(ManagerRole::Central)); }
void Master::sendLocalRESDnotifications() { sendLocalNotifications(int(ManagerRole::Resource)); }
void Master::sendLocalRegMgrnotifications() { sendLocalNotifications(int(ManagerRole::Region)); }

}  // namespace master
