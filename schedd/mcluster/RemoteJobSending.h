// RemoteJobSending: the outbound job-queue daemon's side of a job that is
// to run in another cluster (RemoteJobCmd 137).
// Input:  a job taken in here whose cluster list names another cluster
//         first, and the inbound daemons of that cluster (its stanza's
//         inbound_hosts, in order).
// Action: VxDaemon::sendRemoteJob queues a SubmitRemoteJobOutboundTransaction
//         on the multicluster queue of the first inbound daemon and tells
//         the submitter "assigned to local outbound Schedd".  The exchange,
//         under the job's write lock: the distributing flag (peers of
//         version 180 or more) and the job; the first acknowledgement (1
//         taken, 2 invalid copy, 3 not insertable, 4 not found, 5 not
//         inbound, 6 drained); the executables and the job command file from
//         the spool; the second acknowledgement; for peers of version 180
//         or more the third (0: submitted there).  Each stage reaches the
//         waiting submitter (SubmitReturn), and the outcome ends the wait.
//         A failed connection is tried five times per inbound daemon, then
//         the next; after the last "6317-837" with return code -2.  This
//         daemon itself among the inbound daemons, when its turn comes,
//         takes the job where it is (RemoteOnLocalOutboundTransaction).
// Caveat: whatever the outcome, nothing of the job stays here: a job sent
//         leaves this daemon's queue and spool, and so does one that could
//         not be sent (its submitter has the final -1 or -2).  The job's
//         lock is taken without the control lock and given back before the
//         control lock is taken again.  A distributing copy (scale-across)
//         keeps the job here and tells no submitter: a copy that cannot be
//         placed is reported to the central manager (reportDistributeFail).
#pragma once

#include <string>
#include <vector>

#include "lib/trans/OutboundTransAction.h"
#include "lib/util/String.h"

class ClusterInfo;
class Job;
class VnStream;

namespace schedd {

class ScheddJob;
class VxDaemon;

class RemoteJobOutboundTransaction : public OutboundTransAction {
 public:
  RemoteJobOutboundTransaction(int command, ScheddJob* sj, std::vector<std::string> list, const string& name);

  int reInit(int attempt) override;
  // A transaction that queued itself on the next target is let go by the
  // queue it leaves only after that: the new queue stays its queue.
  void dequeued() override {}
  // 2 when queued to another target, 0 when none is left.
  virtual int reQueueTx() { return 0; }
  // Removes the local copy of the job (status 0 after success, -1 after a
  // failure); a failed move would release its hold here.
  void cleanupJob(int status);
  void reportDistributeFail(const string& cluster, int reason);
  // A spool file's name: `pattern` with the spool number (and the index
  // of an executable, when given).
  static std::string spoolFile(const string& spool, const char* pattern, int number, int i = -1);
  // Sends one file of the spool in a record of its own; false when it
  // cannot be read or sent.
  static bool sendSpoolFile(VnStream& s, const std::string& path);
  // Sends the job's command file from `spool` to `host`; false, with the
  // reason for the submitter in `why` (logged under `fn`), when it cannot.
  bool sendJobCommandFile(const string& spool, const std::string& host, const char* fn, std::string& why);
  // Sends the job (its steps read under their own locks, the job's lock
  // held by the caller) in a record of its own and reads the first
  // acknowledgement into `first`; false, logged under `fn` (`peer` names
  // who did not acknowledge), when either fails.
  bool sendJobReadAck(const char* fn, const std::string& peer, int& first);

  int current_schedd = 0;
  std::vector<std::string> schedd_list;
  ScheddJob* schedd_job;
  Job* job;
  ClusterInfo* clusterInfo;
  string cmd_name;
  string message;
  string jid;
  string targetSchedd;
  int cmd;
  int distributing = 0;
  string cluster_name;

 protected:
  ~RemoteJobOutboundTransaction() override;
  // The final outcome for the submitter (once); for a move sent from here,
  // also for the job's own daemon.
  void finalReply(int command, int return_code, const std::string& text);
  // Whether this transaction's outcome is the move's outcome (the sending
  // to the other cluster, not the hand-over to an outbound daemon).
  virtual bool endsMove() const { return false; }
  bool replied_ = false;
};

class SubmitRemoteJobOutboundTransaction : public RemoteJobOutboundTransaction {
 public:
  using RemoteJobOutboundTransaction::RemoteJobOutboundTransaction;
  void do_command() override;
  int reQueueTx() override;
  bool endsMove() const override { return cmd == 143; }

  int ack = 1;

 protected:
  ~SubmitRemoteJobOutboundTransaction() override = default;

 private:
  // The exchange on the stream, without the control lock and under the
  // job's write lock: what the daemon is to do with its outcome.
  enum class Outcome { Retry, Refused, Failed, NotAcknowledged, Submitted, NotSubmitted };
  Outcome exchange(VxDaemon& d, std::string& why);
  // The job's cluster input files, read by a proxy running as the owner,
  // to the inbound daemon; false with the reason, escaped, in `why`.
  bool sendInputFiles(std::string& why);
};

}  // namespace schedd
