// VnCluster, VnMCluster and the machine's group: the members that look at
// the configuration in force (VnCurrentConfig).
#include "lib/model/VnCluster.h"

#include <netdb.h>
#include <netinet/in.h>

#include <mutex>

#include "lib/model/VnEnergy.h"
#include "lib/model/VnMCluster.h"
#include "lib/model/VnMachine.h"
#include "lib/model/VnMachineGroup.h"
#include "lib/model/VnRegion.h"
#include "lib/trans/MachineQueue.h"
#include "lib/trans/MachineQueueTable.h"

// One mutex guards both pointers below. Lookups take their reference on the object found before
// they let go of it, so the object outlives a change of configuration.
std::mutex VnCurrentConfig::lock;
VnCluster* VnCurrentConfig::cluster = nullptr;
std::vector<VnMachineGroup*>* VnCurrentConfig::machine_groups = nullptr;

VnCluster::VnCluster() = default;

// Gives back one reference for each non-null entry of the two lists; an object that others still
// hold lives on.
VnCluster::~VnCluster() {
  for (int i = 0; i < region_list.count; ++i)
    if (region_list.rep[i]) region_list.rep[i]->rel_ref("VnCluster::~VnCluster");
  for (int i = 0; i < mcluster_list.count; ++i)
    if (mcluster_list.rep[i]) mcluster_list.rep[i]->rel_ref("VnCluster::~VnCluster");
}

// Builds a new object from the records, which the caller must delete, or answers null when none
// were set. Only the shared pointer is copied under the lock; the records are const, so the loop
// can read them without it.
VnCoEfficients* VnCluster::energy_coeffs() {
  std::shared_ptr<const std::vector<std::array<double, 7>>> records;
  {
    std::lock_guard<std::mutex> g(energy_lock_);
    records = energy_records_;
  }
  if (!records) return nullptr;
  auto* c = new VnCoEfficients();
  for (const auto& r : *records) {
    // The first value of a record is the key passed as an int, and the other six are its
    // coefficients.
    const double six[6] = {r[1], r[2], r[3], r[4], r[5], r[6]};
    c->add(static_cast<int>(r[0]), six);
  }
  return c;
}

// The copy is made before the lock is taken, which keeps the lock short. A reader that already
// took the earlier records keeps them alive until it is done.
void VnCluster::set_energy_coeffs(const std::vector<std::array<double, 7>>& records) {
  auto copy = std::make_shared<const std::vector<std::array<double, 7>>>(records);
  std::lock_guard<std::mutex> g(energy_lock_);
  energy_records_ = std::move(copy);
}

// Without records an empty object is encoded, so the receiver finds an element in either case.
int VnCluster::route_energy_coeffs(VnStream& s) {
  VnCoEfficients* c = energy_coeffs();
  if (!c) c = new VnCoEfficients();
  const int ok = Element::route_encode(s, c);
  delete c;
  return ok;
}

void VnCluster::enableSavelogs(int on) { savelogs_on = on != 0; }

// Answers the port in host byte order, or -1 for a null or unknown service. A socket type other
// than SOCK_DGRAM is looked up as tcp.
int VnCluster::getServicePort(const char* service, int socket_type) {
  if (!service) return -1;
  struct servent se, *res = nullptr;
  char buf[1024];
  if (getservbyname_r(service, socket_type == SOCK_DGRAM ? "udp" : "tcp", &se, buf, sizeof buf, &res) != 0 ||
      !res)
    return -1;
  return ntohs(static_cast<uint16_t>(res->s_port));
}

// The region comes back with a reference added, which the caller must release; null means no
// region has that name.
VnRegion* VnCluster::getRegion(const string& name) {
  for (int i = 0; i < region_list.count; ++i) {
    VnRegion* r = region_list.rep[i];
    if (r && strcmpx(r->_name.c_str(), name.c_str()) == 0) {
      r->get_ref("VnCluster::getRegion");
      return r;
    }
  }
  return nullptr;
}

int VnCluster::checkRegionManager(const string& region, const string& host) {
  VnRegion* r = getRegion(region);
  if (!r) return 0;
  Vector<string> list(0, 5);
  // The managers are collected in a local list, so the region can be released before the names are
  // compared.
  r->get_region_mgr_list(list);
  r->rel_ref("VnCluster::checkRegionManager");
  for (int i = 0; i < list.count; ++i)
    if (Machine::nameCompare(list.rep[i], host) == 0) return 1;
  return 0;
}

Context* VnMCluster::allocate(Element& key) {
  string name;
  key.to_string(name);
  auto* c = new VnMCluster();
  c->_name = name;
  // The new object carries a reference for the caller, as one found by locate does, so callers
  // release both in the same way.
  c->get_ref("VnMCluster::allocate");
  return c;
}

// Looks in the configuration in force first and makes a new object on a miss. Nothing here adds
// that object to the cluster's list, so it holds just the name and the defaults.
Context* VnMCluster::locate(Element& key) {
  string name;
  key.to_string(name);
  {
    std::lock_guard<std::mutex> hold(VnCurrentConfig::lock);
    VnCluster* c = VnCurrentConfig::cluster;
    for (int i = 0; c && i < c->mcluster_list.count; ++i) {
      VnMCluster* x = c->mcluster_list.rep[i];
      if (x && strcmpx(x->_name.c_str(), name.c_str()) == 0) {
        // The reference must be taken while the lock is held; otherwise the cluster could be
        // replaced and this object freed before the caller uses it.
        x->get_ref("VnMCluster::locate");
        return x;
      }
    }
  }
  return allocate(key);
}

// The local cluster is skipped, and the first remote one in list order that names the host wins.
// The caller releases the reference.
VnMCluster* VnCluster::getRemoteCluster(const string& host) {
  for (int i = 0; i < mcluster_list.count; ++i) {
    VnMCluster* x = mcluster_list.rep[i];
    if (x && !x->local && x->hasHost(host)) {
      x->get_ref("VnCluster::getRemoteCluster");
      return x;
    }
  }
  return nullptr;
}

VnMCluster* VnCluster::getRemoteClusterManagedFrom(const string& host) {
  for (int i = 0; i < mcluster_list.count; ++i) {
    VnMCluster* x = mcluster_list.rep[i];
    // isCentralManager already answers 0 for the local cluster, so no separate test is needed
    // here.
    if (x && x->isCentralManager(host)) {
      x->get_ref("VnCluster::getRemoteClusterManagedFrom");
      return x;
    }
  }
  return nullptr;
}

VnMCluster* VnCluster::getRemoteClusterNamed(const string& name) {
  if (name.empty()) return nullptr;
  for (int i = 0; i < mcluster_list.count; ++i) {
    VnMCluster* x = mcluster_list.rep[i];
    if (x && !x->local && x->_name == name) {
      x->get_ref("VnCluster::getRemoteClusterNamed");
      return x;
    }
  }
  return nullptr;
}

// Answers 0 with at least one host in the list, or 1 with the reason in the error text. The list
// is emptied first, so nothing from an earlier call remains after a failure.
int VnCluster::getRemoteInboundHosts(const string& cluster, Vector<string>& hosts, string& error) {
  hosts.clear();
  if (!multicluster) {
    error = "This cluster is not part of a multicluster.";
    return 1;
  }
  VnMCluster* mc = getRemoteClusterNamed(cluster);
  if (!mc) {
    error = string("Cluster \"") + cluster + "\" is not configured.";
    return 1;
  }
  for (int i = 0; i < mc->inbound_hosts.count; ++i) hosts.insert(mc->inbound_hosts.rep[i]);
  mc->rel_ref("VnCluster::getRemoteInboundHosts");
  if (hosts.count == 0) {
    error = string("Cluster \"") + cluster + "\" has no inbound_hosts.";
    return 1;
  }
  return 0;
}

// Answers 0 on success, 1 outside a multicluster, 2 without a local cluster, 3 for an unknown
// remote cluster and 4 when the local cluster has no outbound hosts.
int VnCluster::getLocalOutboundHosts(const string& cluster, Vector<string>& hosts) {
  hosts.clear();
  if (!multicluster) return 1;
  VnMCluster* local = getMCluster();
  if (!local) return 2;
  VnMCluster* other = getRemoteClusterNamed(cluster);
  // The remote cluster only has to exist; the hosts copied are the local cluster's own.
  if (other) {
    for (int i = 0; i < local->outbound_hosts.count; ++i) hosts.insert(local->outbound_hosts.rep[i]);
    other->rel_ref("VnCluster::getLocalOutboundHosts");
  }
  local->rel_ref("VnCluster::getLocalOutboundHosts");
  // Tested only after the local reference is given back, so this exit leaks none. The pointer is
  // compared with null and not followed, as its reference may be gone.
  if (!other) return 3;
  return hosts.count == 0 ? 4 : 0;
}

namespace {
int inList(const Vector<string>& list, const string& host) {
  for (int i = 0; i < list.count; ++i)
    if (Machine::nameCompare(list.rep[i], host) == 0) return 1;
  return 0;
}
}  // namespace

int VnCluster::isOutboundHost(const string& host, const string& cluster) {
  Vector<string> hosts;
  // Each nonzero code counts as no, so an unknown cluster answers 0 just as an unlisted host does.
  return getLocalOutboundHosts(cluster, hosts) == 0 && inList(hosts, host);
}

int VnCluster::isInboundHost(const string& host, const string& cluster) {
  if (!multicluster || host.empty()) return 0;
  VnMCluster* other = getRemoteClusterNamed(cluster);
  if (!other) return 0;
  // The lookup only proves that the cluster is configured, so its reference goes back at once; the
  // list searched below belongs to the local cluster.
  other->rel_ref("VnCluster::isInboundHost");
  VnMCluster* local = getMCluster();
  if (!local) return 0;
  const int in = inList(local->inbound_hosts, host);
  local->rel_ref("VnCluster::isInboundHost");
  return in;
}

int VnMCluster::hasHost(const string& host) {
  if (host.empty()) return 0;
  for (const Vector<string>* list : {&inbound_hosts, &outbound_hosts})
    for (int i = 0; i < list->count; ++i)
      if (Machine::nameCompare(list->rep[i], host) == 0) return 1;
  return 0;
}

// Exclusion wins over inclusion, and an empty include list admits everyone. With include {a} and
// exclude {a}, name a answers 1 with "exclude"; with include {a} alone, name b answers 1 with
// "include". When the name is admitted, the list pointer is null.
int VnMCluster::excludedBy(const Vector<string>& include, const Vector<string>& exclude, const string& name,
                           const char*& list) {
  auto member = [&name](const Vector<string>& v) {
    for (int i = 0; i < v.count; ++i)
      if (v.rep[i] == name) return true;
    return false;
  };
  list = nullptr;
  if (member(exclude)) list = "exclude";
  else if (include.count > 0 && !member(include)) list = "include";
  return list ? 1 : 0;
}

MachineQueue* VnMCluster::cmQueue() {
  {
    std::shared_lock<std::shared_mutex> hold(cluster_cm_lock);
    // The usual path needs only the shared lock: the queue exists, or it cannot be made because
    // the cluster is local or has no central manager, and then the answer is null.
    if (cluster_cm_queue || local || central_manager.empty()) return cluster_cm_queue;
  }
  std::unique_lock<std::shared_mutex> hold(cluster_cm_lock);
  // Tested again because another thread may have made the queue between the release of the shared
  // lock and the grant of this one.
  if (!cluster_cm_queue) {
    const std::string host = central_manager.c_str();
    // The table keeps the queue (one per host and port) until the end.
    cluster_cm_queue = ssl_mode == 1 ? MachineQueueTable::clusterQueue(host, central_manager_port, _name.c_str())
                                     : MachineQueueTable::queue(host, central_manager_port, SockStream);
  }
  return cluster_cm_queue;
}

// One matching bit is enough when several are asked for.
int VnMCluster::flagIsSet(int bits) {
  std::shared_lock<std::shared_mutex> hold(cluster_cm_lock);
  return (flags & bits) != 0;
}

// Answers whether the flag changed: marking a cluster up twice gives true, then false, so a caller
// can act on the transition alone.
bool VnMCluster::set_cluster_up(bool up) {
  std::unique_lock<std::shared_mutex> hold(cluster_cm_lock);
  const int was = flags;
  flags = up ? flags | FLAG_CLUSTER_UP : flags & ~FLAG_CLUSTER_UP;
  return flags != was;
}

int VnMCluster::queueCM(OutboundTransAction* t) {
  // cmQueue takes the cluster lock itself, so this must not be called with it held. A null
  // transaction or a cluster without a queue answers 0.
  MachineQueue* q = t ? cmQueue() : nullptr;
  return q ? q->enqueue(t) : 0;
}

int VnMCluster::unBlockNegotiator() {
  MachineQueue* q = cmQueue();
  if (!q) return 0;
  q->unBlockQueue();
  return 1;
}

int VnMCluster::drainNegotiator(int timeout_ms) {
  MachineQueue* q = cmQueue();
  return q ? q->drain(timeout_ms) : 0;
}

int VnMCluster::isCentralManager(const string& host) {
  return !local && !host.empty() && !central_manager.empty() && Machine::nameCompare(central_manager, host) == 0;
}

// Answers the first entry marked local, with a reference the caller must release, or null when
// there is none.
VnMCluster* VnCluster::getMCluster() {
  for (int i = 0; i < mcluster_list.count; ++i) {
    VnMCluster* x = mcluster_list.rep[i];
    if (x && x->local) {
      x->get_ref("VnCluster::getMCluster");
      return x;
    }
  }
  return nullptr;
}

VnMCluster* VnCluster::getMainCluster() {
  for (int i = 0; i < mcluster_list.count; ++i) {
    VnMCluster* x = mcluster_list.rep[i];
    if (x && (x->flags & VnMCluster::FLAG_SCALE_ACROSS_MAIN)) {
      x->get_ref("VnCluster::getMainCluster");
      return x;
    }
  }
  return nullptr;
}

// Without a local cluster the answer is 0. The flag is read before the reference is released.
int VnCluster::isScaleAcrossMain() {
  VnMCluster* local = getMCluster();
  if (!local) return 0;
  int r = (local->flags & VnMCluster::FLAG_SCALE_ACROSS_MAIN) ? 1 : 0;
  local->rel_ref("VnCluster::isScaleAcrossMain");
  return r;
}

// ---- VnMachine's group in the current configuration

VnMachineGroup* VnMachine::get_machine_group() {
  std::lock_guard<std::mutex> hold(VnCurrentConfig::lock);
  if (!VnCurrentConfig::machine_groups) return nullptr;
  for (VnMachineGroup* g : *VnCurrentConfig::machine_groups) {
    if (strcmpx(g->_name.c_str(), machine_group_name.c_str()) == 0) {
      // Taken under the configuration lock, so the group stays valid for the caller, who must
      // release it, even if the groups are replaced afterwards.
      g->get_ref("VnMachine::get_machine_group");
      return g;
    }
  }
  return nullptr;
}
