// CompleteJobTransactions: the completion of a whole job on request (89),
// from the requester to the daemon and from the daemon to each machine.
#include "schedd/endings/CompleteJobTransactions.h"

#include <ctime>

#include "lib/trans/AllCommands.h"
#include "lib/thread/ControlLock.h"
#include "lib/net/RouteDaemon.h"
#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/log/dprintfx.h"
#include "lib/net/VnStream.h"
#include "schedd/core/ClusterAccess.h"
#include "schedd/dispatch/JobStatusOutboundTransaction.h"
#include "schedd/core/ScheddJob.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxJob.h"
#include "schedd/core/VxStep.h"
#include "schedd/core/TimeText.h"

namespace schedd {

// ---- from the requester ----

void CompleteJobInboundTransaction::do_command() {
  VxDaemon* d = VxDaemon::theVxDaemon;
  string job_id;
  int submitted = 0;
  stream->decode();
  // The job id comes first and the time second, as the sender must write them. The time is not
  // read when the id fails.
  status = stream->route(job_id) && stream->route(submitted);
  if (status) stream->skiprecord();
  if (!status) {
    dprintfx(D_ALWAYS, "CompleteJobCmd: Cannot receive job id and submission time from %s.\n",
             cluster::peerName(this).c_str());
    // The requester gets -1 even when its request could not be read. From here status tells
    // whether that answer was sent, not whether the request arrived.
    status = send_ack(-1);
    return;
  }
  dprintfx(D_ALWAYS, "CompleteJobCmd: Received job id %s submission time %s from API.\n",
           job_id.c_str(), localTimeText(submitted).c_str());
  // Only the job's owner or an administrator may end a job, and only for
  // the submission time it names.
  const PeerIdentity* id = fwork::currentIdentity();
  // Refusal is the starting point: no daemon, no identity, an unauthenticated peer or a submission
  // time of 0 leaves it false, for an administrator too.
  bool allowed = false;
  if (d && id && id->authenticated && submitted != 0) {
    // An administrator is let through before findJob is called, so that path holds no job
    // reference to give back.
    if (cluster::isLocalMasterOrAdmin(*id)) {
      allowed = true;
    } else if (ScheddJob* sj = d->findJob(job_id)) {
      VxJob* job = sj->job();
      Credential* owner = job ? job->credential() : nullptr;
      // A job without a credential has no owner to match, so only an administrator can complete
      // it.
      allowed = owner && std::string(owner->user_name.c_str()) == id->user;
      // Gives back the reference that came with findJob. It must stay after the last use of job
      // and owner, which are reached through sj.
      sj->rel_jobRef("CompleteJobInboundTransaction::do_command");
    } else {
      allowed = true;  // unknown job: the command itself answers -1
    }
  }
  // A refused request is answered with this -1, the same value as a failed one. The call through d
  // below needs no check of its own, because allowed is true only when d is set.
  int rc = -1;
  if (!allowed) {
    dprintfx(D_ALWAYS,
             "CompleteJobCmd: %s on %s may not complete job %s (only its owner or an "
             "administrator, with its submission time); refused.\n",
             id ? id->user.c_str() : "", id ? id->host.c_str() : "", job_id.c_str());
  } else {
    rc = d->completeJobCommand(job_id, submitted);
  }
  status = send_ack(rc);
}

// ---- to one machine's node daemon ----

CompleteJobOutboundTransaction::CompleteJobOutboundTransaction(ScheddStep* step, int index)
    : OutboundStepTransAction(CompleteJobCmd, SockStream, step, REQUEUE), machine_index(index) {
  origin = VN_XactSchedd;
  destination = VN_XactStartd;
  // The limit that reInit counts against.
  retry_max = 5;
}

CompleteJobOutboundTransaction::~CompleteJobOutboundTransaction() = default;

namespace {

// The step forced removed on the machine, unless it already ended there.
void forceRemoved(ScheddStep* ss, int index) {
  VxDaemon* d = VxDaemon::theVxDaemon;
  if (!d || !ss || !ss->step) return;
  const char* label = "CompleteJobOutboundTransaction";
  // The lock is held from the index check to the purge, so the machine list is tested and used
  // under one hold.
  ss->Lock(label);
  // The index was stored when the transaction was built, so it is checked against the list as it
  // is now. An index outside the list, or an empty slot, changes nothing.
  if (index >= 0 && index < ss->machineCount() && ss->machine_list && ss->machine_list[index]) {
    Status* st = stepaccess::statusOf(ss->step, ss->machine_list[index]);
    if (!st) {
      dprintfx(D_ALWAYS, "%s: Status requested for machine %s not allocated to step %s.\n", label,
               ss->machine_list[index]->name.c_str(), ss->ssid.c_str());
    } else if (st->state != Status::STATE_COMPLETED && st->state != Status::STATE_REMOVED) {
      // The status is recorded before purgeRemove is called for the same index, so the record is
      // already in place when the purge runs.
      ss->completion_record[index] = st;
      d->purgeRemove(ss, index);
    }
  }
  ss->UnLock(label);
}

}  // namespace

void CompleteJobOutboundTransaction::do_command() {
  string sid = ss ? ss->ssid : string();
  stream->encode();
  status = stream->route(sid) && stream->endofrecord(1);
  if (!status) {
    dprintfx(D_ALWAYS, "CompleteJobOutboundTransaction: Cannot send step %s to %s.\n", sid.c_str(),
             getQueueMachineName().c_str());
    return;
  }
  // Starts as a refusal, so that only a received 0 can lead to the forced removal.
  int ack = -1;
  status = receive_ack(ack);
  if (!status) {
    dprintfx(D_ALWAYS, "CompleteJobOutboundTransaction: No answer for step %s from %s.\n", sid.c_str(),
             getQueueMachineName().c_str());
    return;
  }
  // With any other answer the step is left as it is on that machine.
  if (ack == 0) forceRemoved(ss, machine_index);
}

int CompleteJobOutboundTransaction::reInit(int) {
  // From a count of 0, calls one to five return RETRY. The sixth makes the count 6, which is over
  // the limit of 5, and gives up. The attempt number passed in is not used.
  if (++retry_count <= retry_max) return RETRY;
  dprintfx(D_ALWAYS,
           "CompleteJobOutboundTransaction: Step %s: giving up on %s after %d attempts.\n",
           ss ? ss->ssid.c_str() : "", getQueueMachineName().c_str(), retry_count);
  // A machine that cannot be reached must not keep the step open, so giving up has the same effect
  // as an answer of 0.
  forceRemoved(ss, machine_index);
  return DEQUEUE;
}

}  // namespace schedd
