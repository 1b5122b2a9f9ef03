// SenderRules: see SenderRules.h.
#include "lib/process/SenderRules.h"

#include <strings.h>

#include "lib/config/VnConfig.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnMCluster.h"
#include "lib/model/VnRegion.h"
#include "lib/net/VnSocket.h"
#include "lib/process/VnNetProcess.h"
#include "lib/thread/ControlLock.h"
#include "lib/trans/CommandRow.h"
#include "lib/trans/PeerMachine.h"
#include "lib/util/HostName.h"

namespace sender {

namespace {

// Prefers the name of the machine object and uses the connection's host when there is no machine
// or its name is empty.
std::string peerName(const PeerIdentity& id, Machine* m) {
  std::string name = m ? fwork::machineName(m) : std::string();
  return name.empty() ? id.host : name;
}

bool onThisMachine(const PeerIdentity& id) { return isLocalHost(id.host); }

// Only the existence of a matching cluster matters, so the reference the lookup gave is released
// at once.
bool fromOtherCluster(const PeerIdentity& id, Machine* m) {
  VnCluster* c = VnConfig::this_cluster;
  if (!c) return false;
  VnMCluster* mc = c->getRemoteCluster(string(peerName(id, m).c_str()));
  if (!mc) return false;
  mc->rel_ref("sender::fromOtherCluster");
  return true;
}

// The central manager of another configured cluster.
bool fromOtherClustersManager(const PeerIdentity& id, Machine* m) {
  VnCluster* c = VnConfig::this_cluster;
  VnMCluster* mc = c ? c->getRemoteClusterManagedFrom(string(peerName(id, m).c_str())) : nullptr;
  if (!mc) return false;
  mc->rel_ref("sender::fromOtherClustersManager");
  return true;
}

// The running process's own cluster object goes first; the configuration's is used when there is
// no process object or it has no cluster yet.
VnCluster* configuredCluster() {
  VnNetProcess* p = VnNetProcess::theVnNetProcess;
  return p && p->my_cluster ? p->my_cluster : VnConfig::this_cluster;
}

// A multicluster whose clusters talk without TLS (and so share one MUNGE
// key): this cluster's multicluster object does not ask for it.
bool plainMulticluster() {
  VnCluster* c = configuredCluster();
  if (!c || !c->multicluster) return false;
  VnMCluster* mc = c->getMCluster();
  if (!mc) return false;
  // Read before rel_ref, as the object may be gone afterwards.
  const bool plain = mc->ssl_mode != 1;
  mc->rel_ref("sender::plainMulticluster");
  return plain;
}

}  // namespace

void install() { setCheck(&check); }

// The exact loopback names and the socket layer's host name are tried first, then the process's
// configured name by machineNameCompare. An empty host is never local.
bool isLocalHost(const std::string& host) {
  if (host.empty()) return false;
  if (host == "localhost" || host == "127.0.0.1" || host == "::1") return true;
  if (!strcasecmp(host.c_str(), VnSocket::localHostName().c_str())) return true;
  VnNetProcess* p = VnNetProcess::theVnNetProcess;
  return p && !p->my_hostname.empty() && machineNameCompare(host.c_str(), p->my_hostname.c_str()) == 0;
}

bool isDaemonUser(const PeerIdentity& id) { return VnNetProcess::isClusterDaemonUser(id); }

// Needs a proven identity with a user name. The match is exact, including case, and the host plays
// no part.
bool isAdministrator(const PeerIdentity& id) {
  if (!id.authenticated || id.user.empty()) return false;
  VnNetProcess* p = VnNetProcess::theVnNetProcess;
  VnCluster* c = p && p->my_cluster ? p->my_cluster : VnConfig::this_cluster;
  if (!c) return false;
  for (int i = 0; i < c->admin_list.count; ++i)
    if (id.user == c->admin_list.rep[i].c_str()) return true;
  return false;
}

// Both parts are needed: the daemon user, and a peer name equal to the current manager's. With no
// manager known the answer is false.
bool isCentralManager(const PeerIdentity& id, Machine* m) {
  VnNetProcess* p = VnNetProcess::theVnNetProcess;
  if (!p || !isDaemonUser(id)) return false;
  const string cm = p->cmName();
  if (cm.empty()) return false;
  return machineNameCompare(peerName(id, m).c_str(), cm.c_str()) == 0;
}

// An empty region searches all configured regions; otherwise those with another name are skipped.
// The first manager that matches ends the search.
bool isRegionManagerHost(const std::string& host, const std::string& region) {
  VnCluster* c = configuredCluster();
  if (!c || host.empty()) return false;
  for (int i = 0; i < c->region_list.count; ++i) {
    VnRegion* r = c->region_list.rep[i];
    if (!r) continue;
    if (!region.empty() && r->get_name() != string(region.c_str())) continue;
    Vector<string> mgrs(0, 5);
    r->get_region_mgr_list(mgrs);
    for (int k = 0; k < mgrs.count; ++k)
      if (machineNameCompare(mgrs.rep[k].c_str(), host.c_str()) == 0) return true;
  }
  return false;
}

bool isDaemonUserOnHost(const PeerIdentity& id, Machine* m, const std::string& host) {
  if (!isDaemonUser(id) || host.empty()) return false;
  return machineNameCompare(peerName(id, m).c_str(), host.c_str()) == 0;
}

// A negative owner_uid means no uid to compare. Without that test, -1 cast to unsigned would equal
// a peer uid of 4294967295. An empty owner name likewise matches nobody, and either match is
// enough.
bool isJobOwner(const PeerIdentity& id, long owner_uid, const std::string& owner_name) {
  if (!id.authenticated) return false;
  if (owner_uid >= 0 && id.uid == static_cast<unsigned>(owner_uid)) return true;
  return !owner_name.empty() && id.user == owner_name;
}

// The bits of rule are alternatives: the first kind that fits answers true. The order of the early
// returns matters, because each one narrows who can reach the tests below it.
bool check(unsigned rule, const PeerIdentity& id, Machine* m) {
  if (!id.authenticated) return false;
  // A peer proved to be another cluster can satisfy PeerCluster and nothing else. This stands
  // before AnyUser, so a row open to any user still refuses such a peer.
  if (id.peerCluster()) return (rule & PeerCluster) != 0;
  if (rule & AnyUser) return true;
  const bool local = onThisMachine(id);
  // Uid 0 counts as Root only from this machine; root on another host has to qualify through the
  // tests below.
  if ((rule & Root) && local && id.uid == 0) return true;
  if ((rule & Administrator) && isAdministrator(id)) return true;
  // An ordinary user stops here. For example, a rule of Administrator | ClusterDaemon refuses a
  // user who is not on the administrator list, even when he calls from a configured machine.
  if (!isDaemonUser(id)) return false;
  // The daemon user from here on.
  if ((rule & (DaemonUser | LocalMaster)) && local) return true;
  if ((rule & CentralManager) && isCentralManager(id, m)) return true;
  VnNetProcess* p = VnNetProcess::theVnNetProcess;
  if (p) {
    // Each kind is asked separately, since a machine may be configured for one and not for
    // another.
    if ((rule & ClusterDaemon) && p->configuredAs(m, ClusterDaemon)) return true;
    if ((rule & NodeDaemon) && p->configuredAs(m, NodeDaemon)) return true;
    if ((rule & QueueDaemon) && p->configuredAs(m, QueueDaemon)) return true;
  }
  if ((rule & OtherClusterDaemon) && (fromOtherCluster(id, m) || fromOtherClustersManager(id, m))) return true;
  // Covers clusters that talk without TLS, where no certificate can set the peer cluster and the
  // gateway's name has to stand for it.
  if ((rule & PeerCluster) && plainMulticluster() && fromOtherCluster(id, m)) return true;
  if ((rule & RegionManager) && isRegionManagerHost(peerName(id, m))) return true;
  return false;
}

}  // namespace sender
