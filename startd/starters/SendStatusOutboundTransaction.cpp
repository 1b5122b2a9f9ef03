// SendStatusOutboundTransaction: a step's status to its job-queue daemon
// (see header).
#include "startd/starters/SendStatusOutboundTransaction.h"

#include <sys/stat.h>
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "lib/trans/AllCommands.h"
#include "lib/thread/ControlLock.h"
#include "lib/net/RouteDaemon.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Element.h"
#include "lib/net/VnStream.h"
#include "lib/process/VnNetProcess.h"
#include "startd/core/Startd.h"
#include "startd/core/StartdStep.h"
#include "startd/starters/StarterTable.h"

namespace startd {

namespace {

// Delivers one step status to the job-queue daemon and acts on the answer. The constructor copies
// what the record needs, so sending does not touch the step object again. do_command writes the
// fields in a fixed order through the tx helpers, which leave their result in status, then reads
// an acknowledgement that may ask for the network count or disown the step. After a failure reInit
// chooses between RETRY and DEQUEUE, and the destructor frees the status and settles the shutdown
// count.
const char* const kDoCommand = "virtual void SendStatusOutboundTransaction::do_command()";
const char* const kReInit = "virtual int SendStatusOutboundTransaction::reInit(int)";

std::string timeText(int t) {
  if (t == 0) return "UNKNOWN";
  // ctime_r needs room for at least 26 bytes. Its text ends in a newline, which is cut off below
  // so that it does not break the log line.
  char buf[64];
  time_t tt = t;
  if (!ctime_r(&tt, buf)) return "UNKNOWN";
  std::string s = buf;
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Compares ids under the table's shared lock. The answer can be out of date as soon as the lock is
// released, so it serves only to decide about a retry.
bool activeHere(const std::string& id) {
  Startd* d = Startd::theStartd;
  if (!d) return false;
  std::shared_lock<std::shared_mutex> g(d->Starters._lock);
  for (StartdStep* s : d->Starters.table)
    if (s && s->stepId() == id) return true;
  return false;
}

}  // namespace

SendStatusOutboundTransaction::SendStatusOutboundTransaction(StartdStep& step, Status* to_send)
    : OutboundTransAction(JobStatusCmd, SockStream, 0, 0, 0),
      step_id(step.stepId()),
      dispatch_time(step.dispatch_time),
      oldest_vn_version(step.oldest_vn_version),
      accting_bits(step.accting_bits),
      step_status(to_send),
      step_usage(step.step_rusage()),
      starter_usage(step.starter_rusage()) {
  origin = VN_XactStartd;
  destination = VN_XactSchedd;
}

SendStatusOutboundTransaction::~SendStatusOutboundTransaction() {
  delete step_status;
  // Lowered here rather than after the send, so that a status that was given up also stops
  // counting and does not hold up the shutdown.
  if (decrement_count_needed)
    if (Startd* sd = Startd::theStartd) sd->Starters.decrShutdownActiveCount();
}

void SendStatusOutboundTransaction::set_thread_control() { fwork::loseControl(); }

// Either accounting bit is enough. The version condition is not tested here but by do_command.
bool SendStatusOutboundTransaction::usageWanted() const {
  return step_status && step_status->isTerminated() &&
         (accting_bits & (Step::ACCTING_ON | Step::ACCTING_DETAIL)) != 0;
}

bool SendStatusOutboundTransaction::txStepId() {
  string id(step_id.c_str());
  status = stream->route(id);
  if (!status)
    dprintfx(D_ALWAYS, "%s: Could not send step id for step(%s)\n", kPrefix, step_id.c_str());
  return status != 0;
}

bool SendStatusOutboundTransaction::txDispatchTime() {
  int t = dispatch_time;
  status = stream->route(t);
  if (!status)
    dprintfx(D_ALWAYS, "%s: Could not send dispatch time for step(%s)\n", kPrefix, step_id.c_str());
  return status != 0;
}

bool SendStatusOutboundTransaction::txStatus() {
  // The peer's version picks the encoding of the status, while the step's oldest version decides
  // in do_command about the usages. A peer at 230 with a step at 219 thus gets the fast path but
  // no usages.
  if (stream->peerVersion() < 220)
    status = Element::route_encode(*stream, step_status);
  else
    status = step_status->routeFastPath(*stream);
  if (!status)
    dprintfx(D_ALWAYS, "%s: Could not send status for step(%s)\n", kPrefix, step_id.c_str());
  return status != 0;
}

bool SendStatusOutboundTransaction::txCumulativeUsages() {
  // The order is part of the record: step usage first, then starter usage, which is not attempted
  // if the first fails.
  status = step_usage.routeFastPath(*stream) && starter_usage.routeFastPath(*stream);
  if (!status)
    dprintfx(D_ALWAYS, "%s: Could not send cumulative usages for step(%s)\n", kPrefix,
             step_id.c_str());
  return status != 0;
}

bool SendStatusOutboundTransaction::txEndOfRecord() {
  status = stream->endofrecord(1);
  return status != 0;
}

bool SendStatusOutboundTransaction::rxAck() {
  // Reset for each attempt, so that an answer from an earlier try cannot be taken for this one's.
  ack = -1;
  status = receive_ack(ack);
  if (!status) {
    ack = -1;
    dprintfx(D_ALWAYS, "%s: Error receiving acknowledgement for step %s.\n", kPrefix,
             step_id.c_str());
  }
  return status != 0;
}

void SendStatusOutboundTransaction::do_command() {
  dprintfx(D_TRACE, "%s: Entered\n", kDoCommand);
  if (!step_status) return;
  if (!stream) {
    status = 0;
    return;
  }
  const std::string peer = getQueueMachineName();
  const std::string when = timeText(dispatch_time);
  stream->routeFlag(routeFlag());
  dprintfx(D_DAEMON, "%s: Routing status %s, to schedd at %s for job step %s, dispatched at (%s).\n",
           kDoCommand, step_status->stateName(), peer.c_str(), step_id.c_str(), when.c_str());
  stream->encode();
  bool sent = txStepId() && txDispatchTime() && txStatus();
  if (sent && oldest_vn_version > 219) {
    if (usageWanted() && !txCumulativeUsages()) return;
  } else if (!txEndOfRecord()) {
    return;
  }
  // For a step at 220 or later this is the record's only end; for an older one it closes the empty
  // extra record.
  if (!txEndOfRecord()) {
    dprintfx(D_ALWAYS, "%s: Could not send second end-of-record for step(%s)\n", kDoCommand,
             step_id.c_str());
    return;
  }
  if (!rxAck()) return;
  dprintfx(D_DAEMON, "%s: Status %s routed successfully to schedd at %s for step %s, dispatched at (%s).\n",
           kDoCommand, step_status->stateName(), peer.c_str(), step_id.c_str(), when.c_str());
  Startd* d = Startd::theStartd;
  // Counted only once an answer has arrived, whatever its value, so an attempt that failed before
  // this point adds nothing.
  if (step_status->isTerminated() && d) d->incrJobCount(step_status->state);
  dprintfx(D_DAEMON, "%s: Acknowledgement, %d, received from Schedd on %s for job step %s.\n",
           kDoCommand, ack, peer.c_str(), step_id.c_str());
  if (ack == 99) {
    // Without a daemon object the count sent is 0; the peer waits for a number, so the record goes
    // out all the same.
    int networks = d ? d->getNumberOfNetworks() : 0;
    dprintfx(D_PARALLEL, "QRN: %s: Send number_of_network=%d to Schedd on %s\n", kDoCommand, networks,
             peer.c_str());
    // The acknowledgement was read from this stream, so it must be turned back to writing. status
    // then takes this record's result in place of the acknowledgement's.
    stream->encode();
    status = stream->route(networks) && stream->endofrecord(1);
    if (!status)
      dprintfx(D_ALWAYS, "QRN: %s: Failed to send number_of_network=%d to Schedd on %s, errorCode=%d\n",
               kDoCommand, networks, peer.c_str(), status);
  } else if (ack < 0) {
    // The step's own status decides what a negative answer costs: a final one loses only its
    // files, any other means that the step itself is ended here.
    if (step_status->isTerminated()) {
      dprintfx(D_DAEMON,
               "%s: The Schedd on %s, does not recognize terminated job step %s.  Files for this job "
               "step will be removed from the Varnock execute directory.\n",
               kDoCommand, peer.c_str(), step_id.c_str());
      if (d) d->delete_status_files(step_id);
    } else {
      dprintfx(D_DAEMON,
               "%s: The Schedd on %s, does not recognize job step %s. The job step will be removed "
               "from this node.\n",
               kDoCommand, peer.c_str(), step_id.c_str());
      // Ended here as for a removal, on a thread of its own: the status
      // transaction does not wait for the step's end.
      if (!NetProcess::submitTask(
              [id = step_id] {
                // The task owns a copy of the id and looks the daemon up afresh, because this
                // transaction may be gone by the time it runs.
                if (Startd* sd = Startd::theStartd) sd->Starters.terminate_job(0, id);
              },
              "removeJob")) {
        // If the task list is not closed, or there is no daemon object, the refusal ends the whole
        // process with exit code 1.
        dprintfx(D_ALWAYS, "Cannot start new removeJob thread. rc = %d\n", -1);
        // Refused at the shutdown, which ends the step anyway.
        if (!d || !d->tasks().closed()) ::exit(1);
      }
    }
  }
  dprintfx(D_TRACE, "%s: Exiting at line %d\n", kDoCommand, __LINE__);
}

int SendStatusOutboundTransaction::reInit(int) {
  dprintfx(D_ALWAYS, "%s: SendStatusOutboundTransaction failed.\n", kReInit);
  Startd* d = Startd::theStartd;
  if (!d || d->isShuttingDown()) return DEQUEUE;
  // A step still in the starter table skips both tests below, so even a non-final status is tried
  // again.
  if (!activeHere(step_id)) {
    // The id becomes part of a path, so validStepId is asked before lstat looks at the file. lstat
    // does not follow links: a link by that name counts as present.
    std::string file = d->terminated_dir + "/job_status." + step_id;
    struct stat st;
    if (!validStepId(step_id) || ::lstat(file.c_str(), &st) != 0) {
      dprintfx(D_ALWAYS, "%s: Unable to locate job data for step %s. Will not retry.\n", kReInit,
               step_id.c_str());
      return DEQUEUE;
    }
    if (!step_status || !step_status->isTerminated()) {
      dprintfx(D_DAEMON,
               "%s: Step %s has already terminated. Will not retry sending of non-terminating "
               "status %s.\n",
               kReInit, step_id.c_str(), step_status ? step_status->stateName() : "");
      return DEQUEUE;
    }
  }
  // Without a purge port there is no limit on retries, and retry_count stays untouched.
  if (purge_command_port < 0) return RETRY;
  // Counts before comparing: with retry_max 3, the first three failures are retried and the fourth
  // gives up.
  if (++retry_count <= retry_max) return RETRY;
  dprintfx(D_ALWAYS, "%s: Step %s tried to send to purge command on %s %d times. Giving up.\n",
           kReInit, step_id.c_str(), getQueueMachineName().c_str(), retry_max);
  return DEQUEUE;
}

}  // namespace startd
