// QrnEventOutboundTransaction and APINotifyOutboundTransaction: see
// QrnEventOutboundTransaction.h.
#include "schedd/notices/QrnEventOutboundTransaction.h"

#include "lib/log/dprintfx.h"
#include "lib/model/Element.h"
#include "lib/model/Job.h"
#include "lib/model/VnMachine.h"
#include "lib/net/VnStream.h"
#include "lib/thread/IntervalTimer.h"
#include "lib/trans/AllCommands.h"
#include "schedd/core/ScheddJob.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxStep.h"

namespace schedd {

namespace {
// Sends a step to its job's API process, limits the retries, and lets the derived notice clean up
// at its end. The constructor takes a job wrapper reference that the base destructor releases,
// do_command leaves the outcome in status, and reInit chooses between another try and dropping the
// notice. The derived class saves the queue's machine name in enqueued and uses it in its
// destructor.
Job* jobOf(ScheddStep* ss) { return ss && ss->step ? ss->step->job() : nullptr; }
}  // namespace

QrnEventOutboundTransaction::QrnEventOutboundTransaction(ScheddStep* s, VxDaemon& d)
    : OutboundStepTransAction(APIEventCmd, SockStream, s, REQUEUE), daemon(&d) {
  static const char* fn = "QrnEventOutboundTransaction::QrnEventOutboundTransaction(ScheddStep*, VxDaemon&)";
  schedd_job = s ? s->schedd_job : nullptr;
  if (schedd_job) {
    int n = schedd_job->get_ref(fn);
    Job* job = jobOf(s);
    if (job && !job->schedd_host.empty())
      dprintfx(D_REFCOUNT, "%s: Job %s, jobRef count incremented to %d.\n", fn, job->job_id.c_str(), n);
  }
}

QrnEventOutboundTransaction::~QrnEventOutboundTransaction() {
  if (schedd_job) schedd_job->rel_jobRef("virtual QrnEventOutboundTransaction::~QrnEventOutboundTransaction()");
}

void QrnEventOutboundTransaction::do_command() {
  Job* job = jobOf(ss);
  if (!job) return;
  const char* host = job->api_host.c_str();
  string jid = job->job_id, sid = ss->ssid;
  stream->encode();
  if (!(status = stream->route(jid))) {
    dprintfx(D_ALWAYS, "API_EVENT: Cannot send job id %s to API on %s.\n", jid.c_str(), host);
    return;
  }
  if (!(status = stream->route(sid))) {
    dprintfx(D_ALWAYS, "API_EVENT: Cannot send step id %s to API on %s.\n", sid.c_str(), host);
    return;
  }
  stream->routeFlag(routeFlag());
  ss->ShareLock("QrnEventOutboundTransaction");
  Element* e = ss->step;
  // The result is kept and tested only after UnLock, so a failed send does not leave the step
  // locked.
  status = routeElement(*stream, e);
  ss->UnLock("QrnEventOutboundTransaction");
  if (!status) {
    dprintfx(D_ALWAYS, "API_EVENT: Cannot send step %s to API on %s.\n", sid.c_str(), host);
    return;
  }
  if (!(status = stream->endofrecord(1))) return;
  dprintfx(D_DAEMON, "API_EVENT: Sent step %s to API on %s successfully.\n", sid.c_str(), host);
  // The reply value is ignored; only whether receive_ack succeeded counts towards status.
  int reply = -1;
  status = receive_ack(reply);
}

int QrnEventOutboundTransaction::reInit(int) {
  Job* job = jobOf(ss);
  const char* host = job ? job->api_host.c_str() : "unknown";
  int port = job ? job->api_port : -1;
  // The count rises before the test: with retry_max 2 the first two calls return RETRY and the
  // third returns DEQUEUE, which makes three tries with the first send.
  if (++retry_count > retry_max) {
    dprintfx(D_ALWAYS, "API_EVENT: Maximum retries exceeded for step %s on %s to port %d. Cancelling notification.\n",
             ss->ssid.c_str(), host, port);
    return DEQUEUE;
  }
  dprintfx(D_ALWAYS, "API_EVENT: Step %s cannot notify API on %s port %d. Retrying notification.\n",
           ss->ssid.c_str(), host, port);
  return RETRY;
}

void APINotifyOutboundTransaction::enqueued(MachineQueue* q) {
  QrnEventOutboundTransaction::enqueued(q);
  queue_machine_ = getQueueMachineName();
}

// Runs before the base destructor, so the reference on schedd_job is still held while the job is
// marked and its timer stopped.
APINotifyOutboundTransaction::~APINotifyOutboundTransaction() {
  const std::string& queue_machine = queue_machine_;
  if (!ss || !daemon) return;
  for (int i = 0; ss->machine_list && i < ss->machineCount(); ++i) {
    VnMachine* m = ss->machine_list[i];
    if (!m || queue_machine != m->name.c_str()) continue;
    if (schedd_job) {
      schedd_job->receivedComplete = 1;
      if (schedd_job->heartbeat_timer) {
        // Interval 0 makes a later IntervalAction return at once, and the wait lets a running one
        // finish before the step is removed.
        schedd_job->heartbeat_timer->update_interval(0);
        schedd_job->heartbeat_timer->wait_till_inactive();
      }
    }
    // Takes the index in machine_list, not the machine; the loop ends after the first name that
    // matches.
    daemon->forceRemove(ss, i);
    break;
  }
}

}  // namespace schedd
