// RecurringJobArrivedOutboundTransaction: the announcement of a recurring
// job's next occurrence (171).
#include "schedd/arrival/RecurringJobArrivedOutboundTransaction.h"

#include <string>

#include "lib/trans/AllCommands.h"
#include "lib/net/RouteDaemon.h"
#include "lib/model/Job.h"
#include "lib/log/dprintfx.h"
#include "lib/net/VnStream.h"
#include "schedd/core/ScheddJob.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxJob.h"

namespace schedd {

RecurringJobArrivedOutboundTransaction::RecurringJobArrivedOutboundTransaction(int cmd, ScheddJob* sj)
    : OutboundTransAction(cmd, SockStream), job(sj ? sj->_job : nullptr), schedd_job(sj) {
  origin = VN_XactSchedd;
  destination = VN_XactCM;
  retry_count = 0;
  retry_max = 5;
  if (schedd_job) {
    int n = schedd_job->get_ref("RecurringJobArrivedOutboundTransaction::RecurringJobArrivedOutboundTransaction");
    if (job && job->job_id.len > 0)
      dprintfx(D_REFCOUNT, "%s: Job %s, jobRef count incremented to %d.\n",
               "RecurringJobArrivedOutboundTransaction::RecurringJobArrivedOutboundTransaction(int, ScheddJob*)",
               job->job_id.c_str(), n);
  }
}

RecurringJobArrivedOutboundTransaction::~RecurringJobArrivedOutboundTransaction() {
  if (schedd_job)
    schedd_job->rel_jobRef(
        "virtual RecurringJobArrivedOutboundTransaction::~RecurringJobArrivedOutboundTransaction()");
}

string RecurringJobArrivedOutboundTransaction::newReservationId(const string& old, int binding) {
  std::string o = old.c_str();
  size_t loc = o.rfind('r');
  std::string head = (loc == std::string::npos || loc == 0) ? std::string() : o.substr(0, loc);
  dprintfx(D_TREE | D_RESERVATION, "stepsHaveTerminated: loc = %d.\n",
           loc == std::string::npos ? -1 : static_cast<int>(loc));
  std::string id = head + "r." + std::to_string(binding);
  dprintfx(D_TREE | D_RESERVATION, "stepsHaveTerminated: new_reservation_id = %s.\n", id.c_str());
  return string(id.c_str());
}

void RecurringJobArrivedOutboundTransaction::do_command() {
  static const char* fn = "virtual void RecurringJobArrivedOutboundTransaction::do_command()";
  VxDaemon* d = VxDaemon::theVxDaemon;
  const char* id = job ? job->job_id.c_str() : "";
  dprintfx(D_DAEMON | D_TRACE, "stepsHaveTerminated: Job %s requeued to CM.\n", id);
  if (!job || !d) {
    status = 0;
    return;
  }
  stream->routeFlag(routeFlag());
  Step* first = job->steps.size() > 0 ? job->steps[0] : nullptr;
  dprintfx(D_TREE | D_RESERVATION, "RecurringJobArrivedOutboundTransaction::do_command(), step->reservation_id = %s.\n",
           first ? first->reservation_id().c_str() : "");
  stream->encode();
  status = stepaccess::encodeJobLocked(*stream, job);
  if (!status) {
    dprintfx(D_ALWAYS, "stepsHaveTerminated: Error requeue job %s to CM.\n", id);
    return;
  }
  status = d->sendEndingInteger(*stream);
  if (!status) {
    dprintfx(D_ALWAYS, "stepsHaveTerminated: Error sending ending integer for job %s to CM.\n", id);
    return;
  }
  int binding = 0;
  stream->decode();
  status = stream->route(binding);
  dprintfx(D_TREE | D_RESERVATION, "stepsHaveTerminated: binding_oid = %d, errorCode = %d\n", binding, status);
  if (!status) {
    dprintfx(D_ALWAYS, "stepsHaveTerminated: Cannot receive binding oid for job %s from CM Will retry.\n", id);
    return;
  }
  string rid = newReservationId(first ? first->reservation_id() : string(), binding);
  for (int i = 0; i < job->steps.size(); ++i) {
    Step* s = job->steps[i];
    if (!s) continue;
    // Each step changes under its own lock.
    ScheddStep* ss = d->findStep(s->step_id, fn);
    if (ss) ss->Lock(fn);
    s->reservation_id_w() = rid;
    if (d->preserveStep(s) != 0)
      dprintfx(D_ALWAYS, "RES: RecurringJobArrivedOutboundTransaction: JobQueue update failed for Step %s.\n",
               s->step_id.c_str());
    if (ss) {
      ss->UnLock(fn);
      ss->rel_stepRef(fn);
    }
  }
  int ack = 0;
  status = stream->route(ack);
  if (status) stream->skiprecord();
  if (!status)
    dprintfx(D_ALWAYS, "stepsHaveTerminated: Cannot receive acknowledgement for job %s from CM Will retry.\n",
             id);
}

int RecurringJobArrivedOutboundTransaction::reInit(int) {
  static const char* fn = "virtual int RecurringJobArrivedOutboundTransaction::reInit(int)";
  if (++retry_count <= retry_max) return RETRY;
  const char* id = job ? job->job_id.c_str() : "";
  dprintfx(D_ALWAYS, "stepsHaveTerminated(%s): Job %s tried to send to central manager %d times. Giving up.\n",
           fn, id, retry_count);
  dprintfx(D_ALWAYS, "stepsHaveTerminated(%s): Queuing ResetCMOutboundTransaction to central manager.\n", fn);
  if (VxDaemon::theVxDaemon) VxDaemon::theVxDaemon->resetCM();
  return DEQUEUE;
}

}  // namespace schedd
