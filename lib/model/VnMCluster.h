// VnMCluster: a cluster of a multicluster (a cluster stanza): whether it is
// this cluster, its gateway hosts, its job-queue port, its SSL use and the
// users, classes and groups whose jobs from other clusters are taken here,
// and for another cluster its central manager.
// Input:  the cluster stanza's keywords.
// Action: holds the values; flags bit 1 marks the scale-across main cluster.
//         A cluster named in a routed set is found by its name among the
//         clusters of the current configuration (locate), or made afresh
//         when the configuration has none of that name (allocate).
// Caveat: referenced; the cluster object holds one reference per cluster.
#pragma once

#include <shared_mutex>

#include "lib/model/ConfigContext.h"
#include "lib/model/Vector.h"

class MachineQueue;
class OutboundTransAction;

class VnMCluster : public ConfigContext {
 public:
  // Of another cluster that names its central manager, set by the
  // configuration: FLAG_REFETCH, its jobs are fetched again when this
  // cluster's central manager asks for every cluster; FLAG_LIBRARY, a reset
  // is sent to that central manager when the cluster is back.
  // FLAG_CLUSTER_UP is set on a new cluster object (a cluster is up until
  // it is reported down) and then changed only by set_cluster_up.
  enum { FLAG_SCALE_ACROSS_MAIN = 1, FLAG_REFETCH = 2, FLAG_CLUSTER_UP = 4, FLAG_LIBRARY = 8 };

  int local = 0;
  Vector<string> outbound_hosts{0, 5};
  Vector<string> inbound_hosts{0, 5};
  int inbound_schedd_port = 0;  // default in the keyword table
  int ssl_mode = 0;
  int ssl_port = 0;
  int scale_across_main = 0;
  int flags = 0;
  // The remote jobs an inbound daemon of this cluster takes: on the local
  // stanza for jobs of every other cluster, on another cluster's stanza
  // for the jobs that cluster sends.  A name in an exclude list is
  // refused; a non-empty include list takes only its members.
  Vector<string> include_users{0, 5};
  Vector<string> exclude_users{0, 5};
  Vector<string> include_classes{0, 5};
  Vector<string> exclude_classes{0, 5};
  Vector<string> include_groups{0, 5};
  Vector<string> exclude_groups{0, 5};
  // Another cluster's central manager: its host ("" none) and port.
  string central_manager;
  int central_manager_port = 0;  // default in the keyword table
  std::shared_mutex cluster_cm_lock;
  // The queue of this daemon's transactions to the cluster's central
  // manager, under cluster_cm_lock; null while the daemon keeps none.
  MachineQueue* cluster_cm_queue = nullptr;

  // The queue to another cluster's central manager, made at its first use
  // when the stanza names one (never for this cluster's own stanza): over
  // TLS, begun as a queue to a gateway of the cluster is, when the cluster
  // asks for TLS, else a plain one.  Null without a central manager.
  MachineQueue* cmQueue();
  // Whether any of `bits` is set in flags (read under cluster_cm_lock).
  int flagIsSet(int bits);
  // Sets (up) or clears FLAG_CLUSTER_UP under cluster_cm_lock; true when
  // that changed the flag.
  bool set_cluster_up(bool up);
  // Hands `t` to that queue: 1 when queued, 0 when there is none or it is
  // shutting down (`t` is then still the caller's).
  int queueCM(OutboundTransAction* t);
  // Lifts the block on the queue to the cluster's central manager; 0 when
  // the cluster has no such queue.
  int unBlockNegotiator();
  // Waits at most `timeout_ms` until that queue is empty: 1 when it is, 0
  // when the cluster has no such queue or it did not empty in time.
  int drainNegotiator(int timeout_ms);
  // Non-zero when `host` is the cluster's central manager.
  int isCentralManager(const string& host);
  // Non-zero when `host` is one of the cluster's gateway hosts (inbound or
  // outbound).
  int hasHost(const string& host);
  // 0 when `name` passes `exclude` then `include` (see above), else 1 with
  // the list that refused it in `list` ("exclude" or "include").
  static int excludedBy(const Vector<string>& include, const Vector<string>& exclude, const string& name,
                        const char*& list);

  // The cluster whose name is the key's text, with a reference for the
  // caller: the configured one, else a new one of that name.
  static Context* locate(Element& key);
  // A new cluster named by the key's text, with a reference for the caller.
  static Context* allocate(Element& key);

  using Fields = FieldTable<Field<VN_VarMClusterName, &VnMCluster::_name>,
                            Field<VN_VarMClusterLocal, &VnMCluster::local>,
                            Field<VN_VarMClusterOutboundHosts, &VnMCluster::outbound_hosts>,
                            Field<VN_VarMClusterInboundHosts, &VnMCluster::inbound_hosts>,
                            Field<VN_VarMClusterInboundScheddPort, &VnMCluster::inbound_schedd_port>,
                            Field<VN_VarMClusterSslMode, &VnMCluster::ssl_mode>,
                            Field<VN_VarMClusterSslPort, &VnMCluster::ssl_port>,
                            Field<VN_VarMClusterFlags, &VnMCluster::flags>>;
  VN_ROUTABLE(VnMCluster, ConfigContext, VN_MClusterType)
};
