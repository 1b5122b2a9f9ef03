// RemoteJobForward: a job for another cluster handed to an outbound daemon
// of this cluster.
#include "schedd/mcluster/RemoteJobForward.h"

#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/ClusterInfo.h"
#include "lib/model/Job.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnMachine.h"
#include "lib/net/VnStream.h"
#include "lib/process/SubmitReturn.h"
#include "lib/thread/ControlReleased.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/MachineQueue.h"
#include "schedd/core/ScheddJob.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxJob.h"

namespace schedd {

namespace {

// Hands a job stored here to another daemon of this cluster, which sends it on, and passes that
// daemon's records back to the submitter. forwardRemoteJob gathers the hosts and queues the
// transaction, and reQueueTx moves it to the next host. do_command runs exchange, then
// relayOutcome once the job is taken, both with the control lock lent out. The Outcome that
// exchange returns decides the rest: Retry leaves the job as it is for another attempt, while
// Failed and Taken both clean it up here.
constexpr const char* kFn = "ForwardRemoteJobOutboundTransaction";
// Bounds each wait of the exchange to 30 seconds; relayOutcome replaces it with the longer bound
// below.
constexpr int kReplyTimeoutMs = 30000;
// The outbound daemon relays its sending's records for at most
// VxDaemon::kRemoteOutcomeWaitMs; a record is waited for a little longer.
constexpr int kOutcomeTimeoutMs = VxDaemon::kRemoteOutcomeWaitMs + 60000;
constexpr int kMaxReasonBytes = 4096;

// Built from pointer and length, so a zero byte inside a name reaches the escaping instead of
// cutting the text short.
std::string text(const string& s) { return escapeForLog(std::string(s.c_str(), s.length())); }

// Sent as intermediate data with code 0, so the submitter goes on waiting for a final record.
void progress(Job* job, int command, const std::string& t) {
  if (VxDaemon* d = VxDaemon::theVxDaemon)
    d->sendSubmitReturnData(job, VnNetProcess::CMD_FROM_LOCAL_SCHEDD, SubmitReturn::INTERMEDIATE_DATA, command, 0,
                            string(t.c_str()));
}

// The job-queue daemon queue of this cluster's machine `host`, or null.
MachineQueue* scheddQueueOf(const std::string& host) {
  // The cast gives null both for an unknown host and for a machine of another type; reQueueTx then
  // skips that host.
  auto* m = dynamic_cast<VnMachine*>(Machine::get_machine(host.c_str()));
  return m ? m->schedd_queue() : nullptr;
}

}  // namespace

// Returns 2 once a host's queue has the transaction and 0 when the list is used up. The index goes
// up before it is tested, so the host just tried is not tried again: with hosts A, B, C, index 0
// and this daemon being B, B is skipped and C gets the job at index 2.
int ForwardRemoteJobOutboundTransaction::reQueueTx() {
  VxDaemon* d = VxDaemon::theVxDaemon;
  while (++current_schedd < static_cast<int>(schedd_list.size())) {
    const std::string& host = schedd_list[current_schedd];
    if (d && Machine::nameCompare(host.c_str(), d->my_hostname.c_str()) == 0) continue;
    MachineQueue* q = scheddQueueOf(host);
    if (!q) continue;
    // The next host gets its full number of attempts, whatever the previous one used up.
    retry_count = 0;
    dprintfx(D_MCLUSTER, "(VODEVA) %s: Job %s queued to Schedd %s.\n", kFn, text(jid).c_str(),
             escapeForLog(host).c_str());
    if (q->enqueue(this) == 1) return 2;
  }
  return 0;
}

// Up to the reading of the first acknowledgement a failure gives Retry. After that each failure
// gives Failed, because the other daemon has answered and may already hold part of the job.
ForwardRemoteJobOutboundTransaction::Outcome ForwardRemoteJobOutboundTransaction::exchange(VxDaemon& d) {
  const std::string host = text(targetSchedd);
  const std::string id = text(jid);
  stream->setTimeout(kReplyTimeoutMs);
  stream->encode();
  if (stepaccess::encodeJobLocked(*stream, job) <= 0) {
    dprintfx(D_ALWAYS, "(VODEVA) %s: Error sending remote job %s to Schedd %s.\n", kFn, id.c_str(), host.c_str());
    return Outcome::Retry;
  }
  if (!stream->endofrecord(1)) {
    dprintfx(D_ALWAYS, "(VODEVA) %s: Error sending endofrecord.\n", kFn);
    return Outcome::Retry;
  }
  int first = -1;
  if (!receive_ack(first)) {
    dprintfx(D_ALWAYS, "(VODEVA) %s: Cannot receive acknowledgement for job %s from Schedd.\n", kFn, id.c_str());
    return Outcome::Retry;
  }
  // A code other than 1 is an answer, not a broken connection, so the job is not offered again.
  // Code 2 alone is followed by a reason; for a 5, say, no text is read.
  if (first != 1) {
    dprintfx(D_ALWAYS, "(VODEVA) %s: Received ack %d indicating an error from the Schedd.\n", kFn, first);
    // A refusal carries its reason: the submitter hears it before the
    // outcome.
    string reason;
    if (first == 2 && stream->route(reason, kMaxReasonBytes) && reason.length() > 0) {
      const std::string why = escapeForLog(std::string(reason.c_str(), reason.length()), kMaxTextBytes);
      dprintfx(D_ALWAYS, "(VODEVA) %s: Schedd %s refused job %s: %s\n", kFn, host.c_str(), id.c_str(), why.c_str());
      // The reason travels in this intermediate record. message stays untouched, so the final
      // reply that do_command makes carries the general text.
      progress(job, ForwardRemoteJobCmd, std::string(cmd_name.c_str()) + ": Schedd " + host + " refused job " + id +
                                             ": " + why + ".");
    }
    return Outcome::Failed;
  }
  stream->encode();
  // One spool file goes out per executable: spool number 7 with two executables gives
  // job000007.ickpt.0 and job000007.ickpt.1. With a count of 0 the loop sends nothing.
  for (int i = 0; i < job->executable_count; ++i)
    if (!sendSpoolFile(*stream, spoolFile(d.spool_dir, "job%06d.ickpt.%d", job->spool_number, i))) {
      dprintfx(D_ALWAYS, "(VODEVA) %s: Error routing executables.\n", kFn);
      return Outcome::Failed;
    }
  int jcf = 1;
  if (!stream->route(jcf)) {
    dprintfx(D_ALWAYS, "(VODEVA) %s: Error sending users JCF status to Schedd %s.\n", kFn, host.c_str());
    return Outcome::Failed;
  }
  if (!stream->endofrecord(1)) {
    dprintfx(D_ALWAYS, "(VODEVA) %s: Error sending endofrecord.\n", kFn);
    return Outcome::Failed;
  }
  std::string why;
  if (!sendJobCommandFile(d.spool_dir, host, kFn, why)) {
    // do_command keeps a message that is already set, so the submitter's final reply names this
    // cause.
    message = why.c_str();
    return Outcome::Failed;
  }
  int last = -1;
  if (!receive_ack(last)) {
    dprintfx(D_ALWAYS,
             "(VODEVA) %s: Cannot receive acknowledgement for job %s executables from remote inbound Schedd.\n", kFn,
             id.c_str());
    return Outcome::Failed;
  }
  // The test differs from that of the first acknowledgement: there 1 alone lets the job go on,
  // here 0 alone refuses it.
  if (last == 0) {
    dprintfx(D_ALWAYS, "(VODEVA) %s: Received an ack indicating an error from the remote inbound Schedd.\n", kFn);
    return Outcome::Failed;
  }
  return Outcome::Taken;
}

// The job already belongs to the other daemon, so false does not fail it; it makes do_command send
// a closing reply of its own.
bool ForwardRemoteJobOutboundTransaction::relayOutcome() {
  stream->setTimeout(kOutcomeTimeoutMs);
  // The limit ends a stream of intermediate records that has no outcome; the final record must be
  // among the first kMaxRecords.
  for (int n = 0; n < SubmitReturn::kMaxRecords; ++n) {
    SubmitReturn::Record r;
    if (!SubmitReturn::read(*stream, r)) return false;
    // Trailing newlines go before the escaping, which would otherwise turn them into visible
    // characters.
    std::string shown = r.text;
    while (!shown.empty() && shown.back() == '\n') shown.pop_back();
    r.text = escapeForLog(shown, kMaxTextBytes);
    r.objects.clear();
    dprintfx(D_MCLUSTER, "(VODEVA) %s: Schedd %s for job %s: %s\n", kFn, text(targetSchedd).c_str(),
             text(jid).c_str(), r.text.c_str());
    const bool final = r.data_type == SubmitReturn::FINAL_DATA;
    if (final) {
      // The outcome is the one reply that ends the submitter's wait.
      replied_ = true;
    }
    // The submitter waiting here hears it; for a move, the command that
    // waits on its own port.
    if (VxDaemon* d = VxDaemon::theVxDaemon)
      d->sendSubmitReturnData(job, VnNetProcess::CMD_FROM_REMOTE_SCHEDD, r.data_type, r.command, r.return_code,
                              string(r.text.c_str()));
    // Tested after the sending, so that the outcome itself reaches the submitter before the loop
    // ends.
    if (final) return true;
  }
  dprintfx(D_ALWAYS, "(VODEVA) %s: Schedd %s sent more than %d records for job %s.\n", kFn,
           text(targetSchedd).c_str(), SubmitReturn::kMaxRecords, text(jid).c_str());
  return false;
}

void ForwardRemoteJobOutboundTransaction::do_command() {
  VxDaemon* d = VxDaemon::theVxDaemon;
  // status drops to 0 just for Retry, and that branch returns before any cleanup, so the next
  // attempt finds the job whole.
  status = 1;
  if (!d || !job || !stream) return;
  // An index outside the list falls back to the machine of the queue: with three hosts, 0 to 2
  // name a list entry, -1 or 3 does not.
  targetSchedd = current_schedd >= 0 && current_schedd < static_cast<int>(schedd_list.size())
                     ? string(schedd_list[current_schedd].c_str())
                     : string(getQueueMachineName().c_str());
  stream->routeFlag(routeFlag());
  dprintfx(D_MCLUSTER | D_FULLDEBUG, "(VODEVA) %s: Job %s queued to Schedd %s.\n", kFn, text(jid).c_str(),
           text(targetSchedd).c_str());
  Outcome outcome;
  bool relayed = false;
  {
    // The network waits can be long, so other work gets the lock meanwhile. It is back at the
    // closing brace, before the cleanup and the final replies.
    fwork::ControlReleased lent;
    outcome = exchange(*d);
    if (outcome == Outcome::Taken) relayed = relayOutcome();
  }
  switch (outcome) {
    case Outcome::Retry:
      status = 0;
      return;
    case Outcome::Failed:
      if (message.length() == 0)
        message = (std::string(cmd_name.c_str()) + ": 6381-374 Error occured processing remote job " + text(jid) + ".")
                      .c_str();
      cleanupJob(-1);
      finalReply(-1, -1, message.c_str());
      return;
    case Outcome::Taken:
      // The job is the outbound daemon's now, whatever it tells.
      dprintfx(D_ALWAYS, "(VODEVA) %s: Job %s was taken by Schedd %s.\n", kFn, text(jid).c_str(),
               text(targetSchedd).c_str());
      // Done whether or not an outcome came through. Without one the submitter's wait is still
      // ended, with -3, which keeps "taken, outcome not known here" apart from the -1 of a
      // failure.
      cleanupJob(0);
      if (!relayed)
        finalReply(cmd, -3,
                   std::string(cmd_name.c_str()) + ": Job " + text(jid) + " was taken by the outbound Schedd " +
                       text(targetSchedd) + ", which logs its outcome.");
      return;
  }
}

// --- starting a forward ---

int VxDaemon::forwardRemoteJob(ScheddJob* sj, const string& command_name) {
  Job* job = sj ? sj->_job : nullptr;
  ClusterInfo* info = job ? job->cluster_info : nullptr;
  // A null sj, a job without cluster information and an empty cluster list all end here, which
  // also makes the reading of entry 0 below valid.
  if (!info || info->requested_cluster_list.count == 0) return sendRemoteJob(info, sj, command_name);
  const string cluster = info->requested_cluster_list.rep[0];
  Vector<string> hosts{0, 5};
  if (!my_cluster || my_cluster->getLocalOutboundHosts(cluster, hosts) != 0 || hosts.count == 0) {
    const std::string why = std::string(command_name.c_str()) + ": 6381-256 An outbound schedd for cluster \"" +
                            text(cluster) + "\" is not configured.";
    dprintfx(D_ALWAYS, "(VODEVA) forwardRemoteJob: %s\n", why.c_str());
    // No transaction exists yet to reply, so the final record is sent directly.
    sendSubmitReturnData(job, CMD_FROM_LOCAL_SCHEDD, SubmitReturn::FINAL_DATA, -1, -1, string(why.c_str()));
    return 1;
  }
  std::vector<std::string> list;
  for (int i = 0; i < hosts.count; ++i) list.emplace_back(hosts.rep[i].c_str());
  return queueRemoteJob(new ForwardRemoteJobOutboundTransaction(ForwardRemoteJobCmd, sj, list, command_name), job,
                        command_name, "forwardRemoteJob");
}

int VxDaemon::sendOrForwardRemoteJob(ClusterInfo* info, ScheddJob* sj, const string& command_name) {
  // The count is tested before entry 0 is read. A daemon that is itself an outbound host for the
  // cluster sends the job directly.
  if (info && info->requested_cluster_list.count > 0 && my_cluster &&
      !my_cluster->isOutboundHost(my_hostname, info->requested_cluster_list.rep[0]))
    return forwardRemoteJob(sj, command_name);
  return sendRemoteJob(info, sj, command_name);
}

}  // namespace schedd
