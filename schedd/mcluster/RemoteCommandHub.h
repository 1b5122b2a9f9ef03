// RemoteCommandHub: the road of a user command aimed at another cluster of
// the multicluster (cancel, hold, priority, modify, queries): the intake at this cluster's
// outbound daemon (RemoteCmd 135), the leg to an inbound daemon of the
// remote cluster (ScheddRemoteCmd 142), and there the hub that checks the
// request and relays it to its central manager.
// Input:  135: one routed command parameters element holding the relay
//         fields (RemoteCmdParms), from a user of this cluster.  142: the
//         same element, stamped by the issuing cluster, from the daemon of
//         another cluster (the peer-cluster identity).
// Action: 135 answers 0 once the element is decoded (-1 when it is not),
//         takes the sender as the connection proved him (a request in the
//         name of another user is refused), names this daemon the local
//         outbound daemon, finds the remote cluster's inbound hosts, refuses
//         the queries an inbound daemon of version 219 or lower cannot
//         serve, stamps the parameters with this cluster's command key
//         (CommandStamp.h) and queues them (142) on the first inbound host's
//         cluster queue.  That leg tries each inbound host four times, then
//         the next; an inbound daemon that refuses (2: not inbound for this
//         cluster, -1) ends it at once.
//         142 refuses (-1, logged) parameters that are not stamped with the
//         issuing cluster's key, or whose issuing cluster is not the one the
//         connection proved; answers 2 at a daemon that is not inbound for
//         that cluster; maps the sender and the cancel's and hold's user
//         list through the cluster user mapper exit (a name the exit or this
//         machine cannot map: -1, and nothing is relayed); then relays the
//         cancel (39), hold (40) or priority (38) to the central manager,
//         stamped with this cluster's key, four attempts at most.
// Caveat: without a mapper exit the sender keeps his name, and his number is
//         this machine's number for that name (a name unknown here, or
//         root, is refused).  The queries (18, 31, 32, 119, 141, 230, 231)
//         are relayed by RemoteQueryRelays.h, the modify (35) by
//         RemoteModifyCkpt.h, a checkpoint request by RemoteModifyCkpt.h
//         and its result by RemoteCkptUpdate.h.
#pragma once

#include <string>
#include <vector>

#include "lib/trans/InboundTransAction.h"
#include "lib/trans/OutboundTransAction.h"

class CmdParms;
class VnStream;
class RemoteCmdParms;

namespace schedd {

class VxDaemon;

// Local intake (135) at this cluster's outbound daemon.
class RemoteCmdInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// The hub (142) at the remote cluster's inbound daemon.
class ScheddRemoteCmdInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;

  // The sender through the mapper exit: 0 mapped (or no exit), -1 refused
  // (the reply has been made).
  static int RemoteCmdUserMapper(VxDaemon& d, CmdParms& p);
  // The user list of `list` through the mapper exit, the same codes; the
  // list is replaced only when every name mapped.
  static int RemoteCmdUserListMapper(VxDaemon& d, CmdParms& p, std::vector<std::string>& list);
};

// Parameters that a relay owns (one reference held) and sends as its
// command, stamped for it.
class RemoteParmsOutboundTransaction : public OutboundTransAction {
 public:
  RemoteParmsOutboundTransaction(int command, CmdParms* parms);

 protected:
  ~RemoteParmsOutboundTransaction() override;
  // Routes the parameters, ends the record and reads the acknowledgement;
  // false (logged with `who`) on a failure.
  bool exchange(const char* who, int& ack);
  CmdParms* cmdparms;
};

// The leg from the local outbound daemon to an inbound daemon (142).
class RemoteCmdOutboundTransaction : public RemoteParmsOutboundTransaction {
 public:
  RemoteCmdOutboundTransaction(CmdParms* parms, std::vector<std::string> inbound_hosts);
  void do_command() override;
  int reInit(int attempt) override;

  int retry_count = 0;
  int retry_max = 3;
  int current_schedd = 0;
  std::vector<std::string> schedd_list;

 private:
  bool passReplies(const RemoteCmdParms& rp);
};

// Cancel, hold and priority (39, 40, 38) from the inbound daemon to its
// central manager.
class UserCmdOutboundTransaction : public RemoteParmsOutboundTransaction {
 public:
  UserCmdOutboundTransaction(int command, CmdParms* parms) : RemoteParmsOutboundTransaction(command, parms) {}
  void do_command() override;
  int reInit(int attempt) override;

  int retry_count = 0;
  int retry_max = 3;
  int transaction_rc = 0;
};

namespace remotecmd {

// Who made a reply.
enum ReturnCmdType { CMD_FROM_REMOTE_SCHEDD = 0, CMD_FROM_LOCAL_SCHEDD = 1 };

// The reply to the command that waits for `p`'s outcome: its origin, the
// command it answers, its code and its text. It is logged, and handed to
// `p.reply_channel` when someone waits there; a reply is final unless
// `final` is false.  `objects`: a query's answer objects, as routed.
// With a `subject` (the job a move command waits on) and no reply channel,
// the reply goes to the command's own port when the command is of this
// cluster.
void sendCmdReturnData(const RemoteCmdParms& p, ReturnCmdType origin, int command, int rc, const std::string& text,
                       bool final = true, const std::string& objects = "", const std::string& subject = "");

// Stamps `p` for `command` with the command key of `cluster`; false
// (logged) when it cannot.
bool stampFor(CmdParms& p, int command, const std::string& cluster);

// A fresh reply channel name, opened; the caller closes it.
std::string openReplyChannel();

// "[orig host]->[orig cluster:outbound]->[remote cluster:inbound]" and, when
// a target host is named, "->[target]".
std::string makeQueryDebugHeader(const RemoteCmdParms& p);

// Decodes one parameters element with the control lock lent out, bounded in
// time and size, with a reference for the caller; null when it is none.
CmdParms* readParms(VnStream& s, int command);

// This cluster's name in its multicluster, "" outside one.
std::string localCluster(VxDaemon& d);

}  // namespace remotecmd

}  // namespace schedd
