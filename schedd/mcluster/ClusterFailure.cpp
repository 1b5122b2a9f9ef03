// ClusterFailure: the central manager's reports of another cluster down
// (187) and back (116), and the common library's up and down hooks.
#include "schedd/mcluster/ClusterFailure.h"

#include <string>

#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnMCluster.h"
#include "lib/model/BoundedStrings.h"
#include "lib/model/Vector.h"
#include "lib/net/VnStream.h"
#include "lib/process/NetProcess.h"
#include "lib/thread/ControlReleased.h"
#include "lib/trans/AllCommands.h"
#include "schedd/core/ClusterAccess.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/orders/ScheddManagerTransactions.h"

namespace schedd {

namespace {

// 30 seconds, set on the stream by both handlers before they read a record.
constexpr int kStreamTimeoutMs = 30000;

// Names come from the peer, so they are escaped before they reach the log.
std::string shown(const string& s) { return escapeForLog(std::string(s.c_str(), s.length())); }

// With both bounds a list holds at most 65536 entries of 1024 bytes, about 64 MiB of text.
bool readNames(VnStream& s, Vector<string>& out) {
  return readStringVector(s, out, clusterfailure::kMaxListed, clusterfailure::kMaxName);
}

// Exact comparison; an empty list matches nothing, so a conditional refetch with no names resets
// no cluster yet is still answered.
bool listed(const Vector<string>& names, const string& name) {
  for (int i = 0; i < names.count; ++i)
    if (names.rep[i] == name) return true;
  return false;
}

// Asks for contact with the central manager of `remote` again: what waits
// in the queue to it is sent.
void requestRemoteCMContact(VnMCluster* remote) {
  dprintfx(D_MCLUSTER, "%s: Requesting contact with the central manager of cluster %s.\n",
           "VnMCluster::requestRemoteCMContact", shown(remote->_name).c_str());
  (void)remote->unBlockNegotiator();
}

}  // namespace

// Status stays 0 on the early returns, so a record that fails to read is neither answered nor
// acted on.
void ClusterFailureInboundTransaction::do_command() {
  static const char* const fn = "virtual void ClusterFailureInboundTransaction::do_command()";
  VxDaemon* d = VxDaemon::theVxDaemon;
  status = 0;
  if (!d || !stream) return;
  dprintfx(D_TRACE, "@@@ ClusterFailure\n");
  const std::string from = escapeForLog(cluster::peerName(this).c_str());
  string name;
  // Allocated on the heap because the vacating thread goes on using the list after this method
  // returns.
  auto* steps = new Vector<string>(0, 5);
  bool read = false;
  {
    // Control is given up only for the network read, which fills locals; it is held again at the
    // closing brace, before the cluster objects are touched.
    fwork::ControlReleased lent;
    stream->setTimeout(kStreamTimeoutMs);
    stream->decode();
    read = stream->route(name, clusterfailure::kMaxName) && readNames(*stream, *steps);
    if (read) (void)stream->skiprecord();
  }
  if (!read) {
    dprintfx(D_ALWAYS, "%s: Error receiving transaction from Central Manager on %s.\n", fn, from.c_str());
    delete steps;
    return;
  }
  dprintfx(D_DAEMON, "%s: Received cluster name %s from Central Manager on %s.\n", fn, shown(name).c_str(),
           from.c_str());
  // Answered before the work, so the reply doesn't tell whether the cluster is known or the vacate
  // thread started; a failed send is logged and the work goes on.
  status = send_ack(1);
  if (status <= 0) dprintfx(D_ALWAYS, "%s: Error sending acknowledgement for cluster %s.\n", fn, shown(name).c_str());
  // The lookup's reference is released below. An unknown name skips only the marking; the steps
  // are still vacated.
  if (VnMCluster* mc = d->my_cluster ? d->my_cluster->getRemoteClusterNamed(name) : nullptr) {
    if (mc->set_cluster_up(false))
      dprintfx(D_MCLUSTER, "%s: Cluster %s is marked down.\n", fn, shown(name).c_str());
    mc->rel_ref(fn);
  }
  dprintfx(D_MCLUSTER, "%s: %d steps of cluster %s to vacate.\n", fn, steps->count, shown(name).c_str());
  // Once the start succeeds the list is the thread's and must not be touched here; only a negative
  // rc leaves it to be deleted.
  const int rc = NetProcess::startTask(&VxDaemon::forceVacatesThread, steps, 0, "VxDaemon::forceVacatesThread");
  if (rc < 0) {
    dprintfx(D_ALWAYS, "%s: Cannot start new thread to vacate steps. rc = %d.\n", fn, rc);
    delete steps;
  }
}

void RefetchJobsInboundTx::do_command() {
  static const char* const fn = "virtual void RefetchJobsInboundTx::do_command()";
  VxDaemon* d = VxDaemon::theVxDaemon;
  status = 0;
  if (!d || !stream) return;
  dprintfx(D_TRACE, "@@@ RefetchJobsTx\n");
  int conditional = 0;
  Vector<string> names(0, 5);
  bool read = false;
  {
    fwork::ControlReleased lent;
    stream->setTimeout(kStreamTimeoutMs);
    stream->decode();
    // The names are read only when the flag is 1: 0 leaves the list empty, and 2 fails the read,
    // so no answer is sent.
    read = stream->route(conditional) && conditional >= 0 && conditional <= 1 && (conditional != 1 || readNames(*stream, names));
    if (read) (void)stream->skiprecord();
  }
  if (!read) {
    dprintfx(D_ALWAYS, "%s: Error encountered receiving cluster list.\n", fn);
    return;
  }
  VnCluster* c = d->my_cluster;
  VnMCluster* local = c && c->multicluster ? c->getMCluster() : nullptr;
  if (!local) {
    dprintfx(D_FULLDEBUG, "%s: Multi-cluster environment is not configured.\n", fn);
  } else {
    for (int i = 0; i < c->mcluster_list.count; ++i) {
      VnMCluster* mc = c->mcluster_list.rep[i];
      if (!mc || mc == local || mc->local) continue;
      if (conditional == 1) {
        if (!listed(names, mc->_name)) continue;
        // True asks for contact; a listed cluster that was already up skips that but still reaches
        // the reset test below.
        if (mc->set_cluster_up(true)) {
          dprintfx(D_MCLUSTER, "%s: Cluster %s is marked up.\n", fn, shown(mc->_name).c_str());
          requestRemoteCMContact(mc);
        }
      } else if (!mc->flagIsSet(VnMCluster::FLAG_REFETCH)) {
        continue;
      }
      // Tested after the marking, so a cluster brought up just above can get its reset in the same
      // pass.
      if (mc->flagIsSet(VnMCluster::FLAG_CLUSTER_UP) && mc->flagIsSet(VnMCluster::FLAG_LIBRARY)) {
        dprintfx(D_MCLUSTER, "%s: Queuing reset to cluster %s.\n", fn, shown(mc->_name).c_str());
        auto* t = new ResetCMOutboundTransaction(RemoteScheddResetCmd);
        // This reference keeps the transaction valid across queueCM, whether or not the queue
        // accepts it.
        t->get_ref(fn);
        if (!mc->queueCM(t))
          dprintfx(D_ALWAYS, "%s: The reset cannot be queued to the central manager of cluster %s.\n", fn,
                   shown(mc->_name).c_str());
        t->rel_ref(fn);
      }
    }
    local->rel_ref(fn);
  }
  // Also sent when no multicluster is configured or a reset could not be queued.
  status = send_ack(1);
}

// Runs in the caller and only marks: unlike the refetch, it asks for no contact and queues no
// reset. Null is ignored, and the result is 0 either way.
int VxDaemon::startClusterUpThread(VnMCluster* c) {
  if (c) (void)c->set_cluster_up(true);
  return 0;
}

int VxDaemon::startClusterDownThread(VnMCluster* c) {
  if (c) (void)c->set_cluster_up(false);
  return 0;
}

}  // namespace schedd
