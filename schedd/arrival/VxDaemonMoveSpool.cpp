// VxDaemon: the node-daemon round of a spool move, its counts, the recovery
// of a step whose node daemon cannot be told, the end of a job's adoption
// and the results to the spool move command.
// Input:  an adopted job, locked by the caller where said.
// Action: every active step adds one to the job's count and one to its own
//         per node daemon told; each answer or recovery takes one machine
//         off, a step at 0 takes one off the job; at 0 the job's adoption
//         ends: after the last job the managers are reset when they asked
//         for it, an interactive job's process is told, and the command
//         gets the success text.
// Caveat: the job lock comes before a step lock; the job's count is lowered
//         only after the step lock is released.  A step none of whose
//         machines could be told does not hold the job's adoption open.
#include <cstdio>

#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "lib/model/VnMachine.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/MachineQueue.h"
#include "schedd/arrival/MoveSpoolTransactions.h"
#include "schedd/core/ScheddJob.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxJob.h"
#include "schedd/core/VxStep.h"

namespace schedd {

namespace {

using S = Step;

bool contacted(int state) {
  switch (state) {
    case S::STATE_PENDING:
    case S::STATE_STARTING:
    case S::STATE_RUNNING:
    case S::STATE_COMPLETE_PENDING:
    case S::STATE_REJECT_PENDING:
    case S::STATE_REMOVE_PENDING:
    case S::STATE_VACATE_PENDING:
    case S::STATE_PREEMPTED:
    case S::STATE_PREEMPT_PENDING:
    case S::STATE_RESUME_PENDING:
      return true;
    default:
      return false;
  }
}

bool leftAlone(int state) {
  return state == S::STATE_IDLE || (state >= S::STATE_COMPLETED && state <= S::STATE_NOTQUEUED);
}

}  // namespace

void VxDaemon::sendMoveSpoolStartdUpdates(VxJob* job, int last_job) {
  static const char* fn = "void VxDaemon::sendMoveSpoolStartdUpdates(VxJob*, int)";
  if (!job) return;
  for (VxStep* s : stepaccess::jobSteps(job)) {
    dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Processing step %s.\n", fn, s->id().c_str());
    ScheddStep* ss = findStep(s->id(), fn);
    if (!ss) continue;
    ss->Lock(fn);
    const int state = ss->step->state;
    if (contacted(state)) {
      job->incrementMoveSpoolStepCount();
      const int wanted = stepaccess::machineCount(ss->step);
      dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Need to contact %d machines for step %s\n", fn, wanted,
               ss->ssid.c_str());
      int queued = 0;
      for (int i = 0; i < wanted && ss->machine_list && i < ss->machineCount(); ++i) {
        VnMachine* m = ss->machine_list[i];
        MachineQueue* q = m ? m->startd_queue() : nullptr;
        if (!q) {
          dprintfx(D_ALWAYS, "%s: Unable to queue MoveSpoolJobsStartdOutbound to %s.\n", fn,
                   m ? m->name.c_str() : "an unknown machine");
          continue;
        }
        ss->step->incrementMoveSpoolMachineCount();
        dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Sending MoveSpoolJobsStartdOutbound to %s.\n", fn,
                 m->name.c_str());
        auto* t = new MoveSpoolJobsStartdOutboundTransaction(job, ss->ssid, ss->step->dispatch_time, last_job);
        if (!q->enqueue(t)) {
          // Not queued: the notice is dropped uncounted.
          ss->step->decrementMoveSpoolMachineCount();
          t->get_ref(fn);
          t->rel_ref(fn);
          dprintfx(D_ALWAYS, "%s: Unable to queue MoveSpoolJobsStartdOutbound to %s.\n", fn, m->name.c_str());
          continue;
        }
        ++queued;
      }
      // Nobody to wait for on this step.
      if (queued == 0) job->decrementMoveSpoolStepCount();
    } else if (leftAlone(state)) {
      dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: No need to contact machines for step %s.\n", fn,
               ss->ssid.c_str());
    }
    ss->UnLock(fn);
    ss->rel_stepRef(fn);
  }
}

void VxDaemon::moveSpoolStartdAnswered(VxJob* job, const string& step_id) {
  static const char* fn = "virtual void MoveSpoolJobsStartdOutboundTransaction::do_command()";
  ScheddJob* sj = job ? findJob(job->job_id) : nullptr;
  if (!sj) return;
  ScheddStep* ss = findStep(step_id, fn);
  sj->Lock(fn);
  bool step_done = false;
  if (ss) {
    ss->Lock(fn);
    ss->step->decrementMoveSpoolMachineCount();
    step_done = ss->step->movespool_machine_count == 0;
    ss->UnLock(fn);
    if (step_done) {
      dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: step machine count is 0.\n", fn);
      job->decrementMoveSpoolStepCount();
    }
  }
  sj->UnLock(fn);
  if (ss) ss->rel_stepRef(fn);
  sj->rel_jobRef(fn);
}

void VxDaemon::moveSpoolStartdRecovery(const string& step_id, const std::string& machine) {
  static const char* fn = "void VxDaemon::moveSpoolStartdRecovery(string&, VnMachine*)";
  dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Performing recovery on step %s.\n", fn, step_id.c_str());
  ScheddStep* ss = findStep(step_id, fn);
  if (!ss) {
    dprintfx(D_ALWAYS, "%s: Could not obtain step in order to change it's state.\n", fn);
    return;
  }
  int index = -1;
  VnMachine* m = nullptr;
  ss->ShareLock(fn);
  const int state = ss->step->state;
  for (int i = 0; ss->machine_list && i < ss->machineCount(); ++i) {
    if (ss->machine_list[i] && Machine::nameCompare(ss->machine_list[i]->name.c_str(), machine.c_str()) == 0) {
      index = i;
      m = ss->machine_list[i];
      break;
    }
  }
  ss->UnLock(fn);
  if (index >= 0) {
    switch (state) {
      case S::STATE_RUNNING:
      case S::STATE_COMPLETE_PENDING:
      case S::STATE_REJECT_PENDING:
      case S::STATE_VACATE_PENDING:
      case S::STATE_PREEMPTED:
      case S::STATE_PREEMPT_PENDING:
      case S::STATE_RESUME_PENDING:
        forceIdle(ss, index);
        break;
      case S::STATE_REMOVE_PENDING:
        forceRemove(ss, index);
        break;
      case S::STATE_PENDING:
      case S::STATE_STARTING: {
        char reason[1024];
        std::snprintf(reason, sizeof reason, "The update of schedd_host for step %s on %s failed.", step_id.c_str(),
                      machine.c_str());
        forceReject(ss, m, string(reason), true);
        break;
      }
      default:
        break;
    }
  }
  // The step's count under its lock; the job's only after it is released.
  ScheddJob* sj = ss->schedd_job;
  if (sj) sj->get_ref(fn);
  ss->Lock(fn);
  ss->step->decrementMoveSpoolMachineCount();
  const bool step_done = ss->step->movespool_machine_count == 0;
  ss->UnLock(fn);
  if (step_done && sj) {
    sj->Lock(fn);
    sj->_job->decrementMoveSpoolStepCount();
    sj->UnLock(fn);
  }
  if (sj) sj->rel_jobRef(fn);
  ss->rel_stepRef(fn);
}

void VxDaemon::checkMoveSpoolStartdCompletion(VxJob* job, int last_job) {
  static const char* fn = "void VxDaemon::checkMoveSpoolStartdCompletion(VxJob*, int)";
  if (!job || job->movespool_step_count != 0 || job->movespool_port() <= 0) return;
  dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Step Count is zero.\n", fn);
  if (last_job == 1) {
    bool cm = false, rm = false;
    {
      std::lock_guard<std::mutex> g(sendResetCM_lock);
      cm = sendResetCM;
      sendResetCM = false;
    }
    if (cm) {
      dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Processed last job now calling resetCM.\n", fn);
      resetCM();
    }
    {
      std::lock_guard<std::mutex> g(sendResetResmgr_lock);
      rm = sendResetResmgr;
      sendResetResmgr = false;
    }
    if (rm) {
      dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Processed last job now calling resetResmgr.\n", fn);
      resetResMgr();
    }
  }
  if (job->job_type == Job::INTERACTIVE) {
    VnMachine* m = dynamic_cast<VnMachine*>(Machine::get_machine(job->api_host));
    if (m && job->api_port > 0) {
      dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS)%s: Sending transaction to QRN on port %d on machine %s \n", fn,
               job->api_port, job->api_host.c_str());
      auto* t = new MoveSpoolJobsAPIOutboundTransaction(job);
      if (!m->queueTransaction("API", job->api_port, t, SockStream, 0)) {
        t->get_ref(fn);
        t->rel_ref(fn);
      }
    } else {
      dprintfx(D_ALWAYS,
               "(MOVE_SPOOL_JOBS)%s: Could not find machine object for job's submitHost in order to contact QRN "
               "process.\n",
               fn);
    }
  }
  char text[2048];
  std::snprintf(text, sizeof text, "The records for job %s were successfully transferred.\n",
                job->resmgrjobid().c_str());
  dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: %s", fn, text);
  const int port = job->movespool_port();
  // The result goes once.
  job->movespool_reply_w().port = 0;
  sendMoveSpoolReturnData(job->job_id.c_str(), 0, text, port, job->movespool_host().c_str(), 1);
}

void VxDaemon::sendMoveSpoolReturnData(const std::string& job_id, int code, const std::string& text, int port,
                                       const std::string& host, int flag) {
  static const char* fn = "void VxDaemon::sendMoveSpoolReturnData(...)";
  if (port <= 0 || host.empty()) return;
  auto* t = new MoveSpoolReturnOutboundTransaction(job_id.c_str(), code, text.c_str(), flag);
  VnMachine* m = dynamic_cast<VnMachine*>(Machine::get_machine(host.c_str()));
  if (!m || !m->queueTransaction("MoveSpool", port, t, SockStream, 0)) {
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Cannot queue the result for job %s to %s port %d.\n", fn,
             escapeForLog(job_id).c_str(), escapeForLog(host).c_str(), port);
    t->get_ref(fn);
    t->rel_ref(fn);
  }
}

// ---- the id-change event

JobIdChangedRmEvent::JobIdChangedRmEvent(const string& scheduler_id, const string& old_id, const string& new_id,
                                         const string& host, const std::vector<string>& olds,
                                         const std::vector<string>& news)
    : RmEvent(kRoutableType, kEventType, scheduler_id), old_job_id(old_id), new_job_id(new_id), new_job_mgr(host) {
  for (const string& s : olds) old_steps.insert(s);
  for (const string& s : news) new_steps.insert(s);
}

int JobIdChangedRmEvent::body(VnStream& s) {
  return s.route(old_job_id) && s.route(new_job_id) && s.route(new_job_mgr) && old_steps.route(s) &&
         new_steps.route(s);
}

}  // namespace schedd
