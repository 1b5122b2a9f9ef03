// MasterControl: see MasterControl.h.
#include "master/MasterControl.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "lib/config/VnConfig.h"
#include "lib/log/LogText.h"
#include "lib/log/Printer.h"
#include "lib/log/dprintfx.h"
#include "lib/model/CtlParms.h"
#include "lib/model/Element.h"
#include "lib/model/Elements.h"
#include "lib/model/VnCluster.h"
#include "lib/net/VN_RouteDaemon.h"
#include "lib/net/VnStream.h"
#include "lib/process/Mailer.h"
#include "lib/process/SenderRules.h"
#include "lib/thread/Thread.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/MachineQueueTable.h"
#include "lib/trans/PeerMachine.h"
#include "master/DaemonProcess.h"
#include "master/Master.h"

namespace master {

namespace {

// Tries of an empty or parameter order before it is given up.
constexpr int kOrderAttempts = 3;

struct TypeRow {
  int type;
  ControlRow row;
};

constexpr TypeRow kRows[] = {
    {CtlParms::SHUTDOWN, {"SHUTDOWN", ControlAction::Shutdown}},
    {CtlParms::RECYCLE, {"RECYCLE", ControlAction::Recycle}},
    {CtlParms::REREAD_CONFIG, {"RECONFIG", ControlAction::Reconfig}},
    {CtlParms::DRAIN, {"DRAIN", ControlAction::DrainStartd}},
    {CtlParms::DRAINSTARTD, {"DRAINSTARTD", ControlAction::DrainStartd}},
    {CtlParms::DRAINSCHEDD, {"DRAINSCHEDD", ControlAction::DrainSchedd}},
    {CtlParms::DRAINCLASS, {"DRAINCLASS", ControlAction::DrainClass}},
    {CtlParms::FLUSH, {"FLUSH", ControlAction::Flush}},
    {CtlParms::SUSPEND, {"SUSPEND", ControlAction::Suspend}},
    {CtlParms::RESUME, {"RESUME", ControlAction::ResumeStartd}},
    {CtlParms::RESUMESTARTD, {"RESUMESTARTD", ControlAction::ResumeStartd}},
    {CtlParms::RESUMESCHEDD, {"RESUMESCHEDD", ControlAction::ResumeSchedd}},
    {CtlParms::RESUMECLASS, {"RESUMECLASS", ControlAction::ResumeClass}},
    {CtlParms::CAPTURE, {"CAPTURE", ControlAction::Capture}},
    {CtlParms::DUMPLOGS, {"DUMPLOGS", ControlAction::Dumplogs}},
    {CtlParms::DUMPLOCKS, {"DUMPLOCKS", ControlAction::Dumplocks}},
};

// The reconfiguration a control request asks for, on a thread of its own
// as a SIGHUP's: the request's transaction holds the control lock, which
// must not be held while the configuration lock is taken for writing.
void reconfigThread(void* master) {
  auto* m = static_cast<Master*>(master);
  m->refreshFromConfigHosts();
  m->config_lock.pr("Master::reconfigThread");
  m->reconfigCmd();
  m->config_lock.v("Master::reconfigThread");
}

void recycleThread(void* master) { static_cast<Master*>(master)->restart_master(); }

CtlParms* copyOf(const CtlParms& p) {
  auto* c = new CtlParms(p.cmd_type);
  c->uid = p.uid;
  c->user_name = p.user_name;
  c->ctl_type = p.ctl_type;
  c->command_list = p.command_list;
  c->stamp = p.stamp;
  c->step_id = p.step_id;
  c->command = p.command;
  return c;
}

bool firstWordEmpty(const CtlParms* p) { return !p || p->command_list.size() == 0 || p->command_list[0].empty(); }

}  // namespace

ControlRow controlRow(int type) {
  for (const TypeRow& r : kRows)
    if (r.type == type) return r.row;
  return {"unknown", ControlAction::Unknown};
}

std::vector<int> drainRecipients(int to_whom) {
  std::vector<int> out;
  if (to_whom == 4 || to_whom == 5) out.push_back(Master::STARTD);
  if (to_whom == 1 || to_whom == 5) out.push_back(Master::SCHEDD);
  return out;
}

// ---- 71 ----

void ControlCommand::do_command() {
  Master* m = Master::theMaster;
  dprintfx(D_TRACE, "@@@ Control\n");
  CtlParms* parms = CtlParms::receive(*stream, "Master", "command");
  status = parms != nullptr;
  if (!parms) return;
  Element* e = parms;
  dprintfx(D_FULLDEBUG, "Received Control command \n");

  // The requester is the user the connection's credential proved.
  const PeerIdentity& id = identity();
  bool admin = id.authenticated && sender::isAdministrator(id);
  if (!admin) dprintfx(D_ALWAYS, "Only the Varnock administrator is permitted to issue control commands.\n");
  const ControlRow row = controlRow(parms->ctl_type);
  int ack = !admin ? -1 : row.action == ControlAction::Unknown ? kControlUnknownAck : 0;
  stream->encode();
  status = stream->routeInt(ack) ? 1 : 0;
  if (status) status = stream->endofrecord(1);
  if (!admin || !m) {
    Element::discard(e);
    return;
  }
  std::string who = escapeForLog(id.user), host = escapeForLog(id.host);
  dprintfx(D_ALWAYS, "Got %s command from \"%s\" with uid = %d on machine \"%s\"\n", row.word, who.c_str(),
           static_cast<int>(id.uid), host.c_str());
  switch (row.action) {
    case ControlAction::Shutdown: m->shutdownCmd(); break;
    case ControlAction::Recycle:
      if (Thread::start(&recycleThread, m, UNCONTROLLED_THREAD, "recycle") < 0)
        dprintfx(D_ALWAYS, "Cannot start the recycle thread; the master goes on.\n");
      break;
    case ControlAction::Reconfig:
      if (Thread::start(&reconfigThread, m, UNCONTROLLED_THREAD, "reconfig") < 0)
        dprintfx(D_ALWAYS, "Cannot start the reconfiguration thread; the configuration is not read again.\n");
      break;
    case ControlAction::DrainStartd: m->sendDrainCommand(4); break;
    case ControlAction::DrainSchedd: m->sendDrainCommand(1); break;
    case ControlAction::DrainClass: m->sendDrainClassCommand(4, parms); break;
    case ControlAction::Flush: m->sendFlushCommand(); break;
    case ControlAction::Suspend: m->sendSuspendCommand(); break;
    case ControlAction::ResumeStartd: m->sendResumeCommand(4); break;
    case ControlAction::ResumeSchedd: m->sendResumeCommand(1); break;
    case ControlAction::ResumeClass: m->sendResumeClassCommand(4, parms); break;
    case ControlAction::Capture: m->sendAcctEventCommand(parms); break;
    case ControlAction::Dumplogs: m->sendDumplogsCommand(); break;
    case ControlAction::Dumplocks: m->sendDumplocksCommand(); break;
    case ControlAction::Unknown:
      dprintfx(D_ALWAYS | D_ERROR, "ERROR: control type %d is not carried out by the master; answered %d.\n",
               static_cast<int>(parms->ctl_type), kControlUnknownAck);
      break;
  }
  Element::discard(e);
}

// ---- 121 ----

void DisableSavelogCommandIn::do_command() {
  dprintfx(D_TRACE, "@@@ DisableSavelog\n");
  stream->skiprecord();
  Master* m = Master::theMaster;
  if (!m) return;
  // One mail per reconfiguration: the flag is set again by reconfigCmd.
  if (m->showMessageSaveDir.exchange(0) == 0) return;
  char body[1024];
  std::snprintf(body, sizeof body,
                "%s: 6381-434 There is an error attempting to write to the SAVELOG directory. Saving log files is "
                "disabled.\n",
                m->myName());
  const char* fn = "virtual void DisableSavelogCommandIn::do_command()";
  dprintfx(D_ALWAYS, "%s: There is an error attempting to write to the SAVELOG directory\n", fn);
  dprintfx(D_ALWAYS, "%s: Saving log files is disabled\n", fn);
  m->mail_to_admin(MAIL_SUBJECT_PROBLEM, body, 0);
}

// ---- the orders ----

SendCMDaemonsRunsHereOutboundTransaction::SendCMDaemonsRunsHereOutboundTransaction(int startd, int schedd)
    : OutboundTransAction(SendDaemonsRunsHereCmd, SockStream), startd_runs(startd), schedd_runs(schedd) {
  origin = VN_XactMaster;
}

void SendCMDaemonsRunsHereOutboundTransaction::do_command() {
  stream->encode();
  status = stream->routeInt(startd_runs) && stream->routeInt(schedd_runs) ? 1 : 0;
  if (status) status = stream->endofrecord(1);
}

EmptyOrder::EmptyOrder(int cmd, int attempts) : OutboundTransAction(cmd, SockStream), retries_left(attempts - 1) {
  origin = VN_XactMaster;
}

void EmptyOrder::do_command() {
  stream->encode();
  int rc = stream->endofrecord(1);
  if (!rc) status = 0;
}

int EmptyOrder::reInit(int) {
  if (retries_left <= 0) return DEQUEUE;
  --retries_left;
  return RETRY;
}

ParmsOrder::ParmsOrder(int cmd, CtlParms* parms)
    : OutboundTransAction(cmd, SockStream), ctlparms(parms ? copyOf(*parms) : new CtlParms()) {
  origin = VN_XactMaster;
  retries_left = kOrderAttempts - 1;
}

ParmsOrder::~ParmsOrder() { delete ctlparms; }

void ParmsOrder::do_command() {
  stream->encode();
  status = Element::route_encode(*stream, ctlparms);
  if (status) status = stream->endofrecord(1);
}

int ParmsOrder::reInit(int) {
  if (retries_left <= 0) return DEQUEUE;
  --retries_left;
  return RETRY;
}

BinaryControlCommand::BinaryControlCommand(int cmd, int on_off)
    : OutboundTransAction(cmd, SockStream), _on_off(on_off ? 1 : 0) {
  origin = VN_XactMaster;
}

void BinaryControlCommand::do_command() {
  const char* name = transaction_name(command);
  dprintfx(D_FULLDEBUG, "Turning %s %s.\n", name, _on_off == 1 ? "on" : "off");
  stream->encode();
  IntegerElement value(_on_off == 1 ? 1 : 0);
  if (!Element::route_encode(*stream, &value))
    dprintfx(D_ALWAYS, "Error sending control value for %s command\n", name);
  status = stream->endofrecord(1);
  if (!status) {
    dprintfx(D_ALWAYS, "Unable to send endofrecord for %s command\n", name);
    return;
  }
  int reply = 0;
  stream->decode();
  status = stream->routeInt(reply) ? 1 : 0;
  if (status) status = stream->skiprecord();
}

int BinaryControlCommand::reInit(int) {
  if (retries_left <= 0) return DEQUEUE;
  --retries_left;
  return RETRY;
}

// ---- Master's order operations ----

void Master::queueOrder(int slot, OutboundTransAction* out) {
  const VnCluster* c = VnConfig::this_cluster;
  out->get_ref(__PRETTY_FUNCTION__);
  switch (slot) {
    case STARTD:
      out->destination = VN_XactStartd;
      if (c) MachineQueueTable::queueTransaction(my_hostname.c_str(), "local daemon", c->startd_stream_port, out,
                                                 SockStream, 0);
      break;
    case SCHEDD:
      out->destination = VN_XactSchedd;
      if (c) MachineQueueTable::queueTransaction(my_hostname.c_str(), "local daemon", c->schedd_stream_port, out,
                                                 SockStream, 0);
      break;
    case CM: queueNegotiator(out); break;
    case REGMGR:
      // The region manager this master runs (the region's manager as this
      // master knows it may be another machine's, or none yet).
      out->destination = VN_XactRegMgr;
      if (c) MachineQueueTable::queueTransaction(my_hostname.c_str(), "local daemon", c->regmgr_stream_port, out,
                                                 SockStream, 0);
      break;
    case RESD:
      out->destination = VN_XactResd;
      queueResourceManager(out);
      break;
    default: break;
  }
  out->rel_ref(__PRETTY_FUNCTION__);
}

void Master::sendOrders(const std::vector<int>& slots, const std::function<OutboundTransAction*()>& make) {
  std::shared_lock<std::shared_mutex> hold(daemon_list_lock);
  for (int slot : slots)
    if (slot >= 0 && slot < MAX_DAEMON_COUNT && daemon_processes[slot]) queueOrder(slot, make());
}

void Master::sendDrainCommand(int to_whom) {
  if (NotFlag) return;
  sendOrders(drainRecipients(to_whom), [] { return new EmptyOrder(DrainCmd, kOrderAttempts); });
}

void Master::sendResumeCommand(int to_whom) {
  if (NotFlag) return;
  sendOrders(drainRecipients(to_whom), [] { return new EmptyOrder(ResumeCmd, kOrderAttempts); });
}

void Master::sendFlushCommand() {
  // The central manager, whether or not it runs here.
  std::shared_lock<std::shared_mutex> hold(daemon_list_lock);
  queueOrder(CM, new EmptyOrder(FlushCmd, kOrderAttempts));
}

void Master::sendSuspendCommand() {
  sendOrders({STARTD}, [] { return new EmptyOrder(SuspendCmd, kOrderAttempts); });
}

void Master::sendAcctEventCommand(CtlParms* parms) {
  sendOrders({STARTD}, [parms] { return new ParmsOrder(AcctEventCmd, parms); });
}

void Master::sendDrainClassCommand(int to_whom, CtlParms* parms) {
  if (firstWordEmpty(parms)) {
    dprintfx(D_ALWAYS, "Class list for DrainClassCommand is empty, not sending DrainClassCommand to CM\n");
    return;
  }
  if (to_whom != 4) {
    dprintfx(D_FULLDEBUG, "Unknown destination for the DRAINCLASS command \n");
    return;
  }
  sendOrders({STARTD}, [parms] { return new ParmsOrder(DrainClassCmd, parms); });
}

void Master::sendResumeClassCommand(int to_whom, CtlParms* parms) {
  if (firstWordEmpty(parms)) {
    dprintfx(D_ALWAYS, "Class list for ResumeClassCommand is empty, not sending ResumeClassCommand to StartD\n");
    return;
  }
  if (to_whom != 4) {
    dprintfx(D_FULLDEBUG, "Unknown destination for the RESUMECLASS command \n");
    return;
  }
  sendOrders({STARTD}, [parms] { return new ParmsOrder(ResumeClassCmd, parms); });
}

int Master::enableLogs(int on) {
  sendOrders({STARTD, SCHEDD, CM, REGMGR}, [on] { return new BinaryControlCommand(ControlLogCmd, on); });
  Printer* p = Printer::defPrinter();
  if (!p) return 1;
  bool was = p->printing();
  if (was && on == 0) {
    dprintfx(D_ALWAYS, "Logs being turned off\n\n--------------------\n\n");
    p->disablePrint();
  } else if (!was && on != 0) {
    p->enablePrint();
    dprintfx(D_ALWAYS, "++++++++++++++++++++\n\nResuming logs\n");
  }
  return was ? 1 : 0;
}

void Master::enableSavelogs(int on) {
  sendOrders({STARTD, SCHEDD, CM, REGMGR}, [on] { return new BinaryControlCommand(ControlSavelogCmd, on); });
  dprintfx(D_ALWAYS, on ? "Request received to resume save logs\n" : "Request received to disable save logs\n");
  if (VnCluster* c = VnConfig::this_cluster) c->enableSavelogs(on ? 1 : 0);
}

void Master::enableAccounting(int on) {
  sendOrders({SCHEDD}, [on] { return new BinaryControlCommand(ControlAccountingCmd, on); });
}

void Master::enableReservationAccounting(int on) {
  sendOrders({SCHEDD}, [on] { return new BinaryControlCommand(ControlReservationAccountingCmd, on); });
}

void Master::sendDumplogsCommand() {
  if (NotFlag) return;
  const char* fn = "void Master::sendDumplogsCommand()";
  if (Printer* p = Printer::defPrinter()) {
    int rc = p->dumpLogsToFile();
    if (rc == -3)
      dprintfx(D_ALWAYS, "%s: The logging buffer is disabled.\n", fn);
    else if (rc == -4)
      dprintfx(D_ALWAYS, "%s: The logging buffer is empty.\n", fn);
    else if (rc != 0)
      dprintfx(D_ALWAYS, "%s: Failed to dump logs in buffer to file.\n", fn);
  }
  sendOrders({CM, SCHEDD, STARTD, REGMGR, RESD}, [] { return new EmptyOrder(DumplogsCmd, 1); });
}

void Master::sendDumplocksCommand() {
  if (NotFlag) return;
  // No lock trace is kept in this system.
  dprintfx(D_ALWAYS, "%s: The locking dump is disabled.\n", "void Master::sendDumplocksCommand()");
  sendOrders({CM, SCHEDD, STARTD, REGMGR, RESD}, [] { return new EmptyOrder(DumplocksCmd, 1); });
}

void Master::handleSigusr2() {
  VnNetProcess::handleSigusr2();
  std::shared_lock<std::shared_mutex> hold(daemon_list_lock);
  for (DaemonProcess* d : daemon_processes)
    if (d) d->sendSignal(SIGUSR2);
}

}  // namespace master
