// VxDaemon::completeJobCommand: ends a whole job on request (an API client's
// CompleteJob, the daemon's own heartbeat when an interactive job's process
// is gone).
// Input:  the job id and its submission time (0: not checked; only the
//         daemon itself asks so).
// Action: marks the job as being completed (once), then per step: an ended
//         step is removed, or counted as completed when it was removed
//         without having been counted; a step still at work is moved to
//         COMPLETE_PENDING and each of its machines is told to complete it.
// Caveat: every step is changed under its own lock.  A removed step is
//         counted here only when its end was not counted already (an
//         interactive job's steps are not counted before the completion
//         request), so a job is never ended while another step still runs.
#include <string>

#include "lib/model/VnMachine.h"
#include "lib/model/Job.h"
#include "lib/thread/IntervalTimer.h"
#include "lib/trans/MachineQueue.h"
#include "lib/log/dprintfx.h"
#include "schedd/endings/CompleteJobTransactions.h"
#include "schedd/dispatch/JobStatusOutboundTransaction.h"
#include "schedd/core/ScheddJob.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxJob.h"
#include "schedd/core/VxStep.h"
#include "schedd/core/TimeText.h"

namespace schedd {

int VxDaemon::completeJobCommand(const string& jobId, long submitted) {
  static const char* fn = "int VxDaemon::completeJobCommand(string&, long)";
  ScheddJob* sj = findJob(jobId);
  if (!sj) {
    dprintfx(D_ALWAYS, "CompleteJobCmd: Cannot find ScheddJob for job %s.\n", jobId.c_str());
    return -1;
  }
  if (sj->receivedComplete) {
    dprintfx(D_DAEMON, "CompleteJobCmd: Job %s is in the process of being completed.\n",
             jobId.c_str());
    sj->rel_jobRef(fn);
    return -1;
  }
  VxJob* job = sj->job();
  if (!job) {
    dprintfx(D_ALWAYS, "CompleteJobCmd: Cannot locate job with id=%s.\n", jobId.c_str());
    sj->rel_jobRef(fn);
    return -1;
  }
  std::string when = localTimeText(job->submit_time).c_str();
  if (submitted != 0 && submitted != job->submit_time) {
    dprintfx(D_ALWAYS, "CompleteJobCmd: found wrong job with id=%s submission time %s.\n",
             jobId.c_str(), when.c_str());
    sj->rel_jobRef(fn);
    return -1;
  }
  dprintfx(D_FULLDEBUG, "CompleteJobCmd: found job with id=%s submission time %s.\n", jobId.c_str(),
           when.c_str());
  bool interactive = job->job_type == Job::INTERACTIVE;
  sj->receivedComplete = 1;
  if (sj->heartbeat_timer) {
    sj->heartbeat_timer->update_interval(0);
    sj->heartbeat_timer->wait_till_inactive();
  }
  int n = job->steps.size();
  if (sj->stepCount > 0 && sj->stepCount < n) n = sj->stepCount;
  for (int i = 0; i < n; ++i) {
    Step* s = job->steps[i];
    ScheddStep* ss = s ? findStep(s->step_id, fn) : nullptr;
    if (!ss) {
      dprintfx(D_ALWAYS, "CompleteJobCmd: Cannot find ScheddStep for step %s.\n",
               s ? s->step_id.c_str() : "");
      sj->rel_jobRef(fn);
      return -1;
    }
    ss->Lock(fn);
    Step::state_code st = ss->step->state;
    if (st == Step::STATE_REMOVE_PENDING || st == Step::STATE_COMPLETED ||
        st == Step::STATE_REMOVED || st == Step::STATE_NOTRUN) {
      if (interactive && (st == Step::STATE_NOTRUN || st == Step::STATE_REMOVED)) tellAPI(ss);
      if (st == Step::STATE_REMOVED) {
        if (ss->incrementCompletedCount() == 0) {
          ss->UnLock(fn);
          ss->rel_stepRef(fn);
          clearSpoolDirectory(job, 1);
          job->get_ref(fn);
          terminateJob(job, 1, 0);
          job->rel_ref(fn);
          continue;
        }
      } else {
        removeStep(ss, nullptr);
      }
    } else {
      requeueStep(ss, Step::STATE_COMPLETE_PENDING);
      dprintfx(D_ALWAYS, "CompleteJobCmd: Sending step %s to %d machines.\n", ss->ssid.c_str(),
               ss->machineCount());
      if (ss->machineCount() == 0) completeStep(ss, Step::STATE_REMOVED);
      for (int m = 0; m < ss->machineCount(); ++m) {
        VnMachine* vm = ss->machine_list ? ss->machine_list[m] : nullptr;
        Machine* found = vm ? Machine::get_machine(vm->name) : nullptr;
        auto* t = found ? new CompleteJobOutboundTransaction(ss, m) : nullptr;
        MachineQueue* q = found ? static_cast<VnMachine*>(found)->startd_queue() : nullptr;
        if (t && q && q->enqueue(t)) {
          dprintfx(D_DAEMON, "CompleteJobCmd: Sending CompleteJobCmd to %s.\n", vm->name.c_str());
        } else {
          if (t) {
            t->get_ref(fn);
            t->rel_ref(fn);
          }
          dprintfx(D_ALWAYS, "CompleteJobCmd: Unable to queue CompleteJobCmd to %s.\n",
                   vm ? vm->name.c_str() : "");
        }
      }
    }
    ss->UnLock(fn);
    ss->rel_stepRef(fn);
  }
  sj->rel_jobRef(fn);
  return 0;
}

}  // namespace schedd
