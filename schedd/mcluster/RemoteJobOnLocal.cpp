// RemoteJobOnLocal: a job for another cluster taken where it is.
#include "schedd/mcluster/RemoteJobOnLocal.h"

#include "lib/log/LogText.h"
#include "lib/thread/ControlReleased.h"
#include "lib/log/dprintfx.h"
#include "lib/model/ClusterInfo.h"
#include "lib/model/Job.h"
#include "lib/process/SubmitReturn.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/MachineQueue.h"
#include "lib/trans/MachineQueueTable.h"
#include "schedd/core/ScheddJob.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxJob.h"
#include "schedd/userproxy/UserProxyProcess.h"

namespace schedd {

namespace {

// Puts a job already stored here through the reception steps of a job from another cluster,
// without a connection. queueFor places the transaction on this daemon's local queue; do_command
// then calls the static steps of RemoteJobInboundTransaction in order and passes itself as their
// ReceptionReplies, so refusals and progress go straight to the submitter. A step that returns
// false has already replied, which leaves do_command just the cleanup.
constexpr const char* kFn = "virtual void RemoteOnLocalOutboundTransaction::do_command()";

std::string text(const string& s) { return escapeForLog(std::string(s.c_str(), s.length())); }

// This daemon was chosen from the target cluster's inbound hosts.
bool chosenInbound(const std::string&) { return true; }

}  // namespace

bool RemoteOnLocalOutboundTransaction::queueFor(const RemoteJobOutboundTransaction& from) {
  VxDaemon* d = VxDaemon::theVxDaemon;
  MachineQueue* q = d ? MachineQueueTable::localQueue(d->my_hostname.c_str()) : nullptr;
  if (!q) return false;
  // The host list is empty because the job stays on this machine.
  auto* t = new RemoteOnLocalOutboundTransaction(RemoteJobCmd, from.schedd_job, {}, from.cmd_name);
  // This reference keeps the transaction alive across enqueue, whether or not the queue takes it.
  // The result is saved before the release, after which t must not be used.
  t->get_ref("RemoteOnLocalOutboundTransaction::queueFor");
  dprintfx(D_MCLUSTER, "(VODEVA) RemoteOnLocalOutboundTransaction: Job %s queued to this Schedd, an inbound Schedd of its cluster.\n",
           text(from.jid).c_str());
  const bool queued = q->enqueue(t) == 1;
  t->rel_ref("RemoteOnLocalOutboundTransaction::queueFor");
  return queued;
}

// No peer waits for an acknowledgement, so the code is dropped: a drained daemon's 6 and a failed
// parse's 0 both reach the submitter as a final -1 with the reason.
void RemoteOnLocalOutboundTransaction::refuse(int, const std::string& why) {
  dprintfx(D_ALWAYS, "(VODEVA) %s: %s: %s\n", kFn, cmd_name.c_str(), why.c_str());
  finalReply(cmd, -1, std::string(cmd_name.c_str()) + ": " + why);
}

void RemoteOnLocalOutboundTransaction::progress(const std::string& t) {
  if (VxDaemon* d = VxDaemon::theVxDaemon)
    d->sendSubmitReturnData(job, VnNetProcess::CMD_FROM_LOCAL_SCHEDD, SubmitReturn::INTERMEDIATE_DATA, -1, 0,
                            string(t.c_str()));
}

bool RemoteOnLocalOutboundTransaction::copyInputFiles(VxJob& job, KeptUserProxy& kept, std::string& why) {
  fwork::ControlReleased lent;
  dprintfx(D_MCLUSTER, "(VODEVA) %s: Copying local cluster input files.\n", kFn);
  // reparse wrote its own message into the same object; left there, it could pass for the reason
  // of a failed copy.
  kept.message.clear();
  const int rc = job.copyLocalClusterInputFiles(kept.get(), kept.message);
  kept.drop();
  const std::string message = kept.message;
  if (rc == 0) return true;
  why = VxJob::oneLine(message.empty() ? "the cluster input files of job " + text(job.job_id) + " cannot be copied" : message);
  return false;
}

void RemoteOnLocalOutboundTransaction::do_command() {
  VxDaemon* d = VxDaemon::theVxDaemon;
  status = 1;
  if (!d || !job || !schedd_job) return;
  auto* vx = dynamic_cast<VxJob*>(job);
  targetSchedd = d->my_hostname;
  const std::string id = text(jid);
  const std::string host = text(targetSchedd);
  // Also catches a job that is not a VxJob, and guards the reading of entry 0 below.
  if (!clusterInfo || !vx || clusterInfo->requested_cluster_list.count < 1) {
    refuse(2, "6317-840 A remote job, " + id + ", received by inbound Schedd " + host + " is not valid.");
    cleanupJob(0);
    return;
  }
  const std::string target = clusterInfo->requested_cluster_list.rep[0].c_str();
  dprintfx(D_MCLUSTER, "(VODEVA) %s: Taking job %s for cluster %s on this inbound Schedd.\n", kFn, id.c_str(),
           escapeForLog(target).c_str());
  clusterInfo->sending_schedd = targetSchedd;
  // The sending cluster is this daemon's own: it took the job from its
  // submitter.
  const std::string local = RemoteJobInboundTransaction::localClusterName(*d);
  // admit compares the job's sending cluster with this local name, so a different or empty name is
  // refused. The owner is mapped only once admit has passed.
  if (!RemoteJobInboundTransaction::admit(*d, *vx, local, 0, chosenInbound, *this) ||
      !RemoteJobInboundTransaction::takeOwner(*d, *vx, *this)) {
    cleanupJob(0);
    return;
  }
  clusterInfo->appendScheddHistory(targetSchedd);
  // The parse's settings replace the steps' under the job's own lock.
  KeptUserProxy kept;
  // When the job has cluster input files, a successful parse leaves its child in kept, and
  // copyInputFiles goes on with it.
  if (!RemoteJobInboundTransaction::resolvePaths(*d, *vx, *this) ||
      !RemoteJobInboundTransaction::reparse(*d, *vx, "-rw", *this, &kept)) {
    cleanupJob(0);
    return;
  }
  dprintfx(D_MCLUSTER, "(VODEVA) %s: Setting job's scheddHost to %s.\n", kFn, host.c_str());
  job->schedd_host = targetSchedd;
  message = ("Job " + id + " assigned to remote inbound Schedd " + host + ".").c_str();
  dprintfx(D_MCLUSTER, "%s\n", message.c_str());
  progress(message.c_str());
  std::string why;
  // The copy comes before the submission, so a job whose files cannot be copied is not announced.
  if (vx->hasClusterInputFiles() && !copyInputFiles(*vx, kept, why)) {
    refuse(0, why);
    cleanupJob(0);
    return;
  }
  // submitHere does its own clearing of spool and queue when it gives up a job, so cleanupJob is
  // not called here as in the branches above.
  if (!RemoteJobInboundTransaction::submitHere(*d, *vx, target, why)) {
    finalReply(cmd, -1, std::string(cmd_name.c_str()) + ": " + why);
    return;
  }
  // No cleanup on success: the job stays in this daemon as the target cluster's job.
  finalReply(cmd, 0, "Job " + id + " has been submitted to cluster \"" + escapeForLog(target) + "\".");
}

}  // namespace schedd
