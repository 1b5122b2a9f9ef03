// OutputCopies: a job that ran in another cluster than the one it was
// submitted in gets its cluster output files copied back, as its owner, to
// the submitting cluster (CopyOutputFilesCmd 58).
// Input:  at the running cluster, the end of the job's last step; at the
//         submitting cluster, 58 from the daemon of the job's scheduling
//         cluster (the peer-cluster identity), for a job this cluster sent.
// Action: outputcopies::atJobEnd queues a CopyOutputFilesOutboundTx on the
//         multicluster queue of the first job-queue daemon of the
//         submitting cluster (its inbound gateways, then its outbound
//         ones), or copies the files here when the job is at home.  The
//         exchange, under the job's write lock: the job, the first
//         acknowledgement (1, else refused), the files read by a proxy
//         running as the owner here, the final acknowledgement.  The owner
//         is mailed the outcome; the job then leaves this daemon, except
//         when the final acknowledgement was lost: it stays, and when the
//         daemon starts again and reads it back from the queue, its ended
//         steps end it again and the files are sent once more.  Five failed connections per daemon, then the next; after
//         the last the owner is mailed that none could be reached.
//         The receiving side answers 2 to a job without cluster
//         information, to one submitted elsewhere, to one from another
//         cluster than the one that ran it, and to one this cluster did not
//         send: when this daemon sends a job with cluster output files to
//         another cluster it keeps its owner and local paths in the spool
//         (folder "cluster_outputs"), and the files are written only there,
//         by a proxy running as that owner, whatever the peer's copy of the
//         job says.  The received job is never inserted.
//         A copy received in full moves the record aside (folder
//         "cluster_outputs/copied"): the sender may not have heard the
//         final answer and try again, and a repeated copy of that job is
//         written again from the record as the first was.
// Caveat: the record stays after a copy that failed (the job is removed at
//         the running cluster, so nothing sends it again); the records of
//         copies received in full are not pruned.
#pragma once

#include <string>
#include <vector>

#include "lib/trans/InboundTransAction.h"
#include "schedd/mcluster/RemoteJobSending.h"

class Job;

namespace schedd {

class ScheddJob;
class VxDaemon;
class VxJob;

namespace outputcopies {

// What this cluster keeps of a job with cluster output files it sent.
struct Record {
  std::string owner;
  std::vector<std::string> local_paths;
};

// The record's file for job `jid` in `spool`, "" for an id that cannot
// name one.
std::string recordPath(const std::string& spool, const std::string& jid);
// Keeps `job`'s owner and local output paths (when it names any); false
// when they cannot be kept.
bool remember(const std::string& spool, Job& job);
// The record of `jid`; false when there is none or it cannot be read.
bool recall(const std::string& spool, const std::string& jid, Record& r);
// The record of a copy of `jid` received in full; false when there is none.
bool recallCopied(const std::string& spool, const std::string& jid, Record& r);
// Moves the record of `jid` aside once its copy is received in full.
void settle(const std::string& spool, const std::string& jid);
// Removes both records of `jid`.
void forget(const std::string& spool, const std::string& jid);

// At the end of the job's last step, with its lock held: true when the job
// waits for its output files to go back to the submitting cluster (the
// copy then ends it); false when the caller ends it (files copied here, or
// none to copy).
bool atJobEnd(VxDaemon& d, ScheddJob* sj, VxJob& job);

// The texts of the mails (job id, this cluster, submitting cluster, host).
std::string copiedText(const std::string& jid, const std::string& local, const std::string& submitting,
                       const std::string& host);
std::string notCopiedText(const std::string& jid, const std::string& local, const std::string& submitting,
                          const std::string& host);
std::string noConnectionText(const std::string& jid, const std::string& submitting);

}  // namespace outputcopies

class CopyOutputFilesOutboundTx : public RemoteJobOutboundTransaction {
 public:
  CopyOutputFilesOutboundTx(ScheddJob* sj, std::vector<std::string> list);
  void do_command() override;
  int reInit(int attempt) override;
  int reQueueTx() override;
  // Removes the job from this daemon (its spool, its copies, the queue).
  void cleanupJob();

 protected:
  ~CopyOutputFilesOutboundTx() override = default;

 private:
  enum class Outcome { Retry, Refused, NotCopied, SendFailed, Kept, Copied, NotAbleToCopy };
  Outcome exchange(std::string& why);
  // Mails `text` to the job's owner in the submitting cluster.
  void mailOwner(const std::string& text);
  std::string localName() const;
  std::string submittingName() const;
};

class CopyOutputFilesInboundTx : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;

  int ack = 1;

 private:
  // Empty when the received job may have its files written here, else why
  // not.
  std::string refusal(VxDaemon& d, Job& job, outputcopies::Record& r);
};

}  // namespace schedd
