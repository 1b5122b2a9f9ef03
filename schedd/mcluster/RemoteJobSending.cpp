// RemoteJobSending: a job sent to an inbound daemon of another cluster.
#include "schedd/mcluster/RemoteJobSending.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/ClusterInfo.h"
#include "lib/model/Job.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnMCluster.h"
#include "lib/model/VnMachine.h"
#include "lib/net/NetFile.h"
#include "lib/net/RouteDaemon.h"
#include "lib/net/VnStream.h"
#include "lib/process/SubmitReturn.h"
#include "lib/thread/ControlLock.h"
#include "lib/thread/ControlReleased.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/MachineQueue.h"
#include "lib/trans/MachineQueueTable.h"
#include "schedd/core/ScheddJob.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxJob.h"
#include "schedd/mcluster/JobMove.h"
#include "schedd/mcluster/OutputCopies.h"
#include "schedd/mcluster/RemoteJobOnLocal.h"
#include "schedd/mcluster/RemoteReturn.h"
#include "schedd/mcluster/ScaleAcrossDistribution.h"

namespace schedd {

namespace {

constexpr const char* kFn = "virtual void SubmitRemoteJobOutboundTransaction::do_command()";
// Set on the stream at the start of exchange, in milliseconds, so that a silent inbound daemon
// holds the job's lock for a bounded wait at each reply.
constexpr int kReplyTimeoutMs = 30000;

// Built from pointer and length, so a zero byte inside the value does not cut the logged text
// short. Names that came from outside pass through here before they reach a log line or a
// submitter's text.
std::string text(const string& s) { return escapeForLog(std::string(s.c_str(), s.length())); }

// Does nothing when there is no daemon object, so the callers need no check of their own.
void reply(Job* job, int data_type, int command, int rc, const std::string& t) {
  if (VxDaemon* d = VxDaemon::theVxDaemon)
    d->sendSubmitReturnData(job, VnNetProcess::CMD_FROM_LOCAL_SCHEDD, data_type, command, rc, string(t.c_str()));
}

}  // namespace

// A negative `i` means the pattern holds one number, otherwise it must hold two. With spool "/sp",
// "job%06d.ickpt.%d", number 42 and i 1 the result is "/sp/job000042.ickpt.1"; with "job%06d.jcf"
// and i -1 it is "/sp/job000042.jcf". The file name without its folder must fit in 63 characters,
// as snprintf cuts the rest.
std::string RemoteJobOutboundTransaction::spoolFile(const string& spool, const char* pattern, int number, int i) {
  char buf[64];
  if (i < 0) std::snprintf(buf, sizeof buf, pattern, number);
  else std::snprintf(buf, sizeof buf, pattern, number, i);
  return std::string(spool.c_str()) + "/" + buf;
}

// Sets `why` on failure and leaves it as it was on success. The text is ready for the submitter,
// command name included, since exchange hands it on unchanged for its Failed outcome.
bool RemoteJobOutboundTransaction::sendJobCommandFile(const string& spool, const std::string& host, const char* fn,
                                                      std::string& why) {
  const std::string path = spoolFile(spool, "job%06d.jcf", job->spool_number);
  dprintfx(D_MCLUSTER, "%s: Sending the user's JCF.\n", fn);
  dprintfx(D_FULLDEBUG, "(VODEVA) %s: fname =%s\n", fn, path.c_str());
  if (sendSpoolFile(*stream, path)) return true;
  why = std::string(cmd_name.c_str()) + ": 6317-839 The remote Schedd " + host +
        " cannot receive the user's JCF from the outbound Schedd for job " + jid.c_str() + ".";
  dprintfx(D_ALWAYS, "(VODEVA) %s: %s\n", fn, why.c_str());
  return false;
}

bool RemoteJobOutboundTransaction::sendSpoolFile(VnStream& s, const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so a link
  // put in the place of a spool file is not sent. O_CLOEXEC keeps the descriptor out of programs
  // started meanwhile by other threads.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    dprintfx(D_ALWAYS, "(VODEVA) %s: Cannot open %s.\n", "RemoteJobOutboundTransaction::sendSpoolFile", path.c_str());
    return false;
  }
  NetFile f(path, fd, s);
  // The record is ended only after the whole file went out; a failed send leaves it open and
  // answers false. The descriptor stays this function's own and is closed on both paths.
  const bool sent = f.send() >= 0 && s.endofrecord(1);
  ::close(fd);
  return sent;
}

// Accepts a null `sj`: job, clusterInfo and jid then stay empty, and do_command returns early on
// the missing job. The command number reported to the submitter is fixed here, 143 for a move
// (transfer_request 1) and 34 for any other job.
RemoteJobOutboundTransaction::RemoteJobOutboundTransaction(int command, ScheddJob* sj, std::vector<std::string> list,
                                                           const string& name)
    : OutboundTransAction(command, SockStream),
      schedd_list(std::move(list)),
      schedd_job(sj),
      job(sj ? sj->_job : nullptr),
      clusterInfo(job ? job->cluster_info : nullptr),
      cmd_name(name),
      jid(job ? job->job_id : string()),
      cmd(clusterInfo && clusterInfo->transfer_request == 1 ? 143 : 34) {
  origin = VN_XactSchedd;
  destination = VN_XactSchedd;
  retry_count = 0;
  retry_max = 5;
  // The command name alone decides whether this is a distributed scale-across copy. The flag later
  // suppresses the submitter's replies, the executables, the input files and the clean-up of the
  // local job.
  distributing = std::string(name.c_str()) == "DistributeJob" ? 1 : 0;
  // Paired with rel_jobRef in the destructor: the transaction counts as a user of the job for as
  // long as it waits in queues or is retried.
  if (schedd_job) schedd_job->get_ref("RemoteJobOutboundTransaction::RemoteJobOutboundTransaction");
}

// True means that an acknowledgement arrived, not that it was favourable: its value is left in
// `first` for the caller to judge. False means the exchange itself broke, which exchange turns
// into a retry.
bool RemoteJobOutboundTransaction::sendJobReadAck(const char* fn, const std::string& peer, int& first) {
  const std::string id = text(jid);
  if (!stepaccess::encodeHeldJob(*stream, job)) {
    dprintfx(D_ALWAYS, "(VODEVA) %s: Error sending remote job %s to remote Schedd %s.\n", fn, id.c_str(),
             text(targetSchedd).c_str());
    return false;
  }
  if (!stream->endofrecord(1)) {
    dprintfx(D_ALWAYS, "(VODEVA) %s: Error sending endofrecord.\n", fn);
    return false;
  }
  if (!receive_ack(first)) {
    dprintfx(D_ALWAYS, "(VODEVA) %s: Cannot receive acknowledgement for job %s from %s.\n", fn, id.c_str(),
             peer.c_str());
    return false;
  }
  return true;
}

RemoteJobOutboundTransaction::~RemoteJobOutboundTransaction() {
  if (schedd_job) schedd_job->rel_jobRef("RemoteJobOutboundTransaction::~RemoteJobOutboundTransaction()");
}

// The submitter gets one final answer at most: the flag is set before sending, so a second call on
// another failure path does nothing. A distributed copy has no waiting submitter here and is
// reported through reportDistributeFail instead. When this transaction ends a move, the same
// return code also goes to the move's bookkeeping.
void RemoteJobOutboundTransaction::finalReply(int command, int return_code, const std::string& t) {
  if (replied_ || distributing) return;
  replied_ = true;
  reply(job, SubmitReturn::FINAL_DATA, command, return_code, t);
  if (endsMove()) jobmove::reportOutcome(job, return_code);
}

// Does nothing for an ordinary job, so failure paths may call it without a test. It takes the
// job's lock itself, so do_command calls it after exchange's lock has been released.
void RemoteJobOutboundTransaction::reportDistributeFail(const string& cluster, int reason) {
  if (!distributing) return;
  dprintfx(D_ALWAYS, "SA: The distribution of job %s to cluster %s failed (reason %d).\n", text(jid).c_str(),
           text(cluster).c_str(), reason);
  // The central manager hears of it for the job's first step.
  string step_id;
  if (schedd_job && job) {
    schedd_job->ShareLock("RemoteJobOutboundTransaction::reportDistributeFail");
    if (job->steps.size() > 0 && job->steps[0]) step_id = job->steps[0]->step_id;
    schedd_job->UnLock("RemoteJobOutboundTransaction::reportDistributeFail");
  }
  // Sent from the copied id, after the lock is released, so the job is not locked during the
  // report. A job without a first step has no id to report under and is passed over.
  if (!step_id.empty()) scaleacross::reportFailure(step_id, cluster, reason);
}

// The local job survives in one case: a move of a job that belongs to this daemon. There a nonzero
// status also lifts the move's hold. In all other cases the spool files and the job go, even with
// status 0, because a job that reached the other cluster must not stay here too. Callers still use
// `job` for the final reply afterwards.
void RemoteJobOutboundTransaction::cleanupJob(int status) {
  VxDaemon* d = VxDaemon::theVxDaemon;
  if (!d || !job) return;
  fwork::ControlHeld control;
  // A move forwarded here is sent for the daemon whose job it is: the copy
  // here is not kept.
  const bool owned = job->schedd_host == d->my_hostname && jobmove::homeOf(std::string(jid.c_str())).empty();
  const bool moved = clusterInfo && clusterInfo->transfer_request == 1;
  if (status != 0 && moved && owned) jobmove::releaseMoveHold(*d, jid);
  if (!moved || !owned) {
    dprintfx(D_MCLUSTER, "(VODEVA) %s: Removing the local copy of job %s.\n", "RemoteJobOutboundTransaction::cleanupJob",
             text(jid).c_str());
    d->clearSpoolDirectory(job, 1);
    d->terminateJob(job, 0, 0);
  }
}

// With retry_max 5, calls one to five ask for another try at the same daemon; the sixth moves on
// to the next one in the list. REMOVE means that the job has been handed on, DEQUEUE that the list
// is used up and the failure has been reported.
int RemoteJobOutboundTransaction::reInit(int) {
  if (++retry_count <= retry_max) return RETRY;
  // Taken before reQueueTx, which advances current_schedd and may empty the list; the log line
  // would otherwise name the wrong daemon.
  const std::string target = current_schedd < static_cast<int>(schedd_list.size()) ? schedd_list[current_schedd] : "";
  dprintfx(D_ALWAYS, "(VODEVA) RemoteJobOutboundTransaction: Failed to send remote job %s to Schedd on %s, %d times.\n",
           text(jid).c_str(), escapeForLog(target).c_str(), retry_count);
  if (reQueueTx() == 2) return REMOVE;
  message = (std::string(cmd_name.c_str()) + ": 6317-837 The job " + text(jid) +
             " failed to connect to the remote Schedd.").c_str();
  dprintfx(D_ALWAYS, "(VODEVA) %s: %s\n", "RemoteJobOutboundTransaction::reInit", message.c_str());
  // A failed distribution costs only that one copy, so the main cluster's own job is left alone
  // and the failure is reported instead.
  if (distributing) {
    dprintfx(D_FULLDEBUG, "SA: distributing scale across job failed\n");
    reportDistributeFail(cluster_name, 0);
  } else {
    cleanupJob(-1);
  }
  finalReply(cmd, -2, message.c_str());
  return DEQUEUE;
}

// Answers 2 when the job is queued somewhere and 0 when no daemon is left. current_schedd must be
// one before the first entry to try, as the loop advances it first: -1 starts at entry 0, and a
// call after entry 0 failed goes on with entry 1.
int SubmitRemoteJobOutboundTransaction::reQueueTx() {
  // The next inbound daemon of the list.  This daemon itself in the list
  // takes the job where it is, without the network.
  VxDaemon* d = VxDaemon::theVxDaemon;
  while (++current_schedd < static_cast<int>(schedd_list.size())) {
    const std::string& host = schedd_list[current_schedd];
    if (d && Machine::nameCompare(host.c_str(), d->my_hostname.c_str()) == 0) {
      // The entries after this daemon are not tried when the local hand-over cannot be queued; the
      // caller then reports the failure.
      if (!RemoteOnLocalOutboundTransaction::queueFor(*this)) return 0;
      // The local transaction has the job from here on. With the list empty, a later call of
      // reQueueTx finds nothing and cannot send the same job out a second time.
      current_schedd = 0;
      schedd_list.clear();
      return 2;
    }
    // Jobs go out to one inbound daemon side by side, each job on one
    // lane (its records in order on one connection).
    const int lane = job ? job->spool_number % MachineQueueTable::kClusterLanes : 0;
    MachineQueue* q = VnMachine::scheddSslQueueOf(string(host.c_str()), lane);
    if (!q) continue;
    // Gives the next daemon its full number of tries. It comes before enqueue, and nothing of the
    // transaction is touched after a successful enqueue, because the queue may then run it.
    retry_count = 0;
    dprintfx(D_MCLUSTER, "(VODEVA) SubmitRemoteJobOutboundTransaction: Job %s queued to remote Schedd %s.\n",
             text(jid).c_str(), escapeForLog(host).c_str());
    if (q->enqueue(this) == 1) return 2;
  }
  return 0;
}

// True also when there is nothing to send, which includes a job that is no VxJob. On failure `why`
// is never empty: a general text stands in when the sender gave none.
bool SubmitRemoteJobOutboundTransaction::sendInputFiles(std::string& why) {
  auto* vx = dynamic_cast<VxJob*>(job);
  if (!vx || !vx->hasClusterInputFiles()) return true;
  dprintfx(D_MCLUSTER, "%s: Sending cluster input files.\n", kFn);
  std::string sent;
  if (vx->sendClusterInputFiles(stream, sent) == 0) return true;
  why = VxJob::oneLine(sent.empty() ? "the cluster input files of job " + text(jid) + " cannot be sent" : sent);
  dprintfx(D_ALWAYS, "%s: %s\n", kFn, escapeForLog(why, 4096).c_str());
  return false;
}

// The order of records is the protocol and must match the receiver's: distributing flag, job,
// first acknowledgement, executables, job command file, second acknowledgement, input files, third
// acknowledgement. The caller holds the job's lock. The outcome tells do_command how far it got,
// which decides between trying again, giving up and what to clean up.
SubmitRemoteJobOutboundTransaction::Outcome SubmitRemoteJobOutboundTransaction::exchange(VxDaemon& d,
                                                                                          std::string& why) {
  const std::string host = text(targetSchedd);
  const std::string id = text(jid);
  const int version = stream->peerVersion();
  stream->setTimeout(kReplyTimeoutMs);
  stream->encode();
  // Sent only to peers that expect it: an older daemon would read the flag as the start of the job
  // record. A peer of version 179 gets the job at once.
  if (version >= 180 && !stream->route(distributing)) {
    dprintfx(D_ALWAYS, "SA:  %s: Error sending distributing %d to remote Schedd %s.\n", kFn, distributing, host.c_str());
    return Outcome::Retry;
  }
  int first = -1;
  // Nothing has been accepted yet at this point, so a broken connection is answered with a retry
  // rather than a failure.
  if (!sendJobReadAck(kFn, "remote inbound Schedd", first)) return Outcome::Retry;
  // Kept in the member because do_command derives the distribution's failure reason from it after
  // this function has returned.
  ack = first;
  if (first != 1) {
    switch (first) {
      case 2: why = "Remote Schedd " + host + " received an invalid copy of Job " + id + "."; break;
      case 3: why = "Remote Schedd " + host + " was unable to insert Job " + id + " into its Schedd BTrees."; break;
      case 4: why = "Remote Schedd " + host + " was unable to find recently arrived job " + id + " in its job tree."; break;
      case 5: why = "6381-258 Remote Schedd " + host + " is not configured as an inbound_hosts for this cluster."; break;
      case 6: why = "Remote Schedd " + host + " is in the drained state."; break;
      default: why = "Remote Schedd " + host + " refused Job " + id + " (acknowledgement " + std::to_string(first) + ").";
    }
    if (first == 5) dprintfx(D_ALWAYS, "%s: %s\n", cmd_name.c_str(), why.c_str());
    else dprintfx(D_ALWAYS, "(VODEVA) %s: %s\n", kFn, why.c_str());
    return Outcome::Refused;
  }
  message = ("Job " + id + " assigned to remote inbound Schedd " + host + ".").c_str();
  if (!distributing) {
    reply(job, SubmitReturn::INTERMEDIATE_DATA, RemoteJobCmd, 0, message.c_str());
    dprintfx(D_MCLUSTER, "%s: Sending executables.\n", kFn);
    stream->encode();
    // One record per executable, numbered from 0 in the spool name. The first one that cannot be
    // sent ends the exchange, and the submitter is told that the executables were not received.
    for (int i = 0; i < job->executable_count; ++i)
      if (!sendSpoolFile(*stream, spoolFile(d.spool_dir, "job%06d.ickpt.%d", job->spool_number, i))) {
        why = std::string(cmd_name.c_str()) + ": 6317-838 The remote Schedd " + host +
              " cannot receive the executables from the outbound Schedd for job " + id + ".";
        dprintfx(D_ALWAYS, "(VODEVA) %s: %s\n", kFn, why.c_str());
        return Outcome::Failed;
      }
  }
  stream->encode();
  if (!sendJobCommandFile(d.spool_dir, host, kFn, why)) return Outcome::Failed;
  // A missing acknowledgement and a zero are different outcomes: the first leads to a retry, since
  // the other side's state is unknown, the second is a definite failure there. Any other value
  // lets the exchange go on.
  int second = -1;
  if (!receive_ack(second)) {
    dprintfx(D_ALWAYS,
             "(VODEVA) %s: Cannot receive acknowledgement for job %s executables from remote inbound Schedd.\n", kFn,
             id.c_str());
    return Outcome::NotAcknowledged;
  }
  if (second == 0) {
    dprintfx(D_ALWAYS,
             "(VODEVA) %s: Received an ack indicating the remote inbound Schedd encountered an error during routing "
             "of data for remote job %s.\n",
             kFn, id.c_str());
    why = std::string(cmd_name.c_str()) + ": 6381-374 Error occured processing remote job " + id + ".";
    return Outcome::Failed;
  }
  if (!distributing && !sendInputFiles(why)) return Outcome::NotSubmitted;
  // Older peers send no third acknowledgement, so for them a good second one counts as submitted;
  // waiting here would run into the timeout.
  if (version >= 180) {
    dprintfx(D_FULLDEBUG, "%s: Receiving third ack.\n", kFn);
    int third = -1;
    if (!receive_ack(third)) {
      dprintfx(D_ALWAYS, "SA: %s: Cannot receive acknowledgement for job %s from remote inbound Schedd.\n", kFn,
               id.c_str());
      why = std::string(cmd_name.c_str()) + ": 6381-374 Error occured processing remote job " + id + ".";
      return Outcome::NotSubmitted;
    }
    // The meaning is reversed against the first two acknowledgements: here 0 is success and
    // everything else a failure.
    if (third != 0) {
      dprintfx(D_ALWAYS, "SA: %s: Remote Schedd %s was unable to process Remote Job %s\n", kFn, host.c_str(),
               id.c_str());
      why = std::string(cmd_name.c_str()) + ": 6381-374 Error occured processing remote job " + id + ".";
      return Outcome::NotSubmitted;
    }
  }
  return Outcome::Submitted;
}

void SubmitRemoteJobOutboundTransaction::do_command() {
  VxDaemon* d = VxDaemon::theVxDaemon;
  // Status 1 says this transaction is finished, whether the job was taken or not. It goes back to
  // 0 only for Retry and NotAcknowledged, where neither the job is removed nor a final reply sent,
  // so that a later try finds both untouched.
  status = 1;
  if (!d || !job || !stream) return;
  // The queue's host: the list's current entry (the queue this runs on
  // was chosen from it).
  targetSchedd = current_schedd >= 0 && current_schedd < static_cast<int>(schedd_list.size())
                     ? string(schedd_list[current_schedd].c_str())
                     : string(getQueueMachineName().c_str());
  stream->routeFlag(routeFlag());
  dprintfx(D_MCLUSTER | D_FULLDEBUG, "(VODEVA) %s: Sending job %s to remote Schedd %s.\n", kFn, text(jid).c_str(),
           text(targetSchedd).c_str());
  std::string why;
  Outcome outcome;
  {
    // The job's lock is held for the whole exchange, and only without the
    // control lock: a thread that has the control lock may be waiting for
    // the job's.
    fwork::ControlReleased lent;
    // Meanwhile the inbound daemon's own texts reach the submitter.
    remotereturn::SendingTo expect(std::string(jid.c_str(), jid.length()), std::string(targetSchedd.c_str()));
    // Released again before the block ends, and so before `lent` gives the control lock back;
    // keeping it longer would bring about the very lock order that the block avoids.
    schedd_job->Lock(kFn);
    outcome = exchange(*d, why);
    schedd_job->UnLock(kFn);
  }
  // Used for the success texts only. The failure reports take cluster_name, which need not be set
  // from this list.
  const std::string cluster = clusterInfo && clusterInfo->requested_cluster_list.count > 0
                                  ? text(clusterInfo->requested_cluster_list.rep[0])
                                  : std::string();
  switch (outcome) {
    case Outcome::Retry:
    case Outcome::NotAcknowledged:
      status = 0;
      return;
    case Outcome::Refused:
      // Acknowledgements 3 and 6 are reported as reason 1, the others as 0: a drained daemon (6)
      // gives 1, one that is not inbound for this cluster (5) gives 0.
      reportDistributeFail(cluster_name, ack == 3 || ack == 6 ? 1 : 0);
      if (!distributing) cleanupJob(-1);
      finalReply(cmd, -1, std::string(cmd_name.c_str()) + ": " + why);
      return;
    case Outcome::Failed:
      reportDistributeFail(cluster_name, 0);
      if (!distributing) cleanupJob(-1);
      finalReply(cmd, -1, why);
      return;
    case Outcome::NotSubmitted:
      reportDistributeFail(cluster_name, 0);
      // Status 0 although the submitter is told of a failure: a move's hold is not lifted here,
      // because after a lost third acknowledgement the job may already exist in the other cluster.
      // An ordinary job's local copy is removed as usual.
      if (!distributing) cleanupJob(0);
      finalReply(cmd, -1, why);
      return;
    case Outcome::Submitted:
      dprintfx(D_ALWAYS, "Job %s has been submitted to cluster \"%s\"\n", text(jid).c_str(), cluster.c_str());
      // Its output files are taken back only where it said when it left.
      if (!distributing && !outputcopies::remember(d->spool_dir.c_str(), *job))
        dprintfx(D_ALWAYS, "(VODEVA) %s: The output files of job %s cannot be recorded; they will not be taken back.\n",
                 kFn, text(jid).c_str());
      // Has to follow the recording of the output files, which reads the job and writes to the
      // spool folder. A failed recording is logged but does not undo the submission.
      if (!distributing) cleanupJob(0);
      finalReply(cmd, 0, "Job " + text(jid) + " has been submitted to cluster \"" + cluster + "\".");
      return;
  }
}

// --- starting a transfer ---

bool VxDaemon::leavesCluster(Job* job) {
  // Outside a multicluster no job leaves. The first requested cluster decides: a job for "east" on
  // a daemon of "west" leaves, unless this host is already in the job's schedd_history.
  ClusterInfo* info = job ? job->cluster_info : nullptr;
  if (!info || !my_cluster || !my_cluster->multicluster) return false;
  // A job waiting for the metric exit's choice runs nowhere yet.
  if (info->metric_request) return true;
  if (info->requested_cluster_list.count == 0) return false;
  VnMCluster* local = my_cluster->getMCluster();
  if (!local) return false;
  const bool elsewhere = !(info->requested_cluster_list.rep[0] == local->_name);
  // The name is compared first, as the object may be gone once this reference is given back.
  local->rel_ref("VxDaemon::leavesCluster");
  // A job this daemon took as an inbound daemon of its cluster stays.
  for (int i = 0; elsewhere && i < info->schedd_history.count; ++i)
    if (info->schedd_history.rep[i] == my_hostname) return false;
  return elsewhere;
}

// Takes up a job whose sending was cut short by a stop of the daemon. When it can be neither asked
// about nor queued again, it is removed here, since it has no place to run in this cluster.
void VxDaemon::resendLeavingJob(ScheddJob* sj) {
  Job* job = sj ? sj->_job : nullptr;
  if (!job || !leavesCluster(job)) return;
  if (job->cluster_info->metric_request) {
    dprintfx(D_ALWAYS,
             "(VODEVA) Job %s was waiting for the cluster metric exit when this daemon stopped; it is asked again.\n",
             text(job->job_id).c_str());
    std::string why;
    if (processClusterMetric(sj, why) == 0) return;
    dprintfx(D_ALWAYS, "(VODEVA) resendLeavingJob: %s\n", escapeForLog(why).c_str());
    clearSpoolDirectory(job, 1);
    terminateJob(job, 0, 0);
    return;
  }
  dprintfx(D_ALWAYS, "(VODEVA) Job %s was being sent to cluster %s when this daemon stopped; it is sent again.\n",
           text(job->job_id).c_str(), text(job->cluster_info->requested_cluster_list.rep[0]).c_str());
  if (sendOrForwardRemoteJob(job->cluster_info, sj, string("vnsubmit")) != 0) {
    clearSpoolDirectory(job, 1);
    terminateJob(job, 0, 0);
  }
}

// Answers 0 when the job is queued, 1 without a job or cluster record, the lookup's code when the
// inbound hosts cannot be found, and 2 when no host could be queued to. Removing the job after a
// failure is left to the caller, as resendLeavingJob does.
int VxDaemon::sendRemoteJob(ClusterInfo* info, ScheddJob* sj, const string& command_name) {
  Job* job = sj ? sj->_job : nullptr;
  if (!info || !job) {
    const std::string why = std::string(command_name.c_str()) +
                            ": Internal error, job does not have a clusterInfo object.  Cannot process it as a "
                            "remote job.";
    dprintfx(D_ALWAYS, "(VODEVA)sendRemoteJob: %s\n", why.c_str());
    return 1;
  }
  const string cluster = info->requested_cluster_list.count > 0 ? info->requested_cluster_list.rep[0] : string();
  dprintfx(D_MCLUSTER, "(VODEVA)Received request to send job to cluster %s\n", text(cluster).c_str());
  // Entered before the transaction is queued, so that the job record sent to the other cluster
  // already names this daemon as an outbound one.
  info->local_outbound_schedds.insert(my_hostname);
  Vector<string> hosts{0, 5};
  string error;
  int rc = my_cluster ? my_cluster->getRemoteInboundHosts(cluster, hosts, error) : 1;
  if (rc != 0) {
    sendSubmitReturnData(job, CMD_FROM_LOCAL_SCHEDD, SubmitReturn::FINAL_DATA, -1, -4, error);
    return rc;
  }
  std::vector<std::string> list;
  for (int i = 0; i < hosts.count; ++i) list.emplace_back(hosts.rep[i].c_str());
  // The submitter hears of this daemon before the transaction can tell of
  // the inbound one.
  sendSubmitReturnData(job, CMD_FROM_LOCAL_SCHEDD, SubmitReturn::INTERMEDIATE_DATA, -1, 0,
                       string(("Job " + text(job->job_id) + " assigned to local outbound Schedd " +
                               text(my_hostname) + ".")
                                  .c_str()));
  // The first inbound daemon that has a queue here, or this daemon itself
  // when it comes first.
  return queueRemoteJob(new SubmitRemoteJobOutboundTransaction(RemoteJobCmd, sj, list, command_name), job,
                        command_name, "sendRemoteJob");
}

// The extra reference keeps the transaction alive across reQueueTx even if no queue takes it.
// After rel_ref it may be gone, or running in a queue, so the rest uses the `job` argument and the
// saved result and never `t`.
int VxDaemon::queueRemoteJob(RemoteJobOutboundTransaction* t, Job* job, const string& command_name, const char* who) {
  const std::string ref = std::string("VxDaemon::") + who;
  t->get_ref(ref.c_str());
  // One before the first entry, because reQueueTx advances before it looks.
  t->current_schedd = -1;
  const bool queued = t->reQueueTx() == 2;
  t->rel_ref(ref.c_str());
  if (queued) return 0;
  const std::string why = std::string(command_name.c_str()) + ": 6317-837 The job " + text(job->job_id) +
                          " failed to connect to the remote Schedd.";
  dprintfx(D_ALWAYS, "(VODEVA) %s: %s\n", who, why.c_str());
  sendSubmitReturnData(job, CMD_FROM_LOCAL_SCHEDD, SubmitReturn::FINAL_DATA, -1, -2, string(why.c_str()));
  return 2;
}

}  // namespace schedd
