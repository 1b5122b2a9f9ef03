// InboundStartd: the shutting-down filter of the node daemon's transactions.
#include "startd/core/InboundStartd.h"

#include <strings.h>

#include <mutex>

#include "lib/net/VnSocket.h"
#include "startd/core/Startd.h"

namespace startd {

// Non-zero refuses the transaction; a missing daemon object counts as shutting down.
int InboundStartd::commandFilter() {
  Startd* sd = Startd::theStartd;
  if (!sd) return 1;
  std::shared_lock<std::shared_mutex> g(sd->shutdown_lock);
  return sd->shutting_down ? 1 : 0;
}

bool InboundStartd::fromLocalMaster() const {
  const PeerIdentity& id = identity();
  if (!id.authenticated) return false;
  Startd* sd = Startd::theStartd;
  // Root passes even without a daemon object; another uid needs one, to compare with admin_uid.
  if (id.uid != 0 && (!sd || id.uid != unsigned(sd->admin_uid))) return false;
  std::string local = VnSocket::localHostName();
  if (!strcasecmp(id.host.c_str(), local.c_str())) return true;
  // Either name of this host will do, compared without regard to case.
  return sd && !strcasecmp(id.host.c_str(), sd->hostname.c_str());
}

}  // namespace startd
