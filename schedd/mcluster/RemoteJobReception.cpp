// RemoteJobReception: the checks of a job sent from another cluster.
#include "schedd/mcluster/RemoteJobReception.h"

#include "lib/config/VnConfig.h"
#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/ClusterInfo.h"
#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/model/Ref.h"
#include "lib/model/VnMCluster.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnMachine.h"
#include "lib/net/VN_RouteDaemon.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"
#include "lib/process/VnNetProcess.h"
#include "lib/thread/ControlLock.h"
#include "lib/thread/ControlReleased.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxJob.h"

namespace schedd {

namespace {

constexpr const char* kFn = "virtual void RemoteJobInboundTransaction::do_command()";
constexpr int kReplyTimeoutMs = 30000;

std::string text(const string& s) { return escapeForLog(std::string(s.c_str(), s.length())); }

// The owner as the sending cluster names it.
std::string ownerOf(Job& job) {
  Credential* c = job.submit_credential ? job.submit_credential : job.credential();
  return c ? std::string(c->user_name.c_str()) : std::string();
}

bool ownerIsRoot(Job& job) {
  for (Credential* c : {job.submit_credential, job.credential()})
    if (c && (c->uid == 0 || std::string(c->user_name.c_str()) == "root")) return true;
  return job.cluster_info && std::string(job.cluster_info->submitting_user.c_str()) == "root";
}

bool inboundHere(const std::string& cluster) {
  VnNetProcess* p = VnNetProcess::theVnNetProcess;
  VnMachine* m = p ? dynamic_cast<VnMachine*>(Machine::get_machine(p->my_hostname)) : nullptr;
  return m && m->amIInboundMachine(string(cluster.c_str())) != 0;
}

}  // namespace

int RemoteJobInboundTransaction::firstAck(Job& job, const std::string& peer_cluster, bool drained,
                                          bool (*inbound)(const std::string&), std::string& why) {
  const std::string jid = text(job.job_id);
  const std::string host = VnNetProcess::theVnNetProcess ? VnNetProcess::theVnNetProcess->my_hostname.c_str() : "";
  ClusterInfo* info = job.cluster_info;
  if (!info) {
    why = "6317-840 A remote job, " + jid + ", received by inbound Schedd " + host + " is not valid.";
    return 2;
  }
  const std::string claimed = info->sending_cluster.c_str();
  if (peer_cluster.empty() || claimed != peer_cluster) {
    why = "the remote job " + jid + " claims to come from cluster \"" + escapeForLog(claimed) +
          "\" but was sent by cluster \"" + escapeForLog(peer_cluster) + "\"";
    return 2;
  }
  if (ownerIsRoot(job) || ownerOf(job).empty()) {
    why = "the remote job " + jid + " is owned by \"" + escapeForLog(ownerOf(job)) +
          "\"; a remote job of root or of no owner is refused";
    return 2;
  }
  if (drained) {
    why = "6317-844 The selected inbound Schedd " + host + " is in the drained state.";
    return 6;
  }
  if (!inbound || !inbound(claimed)) {
    why = "6317-845 The selected inbound Schedd " + host + " is not configured to receive remote jobs from cluster " +
          escapeForLog(claimed) + ".";
    return 5;
  }
  return 1;
}

void RemoteJobInboundTransaction::do_command() {
  VxDaemon* d = VxDaemon::theVxDaemon;
  status = 1;
  if (!d || !stream) return;
  const PeerIdentity& id = identity();
  const std::string from = escapeForLog(id.host);
  // The cluster the connection proved: TLS names it, without TLS it is the
  // configured cluster of the sending gateway.
  std::string peer_cluster = id.cluster;
  if (peer_cluster.empty()) {
    if (VnMCluster* mc = VnConfig::this_cluster ? VnConfig::this_cluster->getRemoteCluster(string(id.host.c_str())) : nullptr) {
      peer_cluster = mc->_name.c_str();
      mc->rel_ref(kFn);
    }
  }
  dprintfx(D_MCLUSTER, "(VODEVA) %s: Receiving remote job from %s.\n", kFn, from.c_str());

  // The request, read without the control lock and no further than
  // MAX_JOB_SIZE allows.
  Element* e = nullptr;
  bool decoded = false;
  int distributing = 0;
  {
    fwork::ControlReleased lent;
    stream->setTimeout(kReplyTimeoutMs);
    stream->routeFlag(VN_XactSchedd, VN_XactSchedd, RemoteJobCmd);
    stream->decode();
    const long long max_size = d->settings.max_job_size;
    stream->limitInput(max_size > 0 ? static_cast<long>(max_size) : -1);
    const int version = id.version >= 0 ? id.version : stream->peerVersion();
    if (version >= 180 && !stream->route(distributing)) {
      dprintfx(D_ALWAYS, "SA: %s: Cannot receive distributing from outbound Schedd %s.\n", kFn, from.c_str());
      return;
    }
    decoded = Element::route_decode(*stream, e) && e;
    stream->limitInput(-1);
  }
  VxJob* job = decoded && e->sub_type() == VN_JobType ? dynamic_cast<VxJob*>(e) : nullptr;
  if (!job) {
    Element::discard(e);
    dprintfx(D_ALWAYS, "(VODEVA) %s: Cannot receive job from outbound Schedd %s.\n", kFn, from.c_str());
    return;
  }
  Ref<VxJob> hold(job, kFn);
  dprintfx(D_DAEMON, "RemoteJobCmd: job %s is received.\n", text(job->job_id).c_str());

  std::string why;
  const int state = d->scheddState.load();
  const bool drained = state == scheddDrained || state == scheddDraining;
  const int ack = firstAck(*job, peer_cluster, drained, inboundHere, why);
  if (ack == 1) {
    // The rest of the reception is not served: the job is not taken, and
    // the sender sees the connection end without an acknowledgement.
    dprintfx(D_ALWAYS, "%s: RemoteJobInboundTransaction (command 137) for job %s from cluster %s: receiving it "
             "is not served by this job-queue daemon yet.\n",
             dprintf_command(), text(job->job_id).c_str(), escapeForLog(peer_cluster).c_str());
    return;
  }
  const char* program = job->cluster_info && job->cluster_info->transfer_request == 1 ? "vnmovejob" : "vnsubmit";
  dprintfx(D_ALWAYS, "(VODEVA) %s: %s: %s\n", kFn, program, why.c_str());
  fwork::ControlReleased lent;
  stream->encode();
  if (send_ack(ack) <= 0)
    dprintfx(D_ALWAYS, "(VODEVA) %s: Error sending ack to outbound Schedd for remote job %s.\n", kFn,
             text(job->job_id).c_str());
}

}  // namespace schedd
