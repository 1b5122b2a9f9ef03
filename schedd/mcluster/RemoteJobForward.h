// RemoteJobForward: a job for another cluster taken in by a job-queue
// daemon that is not an outbound daemon for that cluster: it goes to an
// outbound daemon of this cluster (ForwardRemoteJobCmd 138), which sends
// it on as one of its own.
// Input:  a job stored here whose cluster list names another cluster
//         first, and this cluster's outbound daemons for that cluster (its
//         stanza's outbound_hosts, in order).
// Action: VxDaemon::forwardRemoteJob queues a
//         ForwardRemoteJobOutboundTransaction on the job-queue daemon queue
//         of the first outbound daemon that is not this one.  The
//         exchange is a job arrival at the outbound daemon: the job; its
//         first acknowledgement (1 taken; 2 refused, its reason follows);
//         the executables and the job command file from the spool; the
//         final acknowledgement (1: stored there).  Then the outbound
//         daemon's records for the submitter follow on the same
//         connection, each stage and the outcome of its sending, and each
//         is handed to the submitter waiting here (SubmitReturn).  A failed
//         connection is tried five times per outbound daemon, then the
//         next; after the last "6317-837" with return code -2.
// Caveat: whatever the outcome, nothing of the job stays here: a job the
//         outbound daemon took is its own (it sends it, or sends it again
//         after its restart), and one it did not take gives the submitter
//         the final -1 ("6381-374").  The records from the outbound daemon
//         are escaped and cut as peer text; at most SubmitReturn's own
//         number are taken.  The exchange runs without the control lock.
#pragma once

#include <string>
#include <vector>

#include "schedd/mcluster/RemoteJobSending.h"

namespace schedd {

class ForwardRemoteJobOutboundTransaction : public RemoteJobOutboundTransaction {
 public:
  using RemoteJobOutboundTransaction::RemoteJobOutboundTransaction;
  void do_command() override;
  // The next outbound daemon of the list that is not this daemon.
  int reQueueTx() override;

  // A text from the outbound daemon, as the submitter is shown it.
  static constexpr size_t kMaxTextBytes = 4096;

 protected:
  ~ForwardRemoteJobOutboundTransaction() override = default;

 private:
  enum class Outcome { Retry, Failed, Taken };
  Outcome exchange(VxDaemon& d);
  // The outbound daemon's records for the submitter, until its outcome;
  // false when the connection ended before it.
  bool relayOutcome();
};

}  // namespace schedd
