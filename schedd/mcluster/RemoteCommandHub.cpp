// RemoteCommandHub: a user command aimed at another cluster, from its intake
// here to the remote central manager.
#include "schedd/mcluster/RemoteCommandHub.h"

#include <pwd.h>

#include <atomic>
#include <cstdlib>

#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/CkptParms.h"
#include "lib/model/CmdParms.h"
#include "lib/model/QueryParms.h"
#include "lib/model/RemoteCmdParms.h"
#include "lib/model/UserJobParms.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnHoldParms.h"
#include "lib/model/VnMCluster.h"
#include "lib/model/VnMachine.h"
#include "lib/net/VN_RouteDaemon.h"
#include "lib/net/VnStream.h"
#include "lib/process/CommandReturn.h"
#include "lib/process/CommandStamp.h"
#include "lib/process/SubmitReturn.h"
#include "lib/process/UserIds.h"
#include "lib/process/VnNetProcess.h"
#include "lib/thread/ControlReleased.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/MachineQueue.h"
#include "schedd/mcluster/RemoteQueryRelays.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/mcluster/ClusterExits.h"
#include "schedd/mcluster/RemoteCkptUpdate.h"
#include "schedd/mcluster/RemoteModifyCkpt.h"

namespace schedd {

namespace {

constexpr int kStreamTimeoutMs = 30000;
// How long the hub waits for the central manager's outcome, and the
// outbound daemon for the hub's replies (a little longer).
constexpr int kRelayOutcomeWaitMs = 120000;
constexpr int kRemoteRepliesWaitMs = kRelayOutcomeWaitMs + 30000;
// The intake's wait for the whole road; the command waits a little longer.
constexpr int kCommandOutcomeWaitMs = 4 * kRemoteRepliesWaitMs + 60000;
// At most this many replies are taken from the remote inbound daemon.
constexpr int kMaxRemoteReplies = SubmitReturn::kMaxRecords;
// The most one request's parameters may take on the wire.
constexpr long kMaxParmsSize = 1L << 20;
// The most names a user list may carry through the mapper exit.
constexpr int kMaxMappedNames = 1024;

std::string text(const string& s) { return escapeForLog(std::string(s.c_str(), s.length())); }

std::string releaseDir() {
  VxDaemon* d = VxDaemon::theVxDaemon;
  return d && d->my_cluster ? std::string(d->my_cluster->release_dir.c_str()) : std::string();
}

std::string myHost() {
  VnNetProcess* p = VnNetProcess::theVnNetProcess;
  return p ? std::string(p->my_hostname.c_str()) : std::string();
}

VnMachine* machineOf(const std::string& host) {
  return dynamic_cast<VnMachine*>(Machine::get_machine(host.c_str()));
}

// A gateway of another cluster, as this daemon's configuration names it:
// its machine, made when the daemon knows none of that name yet.
VnMachine* gatewayMachine(const std::string& host) {
  Machine* m = Machine::get_machine(host.c_str());
  if (!m) m = Machine::add_machine(host.c_str());
  return dynamic_cast<VnMachine*>(m);
}

using remotecmd::readParms;

// One int record to the sender, the control lock lent out.
bool answer(InboundTransAction& t, VnStream& s, int ack) {
  fwork::ControlReleased lent;
  s.encode();
  return t.send_ack(ack) > 0;
}

// The parameters of a remote command, with their relay fields, and a
// reference for the caller; null (logged for `who`, answered -1) when they
// are none.
CmdParms* readRemoteParms(InboundTransAction& t, VnStream& s, int command, const char* who) {
  CmdParms* p = readParms(s, command);
  if (p && p->remote_cmd_parms) return p;
  dprintfx(D_ALWAYS, "(VODEVA)%s: Cannot receive command parameters.\n", who);
  if (p) p->rel_ref("readRemoteParms");
  answer(t, s, -1);
  return nullptr;
}

// The user lists that the mapper exit maps, by parameters kind.
Vector<string>* userListOf(CmdParms& p) {
  if (auto* c = dynamic_cast<CancelParms*>(&p)) return &c->user_list;
  // A job query's user list; no other query's.
  auto* q = dynamic_cast<QueryParms*>(&p);
  if (q && p.remote_cmd_parms && p.remote_cmd_parms->orig_cmd == QueryJobsCmd) return &q->user_list;
  return nullptr;
}

const char* const kRemoteCmd = "RemoteCmd: ";

}  // namespace

namespace remotecmd {

// Decodes one parameters element with the control lock lent out, bounded in
// time and size, with a reference for the caller; null when it is none.
CmdParms* readParms(VnStream& s, int command) {
  fwork::ControlReleased lent;
  s.setTimeout(kStreamTimeoutMs);
  s.routeFlag(VN_XactSchedd, VN_XactSchedd, command);
  s.decode();
  s.limitInput(kMaxParmsSize);
  Element* e = nullptr;
  const bool ok = Element::route_decode(s, e) && e;
  s.limitInput(-1);
  auto* p = ok ? dynamic_cast<CmdParms*>(e) : nullptr;
  if (!p) Element::discard(e);
  else p->get_ref("readParms");
  return p;
}


std::string localCluster(VxDaemon& d) { return cmdreturn::localCluster(d); }

void sendCmdReturnData(const RemoteCmdParms& p, ReturnCmdType origin, int command, int rc, const std::string& msg,
                       bool final, const std::string& objects, const std::string& subject) {
  const std::string shown = escapeForLog(msg, 4096);
  dprintfx(D_ALWAYS, "(VODEVA) Reply to the command on %s port %d of cluster %s (from the %s daemon): command %d, "
           "code %d: %s\n",
           text(p.orig_host_name).c_str(), p.socket_port, text(p.orig_cluster_name).c_str(),
           origin == CMD_FROM_LOCAL_SCHEDD ? "local outbound" : "remote inbound", command, rc, shown.c_str());
  SubmitReturn::Record r =
      SubmitReturn::peerText(final ? SubmitReturn::FINAL_DATA : SubmitReturn::INTERMEDIATE_DATA, command, rc, msg);
  r.objects = objects;
  if (!p.reply_channel.empty()) {
    (void)SubmitReturn::post(p.reply_channel, r);
    return;
  }
  // A command of this cluster that waits on a port of its own for `subject`.
  VxDaemon* d = VxDaemon::theVxDaemon;
  if (!subject.empty() && d && p.socket_port > 0 && p.orig_host_name.length() > 0 &&
      localCluster(*d) == p.orig_cluster_name.c_str())
    (void)cmdreturn::queue(p.orig_host_name.c_str(), p.socket_port, subject, r);
}

std::string openReplyChannel() {
  static std::atomic<unsigned long> serial{0};
  for (;;) {
    const std::string name = "remote command " + std::to_string(++serial);
    if (SubmitReturn::open(name)) return name;
  }
}

std::string makeQueryDebugHeader(const RemoteCmdParms& p) {
  std::string h = "[" + text(p.orig_host_name) + "]->[" + text(p.orig_cluster_name) + ":" +
                  text(p.local_outbound_schedd) + "]->[" + text(p.remote_cluster) + ":" +
                  text(p.remote_inbound_schedd) + "]";
  if (p.target_host.length() > 0) h += "->[" + text(p.target_host) + "]";
  return h;
}

}  // namespace remotecmd

using remotecmd::CMD_FROM_LOCAL_SCHEDD;
using remotecmd::CMD_FROM_REMOTE_SCHEDD;
using remotecmd::sendCmdReturnData;

// ---- the relays' common part

RemoteParmsOutboundTransaction::RemoteParmsOutboundTransaction(int command, CmdParms* parms)
    : OutboundTransAction(command, SockStream), cmdparms(parms) {
  cmdparms->get_ref("RemoteParmsOutboundTransaction");
  cmdparms->command = command;
}

RemoteParmsOutboundTransaction::~RemoteParmsOutboundTransaction() {
  cmdparms->rel_ref("RemoteParmsOutboundTransaction");
}

bool RemoteParmsOutboundTransaction::exchange(const char* who, int& ack) {
  stream->setTimeout(kStreamTimeoutMs);
  stream->encode();
  // The central manager tells a relayed cancel from a user's by its first
  // word.
  int marker = CancelParms::kRelayedWord;
  if (cmdparms->command == RemoveCmd && !stream->routeInt(marker)) return false;
  if (!Element::route_encode(*stream, cmdparms)) {
    dprintfx(D_ALWAYS, "(VODEVA)%s: Cannot send parameters for command %d.\n", who, cmdparms->command);
    return false;
  }
  if (!stream->endofrecord(1)) {
    dprintfx(D_ALWAYS, "(VODEVA)%s: Error sending endofrecord.\n", who);
    return false;
  }
  stream->decode();
  if (!stream->routeInt(ack)) {
    dprintfx(D_ALWAYS, "(VODEVA)%s: Cannot receive acknowledgement. Will retry.\n", who);
    return false;
  }
  (void)stream->skiprecord();
  return true;
}

namespace remotecmd {
bool stampFor(CmdParms& p, int command, const std::string& cluster) {
  p.command = command;
  std::string why;
  if (commandstamp::stamp(p, releaseDir(), cluster, why) == 0) return true;
  dprintfx(D_ALWAYS, "(VODEVA) The parameters of command %d cannot be stamped with the command key of cluster %s: "
           "%s.\n",
           command, escapeForLog(cluster).c_str(), escapeForLog(why).c_str());
  return false;
}
}  // namespace remotecmd

using remotecmd::stampFor;

// ---- 142, the leg to the remote inbound daemon

RemoteCmdOutboundTransaction::RemoteCmdOutboundTransaction(CmdParms* parms, std::vector<std::string> inbound_hosts)
    : RemoteParmsOutboundTransaction(ScheddRemoteCmd, parms), schedd_list(std::move(inbound_hosts)) {}

// Hands the replies of the remote inbound daemon on to the waiting command,
// up to its final one; false when none was final.
bool RemoteCmdOutboundTransaction::passReplies(const RemoteCmdParms& rp) {
  fwork::ControlReleased lent;
  stream->setTimeout(remoteckpt::outboundWaitMs(*cmdparms, kRemoteRepliesWaitMs));
  for (int n = 0; n < kMaxRemoteReplies; ++n) {
    SubmitReturn::Record r;
    if (!SubmitReturn::read(*stream, r)) return false;
    if (!r.objects.empty() && !remotequery::wellFormed(r.command, r.objects)) {
      dprintfx(D_ALWAYS, "(VODEVA)RemoteCmdOutbound: The answer of query %d from the remote inbound Schedd cannot be "
               "read; it is dropped.\n", r.command);
      r.objects.clear();
      r.return_code = -5;
    }
    sendCmdReturnData(rp, CMD_FROM_REMOTE_SCHEDD, r.command, r.return_code, r.text,
                      r.data_type == SubmitReturn::FINAL_DATA, r.objects);
    if (r.data_type == SubmitReturn::FINAL_DATA) return true;
  }
  dprintfx(D_ALWAYS, "(VODEVA)RemoteCmdOutbound: The remote inbound Schedd sent more than %d replies.\n",
           kMaxRemoteReplies);
  return false;
}

void RemoteCmdOutboundTransaction::do_command() {
  int ack = 0;
  status = exchange("RemoteCmdOutbound", ack) ? 1 : 0;
  if (!status) return;
  const RemoteCmdParms& rp0 = *cmdparms->remote_cmd_parms;
  // The command has reached the hub: whatever comes now is its outcome.
  if ((ack == 0 || ack == -1) && passReplies(rp0)) return;
  if (ack == 0) {
    const std::string msg = std::string(kRemoteCmd) + "6317-851 An error occurred processing the remote command in "
                            "this cluster.\n";
    dprintfx(D_ALWAYS, "(VODEVA)RemoteCmdOutbound: The remote inbound Schedd took the command but sent no outcome.\n");
    sendCmdReturnData(rp0, CMD_FROM_LOCAL_SCHEDD, -9, -2, msg);
    return;
  }
  dprintfx(D_ALWAYS, "(VODEVA) RemoteCmdOutbound: Received ack %d indicating an error from the remote inbound Schedd.\n",
           ack);
  const RemoteCmdParms& rp = *cmdparms->remote_cmd_parms;
  std::string msg;
  if (ack == 2) {
    const std::string host = current_schedd < static_cast<int>(schedd_list.size()) ? schedd_list[current_schedd] : "";
    msg = "RemoteCmd: 6381-258 Remote Schedd " + escapeForLog(host) +
          " is not configured as an inbound_hosts for this cluster.\n";
  } else {
    msg = std::string(kRemoteCmd) + "6317-851 An error occurred processing the remote command in this cluster.\n";
  }
  dprintfx(D_ALWAYS, "%s", msg.c_str());
  sendCmdReturnData(rp, CMD_FROM_LOCAL_SCHEDD, -9, -2, msg);
}

int RemoteCmdOutboundTransaction::reInit(int) {
  if (++retry_count <= retry_max) return RETRY;
  dprintfx(D_ALWAYS, "(VODEVA)RemoteCmdOutbound: Tried to send remote command to the remote inbound Schedd %d times. "
           "Giving up.\n",
           retry_count);
  // The next inbound host gets the parameters in a transaction of its own
  // (this one leaves its queue).
  while (++current_schedd < static_cast<int>(schedd_list.size())) {
    VnMachine* m = gatewayMachine(schedd_list[current_schedd]);
    MachineQueue* q = m ? m->schedd_ssl_queue() : nullptr;
    if (!q) continue;
    auto* next = new RemoteCmdOutboundTransaction(cmdparms, schedd_list);
    next->current_schedd = current_schedd;
    next->get_ref("RemoteCmdOutboundTransaction::reInit");
    const int queued = q->enqueue(next);
    next->rel_ref("RemoteCmdOutboundTransaction::reInit");
    if (queued) return DEQUEUE;
  }
  const RemoteCmdParms& rp = *cmdparms->remote_cmd_parms;
  const std::string msg = std::string(kRemoteCmd) +
                          "6317-852 The local Schedd failed to connect to the remote inbound schedd in cluster " +
                          text(rp.remote_cluster) + ".\n";
  dprintfx(D_ALWAYS, "%s", msg.c_str());
  sendCmdReturnData(rp, CMD_FROM_LOCAL_SCHEDD, -9, -2, msg);
  return DEQUEUE;
}

// ---- 38, 39, 40: the relay to the central manager

void UserCmdOutboundTransaction::do_command() {
  transaction_rc = 0;
  int ack = 0;
  if (!exchange("UserCmdOutbound", ack)) {
    transaction_rc = -1;
    status = 0;
    return;
  }
  status = 1;
  const RemoteCmdParms& rp = *cmdparms->remote_cmd_parms;
  dprintfx(D_MCLUSTER, "(VODEVA) UserCmdOutboundTransaction::do_command: Received ack = %d.\n", ack);
  dprintfx(D_MCLUSTER,
           "(VODEVA)UserCmdOutbound: SendReturnData to send return data to the local inboundSchedd. OrigHostName = %s, "
           "SocketPort = %d, clusterName = %s, transaction_rc = %d\n",
           text(rp.orig_host_name).c_str(), rp.socket_port, text(rp.orig_cluster_name).c_str(), transaction_rc);
  sendCmdReturnData(rp, CMD_FROM_REMOTE_SCHEDD, RemoteCmd, 1,
                    "The remote command has been sent to the central manager in cluster " + text(rp.remote_cluster) +
                        ".\n");
}

int UserCmdOutboundTransaction::reInit(int) {
  if (++retry_count <= retry_max) return RETRY;
  dprintfx(D_ALWAYS, "(VODEVA)UserCmdOutbound: Tried to send remote request to CM %d times. Giving up.\n", retry_count);
  const RemoteCmdParms& rp = *cmdparms->remote_cmd_parms;
  const std::string msg = std::string(kRemoteCmd) +
                          "6317-849 The Schedd failed to send the remote command to the central manager in cluster " +
                          text(rp.remote_cluster) + ".\n";
  dprintfx(D_ALWAYS, "%s", msg.c_str());
  sendCmdReturnData(rp, CMD_FROM_REMOTE_SCHEDD, RemoteCmd, -9, msg);
  return DEQUEUE;
}

// ---- 135, the intake

namespace {
// Sends the stamped parameters on to the first inbound host of the remote
// cluster; every failure is a reply to the waiting command.
void forwardToInbound(VxDaemon& dd, CmdParms* p, RemoteCmdParms* rp) {
  static const char* const fn = "RemoteCmdInboundTransaction::forwardToInbound";
  VxDaemon* d = &dd;

  rp->local_outbound_schedd = myHost().c_str();
  Vector<string> hosts;
  string error;
  if (!d->my_cluster || d->my_cluster->getRemoteInboundHosts(rp->remote_cluster, hosts, error) != 0) {
    sendCmdReturnData(*rp, CMD_FROM_LOCAL_SCHEDD, -9, -2, error.c_str());
    return;
  }
  if (hosts.size() == 0) {
    const std::string msg = "RemoteCmd: 6381-259 No inbound_hosts are configured for the remote cluster \"" +
                            text(rp->remote_cluster) + "\".\n";
    dprintfx(D_ALWAYS, "(VODEVA) %s: %s", fn, msg.c_str());
    sendCmdReturnData(*rp, CMD_FROM_LOCAL_SCHEDD, -9, -2, msg);
    return;
  }
  std::vector<std::string> list;
  for (int i = 0; i < hosts.size(); ++i) list.emplace_back(hosts[i].c_str());
  VnMachine* first = gatewayMachine(list[0]);
  const int version = first ? first->lastKnownVersion() : -1;
  if (version >= 0 && version <= 219 &&
      (rp->orig_cmd == QueryMachineGroupCmd || rp->orig_cmd == QueryJobQueueSummaryCmd ||
       rp->orig_cmd == QueryClusterLevelCmd)) {
    const std::string msg = "6317-896 A command or command option is not supported by the remote cluster " +
                            text(rp->remote_cluster) + ".\n";
    sendCmdReturnData(*rp, CMD_FROM_LOCAL_SCHEDD, rp->orig_cmd, -39, msg);
    return;
  }
  if (rp->orig_cmd == QueryClusterLevelCmd) rp->orig_cmd = QueryClustersCmd;
  MachineQueue* q = first ? first->schedd_ssl_queue() : nullptr;
  if (!q) dprintfx(D_ALWAYS, "(VODEVA) %s: There is no queue to the inbound host %s of cluster %s.\n", fn,
                   escapeForLog(list[0]).c_str(), text(rp->remote_cluster).c_str());
  if (!stampFor(*p, ScheddRemoteCmd, std::string(rp->orig_cluster_name.c_str())) || !q) {
    const std::string msg = std::string(kRemoteCmd) +
                            "6317-852 The local Schedd failed to connect to the remote inbound schedd in cluster " +
                            text(rp->remote_cluster) + ".\n";
    dprintfx(D_ALWAYS, "%s", msg.c_str());
    sendCmdReturnData(*rp, CMD_FROM_LOCAL_SCHEDD, -9, -2, msg);
    return;
  }
  auto* t = new RemoteCmdOutboundTransaction(p, std::move(list));
  t->get_ref(fn);
  if (!q->enqueue(t)) dprintfx(D_ALWAYS, "(VODEVA) %s: the remote command cannot be queued.\n", fn);
  t->rel_ref(fn);
}
}  // namespace

void RemoteCmdInboundTransaction::do_command() {
  static const char* const fn = "RemoteCmdInboundTransaction::do_command";
  VxDaemon* d = VxDaemon::theVxDaemon;
  status = 1;
  if (!d || !stream) return;
  CmdParms* p = readRemoteParms(*this, *stream, RemoteCmd, "RemoteCmdInbound");
  if (!p) return;
  RemoteCmdParms* rp = p->remote_cmd_parms;
  // The sender is the one the connection proved; the reply goes back to the
  // host he called from.
  const PeerIdentity& id = identity();
  if (p->user_name.length() > 0 && std::string(p->user_name.c_str()) != id.user) {
    dprintfx(D_ALWAYS, "(VODEVA)RemoteCmdInbound: %s on %s sent a remote command in the name of %s; refused.\n",
             escapeForLog(id.user).c_str(), escapeForLog(id.host).c_str(), text(p->user_name).c_str());
    p->rel_ref(fn);
    answer(*this, *stream, -1);
    return;
  }
  p->user_name = id.user.c_str();
  p->uid = id.uid;
  rp->orig_user_name = id.user.c_str();
  rp->orig_host_name = id.host.c_str();
  rp->orig_cluster_name = remotecmd::localCluster(*d).c_str();
  if (!answer(*this, *stream, 0)) {
    dprintfx(D_ALWAYS, "(VODEVA)RemoteCmdInbound: Error sending ack to command process.\n");
    forwardToInbound(*d, p, rp);
    p->rel_ref(fn);
    return;
  }

  // The command waits on this connection for the outcome.
  rp->reply_channel = remotecmd::openReplyChannel();
  const std::string channel = rp->reply_channel;
  const std::string cluster = text(rp->remote_cluster);
  forwardToInbound(*d, p, rp);
  p->rel_ref(fn);
  {
    fwork::ControlReleased lent;
    // The outcome comes from transactions of their own (the sending, the
    // relay): they take configuration holds while we wait.
    fwork::ConfigurationHoldLetGo config;
    SubmitReturn::Record late;
    late.data_type = SubmitReturn::FINAL_DATA;
    late.command = -9;
    late.return_code = -3;
    late.text = "RemoteCmd: The remote command is still on its way to cluster " + cluster + ".\n";
    (void)SubmitReturn::relay(*stream, channel, kCommandOutcomeWaitMs, &late);
  }
  SubmitReturn::close(channel);
}

// ---- 142, the hub

namespace {

// Looks `user` up here: 0 with the uid, else -1 (unknown, or root).
int localUser(const std::string& user, int& uid) {
  struct passwd pw{};
  char* buf = nullptr;
  const int rc = getpwnam_vn(user.c_str(), &pw, &buf, 128);
  uid = rc == 0 ? static_cast<int>(pw.pw_uid) : -1;
  std::free(buf);
  return rc == 0 && uid != 0 ? 0 : -1;
}

struct MapperSettings {
  std::string path, admin;
};

MapperSettings mapperSettings(VxDaemon& d) {
  MapperSettings s;
  s.path = d.settings.cluster_user_mapper;
  if (!d.settings.admin_list.empty()) s.admin = d.settings.admin_list.front();
  return s;
}

}  // namespace

int ScheddRemoteCmdInboundTransaction::RemoteCmdUserMapper(VxDaemon& d, CmdParms& p) {
  const RemoteCmdParms& rp = *p.remote_cmd_parms;
  const MapperSettings ms = mapperSettings(d);
  const std::string user = p.user_name.c_str();
  std::string mapped = user, message;
  {
    fwork::ControlReleased lent;
    if (!ms.path.empty()) {
      const int rc = mcluster::userMapperProcess(ms.admin, ms.path, user, rp.orig_cluster_name.c_str(), mapped, message);
      dprintfx(D_MCLUSTER,
               "(VODEVA) ScheddRemoteCmdInboundTransaction::RemoteCmdUserMapper: user name is %s, mapped user name is "
               "%s, message is %s, rc = %d\n",
               escapeForLog(user).c_str(), escapeForLog(mapped).c_str(), escapeForLog(message).c_str(), rc);
      if (rc != 0) {
        const std::string msg = std::string(kRemoteCmd) + escapeForLog(message);
        dprintfx(D_ALWAYS, "%s\n", msg.c_str());
        sendCmdReturnData(rp, CMD_FROM_REMOTE_SCHEDD, RemoteCmd, -9, msg);
        return -1;
      }
    }
    int uid = -1;
    if (mapped.empty() || localUser(mapped, uid) != 0) {
      const std::string msg = "6317-847 The mapped user name " + escapeForLog(mapped) +
                              " is not a valid user in cluster " + text(rp.remote_cluster) +
                              ". The user mapping failed.\n";
      dprintfx(D_ALWAYS, "%s", msg.c_str());
      sendCmdReturnData(rp, CMD_FROM_REMOTE_SCHEDD, RemoteCmd, -9, msg);
      return -1;
    }
    p.uid = uid;
  }
  p.user_name = mapped.c_str();
  return 0;
}

int ScheddRemoteCmdInboundTransaction::RemoteCmdUserListMapper(VxDaemon& d, CmdParms& p,
                                                              std::vector<std::string>& list) {
  const MapperSettings ms = mapperSettings(d);
  if (ms.path.empty()) return 0;
  const RemoteCmdParms& rp = *p.remote_cmd_parms;
  bool ok = static_cast<int>(list.size()) <= kMaxMappedNames;
  std::vector<std::string> out;
  if (ok) {
    fwork::ControlReleased lent;
    for (const std::string& name : list) {
      std::string mapped, message;
      const int rc = mcluster::userMapperProcess(ms.admin, ms.path, name, rp.orig_cluster_name.c_str(), mapped, message);
      dprintfx(D_MCLUSTER,
               "(VODEVA) ScheddRemoteCmdInboundTransaction::RemoteCmdUserListMapper: user name is %s, mapped user name "
               "is %s, message is %s, rc = %d\n",
               escapeForLog(name).c_str(), escapeForLog(mapped).c_str(), escapeForLog(message).c_str(), rc);
      if (rc != 0 || mapped.empty()) {
        ok = false;
        break;
      }
      out.push_back(mapped);
    }
  }
  if (ok) {
    list = std::move(out);
    return 0;
  }
  const std::string msg = std::string(kRemoteCmd) + "6317-848 The user list mapper failed in cluster " +
                          text(rp.remote_cluster) + ".\n";
  dprintfx(D_ALWAYS, "%s", msg.c_str());
  sendCmdReturnData(rp, CMD_FROM_REMOTE_SCHEDD, RemoteCmd, -9, msg);
  return -1;
}

void ScheddRemoteCmdInboundTransaction::do_command() {
  static const char* const fn = "ScheddRemoteCmdInboundTransaction::do_command";
  VxDaemon* d = VxDaemon::theVxDaemon;
  status = 1;
  if (!d || !stream) return;
  dprintfx(D_FULLDEBUG, "@@@ ScheddRemoteCmd\n");
  CmdParms* p = readRemoteParms(*this, *stream, ScheddRemoteCmd, "ScheddRemoteCmdInbound");
  if (!p) return;
  RemoteCmdParms* rp = p->remote_cmd_parms;
  // The issuing cluster is the one the connection proved (TLS names it;
  // without TLS, the configured cluster of the sending gateway), and the
  // parameters carry its stamp.
  const PeerIdentity& id = identity();
  std::string peer_cluster = id.cluster;
  if (peer_cluster.empty() && d->my_cluster) {
    if (VnMCluster* mc = d->my_cluster->getRemoteCluster(string(id.host.c_str()))) {
      peer_cluster = mc->_name.c_str();
      mc->rel_ref(fn);
    }
  }
  const std::string orig = rp->orig_cluster_name.c_str();
  std::string why;
  if (orig != peer_cluster) {
    why = "it claims to come from cluster \"" + escapeForLog(orig) + "\"";
  } else if (!commandstamp::check(*p, releaseDir(), orig, why)) {
    why = "its stamp is not good: " + why;
  }
  if (!why.empty()) {
    dprintfx(D_ALWAYS, "(VODEVA) ScheddRemoteCmdInbound: The remote command of cluster %s from %s is refused: %s.\n",
             escapeForLog(peer_cluster).c_str(), escapeForLog(id.host).c_str(), why.c_str());
    p->rel_ref(fn);
    answer(*this, *stream, -1);
    return;
  }
  VnMachine* me = machineOf(myHost());
  if (!me || !me->amIInboundMachine(rp->orig_cluster_name)) {
    dprintfx(D_ALWAYS,
             "(VODEVA) ScheddRemoteCmdInbound: This machine %s is not configured to receive remote command from "
             "cluster %s\n",
             escapeForLog(myHost()).c_str(), escapeForLog(orig).c_str());
    p->rel_ref(fn);
    answer(*this, *stream, 2);
    return;
  }
  // The outcome goes back on this connection, after the ack.
  rp->reply_channel = remotecmd::openReplyChannel();
  const std::string channel = rp->reply_channel;
  int ack = -1;
  if (RemoteCmdUserMapper(*d, *p) == 0) {
    const std::string local = remotecmd::localCluster(*d);
    int relay = 0;
    switch (p->sub_type()) {
      case VN_QueryParmsType:
        if (remotequery::relays(rp->orig_cmd)) relay = rp->orig_cmd;
        else dprintfx(D_ALWAYS, "(VODEVA)%s:ScheddRemoteCmdInbound::do_command: Error receiving the query orig cmd %d.\n",
                      remotecmd::makeQueryDebugHeader(*rp).c_str(), rp->orig_cmd);
        break;
      case VN_CancelParmsType: relay = RemoveCmd; break;
      case VN_HoldParmsType: relay = HoldCmd; break;
      case VN_PrioParmsType: relay = PrioCmd; break;
      case VN_ModifyParmsType: relay = JobModifyCmd; break;
      case VN_CkptParmsType: relay = CkptOrderCmd; break;
      default:
        dprintfx(D_ALWAYS, "(VODEVA)ScheddRemoteCmdInbound: Error receiving the subtype = %d.\n", p->sub_type());
        break;
    }
    bool mapped = relay != 0;
    if (mapped && relay != PrioCmd) {
      if (Vector<string>* users = userListOf(*p)) {
        std::vector<std::string> list;
        for (int i = 0; i < users->size(); ++i) list.emplace_back((*users)[i].c_str());
        mapped = RemoteCmdUserListMapper(*d, *p, list) == 0;
        if (mapped) {
          users->clear();
          for (const std::string& u : list) users->insert(string(u.c_str()));
        }
      }
    }
    // A query goes by a relay of its own kind (RemoteQueryRelays.h).
    if (mapped && p->sub_type() == VN_QueryParmsType) {
      rp->remote_inbound_schedd = myHost().c_str();
      if (remotequery::queueRelay(*d, p, relay)) ack = 0;
      mapped = false;  // nothing more to relay
    }
    // A checkpoint goes to the job-queue daemon of the host it names.
    if (mapped && relay == CkptOrderCmd) {
      rp->remote_inbound_schedd = myHost().c_str();
      VnMachine* m = rp->target_host.length() > 0 ? machineOf(text(rp->target_host)) : nullptr;
      MachineQueue* q = m ? m->schedd_queue() : nullptr;
      if (!q) {
        dprintfx(D_ALWAYS, "(VODEVA)ScheddRemoteCmdInbound: Cannot get job Schedd name.\n");
        sendCmdReturnData(*rp, CMD_FROM_REMOTE_SCHEDD, RemoteCmd, -9,
                          std::string(kRemoteCmd) + "6317-846 A host name is missing from the remote checkpoint "
                                                    "request in cluster " + text(rp->remote_cluster) + ".\n");
        ack = 0;
      } else if (stampFor(*p, relay, local)) {
        // One that waits hears from the job's daemon (146) when it ends.
        auto* c = static_cast<CkptParms*>(p);
        if (c->wait_option == CkptParms::WAIT) (void)remoteckpt::awaitResult(*c, std::string(m->name.c_str()));
        auto* t = new CkptCmdOutboundTransaction(c);
        t->get_ref(fn);
        if (q->enqueue(t)) ack = 0;
        t->rel_ref(fn);
      }
      mapped = false;
    }
    if (mapped && stampFor(*p, relay, local)) {
      OutboundTransAction* t = relay == JobModifyCmd
                                   ? static_cast<OutboundTransAction*>(new ModifyCmdOutboundTransaction(p))
                                   : new UserCmdOutboundTransaction(relay, p);
      t->get_ref(fn);
      if (d->queueNegotiator(t)) ack = 0;
      t->rel_ref(fn);
    }
  }
  // What the waiting command hears when the relay's outcome does not come
  // in time: each relay kind says it its own way.
  SubmitReturn::Record late;
  late.data_type = SubmitReturn::FINAL_DATA;
  late.command = RemoteCmd;
  late.return_code = -9;
  late.text = remoteckpt::lateText(*p);
  const int wait_ms = remoteckpt::hubWaitMs(*p, kRelayOutcomeWaitMs);
  p->rel_ref(fn);
  if (!answer(*this, *stream, ack)) {
    dprintfx(D_ALWAYS, "(VODEVA) ScheddRemoteCmdInbound: Error sending ack to outbound Schedd.\n");
  } else {
    // A relayed command's outcome comes from the peer it was relayed to; a
    // refusal here has its reply posted already (or none).
    fwork::ControlReleased lent;
    // The outcome comes from transactions of their own (the sending, the
    // relay): they take configuration holds while we wait.
    fwork::ConfigurationHoldLetGo config;
    (void)SubmitReturn::relay(*stream, channel, ack == 0 ? wait_ms : 0, ack == 0 ? &late : nullptr);
  }
  remoteckpt::forget(channel);
  SubmitReturn::close(channel);
}

}  // namespace schedd
