// RegionIntake: see RegionIntake.h.
#include "resmgr/RegionIntake.h"

#include <errno.h>

#include <string>

#include "lib/log/DebugFlags.h"
#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Elements.h"
#include "lib/model/ForwardedMachines.h"
#include "lib/model/VnAdapter.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnRegion.h"
#include "lib/net/VnStream.h"
#include "lib/process/SenderRules.h"
#include "lib/thread/ControlLock.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/MachineQueueTable.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrMachine.h"
#include "resmgr/RmEvent.h"

namespace resmgr {

namespace {

// Takes in what region managers send: the notice that one is now active, its sign of life,
// heartbeat statuses and forwarded machine data. The first two are applied at once on the
// connection. The other two are only read there as one buffer, then queued as a
// RegionLocalTransaction on the sender's local queue, which decodes and applies them. The buffer
// has one owner at a time, passing from the reader to the local transaction and, for forwarded
// data, on to the relay for the central manager. Entries for machines the sender does not manage
// are read past, not applied.
constexpr int HB_UNKNOWN = 0;

ResMgrMachine* asResMgr(Machine* m) { return dynamic_cast<ResMgrMachine*>(m); }

// Takes over `t`, so callers must not use it after this call. When the queue refuses it, raising
// the count and dropping it again destroys the transaction.
void queueLocal(ResMgrMachine* m, OutboundTransAction* t) {
  if (!MachineQueueTable::queueLocal(m, t)) {
    t->get_ref("RegionIntake::queueLocal");
    t->rel_ref("RegionIntake::queueLocal");  // never queued: gone with its buffer
  }
}

// Reads the request's one datum; false (logged with `what`) when it cannot.
std::unique_ptr<datum> readBuffer(VnStream& s, const char* what, const char* host) {
  // `what` is used as the log format, so it must hold exactly one %s, which takes `host`.
  auto data = std::make_unique<datum>();
  s.decode();
  if (!s.route(*data)) {
    dprintfx(D_ALWAYS, what, host);
    return nullptr;
  }
  return data;
}

// The adapters of the current machines of `region` with an address and a
// netmask start again from an unknown heartbeat status.
void resetRegionAdapters(const string& region) {
  static const char* fn = "virtual void RegMgrNotifyCommand::do_command()";
  for (Machine* base : Machine::all_machines()) {
    auto* m = asResMgr(base);
    if (!m || !m->isCurrent()) continue;
    string mine;
    {
      // Read lock for the comparison only; machines of other regions are never locked for change.
      MachineLock hold(m, fn, MachineLock::Read);
      mine = m->getMyRegion();
    }
    if (mine != region) continue;
    // Locked anew without MachineLock::Read, because the adapters are changed under it.
    MachineLock hold(m, fn);
    for (int i = 0; i < m->adapter_list.size(); ++i) {
      VnAdapter* a = m->adapter_list[i];
      if (a && !a->interface_address.empty() && !a->interface_netmask.empty()) a->set_heartbeat_status(HB_UNKNOWN);
    }
  }
}

}  // namespace

// Copies the machine's region under a read lock it takes itself, then asks whether the named host
// is a manager of that region. A machine without a region is managed by nobody here.
// RegionLocalTransaction calls it before taking its own lock on the machine.
bool managesMachine(const std::string& region_manager, ResMgrMachine* m) {
  string region;
  {
    MachineLock hold(m, "bool managesMachine(const string&, ResMgrMachine*)", MachineLock::Read);
    region = m->getMyRegion();
  }
  return !region.empty() && sender::isRegionManagerHost(region_manager, region.c_str());
}

// ---- 189: the sender is now its region's active manager

void RegMgrNotifyCommand::do_command() {
  ResMgrDaemon* d = ResMgrDaemon::theResMgr;
  ResMgrMachine* sender = asResMgr(machine);
  dprintfx(D_TRACE, "@@@ RegMgrNotifyCommand\n");
  status = 0;
  if (!d || !sender) return;
  const char* host = sender->name.c_str();
  stream->decode();
  // Holds the decoded region under one reference, which each path below must release. As in any
  // decode through `e`, a different object coming back counts as failure and is discarded
  // separately.
  auto* received = new VnRegion();
  received->get_ref("RegMgrNotifyCommand");
  Element* e = received;
  status = Element::route_decode(*stream, e) && e == received;
  if (e != received) Element::discard(e);
  if (!status) {
    dprintfx(D_ALWAYS, "REGION_MGR_NOTIFY: Failed to received region object from machine %s.\n", host);
    received->rel_ref("RegMgrNotifyCommand");
    return;
  }
  // A copy, because resetRegionAdapters needs the name after `received` has been released.
  const string region = received->get_name();
  const std::string shown = escapeForLog(region.c_str());
  dprintfx(D_FULLDEBUG, "REGION_MGR_NOTIFY: Received new region manager %s for region %s.\n", host, shown.c_str());
  // A region found here comes with a reference labelled "VnCluster::getRegion", to be released on
  // both paths that have one.
  VnRegion* configured = d->my_cluster ? d->my_cluster->getRegion(region) : nullptr;
  // The sender's claim is checked against the configured managers before anything changes; a
  // refused sender gets neither the up bit nor a new timestamp.
  if (configured && !sender::isRegionManagerHost(host, region.c_str())) {
    dprintfx(D_ALWAYS, "REGION_MGR_NOTIFY: machine %s is not a region manager of region %s; ignored.\n", host,
             shown.c_str());
    configured->rel_ref("VnCluster::getRegion");
    received->rel_ref("RegMgrNotifyCommand");
    status = 0;
    return;
  }
  {
    // Timestamp and up bit change under one lock, so RegMgrInfoInboundTransaction, which tests the
    // bit under the same machine's lock, sees both or neither.
    MachineLock hold(sender, "virtual void RegMgrNotifyCommand::do_command()");
    sender->touchRegmgr();
    sender->setBits(RM_REGMGR_UP);
  }
  if (!configured) {
    dprintfx(D_ALWAYS,
             "REGION_MGR_NOTIFY: bad state! Receive REGION_MGR_NOTIFY from machine %s, but there is no region "
             "definition for %s on Resource Manager machine.\n",
             host, shown.c_str());
    received->rel_ref("RegMgrNotifyCommand");
    return;
  }
  const int interval = received->get_adapterHeartbeatInterval();
  const int retries = received->get_adapterHeartbeatRetries();
  dprintfx(D_FULLDEBUG,
           "REGION_MGR_NOTIFY: region %s : adapter_heartbeat_interval is %d, adapter_heartbeat_retries is %d.\n",
           shown.c_str(), interval, retries);
  // The configured region takes over the interval and retries the manager reported; the received
  // object serves only to carry them.
  configured->set_adapterHeartbeatInterval(interval);
  configured->set_adapterHeartbeatRetries(retries);
  configured->set_activeRegMgr(sender->name);
  configured->rel_ref("VnCluster::getRegion");
  received->rel_ref("RegMgrNotifyCommand");
  resetRegionAdapters(region);
}

// ---- 208: the active region manager is alive

void RegMgrInfoInboundTransaction::do_command() {
  ResMgrMachine* sender = asResMgr(machine);
  // Set before the sender check, so a message from an unknown machine also ends with status 1 and
  // changes nothing.
  status = 1;
  if (!sender) return;
  stream->skiprecord();
  dprintfx(D_TRACE, "@@@ RegMgrInfo machine %s\n", sender->name.c_str());
  MachineLock hold(sender, "virtual void RegMgrInfoInboundTransaction::do_command()");
  // A sign of life refreshes the timestamp only after RegMgrNotifyCommand has set the bit; it does
  // not bring a manager up by itself.
  if (sender->hasBits(RM_REGMGR_UP)) {
    dprintfx(D_FULLDEBUG, "REGION_MGR_UPDATE: update timestamp for region manager machine %s\n",
             sender->name.c_str());
    sender->touchRegmgr();
  } else {
    dprintfx(D_ALWAYS, "REGION_MGR_UPDATE: bad state! the machine %s is in REGMGR_DOWN now.\n",
             sender->name.c_str());
  }
}

// ---- 206: heartbeat status of the region's machines

void HeartbeatStatusInboundTransaction::do_command() {
  ResMgrMachine* sender = asResMgr(machine);
  status = 0;
  if (!sender) return;
  const char* host = sender->name.c_str();
  dprintfx(D_TRACE, "@@@ Heartbeat status from regional manager %s\n", host);
  std::unique_ptr<datum> data = readBuffer(
      *stream, "HeartbeatStatusInboundTransaction: Cannot receive machine context buffer from regional manager at %s\n",
      host);
  if (!data) return;
  stream->skiprecord();
  stream->encode();
  int one = 1;
  // The acknowledgement says the buffer arrived, not that it was applied: decoding happens later
  // on the local queue. If it cannot be sent, the buffer is dropped here and nothing is queued.
  if (!stream->route(one) || !stream->endofrecord(1)) {
    dprintfx(D_ALWAYS, "Could not send ack after receiving heartbeat status data, errno=%d.\n", errno);
    return;
  }
  status = 1;
  // The new transaction owns the buffer and takes its own reference to the sender, so both outlast
  // this command.
  queueLocal(sender, new RegionLocalTransaction(SendHeartbeatStatusCmd, sender, std::move(data)));
}

// ---- 228: the region's forwarded machines

void ForwardStartdInfoInboundTransaction::do_command() {
  ResMgrDaemon* d = ResMgrDaemon::theResMgr;
  ResMgrMachine* sender = asResMgr(machine);
  status = 0;
  if (!d || !sender) return;
  const char* host = sender->name.c_str();
  std::unique_ptr<datum> data = readBuffer(*stream, "Cannot receive context buffer from region at %s\n", host);
  if (!data) return;
  stream->skiprecord();
  dprintfx(D_TRACE, "@@@ ForwardStartdInfo machine %s\n", host);
  // Unlike the heartbeat command, this one sends no acknowledgement; it updates the daemon's
  // record of the sender before the data is queued.
  d->region_manager_update(sender);
  status = 1;
  queueLocal(sender, new RegionLocalTransaction(ForwardStartdInfoTransaction, sender, std::move(data)));
}

// ---- the application on the region manager's local queue

RegionLocalTransaction::RegionLocalTransaction(int command, ResMgrMachine* region_manager,
                                               std::unique_ptr<datum> data)
    : OutboundTransAction(command, SockStream), regmgr_(region_manager), data_(std::move(data)) {
  // Both ends are the resource manager: do_command works from data_ and does not use the
  // connection's stream.
  origin = VN_XactResd;
  destination = VN_XactResd;
  // Keeps the region manager alive while the transaction waits in the queue; the destructor
  // releases it.
  if (regmgr_) regmgr_->get_ref("RegionLocalTransaction");
}

RegionLocalTransaction::~RegionLocalTransaction() {
  if (regmgr_) regmgr_->rel_ref("RegionLocalTransaction");
}

void RegionLocalTransaction::set_thread_control() { fwork::loseControl(); }

// Applied once, with no retry. applyForward may give data_ away, after which another run would
// stop at do_command's null check.
int RegionLocalTransaction::reInit(int) { return DEQUEUE; }

void RegionLocalTransaction::do_command() {
  // Set once for both kinds of work; a buffer that fails to decode is logged and leaves the status
  // at 1.
  status = 1;
  if (!regmgr_ || !data_) return;
  if (command == SendHeartbeatStatusCmd)
    applyHeartbeatStatus();
  else
    applyForward();
}

void RegionLocalTransaction::applyHeartbeatStatus() {
  ResMgrDaemon* d = ResMgrDaemon::theResMgr;
  const char* from = regmgr_->name.c_str();
  dprintfx(D_TRACE, "@@@ Heartbeat status local transaction %s\n", from);
  VnStream in(*data_, XDR_DECODE);
  in.routeFlag(VN_XactRegMgr, VN_XactResd, SendHeartbeatStatusCmd);
  int count = 0;
  // The count comes from the buffer, so it is bounded before the loop uses it. Zero is accepted
  // and applies nothing.
  if (!in.route(count) || count < 0 || count > forwarded::kMaxMachinesPerGroup) {
    dprintfx(D_ALWAYS, "HeartbeatStatusInboundTransaction: Failed to decode number of machines from regional manager at %s.\n",
             from);
    return;
  }
  dprintfx(D_ALWAYS, "HeartbeatStatusLocalTransaction: Routed machine count(%d) from regional manager at %s.\n", count,
           from);
  // Each entry is a name, a type and the machine's values, with nothing to find the next entry by
  // except reading this one to its end. With three entries, a foreign machine at index 1 is read
  // past and index 2 is still applied; if index 1 fails to decode, index 0 stays applied and index
  // 2 is not read.
  for (int i = 0; i < count; ++i) {
    string name;
    int type = 0;
    if (!in.route(name, forwarded::kMaxNameBytes) || name.empty()) {
      dprintfx(D_ALWAYS, "HeartbeatStatusLocalTransaction: Failed to extract machine name(%d) from buffer.\n", i);
      return;
    }
    const std::string shown = escapeForLog(name.c_str());
    // The reference is released through `base`, not `m`, because a machine that is not a
    // ResMgrMachine leaves `m` null but still has to be released.
    Machine* base = Machine::find_machine(name, 1);
    auto* m = asResMgr(base);
    dprintfx(D_TRACE, "@@@ Heartbeat status for machine %s\n", shown.c_str());
    const bool ours = m && m->isCurrent() && managesMachine(from, m);
    // The type is read whether or not the machine is the sender's, to bring the stream to the
    // values that follow.
    bool ok = in.route(type) && type == VN_MachineType;
    if (ok && !ours) {
      // Read past into a scratch machine: the entries after it follow.
      dprintfx(D_ALWAYS, "HeartbeatStatusLocalTransaction: machine %s is not a machine of a region of %s; entry skipped.\n",
               shown.c_str(), from);
      ok = forwarded::skipMachineValues(in);
    } else if (ok) {
      // Filled under the machine's lock but raised after that block ends, so the daemon's event
      // work does not run while the lock is held.
      RmEvent* event = nullptr;
      {
        MachineLock hold(m, "virtual void HeartbeatStatusLocalTransaction::do_command()");
        ok = in.enterNested();
        if (ok) {
          // leaveNested follows even when route fails, so each successful enterNested is matched.
          ok = m->route(in) != 0;
          in.leaveNested();
        }
        if (ok) {
          dprintfx(D_ALWAYS, "HeartbeatStatusLocalTransaction: Routed machine context for %s.\n", shown.c_str());
          // A machine reported as "Down" goes through startd_down and makes no adapter event;
          // other states make an event carrying the machine's name.
          if (strcmpx(m->startd_state.c_str(), "Down") == 0) {
            m->startd_down();
          } else {
            auto* ev = new MachineUpdateAdapterRmEvent();
            ev->machines.insert(m->name);
            event = ev;
          }
        }
      }
      if (event && d)
        d->raiseEvent(event, "Send VNR_MACHINE_UPDATE_ADAPTER_EVENT for machine %s to all registered processes.\n",
                      m->name.c_str());
      else if (event)
        Element::discard(event);
    }
    // Released before the result is tested, so the early return below owes nothing.
    if (base) base->rel_ref("HeartbeatStatusLocalTransaction");
    if (!ok) {
      dprintfx(D_ALWAYS,
               "HeartbeatStatusLocalTransaction: Failed to buffer machine context %d from regional manager %s. Number "
               "of machines %d\n",
               i, from, count);
      return;
    }
  }
}

void RegionLocalTransaction::applyForward() {
  static const char* fn = "virtual void ForwardStartdInfoLocalTransaction::do_command()";
  ResMgrDaemon* d = ResMgrDaemon::theResMgr;
  const char* from = regmgr_->name.c_str();
  {
    // Reads directly from data_, so this block must end before data_ is moved into the relay.
    VnStream in(*data_, XDR_DECODE);
    in.routeFlag(VN_XactRegMgr, VN_XactResd, ForwardStartdInfoTransaction);
    std::string error;
    // Called by forwarded::decode with a host and the stream at its values. Both branches consume
    // those values, since the next machine's data follows them, and the result reports whether
    // that worked.
    auto apply = [&](const std::string& group, const std::string& host, VnStream& s) {
      const std::string shown = escapeForLog(host);
      dprintfx(D_MACHINE, "Receiving machine group %s.\n", escapeForLog(group).c_str());
      Machine* base = Machine::find_machine(host.c_str(), 1);
      auto* m = asResMgr(base);
      bool ok;
      if (!m || !m->isCurrent() || !managesMachine(from, m)) {
        dprintfx(D_ALWAYS, "ForwardStartdInfo: machine %s is not a machine of a region of %s; skipped.\n",
                 shown.c_str(), from);
        ok = forwarded::skipMachineValues(s);
      } else {
        ok = m->forwardedInfo(s, regmgr_) != 0;
      }
      if (base) base->rel_ref("ForwardStartdInfoLocalTransaction");
      return ok;
    };
    // A decoding error is only logged: the version forward to the job-queue daemons and the relay
    // below still take place.
    if (!forwarded::decode(in, apply, error)) dprintfx(D_ALWAYS, "%s\n", escapeForLog(error).c_str());
  }
  if (!d) return;
  dprintfx(D_FULLDEBUG, "%s: Forwarding startd version to schedd daemons.\n", fn);
  std::vector<ResMgrMachine*> none;
  d->forwardStartdUpdateInfoToSchedd(none, 1);
  dprintfx(D_FULLDEBUG, "%s: Forwarding startd update info to central manager daemon.\n", fn);
  if (d->cmName().empty()) return;  // no central manager: the buffer goes with this transaction
  // Passes the buffer on whole, including entries skipped above as not the sender's. data_ is null
  // from here on.
  auto* relay = new RelayStartdInfoOutboundTransaction(std::move(data_));
  if (!d->queueCollector(relay)) {
    // A refused relay is destroyed by this pair, as in queueLocal, and the buffer goes with it.
    relay->get_ref(fn);
    relay->rel_ref(fn);
  }
}

// ---- the relay to the central manager

RelayStartdInfoOutboundTransaction::RelayStartdInfoOutboundTransaction(std::unique_ptr<datum> data)
    : OutboundTransAction(ForwardStartdInfoTransaction, SockStream), data_(std::move(data)) {
  // Reuses the command number of the incoming forward, now from the resource manager to the
  // central manager.
  origin = VN_XactResd;
  destination = VN_XactCM;
}

void RelayStartdInfoOutboundTransaction::set_thread_control() { fwork::loseControl(); }

void RelayStartdInfoOutboundTransaction::do_command() {
  ResMgrDaemon* d = ResMgrDaemon::theResMgr;
  // Having no buffer or daemon, or a central manager that does not take forwards, counts as done
  // and not as a failed send. After a real failure the buffer is still here, and reInit allows
  // further attempts up to kTries: were that 3, counting from 0, two calls would return RETRY and
  // the third DEQUEUE.
  status = 1;
  if (!data_ || !d || !d->cmTakesForwards()) return;
  dprintfx(D_ALWAYS, "Relaying region manager's startd info to CM\n");
  stream->encode();
  // Sent as a copy: the buffer stays for a retry.
  datum copy(*data_);
  status = stream->route(copy);
  if (status) status = stream->endofrecord(1);
  if (!status) dprintfx(D_ALWAYS, "FORWARD_STARTD_INFO: Failed to relay the region manager's buffer.\n");
}

// Counted here: an attempt whose connection could not be made counts too.
int RelayStartdInfoOutboundTransaction::reInit(int) { return ++attempts_ < kTries ? RETRY : DEQUEUE; }

}  // namespace resmgr
