// VxDaemon: job arrival from a submitting peer, and the transactions that
// bring jobs in and announce them.
// Input:  the stream of a JobArrived (34) or ForwardRemoteJob (138)
//         connection, positioned at the routed job.
// Action: decodes the job, checks it (protocol version of the peer, owner,
//         job-queue host, step ids), enters it into the trees, acknowledges
//         (A1), receives the executables and the job command file into the
//         spool, stores the job with its submitting credential in the job
//         queue (one durable point: the spool folder and the queue, shared
//         with the arrivals of the same moment), acknowledges again (A2) and
//         announces the job to the central manager (JobNew 7, jobs of the
//         built-in scheduler) and as a job-added event to the resource
//         manager.  A job whose cluster list names another cluster first
//         is not announced: it is sent there (this daemon being an outbound
//         daemon for that cluster), and the submitter's connection carries
//         each stage and the outcome after A2.
// Caveat: the owner of a job is the user the connection's credential proved,
//         never the one the job names; a job naming another owner is refused.
//         The job number names the spool files, so the job must be one this
//         daemon numbered (its job-queue host is this host) and its spool
//         number is its job number.  A job another job-queue daemon of this
//         cluster forwards (138, this daemon being an outbound daemon for
//         the job's cluster) keeps its id and gets a spool number of its
//         own here; its owner is the one the job and its submitting user
//         name (never root), and it is sent on, its records going back on
//         the forwarding daemon's connection.  After A1 the submitter learns of later
//         failures only through acknowledgement 0.  A2 goes out only once the
//         job and its files are on disk; a crash before that leaves files
//         without a queued job, which the next start removes.
#include <chrono>
#include <ctime>
#include <set>

#include "lib/model/ClusterInfo.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnMCluster.h"
#include "lib/model/VnMachine.h"
#include "lib/trans/AllCommands.h"
#include "lib/thread/ControlLock.h"
#include "lib/model/Job.h"
#include "lib/model/Ref.h"
#include "lib/model/Step.h"
#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/util/SafeName.h"
#include "lib/model/VN_Type.h"
#include "lib/net/VnStream.h"
#include "lib/store/JobQueue.h"
#include "lib/process/SubmitReturn.h"
#include "lib/thread/ControlReleased.h"
#include "schedd/arrival/JobArrivalTransactions.h"
#include "schedd/core/ScheddJob.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/mcluster/JobMove.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxJob.h"
#include "schedd/core/VxStep.h"

namespace schedd {

namespace {

constexpr const char* kBuiltInScheduler = "_Varnock_scheduler_ID_";
constexpr const char* kFn = "void VxDaemon::jobArrivedFromSubmit(VnStream&)";

// The user the connection proved, "" when none.
std::string provenUser(VnStream& s) {
  if (s.userName().len > 0) return s.userName().c_str();
  const PeerIdentity* id = fwork::currentIdentity();
  return id && id->authenticated ? id->user : std::string();
}

// The host the connection came from, "" when none.
std::string provenHost() {
  const PeerIdentity* id = fwork::currentIdentity();
  return id ? id->host : std::string();
}

int peerLastKnownVersion(VnStream& s) {
  const PeerIdentity* id = fwork::currentIdentity();
  if (id && id->version >= 0) return id->version;
  return s.peerVersion();
}

}  // namespace

// Step ids name files and every listing prints ids and names: none may
// hold a control byte or a "/", and no step id is empty or there twice.
// The steps are tied to the job.  False (logged, and for the names with
// `why`) when the job must be refused.
bool VxDaemon::safeJobNames(VxJob* job, std::string& why) {
  if (!safeStepId(job->job_id.c_str())) {
    why = "the job id \"" + escapeForLog(job->job_id.c_str()) + "\" holds a control byte or \"/\"";
    dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s; refused.\n", why.c_str());
    return false;
  }
  if (!safeName(job->name().c_str())) {
    why = "the job name \"" + escapeForLog(job->name().c_str()) + "\" holds a control byte or \"/\"";
    dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s: %s; refused.\n", escapeForLog(job->job_id.c_str()).c_str(), why.c_str());
    return false;
  }
  std::set<std::string> ids;
  for (VxStep* s : stepaccess::jobSteps(job)) {
    const std::string id = s->id().c_str();
    if (!id.empty() && !safeStepId(id)) {
      why = "the step id \"" + escapeForLog(id) + "\" holds a control byte or \"/\"";
      dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s: %s; refused.\n", escapeForLog(job->job_id.c_str()).c_str(), why.c_str());
      return false;
    }
    if (!safeName(std::string(s->_name.c_str(), s->_name.length()))) {
      why = "the step name \"" + escapeForLog(std::string(s->_name.c_str(), s->_name.length())) +
            "\" holds a control byte or \"/\"";
      dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s: %s; refused.\n", escapeForLog(job->job_id.c_str()).c_str(), why.c_str());
      return false;
    }
    if (id.empty() || !ids.insert(id).second) {
      dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s holds the step id \"%s\" twice or empty; refused.\n",
               escapeForLog(job->job_id.c_str()).c_str(), escapeForLog(id).c_str());
      return false;
    }
    s->job(job);
  }
  return true;
}

// Checks that make a job fit to be stored: the owner and the job's names.
// Answers false (having logged why) when the job must be refused.
static bool ownJob(VxDaemon& d, VnStream& stream, VxJob* job, bool forwarded, std::string& why) {
  std::string user = provenUser(stream);
  if (user.empty()) {
    dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s.%d comes from an unauthenticated sender; refused.\n",
             escapeForLog(job->schedd_host.c_str()).c_str(), job->job_number);
    return false;
  }
  Credential* claimed = job->credential();
  if (forwarded) {
    // A job another job-queue daemon of this cluster forwards (the command
    // table let only those through): its owner is the one that daemon
    // proved, as the job names it and its submitting user.
    ClusterInfo* info = job->cluster_info;
    user = claimed ? std::string(claimed->user_name.c_str(), claimed->user_name.length()) : std::string();
    if (user.empty() || user == "root" || !info ||
        std::string(info->submitting_user.c_str(), info->submitting_user.length()) != user) {
      why = "the forwarded job names no owner this daemon takes";
      dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s, forwarded by %s: %s (\"%s\"); refused.\n",
               escapeForLog(job->job_id.c_str()).c_str(), escapeForLog(provenHost()).c_str(), why.c_str(),
               escapeForLog(user).c_str());
      return false;
    }
  } else if (claimed && claimed->user_name.len > 0 && std::string(claimed->user_name.c_str()) != user) {
    dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s.%d names the owner %s but was sent by %s; refused.\n",
             escapeForLog(job->schedd_host.c_str()).c_str(), job->job_number, escapeForLog(claimed->user_name.c_str()).c_str(), user.c_str());
    return false;
  }
  // The owner's credential comes from this machine's databases.
  auto* cred = new Credential();
  cred->get_ref(kFn);
  bool known = cred->initFromUser(user.c_str()) != 0;
  if (known) job->credential(*cred);
  cred->rel_ref(kFn);
  if (!known || (forwarded && job->credential()->uid == 0)) {
    dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s.%d: the sending user %s is unknown here; refused.\n",
             escapeForLog(job->schedd_host.c_str()).c_str(), job->job_number, escapeForLog(user).c_str());
    return false;
  }
  if (forwarded) {
    // The job keeps its id; its files here are named by a number of this
    // daemon.
    if (ScheddJob* other = d.findJob(job->job_id)) {
      other->rel_jobRef(kFn);
      why = "a job of that id is queued here already";
      dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s: %s; refused.\n", escapeForLog(job->job_id.c_str()).c_str(),
               why.c_str());
      return false;
    }
    job->spool_number = d.createCluster();
    if (job->spool_number < 1) {
      dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s gets no spool number here; refused.\n",
               escapeForLog(job->job_id.c_str()).c_str());
      return false;
    }
    dprintfx(D_MCLUSTER, "(VODEVA) JOB_ARRIVED: Job %s, forwarded by %s, has the spool number %d here.\n",
             escapeForLog(job->job_id.c_str()).c_str(), escapeForLog(provenHost()).c_str(), job->spool_number);
    job->schedd_host = d.my_hostname;
    job->keep_job_id = 1;
    job->resmgrjobid();
    // A move is sent from here for the daemon whose job it stays.
    if (job->cluster_info && job->cluster_info->transfer_request == 1)
      jobmove::forwardedBy(std::string(job->job_id.c_str()), provenHost());
    return VxDaemon::safeJobNames(job, why);
  }
  // The job must be one this daemon numbered: its number names its files.
  if (job->job_number < 1 ||
      Machine::nameCompare(job->schedd_host, d.my_hostname) != 0) {
    dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s.%d was not numbered by this job-queue daemon; refused.\n",
             escapeForLog(job->schedd_host.c_str()).c_str(), job->job_number);
    return false;
  }
  job->schedd_host = d.my_hostname;
  job->keep_job_id = 0;
  job->resmgrjobid();
  job->spool_number = job->job_number;
  return VxDaemon::safeJobNames(job, why);
}

// What a submitter's job says of where it comes from, as this daemon knows
// it: the proven user, this cluster, this daemon; the way so far empty.
static void stampSubmission(VxDaemon& d, ClusterInfo& info, const std::string& user, const string& local) {
  info.submitting_user = user.c_str();
  info.submitting_cluster = local;
  info.sending_cluster = local;
  info.jobid_schedd = d.my_hostname;
  info.sending_schedd = "";
  info.cmd_cluster = "";
  info.cmd_host = "";
  info.transfer_request = 0;
  info.local_outbound_schedds.clear();
  info.schedd_history.clear();
}

// A job that names other clusters (its cluster information).  Of a job as
// its submitter sent it (`submitted`), what only this daemon may say is set
// here from what the connection proved: who submitted it, in which
// cluster, which daemon gave its id; the rest of the way is empty.  Stays
// when the job stays in this cluster (its information dropped: the list
// names this cluster first); Send when it is to be sent to the cluster its
// list names first, through this daemon (an outbound daemon for that
// cluster); Refuse with `why` when this daemon cannot take it.
enum class RemoteRoad { Stays, Send, Refuse };
static RemoteRoad remoteSubmission(VxDaemon& d, VxJob* job, const std::string& user, bool submitted,
                                   std::string& why) {
  ClusterInfo* info = job->cluster_info;
  if (!info) return RemoteRoad::Stays;
  string local;
  if (d.my_cluster && d.my_cluster->multicluster) {
    if (VnMCluster* mc = d.my_cluster->getMCluster()) {
      local = mc->_name;
      mc->rel_ref(kFn);
    }
  }
  if (submitted) stampSubmission(d, *info, user, local);
  if (!info->metric_request && info->requested_cluster_list.count > 0 && local.len > 0 &&
      info->requested_cluster_list.rep[0] == local) {
    // A scale-across job keeps its list: the clusters beside this one
    // that it names take part in its steps.
    Step* first = job->steps.size() > 0 ? job->steps[0] : nullptr;
    if (first && first->step_vars && (first->step_vars->step_flags & StepVars::STEPVARS_FLAG_SCALE_ACROSS))
      return RemoteRoad::Stays;
    job->cluster_info = nullptr;
    info->rel_ref(kFn);
    return RemoteRoad::Stays;
  }
  if (info->metric_request) {
    // The metric exit chooses the cluster once the job is stored here.
    if (local.len == 0)
      why = "the job asks the cluster metric exit to choose its cluster, but this cluster is not part of a "
            "multicluster";
    else if (!submitted)
      why = "a forwarded job does not ask the cluster metric exit again";
    else if (job->job_type == Job::INTERACTIVE)
      why = "an interactive job cannot be sent to another cluster";
    else
      return RemoteRoad::Send;
  } else if (info->requested_cluster_list.count == 0) {
    why = "the job's cluster list names no cluster";
  } else {
    const string target = info->requested_cluster_list.rep[0];
    Vector<string> hosts{0, 5};
    string error;
    if (!d.my_cluster || d.my_cluster->getRemoteInboundHosts(target, hosts, error) != 0)
      why = escapeForLog(error.c_str());
    else if (job->job_type == Job::INTERACTIVE)
      why = "an interactive job cannot be sent to cluster \"" + escapeForLog(target.c_str()) + "\"";
    else if (!submitted && !d.my_cluster->isOutboundHost(d.my_hostname, target))
      why = "the job is for cluster \"" + escapeForLog(target.c_str()) +
            "\", and this job-queue daemon is not an outbound daemon for it";
    else if (submitted && !d.my_cluster->isOutboundHost(d.my_hostname, target) &&
             (d.my_cluster->getLocalOutboundHosts(target, hosts) != 0 || hosts.count == 0))
      why = "6381-256 An outbound schedd for cluster \"" + escapeForLog(target.c_str()) + "\" is not configured.";
    else
      // Sent from here, or through an outbound daemon of this cluster.
      return RemoteRoad::Send;
  }
  dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s: %s; refused.\n", job->job_id.c_str(), why.c_str());
  return RemoteRoad::Refuse;
}

// Refuses a job before acknowledgement A1 with the reason the submitter
// shows: acknowledgement 2, then the text in a record of its own.  The rest
// of the job's record is read first; of a job read only up to its bound,
// what the submitter still sends is dropped (at most kDrainBytes, until it
// waits), so that the submitter gets to read the answer.  The connection
// then ends: what was dropped leaves its input out of step with the
// peer's records, and a refused submitter has nothing more to send.
void VxDaemon::refuseWithReason(VnStream& stream, const std::string& why) {
  constexpr long kDrainBytes = 64L << 20;
  if (stream.inputOverLimit()) stream.drainInput(kDrainBytes, 200);
  else (void)stream.skiprecord();
  if (send_ack(stream, 2) > 0) {
    stream.encode();
    string text(why.c_str());
    if (stream.route(text) > 0) (void)stream.endofrecord(1);
  }
  (void)stream.flush();
  stream.close();
}

// Whether `job` itself is still in the job tree.
static bool inTrees(VxDaemon& d, Job* job) {
  ScheddJob* sj = d.findJob(job->job_id);
  if (!sj) return false;
  bool same = sj->_job == job;
  sj->rel_jobRef(kFn);
  return same;
}

// The job's one durable point: encoded under the control lock, then stored
// without it in the queue's group commit, which syncs the spool folder (the
// names of the files just made, when `sync_spool`) before the commit.
// Arrivals in parallel share the folder sync and the commit.  A job that
// left the trees meanwhile (removed by its owner) leaves the queue again.
// False when the job is not kept: its files and trees entries are gone.
bool VxDaemon::storeArrivedJob(VxJob* job, bool sync_spool) {
  std::string bytes;
  const std::string key = JobQueue::keyOf(*job);
  bool stored = jobQueue && jobQueue->encode(*job, bytes);
  if (stored) {
    fwork::ControlReleased lent;
    dprintfx(D_SPOOL, "JOB_ARRIVED: The files of job %s are in; storing the job.\n", job->job_id.c_str());
    stored = jobQueue->storeEncoded(key, bytes, sync_spool) >= 0;
  }
  if (!stored) {
    dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot store job %s in JobQueue. No further processing will occur.\n",
             job->job_id.c_str());
    if (inTrees(*this, job)) deleteJob(job);
    removeJobFiles(job);
    return false;
  }
  if (!inTrees(*this, job)) {
    dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s left the queue while it was being stored.\n",
             job->job_id.c_str());
    jobQueue->terminate(*job);
    clearSpoolDirectory(job, 1);
    return false;
  }
  return true;
}

// A stored job is announced to the central manager (jobs of the built-in
// scheduler) and as a job-added event to the resource manager.
void VxDaemon::announceArrivedJob(ScheddJob* sj, VxJob* job, const std::vector<VxStep*>& steps) {
  if (job->scheduler_id == string(kBuiltInScheduler)) {
    auto* t = new JobArrivedOutboundTransaction(JobNewCmd, sj);
    if (!steps.empty() && steps.front()->requested_reservation() == string("MAKERES"))
      queueNegotiator(t);
    else
      queueJobUpdateToNegotiator(t);
    countLock(kFn);
    totalJobsSubmitted += static_cast<int>(steps.size());
    countUnLock(kFn);
  }
  dprintfx(D_FULLDEBUG, "Send VNR_JOB_ADD_EVENT for job %s.\n", job->job_id.c_str());
  queueRmEvent(new AddJobRmEvent(job->scheduler_id, job));
}

// A job for another cluster, stored here: it is sent there, and what its
// submitter is to hear of it (each stage, then the outcome) is written to
// the submitter's connection as it comes, one record each: the kind (0
// progress, 1 outcome), the command, the return code and the text.  The
// wait is bounded; the submitter that goes away only stops the relay.
void VxDaemon::relayRemoteOutcome(VnStream& stream, ScheddJob* sj, VxJob* job) {
  const std::string id = job->job_id.c_str();
  const bool waiting = SubmitReturn::open(id);
  if (job->cluster_info && job->cluster_info->metric_request) {
    dprintfx(D_MCLUSTER, "(VODEVA) JOB_ARRIVED: Job has made a metric request, calling processClusterMetric.\n");
    std::string why;
    if (processClusterMetric(sj, why) != 0) {
      dprintfx(D_ALWAYS, "(VODEVA) %s: %s.\n", kFn, escapeForLog(why).c_str());
      sendSubmitReturnData(job, CMD_FROM_LOCAL_SCHEDD, SubmitReturn::FINAL_DATA, JobArrivedCmd, -1,
                           string(why.c_str()));
      clearSpoolDirectory(job, 1);
      terminateJob(job, 0, 0);
    }
  } else if (sendOrForwardRemoteJob(job->cluster_info, sj, string("vnsubmit")) != 0) {
    clearSpoolDirectory(job, 1);
    terminateJob(job, 0, 0);
  }
  if (!waiting) return;
  {
    fwork::ControlReleased lent;
    // The outcome comes from transactions of their own (the sending, the
    // relay): they take configuration holds while we wait.
    fwork::ConfigurationHoldLetGo config;
    SubmitReturn::Record late;
    late.data_type = SubmitReturn::FINAL_DATA;
    late.command = JobArrivedCmd;
    late.return_code = -3;
    late.text = "vnsubmit: Job " + escapeForLog(id) +
                " is still being sent to another cluster; the job-queue daemon logs its outcome.";
    (void)SubmitReturn::relay(stream, id, kRemoteOutcomeWaitMs, &late);
  }
  SubmitReturn::close(id);
}

void VxDaemon::jobArrivedFromSubmit(VnStream& stream) {
  const int command = stream.routeCommand();
  const int origin = command == ForwardRemoteJobCmd ? VN_XactSchedd : VN_XactCommand;
  stream.routeFlag(origin, VN_XactSchedd, command);
  stream.decode();

  // 1. The job, read no further than MAX_JOB_SIZE allows.
  const long long max_size = settings.max_job_size;
  const int max_steps = settings.max_job_steps;
  stream.limitInput(max_size > 0 ? static_cast<long>(max_size) : -1);
  Element* e = nullptr;
  const bool decoded = Element::route_decode(stream, e);
  const bool too_large = stream.inputOverLimit();
  if (!too_large) stream.limitInput(-1);
  if (!decoded || !e || e->sub_type() != VN_JobType || !dynamic_cast<VxJob*>(e)) {
    Element::discard(e);
    if (too_large) {
      dprintfx(D_ALWAYS, "JOB_ARRIVED: A job larger than MAX_JOB_SIZE (%lld bytes) was refused.\n",
               max_size);
      return refuseWithReason(stream, "the job is larger than MAX_JOB_SIZE allows (" +
                                          std::to_string(max_size) + " bytes)");
    }
    dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot receive job from submit process.\n");
    return;
  }
  VxJob* job = static_cast<VxJob*>(e);
  // Held until the arrival ends, whichever way it does.
  Ref<VxJob> hold(job, kFn);
  if (max_steps > 0 && job->steps.size() > max_steps) {
    dprintfx(D_ALWAYS, "JOB_ARRIVED: Job %s.%d has %d steps, more than MAX_JOB_STEPS (%d); refused.\n",
             escapeForLog(job->schedd_host.c_str()).c_str(), job->job_number, job->steps.size(), max_steps);
    return refuseWithReason(stream, "the job has " + std::to_string(job->steps.size()) +
                                        " steps, more than MAX_JOB_STEPS allows (" +
                                        std::to_string(max_steps) + ")");
  }
  dprintfx(D_DAEMON | D_TRACE, "@@@ JOB_ARRIVED from vnsubmit jobid %d sched %s\n", job->job_number,
           job->schedd_host.c_str());

  auto refuse = [&](bool deleteFromTrees) {
    if (deleteFromTrees) deleteJob(job);
    send_ack(stream, 0);
  };

  // 2-3. The owner and the job's names; steps for this peer's version.
  std::string why;
  if (!ownJob(*this, stream, job, command == ForwardRemoteJobCmd, why)) {
    if (!why.empty()) return refuseWithReason(stream, why);
    return refuse(false);
  }
  const RemoteRoad road = remoteSubmission(*this, job, provenUser(stream), command == JobArrivedCmd, why);
  if (road == RemoteRoad::Refuse) return refuseWithReason(stream, why);
  const bool send = road == RemoteRoad::Send;
  for (VxStep* s : stepaccess::jobSteps(job)) {
    if (s->parallel_type == Step::STRATALON && stream.peerVersion() <= 229) {
      dprintfx(D_ALWAYS,
               "JOB_ARRIVED: The stratalon job %s is rejected.  KQ/X and KQ/W jobs are no longer "
               "supported.\n",
               job->job_id.c_str());
      return refuse(false);
    }
    // Accounting of the step follows the daemon's accounting switches.
    s->accting_bits = acct_flags & (Step::ACCTING_ON | Step::ACCTING_DETAIL);
    s->history_written = 0;
    // Energy: the step's tag gives its CPU frequency, or this run makes it.
    if (!resolveStepEnergy(job, s)) {
      dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot find the energy policy tag for the job.\n");
      return refuseWithReason(stream, "the energy policy tag of step " + std::string(s->id().c_str()) +
                                          " cannot be found or meets no frequency");
    }
  }

  // The owner's credential is also the submitting one; it is stored with
  // the job, so the queue needs no second write for it after the files.
  if (Credential* c = job->credential()) {
    c->get_ref(kFn);
    Credential* old = job->submit_credential;
    job->submit_credential = c;
    if (old) old->rel_ref(kFn);
  }

  // 4. Trees.
  if (insertJob(job, 0) != 0) {
    dprintfx(D_ALWAYS, "JOB_ARRIVED: InsertJob failed for Job %s.%d. No further processing will occur.\n",
             escapeForLog(job->schedd_host.c_str()).c_str(), job->job_number);
    return refuse(false);
  }

  // 5. A1: the job is taken and its files may come.  It is stored once
  // they are in (6), and only the second acknowledgement says it is kept.
  if (send_ack(stream, 1) <= 0) {
    terminateJob(job, 1, 0);
    return;
  }

  // 6. Files.
  auto filesFailed = [&](const char* why) {
    dprintfx(D_ALWAYS, "%s", why);
    clearSpoolDirectory(job, 1);
    terminateJob(job, 1, 0);
    send_ack(stream, 0);
  };
  const bool interactive = job->job_type == Job::INTERACTIVE;
  if (!interactive) {
    // The files go to the job's own spool names: the socket and the disk
    // are waited for without the control lock.
    const char* failure = nullptr;
    {
      fwork::ControlReleased lent;
      // Old files under this number may still be waiting for their removal.
      waitForSpoolCleanup(job->spool_number);
      stream.decode();
      if (!stream.skiprecord() || !receiveSubmitExecutables(stream, job)) {
        failure = "JOB_ARRIVED: Cannot receive executables from request.\n";
      } else if (peerLastKnownVersion(stream) > 99) {
        int flag = 0;
        if (!stream.skiprecord() || !stream.route(flag)) {
          failure = "JOB_ARRIVED: Cannot receive JCF flag from request.\n";
        } else if (flag) {
          dprintfx(D_MCLUSTER, "(VODEVA)JOB_ARRIVED: Receiving users JCF.\n");
          if (!stream.skiprecord() || !receiveSubmitUsersJCF(stream, job))
            failure = "JOB_ARRIVED: Cannot receive users JCF from request.\n";
        }
      }
    }
    if (failure) return filesFailed(failure);
  } else {
    int now = static_cast<int>(time(nullptr));
    for (VxStep* s : stepaccess::jobSteps(job)) s->start_time = now;
  }

  // 7. The job's one durable point.
  if (!storeArrivedJob(job, !interactive)) {
    send_ack(stream, 0);
    return;
  }

  // 8. The first step stays locked until the job is announced.
  std::vector<VxStep*> steps = stepaccess::jobSteps(job);
  ScheddStep* first = nullptr;
  if (!steps.empty()) {
    first = findStep(steps.front(), kFn);
    if (!first) {
      dprintfx(D_ALWAYS, "%s: Unable to find job step %s on Schedd BTree for recently added job %s.\n",
               kFn, steps.front()->id().c_str(), job->job_id.c_str());
      clearSpoolDirectory(job, 1);
      terminateJob(job, 1, 0);
      send_ack(stream, 0);
      return;
    }
    first->Lock(kFn);
    dprintfx(D_RESERVATION, "AR: %s: step %s is locked.\n", kFn, first->ssid.c_str());
  }
  auto releaseFirst = [&]() {
    if (!first) return;
    dprintfx(D_RESERVATION, "AR: %s: step %s is unlocked.\n", kFn, first->ssid.c_str());
    first->UnLock(kFn);
    first->rel_stepRef(kFn);
    first = nullptr;
  };
  // A local job's cluster input files: this cluster copies none.

  // 9. A2.
  if (send_ack(stream, 1) <= 0) {
    releaseFirst();
    clearSpoolDirectory(job, 1);
    terminateJob(job, 1, 0);
    return;
  }

  // 10-11. Delegated credentials are not carried by this cluster's
  // submitters; the submitting credential went into the queue with the job.
  dprintfx(D_SPOOL, "(%s)Spooling credentials\n", job->job_id.c_str());
  dprintfx(D_SPOOL, "(%s)Spooled credentials\n", job->job_id.c_str());

  // 12. The wrapper.
  ScheddJob* sj = findJob(job->job_id);
  if (!sj) {
    dprintfx(D_ALWAYS,
             "Unable to find recently arrived job %s[%s] in job tree. No further processing will "
             "occur.\n",
             job->job_id.c_str(), job->name().c_str());
    releaseFirst();
    if (interactive) {
      char buf[1024];
      std::snprintf(buf, sizeof buf,
                    "Unable to find recently arrived job %s[%s] in job tree. No further processing "
                    "will occur.\n",
                    job->job_id.c_str(), job->name().c_str());
      string text(buf);
      dontRun(job, text);
    } else {
      clearSpoolDirectory(job, 1);
      terminateJob(job, 1, 0);
    }
    return;
  }

  // 14. Announcements; a job for another cluster is sent there instead,
  // its submitter waiting for the outcome.
  if (send) {
    releaseFirst();
    relayRemoteOutcome(stream, sj, job);
    sj->rel_jobRef(kFn);
    return;
  }
  announceArrivedJob(sj, job, steps);

  // 15.
  sj->rel_jobRef(kFn);
  releaseFirst();
}

// --- the inbound transactions ---

void JobArrivedInboundTransaction::do_command() {
  dprintfx(D_TRACE, "@@@ JobArrived\n");
  VxDaemon::theVxDaemon->jobArrivedFromSubmit(*stream);
}

void ForwardRemoteJobInboundTransaction::do_command() {
  VxDaemon::theVxDaemon->jobArrivedFromSubmit(*stream);
}

}  // namespace schedd
