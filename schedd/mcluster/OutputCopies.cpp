// OutputCopies: cluster output files back to the submitting cluster (58).
#include "schedd/mcluster/OutputCopies.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/ClusterFile.h"
#include "lib/model/ClusterInfo.h"
#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/model/Ref.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnMCluster.h"
#include "lib/model/VnMachine.h"
#include "lib/net/VnStream.h"
#include "lib/thread/ControlReleased.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/MachineQueue.h"
#include "lib/config/VnConfig.h"
#include "schedd/core/ScheddJob.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxJob.h"
#include "schedd/mcluster/RemoteCommandHub.h"
#include "schedd/mcluster/RemoteMail.h"

namespace schedd {

namespace {

constexpr const char* kOutFn = "virtual void CopyOutputFilesOutboundTx::do_command()";
constexpr const char* kInFn = "virtual void CopyOutputFilesInboundTx::do_command()";
// 30 seconds, set on the stream by both sides before the exchange of job and files begins.
constexpr int kReplyTimeoutMs = 30000;

// For logs and mails, with escaping. Names that are compared or used in file paths go through
// plain() instead, since an escaped name could differ from the real one.
std::string text(const string& s) { return escapeForLog(std::string(s.c_str(), s.length())); }
std::string plain(const string& s) { return std::string(s.c_str(), s.length()); }

// The job's owner in its submitting cluster: where the mails go.
void mailTo(VxDaemon& d, Job& job, const std::string& body) {
  // Works also for a job without cluster information: user and cluster are then blank and the mail
  // is handed on as it is. The receiving side blanks api_host before it calls this.
  ClusterInfo* info = job.cluster_info;
  string user = info ? info->submitting_user : string();
  string host = job.api_host;
  string subject = job.job_id;
  string message(body.c_str());
  string cluster = info ? info->submitting_cluster : string();
  d.sendRemoteMail(user, host, subject, message, &cluster);
}

}  // namespace

// ---- what this cluster keeps of a job it sent

namespace outputcopies {

std::string recordPath(const std::string& spool, const std::string& jid) {
  // The id becomes a file name, and on the receiving side it comes from another daemon. Letters,
  // digits, dot, dash and underscore are let through, so no slash can lead out of the directory,
  // and the ban on a leading dot rules out "." and "..". Example: "node1.12" gives spool +
  // "/cluster_outputs/node1.12", while "../x" gives "". Callers treat "" as "no record possible".
  if (jid.empty() || jid.size() > 255 || jid[0] == '.') return "";
  for (char c : jid)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return "";
  return spool + "/cluster_outputs/" + jid;
}

bool remember(const std::string& spool, Job& job) {
  // Nothing to bring back means nothing to write down, and that counts as success.
  if (job.cluster_output_files.size() == 0) return true;
  Credential* c = job.credential();
  const std::string path = recordPath(spool, plain(job.job_id));
  if (!c || c->user_name.length() == 0 || path.empty()) return false;
  // The record is plain text: the owner on the first line, then one local path a line in the order
  // of the job's list. The order matters, as the receiving side puts the paths back by position.
  std::string body = std::string(c->user_name.c_str()) + "\n";
  for (int i = 0; i < job.cluster_output_files.size(); ++i) {
    const std::string p = job.cluster_output_files[i]->local_path.c_str();
    // A newline inside a path would be read back as two paths and shift all that follow; an empty
    // one would be skipped on reading and shift them too. In either case no record is written.
    if (p.empty() || p.find('\n') != std::string::npos) return false;
    body += p + "\n";
  }
  ::mkdir((spool + "/cluster_outputs").c_str(), 0700);
  // Written beside the real name and renamed when complete, so a reader finds the old record or
  // the whole new one, never half of one. If something fails in between, the old record stays as
  // it was.
  const std::string tmp = path + ".new";
  // O_TRUNC clears what a broken earlier try left behind, O_NOFOLLOW refuses a symbolic link in
  // this place, and mode 0600 keeps the paths from other users.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A short write counts as a failure. fsync comes before the rename, so that the new name does
  // not point to content that has not reached the disk.
  const bool written = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (written && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

namespace {

// The record of a copy received in full, "" for an id that cannot name one.
std::string copiedPath(const std::string& spool, const std::string& jid) {
  // recordPath is called here for its check of the id; the path itself is built in the "copied"
  // directory.
  return recordPath(spool, jid).empty() ? "" : spool + "/cluster_outputs/copied/" + jid;
}

bool readRecord(const std::string& path, Record& r) {
  if (path.empty()) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // Reading stops once about 2 MB have been gathered, so a huge file cannot fill the memory. The
  // limit is tested before each piece of up to 4096 bytes is added.
  std::string body;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && body.size() < 2u * 1024 * 1024) body.append(buf, n);
  ::close(fd);
  std::istringstream in(body);
  // Wiped first, because refusal() passes the same record to recall and then to recallCopied, and
  // a failed first try may have left an owner in it.
  r = Record();
  // A record needs an owner and at least one path. On false the content of `r` is not to be used:
  // the owner may be set already.
  if (!std::getline(in, r.owner) || r.owner.empty()) return false;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) r.local_paths.push_back(line);
  return !r.local_paths.empty();
}

}  // namespace

// Finds the record of a job whose output is still awaited; recallCopied finds that of one already
// received in full. The two differ only in the directory.
bool recall(const std::string& spool, const std::string& jid, Record& r) {
  return readRecord(recordPath(spool, jid), r);
}

bool recallCopied(const std::string& spool, const std::string& jid, Record& r) {
  return readRecord(copiedPath(spool, jid), r);
}

void settle(const std::string& spool, const std::string& jid) {
  const std::string path = recordPath(spool, jid);
  if (path.empty()) return;
  ::mkdir((spool + "/cluster_outputs/copied").c_str(), 0700);
  // After a first complete copy the record moves to "copied". When a job already settled is
  // received again there is nothing at `path`: the rename fails, the unlink has nothing to remove,
  // and the record in "copied" stays. If the rename fails for another reason the record is
  // dropped.
  if (::rename(path.c_str(), copiedPath(spool, jid).c_str()) != 0) ::unlink(path.c_str());
}

// Removes the record in both places. A file that is not there is no error, so this may be called
// for a job at any stage.
void forget(const std::string& spool, const std::string& jid) {
  const std::string path = recordPath(spool, jid);
  if (path.empty()) return;
  ::unlink(path.c_str());
  ::unlink(copiedPath(spool, jid).c_str());
}

std::string copiedText(const std::string& jid, const std::string& local, const std::string& submitting,
                       const std::string& host) {
  return "The output files for job " + jid + " have been successfully copied from cluster " + local +
         " to cluster " + submitting + " Schedd " + host + ".\n";
}

std::string notCopiedText(const std::string& jid, const std::string& local, const std::string& submitting,
                          const std::string& host) {
  return "All output files for job " + jid + " have not been copied from cluster " + local + " to cluster " +
         submitting + " Schedd " + host + ".\n";
}

std::string noConnectionText(const std::string& jid, const std::string& submitting) {
  return "The transaction to copy output files for job " + jid + " failed to connect to a remote Schedd for cluster " +
         submitting + ".\n";
}

bool atJobEnd(VxDaemon& d, ScheddJob* sj, VxJob& job) {
  static const char* const fn = "outputcopies::atJobEnd";
  // The return value tells who ends the job. False leaves that to the caller; true means it was
  // ended here or is now in the hands of the transaction, and the caller must not end it too.
  if (!job.hasClusterOutputFiles() || !job.cluster_info) return false;
  const std::string jid = text(job.job_id);
  const std::string local = remotecmd::localCluster(d);
  if (job.submittedHere()) {
    std::string message;
    // The job was submitted in this cluster, so its files are copied without any transaction. A
    // failure is always mailed, a success just when the job asks for notification.
    if (job.copyLocalClusterOutputFiles(message) != 0) {
      dprintfx(D_ALWAYS, "%s: %s\n", fn, escapeForLog(message, 4096).c_str());
      mailTo(d, job, message);
    } else {
      const std::string done = "All output files specified in the cluster_output_file statements have been copied.\n";
      dprintfx(D_MCLUSTER, "%s", done.c_str());
      if (job.jobNotification()) mailTo(d, job, done);
    }
    return false;
  }
  const std::string submitting = text(job.cluster_info->submitting_cluster);
  std::vector<std::string> list;
  // The name is looked up as it is and not in its escaped form, which is for the messages.
  if (remotemail::getRemoteScheddList(d, plain(job.cluster_info->submitting_cluster), list) != 0) {
    const std::string message = "Varnock cannot copy output files from cluster " + local + " to cluster " +
                                submitting + " for job " + jid +
                                " because a machine could not be found to send the CopyOutput transaction to in "
                                "cluster " +
                                submitting + ".\nOutput files for job " + jid + " have not been removed from cluster " +
                                local + ".\n";
    dprintfx(D_ALWAYS, "(VODEVA) %s: %s", fn, message.c_str());
    // The mail reads the job's fields, so it goes before the spool directory is cleared and the
    // job is terminated.
    mailTo(d, job, message);
    d.clearSpoolDirectory(&job, 1);
    d.terminateJob(&job, 1, 0);
    return true;
  }
  auto* t = new CopyOutputFilesOutboundTx(sj, std::move(list));
  // Held until the end of this function, so the transaction outlives a reQueueTx that finds no
  // queue for it.
  t->get_ref(fn);
  // reQueueTx counts up before it looks, so -1 makes it begin with entry 0.
  t->current_schedd = -1;
  // 2 means that a queue took it. From then on the transaction ends the job through cleanupJob;
  // otherwise the job is ended here in the same way.
  if (t->reQueueTx() != 2) {
    // No daemon of the list has a queue here: as if none answered.
    const std::string message = noConnectionText(jid, submitting);
    dprintfx(D_ALWAYS, "%s: %s", fn, message.c_str());
    mailTo(d, job, message);
    d.clearSpoolDirectory(&job, 1);
    d.terminateJob(&job, 1, 0);
  }
  t->rel_ref(fn);
  return true;
}

}  // namespace outputcopies

// ---- the sending side, where the job ran

CopyOutputFilesOutboundTx::CopyOutputFilesOutboundTx(ScheddJob* sj, std::vector<std::string> list)
    : RemoteJobOutboundTransaction(CopyOutputFilesCmd, sj, std::move(list), string("CopyOutputFiles")) {}

std::string CopyOutputFilesOutboundTx::localName() const {
  VxDaemon* d = VxDaemon::theVxDaemon;
  return d ? remotecmd::localCluster(*d) : std::string();
}

std::string CopyOutputFilesOutboundTx::submittingName() const {
  return clusterInfo ? text(clusterInfo->submitting_cluster) : std::string();
}

void CopyOutputFilesOutboundTx::mailOwner(const std::string& body) {
  if (VxDaemon* d = VxDaemon::theVxDaemon; d && job) mailTo(*d, *job, body);
}

void CopyOutputFilesOutboundTx::cleanupJob() {
  VxDaemon* d = VxDaemon::theVxDaemon;
  if (!d || !job) return;
  // The control lock is taken for both calls below. This is the last use of the job in the
  // transaction: reInit and do_command call it as their final step.
  fwork::ControlHeld control;
  dprintfx(D_MCLUSTER, "(VODEVA) %s: Removing job %s.\n", "CopyOutputFilesOutboundTx::cleanupJob",
           text(jid).c_str());
  d->clearSpoolDirectory(job, 1);
  // The job ran here: its steps' history records are written as for any
  // job that ends.
  d->terminateJob(job, 1, 0);
}

int CopyOutputFilesOutboundTx::reQueueTx() {
  // Goes forward through the list and never back, so each daemon gets one turn. Example: with
  // hosts h0 and h1, where h0 has no queue, the index goes from -1 over 0 to 1 and the result is 2
  // if h1 takes it. The next call moves to 2, past the end, and gives 0.
  while (++current_schedd < static_cast<int>(schedd_list.size())) {
    const std::string& host = schedd_list[current_schedd];
    MachineQueue* q = VnMachine::scheddSslQueueOf(string(host.c_str()));
    if (!q) continue;
    // Each new daemon gets the full number of tries.
    retry_count = 0;
    dprintfx(D_MCLUSTER, "(VODEVA) CopyOutputFilesOutboundTx: Job %s queued to remote Schedd %s.\n",
             text(jid).c_str(), escapeForLog(host).c_str());
    if (q->enqueue(this) == 1) return 2;
  }
  return 0;
}

int CopyOutputFilesOutboundTx::reInit(int) {
  static const char* const fn = "CopyOutputFilesOutboundTx::reInit";
  if (++retry_count <= retry_max) return RETRY;
  const std::string target = current_schedd >= 0 && current_schedd < static_cast<int>(schedd_list.size())
                                 ? schedd_list[current_schedd]
                                 : std::string();
  // Logged before reQueueTx, which moves current_schedd on and sets the count back to zero.
  dprintfx(D_ALWAYS, "(VODEVA) %s: Failed to send transction for job %s to Schedd on %s, %d times.\n", fn,
           text(jid).c_str(), escapeForLog(target).c_str(), retry_count);
  // The transaction already waits in the queue of the next daemon, so it just leaves this one; the
  // job must not be cleaned up yet.
  if (reQueueTx() == 2) return REMOVE;
  const std::string m = outputcopies::noConnectionText(text(jid), submittingName());
  message = m.c_str();
  dprintfx(D_ALWAYS, "%s: %s", fn, m.c_str());
  // The list is used up. The mail needs the job and therefore goes out before cleanupJob.
  mailOwner(m);
  cleanupJob();
  return DEQUEUE;
}

// Three stages: the job and its first acknowledgement, the files, the final acknowledgement.
// Called with the job locked and the control lock lent out, so it changes nothing outside and
// returns an outcome, with `why` as text for the mail or log; do_command acts on it.
CopyOutputFilesOutboundTx::Outcome CopyOutputFilesOutboundTx::exchange(std::string& why) {
  const std::string host = text(targetSchedd);
  const std::string id = text(jid);
  stream->setTimeout(kReplyTimeoutMs);
  stream->encode();
  int first = -1;
  // No file has been sent at this point, so the whole exchange can be started over.
  if (!sendJobReadAck(kOutFn, "remote Schedd " + host, first)) return Outcome::Retry;
  if (first != 1) {
    // The other daemon will not take the files: nothing follows.
    why = "The remote Schedd " + host + " refused the job (acknowledgement " + std::to_string(first) + ").\n";
    return Outcome::Refused;
  }
  auto* vx = dynamic_cast<VxJob*>(job);
  std::string sent;
  // -1 is a broken sending, any other nonzero value means that files were not copied. In both
  // cases no final acknowledgement is waited for. A job that is no VxJob counts as -1, with an
  // empty reason.
  const int rc = vx ? vx->sendClusterOutputFiles(stream, sent) : -1;
  if (rc == -1) {
    why = sent;
    return Outcome::SendFailed;
  }
  if (rc != 0) {
    why = sent;
    return Outcome::NotCopied;
  }
  // Without a readable final answer it is unknown whether the files arrived, and so the job is
  // kept instead of being ended. If an answer comes, 0 means that not all files were received, and
  // any other value is taken as a complete copy.
  int final_ack = -1;
  if (!receive_ack(final_ack)) {
    dprintfx(D_ALWAYS, "(VODEVA) %s: Cannot receive acknowledgement for job %s from remote Schedd %s.\n", kOutFn,
             id.c_str(), host.c_str());
    return Outcome::Kept;
  }
  return final_ack != 0 ? Outcome::Copied : Outcome::NotAbleToCopy;
}

void CopyOutputFilesOutboundTx::do_command() {
  VxDaemon* d = VxDaemon::theVxDaemon;
  // Set back to 0 for Outcome::Retry alone.
  status = 1;
  if (!d || !job || !stream) return;
  // The current entry of the list, or the machine of the queue when the index lies outside the
  // list.
  targetSchedd = current_schedd >= 0 && current_schedd < static_cast<int>(schedd_list.size())
                     ? string(schedd_list[current_schedd].c_str())
                     : string(getQueueMachineName().c_str());
  stream->routeFlag(routeFlag());
  const std::string id = text(jid), host = text(targetSchedd);
  dprintfx(D_MCLUSTER | D_FULLDEBUG, "(VODEVA) %s: Sending job %s to remote Schedd %s.\n", kOutFn, id.c_str(),
           host.c_str());
  std::string why;
  Outcome outcome;
  {
    // The job's lock is held for the whole exchange, and only without the
    // control lock.
    fwork::ControlReleased lent;
    // Taken after the control lock has been lent out and released before the block ends, so the
    // control lock is not waited for with the job locked.
    schedd_job->Lock(kOutFn);
    outcome = exchange(why);
    schedd_job->UnLock(kOutFn);
  }
  // Retry and Kept return at once and leave the job in place. The other outcomes, failures among
  // them, break out of the switch and reach cleanupJob, which clears the spool directory and
  // terminates the job.
  switch (outcome) {
    case Outcome::Retry:
      status = 0;
      return;
    case Outcome::Kept:
      // The files may have arrived: the job stays.  When this daemon reads
      // it back from its queue its ended steps end the job again, and the
      // files are sent once more.
      dprintfx(D_ALWAYS, "(VODEVA) %s: Job %s is kept: its output files are sent again when this Schedd restarts.\n",
               kOutFn, id.c_str());
      return;
    case Outcome::SendFailed:
      dprintfx(D_ALWAYS, "%s: %s\n", kOutFn, escapeForLog(why, 4096).c_str());
      break;
    case Outcome::Refused:
    case Outcome::NotCopied: {
      // The reason from exchange() is appended after the general sentence, so the owner reads both
      // in one mail.
      const std::string m = outputcopies::notCopiedText(id, localName(), submittingName(), host) + why;
      message = m.c_str();
      dprintfx(D_ALWAYS, "%s: %s\n", kOutFn, escapeForLog(m, 4096).c_str());
      mailOwner(m);
      break;
    }
    case Outcome::Copied: {
      const std::string m = outputcopies::copiedText(id, localName(), submittingName(), host);
      message = m.c_str();
      dprintfx(D_MCLUSTER | D_FULLDEBUG, "(VODEVA) %s: %s", kOutFn, m.c_str());
      mailOwner(m);
      break;
    }
    case Outcome::NotAbleToCopy:
      dprintfx(D_ALWAYS,
               "(VODEVA) %s: Received an ack indicating the remote Schedd %s is not able to copy files for job %s.\n",
               kOutFn, host.c_str(), id.c_str());
      break;
  }
  cleanupJob();
}

// ---- the receiving side, in the submitting cluster

std::string CopyOutputFilesInboundTx::refusal(VxDaemon& d, Job& job, outputcopies::Record& r) {
  // Returns "" to accept the job, else the reason for the log. The caller has to make sure that
  // cluster_info is set, since it is used here unchecked. `r` is filled on the way and counts only
  // when "" is returned.
  ClusterInfo* info = job.cluster_info;
  const std::string local = remotecmd::localCluster(d);
  // An empty local name is refused by itself; otherwise a job with a blank submitting cluster
  // would match it.
  if (local.empty() || plain(info->submitting_cluster) != local)
    return "it was submitted in cluster \"" + text(info->submitting_cluster) + "\"";
  // The cluster the connection proved: TLS names it; without TLS the
  // configured cluster of the sending gateway.
  const PeerIdentity& id = identity();
  // A name proved by the connection wins. Just when there is none, the cluster is looked up by the
  // host of the peer, and the object's reference is released once the name is copied.
  std::string peer = id.cluster;
  if (peer.empty() && d.my_cluster) {
    if (VnMCluster* mc = d.my_cluster->getRemoteCluster(string(id.host.c_str()))) {
      peer = mc->_name.c_str();
      mc->rel_ref(kInFn);
    }
  }
  // An unknown peer is refused even when the job's scheduling cluster is blank too, as two empty
  // names would otherwise be equal.
  if (peer.empty() || peer != plain(info->scheduling_cluster))
    return "it comes from cluster \"" + escapeForLog(peer) + "\", not from cluster \"" +
           text(info->scheduling_cluster) + "\" that ran it";
  // A job whose copy was received in full before comes again when its
  // sender did not hear the final answer: it is written again.
  const std::string spool = d.spool_dir.c_str();
  if (!outputcopies::recall(spool, plain(job.job_id), r) && !outputcopies::recallCopied(spool, plain(job.job_id), r))
    return "this cluster did not send it";
  // The owner on record decides, and the name in the received job merely has to agree with it.
  // root is refused whatever the job says.
  if (r.owner == "root" || r.owner != plain(info->submitting_user))
    return "its owner is not the one who submitted it here";
  // do_command later uses positions in the record as positions in the job's list. Three paths on
  // record and two files in the job would reach past the end, so unequal numbers are refused.
  if (static_cast<int>(r.local_paths.size()) != job.cluster_output_files.size())
    return "it names other output files than those it left with";
  return "";
}

void CopyOutputFilesInboundTx::do_command() {
  VxDaemon* d = VxDaemon::theVxDaemon;
  status = 1;
  if (!d || !stream) return;
  const std::string from = escapeForLog(identity().host);
  dprintfx(D_MCLUSTER | D_FULLDEBUG, "(VODEVA) %s: Receiving remote job from %s.\n", kInFn, from.c_str());
  Element* e = nullptr;
  bool decoded = false;
  {
    // Receiving and decoding may wait on the network, so the control lock is lent out for this
    // block.
    fwork::ControlReleased lent;
    stream->setTimeout(kReplyTimeoutMs);
    stream->routeFlag(VN_XactSchedd, VN_XactSchedd, CopyOutputFilesCmd);
    stream->decode();
    const long long max_size = d->settings.max_job_size;
    // The limit is for the job alone and is taken off again right after decoding, so that the
    // files that follow do not count against it. A setting of 0 or less means no limit.
    stream->limitInput(max_size > 0 ? static_cast<long>(max_size) : -1);
    decoded = Element::route_decode(*stream, e) && e;
    stream->limitInput(-1);
  }
  // `e` is looked at only if decoding succeeded. What is not a job is discarded as an element and
  // gets no acknowledgement.
  VxJob* job = decoded && e->sub_type() == VN_JobType ? dynamic_cast<VxJob*>(e) : nullptr;
  if (!job) {
    Element::discard(e);
    dprintfx(D_ALWAYS, "(VODEVA) %s: Cannot receive job from Schedd %s.\n", kInFn, from.c_str());
    return;
  }
  // Holds the job until the function ends, on every one of the returns below.
  Ref<VxJob> hold(job, kInFn);
  const std::string jid = text(job->job_id);
  dprintfx(D_FULLDEBUG, "@@@ CopyOutputFilesCmd jobid %s\n", jid.c_str());
  // Lent from here to the end of the function, since checks, acknowledgements and files follow
  // without a break. The mail on failure takes the control lock back for itself.
  fwork::ControlReleased lent;
  (void)stream->finishInputRecord();
  // Tested before refusal(), which relies on it. The 2 sent here and below is read by the sender
  // as a refusal, as it goes on with 1 alone.
  if (!job->cluster_info) {
    dprintfx(D_ALWAYS, "An invalid remote job, %s, was received by inbound Schedd %s.\n", jid.c_str(),
             text(d->my_hostname).c_str());
    (void)VxDaemon::send_ack(*stream, 2);
    return;
  }
  outputcopies::Record record;
  const std::string why = refusal(*d, *job, record);
  if (!why.empty()) {
    dprintfx(D_ALWAYS, "(VODEVA) %s: The output files of job %s from %s are refused: %s.\n", kInFn, jid.c_str(),
             from.c_str(), why.c_str());
    (void)VxDaemon::send_ack(*stream, 2);
    return;
  }
  // The files go where the job said when it left, written as its owner
  // here: never where the peer's copy of the job points.
  auto* owner = new Credential();
  // refusal() turned away the name root; this also turns away any other name that has user id 0.
  // The id comes from the user known on this machine, not from the received job.
  if (!owner->initFromUser(record.owner.c_str()) || owner->uid == 0) {
    delete owner;
    dprintfx(D_ALWAYS, "(VODEVA) %s: The owner %s of job %s is not known here.\n", kInFn,
             escapeForLog(record.owner).c_str(), jid.c_str());
    (void)VxDaemon::send_ack(*stream, 2);
    return;
  }
  // The sender starts with the files on this acknowledgement, so it goes out after all checks. If
  // it cannot be sent, no file is read.
  if (VxDaemon::send_ack(*stream, ack) <= 0) {
    delete owner;
    dprintfx(D_ALWAYS, "(VODEVA) %s: Error sending ack to outbound Schedd for remote job %s.\n", kInFn,
             jid.c_str());
    return;
  }
  // The returns above delete `owner`; from here on the job has it and it is not deleted any more.
  // It has to be set before the files are received, which are written under it.
  job->credential(*owner);
  // Its mail goes to the owner here.
  job->api_host = "";
  // By position, with equal numbers assured by refusal(): the second path on record replaces
  // local_path of the job's second file, whatever the peer had put there.
  for (size_t i = 0; i < record.local_paths.size(); ++i)
    job->cluster_output_files[static_cast<int>(i)]->local_path = record.local_paths[i].c_str();
  std::string message;
  // 0 means that all is here and -1 that the transfer broke off. Any other value is a failure that
  // is mailed to the owner, and the function then ends without a final acknowledgement.
  const int rc = job->receiveClusterOutputFiles(stream, message);
  int final_ack = ack;
  if (rc == -1) {
    // Not every file is here: the sender must not take it for a copy.
    dprintfx(D_ALWAYS, "%s: %s\n", kInFn, escapeForLog(message, 4096).c_str());
    // The sender reads 0 as "not able to copy". The record is not settled in this case and stays
    // where it was found.
    final_ack = 0;
  } else if (rc != 0) {
    dprintfx(D_ALWAYS, "%s: %s\n", kInFn, escapeForLog(message, 4096).c_str());
    fwork::ControlHeld control;
    mailTo(*d, *job, message);
    return;
  } else {
    // Settled before the final answer is sent. If that answer is lost, the sender keeps the job
    // and sends it again later, and recallCopied then finds the record and lets the files be
    // written once more.
    outputcopies::settle(d->spool_dir.c_str(), plain(job->job_id));
  }
  if (VxDaemon::send_ack(*stream, final_ack) <= 0)
    dprintfx(D_ALWAYS, "(VODEVA) %s: Error sending ack to outbound Schedd for remote job %s.\n", kInFn,
             jid.c_str());
}

}  // namespace schedd
