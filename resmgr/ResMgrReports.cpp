// ResMgrReports: see ResMgrReports.h.
#include "resmgr/ResMgrReports.h"

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "lib/log/DebugFlags.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Elements.h"
#include "lib/model/VnMachineGroup.h"
#include "lib/net/VnStream.h"
#include "lib/thread/ControlLock.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/MachineQueueTable.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrMachine.h"

namespace resmgr {


namespace {

// Applies what the cluster's daemons report to the resource manager's machine objects and tells
// the registered schedulers about it. An inbound transaction only copies its datum off the
// connection and hands it to a ReportLocalTransaction, whose do_command() picks the decoder by
// command number. A node daemon's shutdown takes the same path without a datum, while a job-queue
// daemon's shutdown is applied at once. Machine fields changed here are mostly guarded by a
// MachineLock, and machines and transactions are kept alive by reference counts.
ResMgrMachine* asResMgr(Machine* m) { return dynamic_cast<ResMgrMachine*>(m); }

const char* hostOf(Machine* m) { return m ? m->name.c_str() : "an unknown machine"; }

// Ownership of t passes to the queue. When queueing fails, one reference is taken and dropped so
// that the count falls to zero and the transaction destroys itself; its destructor is protected,
// so it cannot simply be deleted here.
void queueLocal(ResMgrMachine* m, OutboundTransAction* t) {
  if (!MachineQueueTable::queueLocal(m, t)) {
    t->get_ref("queueLocal");
    t->rel_ref("queueLocal");  // never queued: gone
  }
}

}  // namespace

// ---- the base of the daemons' transactions

void InboundColTransAction::senderRefused() {
  // The last text also serves AnyConfigured, the kind that the node-daemon transactions pass. A
  // transaction without a stream is logged as command 0.
  dprintfx(D_ALWAYS, "%s from %s refused: %s.\n", transaction_name(stream ? stream->routeCommand() : 0),
           hostOf(machine),
           who_ == ScheddHost      ? "not the daemon user of a job-queue daemon of the configuration"
           : who_ == RegionMgrHost ? "not the daemon user of a region manager of the configuration"
                                   : "not the daemon user of a node daemon of the configuration");
}

void InboundColTransAction::log_trans_start() {
  ResMgrInbound::log_trans_start();
  ResMgrMachine* m = asResMgr(machine);
  if (!m) return;
  // A RemoteScheddResetCmd does not count as a report, so it leaves RM_REPORTED as it was.
  if (stream && stream->routeCommand() == RemoteScheddResetCmd) return;
  MachineLock hold(m, "virtual void InboundColTransAction::log_trans_start()");
  m->setBits(RM_REPORTED);
}

// ---- 20, 120, 19: reception

void ReportInboundTransaction::do_command() {
  ResMgrMachine* m = asResMgr(machine);
  const int command = stream->routeCommand();
  auto data = std::make_unique<datum>();
  stream->decode();
  // The cast result is tested first, so a sender that is no ResMgrMachine fails without its datum
  // being read, and hostOf() still finds something to print.
  if (!m || !stream->route(*data)) {
    dprintfx(D_ALWAYS,
             command == StartdInfoTransaction ? "Cannot receive context buffer from startd at %s\n"
             : command == SendAllAdapters     ? "SendAllAdapters: Cannot receive machine's adapter list buffer from Startd at %s\n"
                                              : "Cannot receive context buffer from schedd at %s\n",
             hostOf(machine));
    status = 0;
    return;
  }
  stream->skiprecord();
  ResMgrDaemon* d = ResMgrDaemon::theResMgr;
  // This test comes after the datum and its record have been consumed, so an ignored report leaves
  // nothing unread in the stream. Only StartdInfoTransaction is dropped; adapter lists and
  // job-queue reports go on to the queue.
  if (command == StartdInfoTransaction && d && d->localMachineInRegion()) {
    dprintfx(D_ALWAYS, "Startd update from machine %s is ignored because there is region manager configured.\n",
             m->name.c_str());
    return;
  }
  dprintfx(D_TRACE,
           command == StartdInfoTransaction ? "@@@ StartdInfo machine %s\n"
           : command == SendAllAdapters     ? "@@@ SendAllAdapters machine %s\n"
                                            : "@@@ ScheddInfo %s\n",
           m->name.c_str());
  // The datum moves into the local transaction, which can then run after this connection has
  // ended.
  queueLocal(m, new ReportLocalTransaction(command, m, std::move(data)));
}

// ---- the local application

ReportLocalTransaction::ReportLocalTransaction(int command, ResMgrMachine* m, std::unique_ptr<datum> data)
    : OutboundTransAction(command, SockStream), machine_(m), data_(std::move(data)) {
  origin = VN_XactResd;
  destination = VN_XactResd;
  // Held until the destructor, so the machine outlives the time the transaction waits in the
  // queue.
  if (machine_) machine_->get_ref("ReportLocalTransaction");
}

ReportLocalTransaction::~ReportLocalTransaction() {
  if (machine_) machine_->rel_ref("ReportLocalTransaction");
}

void ReportLocalTransaction::set_thread_control() { fwork::loseControl(); }

int ReportLocalTransaction::reInit(int) { return DEQUEUE; }

bool ReportLocalTransaction::simulatorMode() {
  // The environment is read at each node-daemon report, and an unset variable means normal
  // operation.
  const char* sim = getenv("VN_SIMULATOR");
  return sim && strcmpx(sim, "1") == 0;
}

// In simulator mode one node daemon stands for its whole machine group:
// its report is applied to every other member as well.  Those members have
// no job-queue daemon running.
void ReportLocalTransaction::applyToGroup(int sender) {
  dprintfx(D_ALWAYS, "%s: VN_SIMILUTOR mode - propogate this Startd info to all machines.\n",
           "virtual void StartdInfoLocalTransaction::do_command()");
  // The names are copied under the sender's read lock and the lock is dropped before the loop, so
  // no lock on the sender is held while another member is looked up and locked.
  std::vector<std::string> names;
  {
    MachineLock hold(machine_, "virtual void StartdInfoLocalTransaction::do_command()", MachineLock::Read);
    if (VnMachineGroup* group = machine_->get_machine_group()) {
      for (int i = 0; i < group->members.count; ++i) names.emplace_back(group->members[i].c_str());
      // Gives back the reference that get_machine_group() took.
      group->rel_ref("VnMachine::get_machine_group");
    }
  }
  for (const std::string& name : names) {
    // The sender is skipped because do_command() applies the report to it afterwards. In a group
    // of A, B and C where A reports, this loop handles B and C.
    if (name == machine_->name.c_str()) continue;
    Machine* base = Machine::find_machine(name.c_str(), 1);
    if (!base) continue;
    if (auto* m = dynamic_cast<ResMgrMachine*>(base)) {
      m->setBits(RM_REPORTED);
      // A new stream for each member lets the same datum be decoded again from its start.
      VnStream in(*data_, XDR_DECODE);
      in.routeFlag(sender, VN_XactResd, command);
      m->startdInfo(in);
      MachineLock hold(m, "virtual void StartdInfoLocalTransaction::do_command()");
      // The change bit is set only on a real change: a value of 1 becomes 0 and is marked, a value
      // already 0 stays unmarked.
      if (m->schedd_running != 0) {
        m->schedd_running = 0;
        m->setChangeBit(VN_VarScheddRunning);
      }
    }
    // Balances find_machine() for every machine found, including one that is no ResMgrMachine.
    base->rel_ref("Machine::find_machine");
  }
}

void ReportLocalTransaction::do_command() {
  ResMgrDaemon* d = ResMgrDaemon::theResMgr;
  // Set before any decoding, so a report that cannot be decoded still ends as a finished
  // transaction.
  status = 1;
  if (!machine_) return;
  // The sender's kind: the decoders route as it wrote.
  const int sender = command == ScheddInfoTransaction ? VN_XactSchedd : VN_XactStartd;
  switch (command) {
    case StartdInfoTransaction: {
      // The other members are served first, each from its own stream, so the datum is still
      // complete for the sender's own decode below.
      if (simulatorMode()) applyToGroup(sender);
      VnStream in(*data_, XDR_DECODE);
      in.routeFlag(sender, VN_XactResd, command);
      machine_->startdInfo(in);
      // Asked also when the report could not be decoded.
      if (d) d->reportArrived();
      break;
    }
    case SendAllAdapters: {
      dprintfx(D_TRACE, "@@@ SendAllAdaptersLocalTransaction from %s\n", machine_->name.c_str());
      if (data_) {
        // The decode writes straight into the machine, so the lock spans both the decode and the
        // change bit.
        MachineLock hold(machine_, "virtual void SendAllAdaptersLocalTransaction::do_command()");
        VnStream in(*data_, XDR_DECODE);
        in.routeFlag(sender, VN_XactResd, command);
        Element* e = machine_;
        // Since e starts as machine_, the decoder fills the existing object. If it comes back
        // pointing elsewhere, the values did not land in this machine, and that counts as an
        // error.
        if (!Element::route_decode(in, e) || e != machine_)
          dprintfx(D_ALWAYS,
                   "SendAllAdaptersInboundTransaction::do_command: Error receiving machine context from Startd at %s\n",
                   machine_->name.c_str());
        else
          machine_->setChangeBit(VN_VarAdapterList);
      }
      // The lock's block has ended by now, so the event is raised without holding the machine.
      if (d) {
        auto* ev = new MachineUpdateAdapterRmEvent();
        ev->machines.insert(machine_->name);
        d->raiseEvent(ev, "Send VNR_MACHINE_UPDATE_ADAPTER_EVENT for machine %s to all registered processes.\n",
                      machine_->name.c_str());
      }
      break;
    }
    case ScheddInfoTransaction: {
      VnStream in(*data_, XDR_DECODE);
      in.routeFlag(sender, VN_XactResd, command);
      machine_->scheddInfo(in);
      break;
    }
    case StartdShutdownCmd: {
      dprintfx(D_ALWAYS | D_TRACE, "@@@ StartdShutdownLocal machine %s\n", machine_->name.c_str());
      {
        // The state, the flag and the bit change under one lock, so another thread that takes it
        // sees the machine either wholly up or wholly down. This case must not touch data_, which
        // is null for a shutdown.
        MachineLock hold(machine_, "virtual void StartdShutdownLocalTransaction::do_command()");
        machine_->touch();
        machine_->set_startd_running(0);
        machine_->clearBits(RM_STARTD_UP);
        machine_->set_startd_state("Down");
      }
      if (d) {
        d->_need_update = true;
        dprintfx(D_FULLDEBUG, "need_update flag is set to %d.\n", 1);
        auto* ev = new MachineDownRmEvent();
        ev->name = machine_->name;
        d->raiseEvent(ev, "Send VNR_MACHINE_DOWN_EVENT for machine %s to all registered processes.\n",
                      machine_->name.c_str());
      }
      break;
    }
    default:
      break;
  }
}

// ---- 27, 24: shutdown notices

void StartdShutdownCommand::do_command() {
  ResMgrMachine* m = asResMgr(machine);
  dprintfx(D_ALWAYS | D_TRACE, "@@@ StartdShutdown machine %s\n", hostOf(machine));
  status = 1;
  // Going through the machine's local queue keeps the shutdown behind reports queued earlier, so
  // an older report cannot bring the machine back up after it.
  if (m) queueLocal(m, new ReportLocalTransaction(StartdShutdownCmd, m, nullptr));
}

void ScheddShutdownCommand::do_command() {
  ResMgrMachine* m = asResMgr(machine);
  ResMgrDaemon* d = ResMgrDaemon::theResMgr;
  dprintfx(D_ALWAYS | D_TRACE, "@@@ ScheddShutdown machine %s\n", hostOf(machine));
  status = 1;
  if (!m || !d) return;
  // The queues are locked before the machine and unlocked after it; taking the two in the opposite
  // order elsewhere could deadlock.
  d->lockQueues("ScheddShutdownCommand::do_command");
  {
    MachineLock hold(m, "virtual void ScheddShutdownCommand::do_command()");
    m->touch();
    m->set_connected(0);
    // A machine not marked RM_SCHEDD_UP is only touched and disconnected.
    if (m->hasBits(RM_SCHEDD_UP)) m->schedd_down();
  }
  d->unlockQueues("ScheddShutdownCommand::do_command");
  // A daemon that ended sends no list until it is back.
  d->job_intake.gone(m->name.c_str());
}

// ---- 14: the active job-queue daemons

int GetActiveScheddsInboundTransaction::commandFilter() {
  // Zero lets the request go on and 1 refuses it. Without a daemon object there is no
  // configuration to check against, so the request is refused.
  ResMgrDaemon* d = ResMgrDaemon::theResMgr;
  if (d && d->isConfiguredMachine(machine)) return 0;
  dprintfx(D_ALWAYS, "GetActiveScheddsCmd from %s refused: not a machine of the configuration.\n", hostOf(machine));
  return 1;
}

void GetActiveScheddsInboundTransaction::do_command() {
  ResMgrDaemon* d = ResMgrDaemon::theResMgr;
  dprintfx(D_TRACE, "@@@ GetActiveScheddsCmd\n");
  // The empty request record has to be passed before the stream turns round to encode the answer.
  stream->skiprecord();
  std::vector<ResMgrMachine*> active;
  if (d) d->get_active_schedds(active, 0);
  stream->encode();
  for (ResMgrMachine* m : active) {
    Element* e;
    {
      // The name is copied under the read lock and sent after it is released, so a slow receiver
      // does not hold up the machine.
      MachineLock hold(m, "virtual void GetActiveScheddsInboundTransaction::do_command()", MachineLock::Read);
      e = Element::allocate_string(m->name);
    }
    if (!Element::route_encode(*stream, e)) dprintfx(D_ALWAYS, "Cannot send schedd name %s\n", m->name.c_str());
    Element::discard(e);
  }
  // No count goes ahead of the names, so this integer is what tells the receiver that the list is
  // over. With no active daemon it is the whole answer.
  send_ending_integer();
  status = 1;
}

}  // namespace resmgr
