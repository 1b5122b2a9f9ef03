// RelayedRequester: see RelayedRequester.h.
#include "lib/process/RelayedRequester.h"

#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/CmdParms.h"
#include "lib/model/RemoteCmdParms.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnMCluster.h"
#include "lib/process/CommandStamp.h"
#include "lib/process/SenderRules.h"
#include "lib/trans/CommandRow.h"
#include "lib/trans/InboundTransAction.h"

namespace relayed {

namespace {
std::string text(const string& s) { return escapeForLog(std::string(s.c_str(), s.length())); }
}  // namespace

// The first check that fails sets why, and an empty why means the command is accepted. `as` is
// written only on acceptance, so a caller must not use it after false.
bool requester(InboundTransAction& t, CmdParms& p, VnCluster* c, const std::string& lead, PeerIdentity& as) {
  const PeerIdentity& id = t.identity();
  const std::string from = escapeForLog(id.user) + " on " + escapeForLog(id.host);
  std::string cluster, why;
  if (c && c->multicluster) {
    if (VnMCluster* mc = c->getMCluster()) {
      // The name is copied before rel_ref, since the multicluster object may not outlive the
      // release.
      cluster = mc->_name.c_str();
      mc->rel_ref("relayed::requester");
    }
  }
  if (!sender::allowed(sender::DaemonUser | sender::ClusterDaemon, id, t.machine)) {
    why = "it does not come from a daemon of this cluster";
  } else if (!p.remote_cmd_parms) {
    // Accepting without these fields is ruled out here, which the final log line depends on when
    // it dereferences remote_cmd_parms.
    why = "it carries no relay fields";
  } else if (cluster.empty() || !commandstamp::check(p, c->release_dir.c_str(), cluster, why)) {
    // An empty cluster name skips the stamp check and leaves why empty; that is how the
    // multicluster text gets chosen.
    why = "its stamp is not good: " + (why.empty() ? std::string("this cluster is in no multicluster") : why);
  } else if (p.user_name.length() == 0 || p.uid <= 0 || std::string(p.user_name.c_str()) == "root") {
    // Root is refused both by number and by name, so neither uid 0 nor the name "root" with
    // another uid gets through.
    why = "it names no user of this cluster other than root";
  }
  if (!why.empty()) {
    dprintfx(D_ALWAYS, "%s relayed by %s is refused: %s.\n", lead.c_str(), from.c_str(), why.c_str());
    return false;
  }
  // The user as the relaying daemon mapped him, never the daemon itself.
  as = id;
  // The copy of id keeps the sender's host; user, uid and gid are replaced so that nothing of the
  // daemon's own account carries over.
  as.user = p.user_name.c_str();
  as.uid = static_cast<unsigned>(p.uid);
  as.gid = static_cast<unsigned>(-1);
  dprintfx(D_ALWAYS, "%s of %s (user %s of cluster %s) relayed by %s.\n", lead.c_str(), escapeForLog(as.user).c_str(),
           text(p.remote_cmd_parms->orig_user_name).c_str(), text(p.remote_cmd_parms->orig_cluster_name).c_str(),
           from.c_str());
  return true;
}

}  // namespace relayed
