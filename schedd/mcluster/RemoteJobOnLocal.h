// RemoteJobOnLocal: a job for another cluster taken by the job-queue daemon
// that holds it, when that daemon is itself an inbound daemon of the target
// cluster (the first of that cluster's inbound hosts, or the next one once
// those before it could not be reached).
// Input:  a job stored here whose cluster list names the other cluster
//         first, its submitter waiting for the outcome.
// Action: the steps of a job received from another cluster, without the
//         network: the checks of its first acknowledgement (a sending
//         cluster that is not this daemon's, a root owner, a drained
//         daemon), its owner as the user mapper exit names it, the stanzas'
//         user lists, the re-parse of its job command file as that owner
//         with the class and group lists; then it is stored and announced
//         here as the target cluster's job.  The submitter hears "assigned
//         to remote inbound Schedd" and "has been submitted to cluster".
// Caveat: a refused job leaves this daemon's queue and spool, and its
//         submitter has the reason (final -1).  The job keeps its id and
//         its spool files.  Its job command file is parsed again without
//         the control lock; the parse's settings replace the steps' under
//         the job's lock.
#pragma once

#include <string>

#include "schedd/mcluster/RemoteJobReception.h"
#include "schedd/mcluster/RemoteJobSending.h"

namespace schedd {

class RemoteOnLocalOutboundTransaction : public RemoteJobOutboundTransaction, private ReceptionReplies {
 public:
  using RemoteJobOutboundTransaction::RemoteJobOutboundTransaction;
  void do_command() override;

  // Queues a local reception of `from`'s job on this daemon's local queue
  // (it takes a job reference of its own); false when no queue takes it.
  static bool queueFor(const RemoteJobOutboundTransaction& from);

 protected:
  ~RemoteOnLocalOutboundTransaction() override = default;

 private:
  // The job's cluster input files copied here by the child its parse kept
  // (or a new one); false with the reason, escaped, in `why`.
  static bool copyInputFiles(VxJob& job, KeptUserProxy& kept, std::string& why);
  void refuse(int ack, const std::string& why) override;
  void progress(const std::string& text) override;
};

}  // namespace schedd
