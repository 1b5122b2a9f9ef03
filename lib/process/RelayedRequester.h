// RelayedRequester: the rule by which a daemon serves a user command that
// this cluster's inbound daemon relayed for a command of another cluster
// (the central manager's cancel, hold, priority, modify and queries; the
// job-queue daemon's checkpoint order).
// Input:  the transaction that received the command, its parameters with
//         their relay fields, this daemon's cluster, and the start of the
//         caller's log lines (for example "NEGOTIATOR: A remote command").
// Action: serves it only when it comes from a daemon of this cluster
//         (daemon user here or a configured cluster daemon), carries relay
//         fields and a good stamp of this cluster's command key, and names a
//         mapped user other than root; `as` is then that user on the
//         sender's host, never the daemon itself.  Logged either way:
//         "<lead> relayed by U on H is refused: <why>." or "<lead> of U
//         (user U' of cluster C) relayed by U on H."
// Caveat: outside a multicluster no relayed command is served.
#pragma once

#include <string>

class CmdParms;
class InboundTransAction;
class VnCluster;
struct PeerIdentity;

namespace relayed {

bool requester(InboundTransAction& t, CmdParms& p, VnCluster* cluster, const std::string& lead, PeerIdentity& as);

}  // namespace relayed
