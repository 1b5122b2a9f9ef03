// VxDaemonCompletion: how the job-queue daemon ends a step and a job.
// Input:  a step whose machines have reported (handleCompletion), a step and
//         its final state (completeStep), a job whose steps have all ended
//         (stepsHaveTerminated).
// Action: handleCompletion decides whether every machine is done (a parallel
//         step whose master machine completed first tells the others to
//         complete and waits in COMPLETE_PENDING); completeStep stores the
//         step in its final state, mails the owner, reports the end to the
//         central manager, moves it to its final state (requeueStep books
//         it: history, the job's count of ended steps, the job's end after
//         its last step) and has the step's nodes remove its files;
//         stepsHaveTerminated clears the job's spool and terminates it.
// Caveat: the callers of handleCompletion, completeStep and
//         terminateCoscheduleSteps hold the step's lock for writing; the
//         thread bodies take it themselves.  A step's energy figures are
//         VxDaemonEnergy.cpp's.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib/trans/AllCommands.h"
#include "lib/model/Job.h"
#include "lib/thread/Thread.h"
#include "lib/process/RASModule.h"
#include "lib/process/RASMsg.h"
#include "lib/model/Vector.h"
#include "lib/log/dprintfx.h"
#include "lib/model/FairShare.h"
#include "lib/store/JobQueue.h"
#include "lib/model/VnCluster.h"
#include "schedd/fairshare/FairShareTransactions.h"
#include "schedd/core/JobRecord.h"
#include "schedd/core/ScheddJob.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxJob.h"
#include "schedd/core/VxStep.h"
#include "schedd/mcluster/OutputCopies.h"

namespace schedd {

namespace {

using St = Step;
using S = Status;

const char* kBuiltInScheduler = "_Varnock_scheduler_ID_";

Status* statusAt(ScheddStep* ss, int i) {
  if (!ss->machine_list || i < 0 || i >= ss->machineCount() || !ss->machine_list[i]) return nullptr;
  return stepaccess::statusOf(ss->step, ss->machine_list[i]);
}

bool builtInScheduler(Job* job) {
  return !job || job->scheduler_id.empty() || job->scheduler_id == kBuiltInScheduler;
}

// The job-life record of a step entering COMPLETE_PENDING.
void writeCompletingRecord(VxDaemon& d, ScheddStep* ss) {
  RASModule* ras = RASModule::getDefRASModule();
  if (!ras || !ras->isEnabledJL() || !ss->step->job_life_tracing) return;
  RASMsg* m = new RASMsg(RAS_INFO);
  m->setSubject("State of step %s changed, driven by a %s.", ss->ssid.c_str(), "system event");
  m->setReporter("%s on %s", d.program_name.c_str(), d.my_hostname.c_str());
  m->setMsg("Step %s state changed %s(old)->%s(cur)->%s(new).", ss->ssid.c_str(),
            St::stateName(ss->step->prev_state), St::stateName(ss->step->state),
            St::stateName(St::STATE_COMPLETE_PENDING));
  m->setDetail(">:Step is completing.");
  string msgs;
  ss->step->getMessages(msgs);
  if (!msgs.empty()) {
    std::string flat;
    for (char c : std::string(msgs.c_str())) {
      if (c == '\n') flat += ">>:";
      else flat += c;
    }
    m->appendDetail(">:Reason:");
    m->appendDetail(">>:%s", flat.c_str());
  }
  m->setJobStepID(ss->ssid.c_str());
  ras->printMsg(m, "VxDaemon::handleCompletion", __LINE__);
  delete m;
}

struct StepAndState {
  ScheddStep* ss;
  Step::state_code state;
};

}  // namespace

// ---- is the step complete? ----

void VxDaemon::handleCompletion(ScheddStep* ss) {
  if (!ss || !ss->step) return;
  VxStep* step = ss->step;
  Status* master = statusAt(ss, 0);
  bool master_done = master && master->state == S::STATE_COMPLETED;
  if (master_done) step->completion_code = master->completion_code;

  if (step->parallel_type == St::PARALLEL && master_done &&
      step->state != St::STATE_COMPLETE_PENDING) {
    dprintfx(D_ALWAYS, "handleCompletion: Send CompleteJobCmd for step %s to %d machines.\n",
             ss->ssid.c_str(), ss->machineCount() - 1);
    writeCompletingRecord(*this, ss);
    sendCompleteJob(ss);
    requeueStep(ss, St::STATE_COMPLETE_PENDING);
  }

  for (int i = 0; i < ss->machineCount(); ++i) {
    Status* st = statusAt(ss, i);
    int s = st ? static_cast<int>(st->state) : -1;
    if (s == S::STATE_REMOVED || s == S::STATE_IDLE) {
      ss->requeueStep(i, S::STATE_COMPLETED);
    } else if (s != S::STATE_COMPLETED) {
      return;  // a machine is still at work
    }
  }
  if (step->flush_pending || step->vacate_pending)
    vacateStep(ss, nullptr);
  else
    completeStep(ss, St::STATE_COMPLETED);
}

// ---- ending a step in a final state ----

void VxDaemon::completeStep(ScheddStep* ss, Step::state_code state) {
  static const char* fn = "virtual void VxDaemon::completeStep(ScheddStep*, Step::state_code)";
  if (!ss || !ss->step) return;
  VxStep* step = ss->step;
  if (step->ckpt_api_port >= 0 && step->checkpointing == 1) {
    // A checkpoint for an API process is under way: its end completes the
    // step.
    if (!step->vacate_pending && !step->flush_pending && !step->remove_pending) {
      step->complete_pending = true;
      step->complete_state = state;
    }
    dprintfx(D_DAEMON, "%s: Step %s completes when its checkpoint ends.\n", fn,
             ss->ssid.c_str());
    return;
  }
  int dispatch_on_entry = step->dispatch_time;
  step->completion_date = static_cast<int>(time(nullptr));
  // Energy: the step's averages, and the tag its first run measured.
  completeStepEnergy(step, state);

  // Usage: older node daemons report each machine's usage, newer ones roll
  // it up the node tree into the wrapper's totals.
  if (step->oldest_vn_version <= 219) {
    step->recalcUsageTotal();
  } else {
    ss->scrubRollupUsages();
    ss->transferRollupUsages();
  }
  FairShareHashtable* fair_share = FairShare::isOn ? step->getFairShareData("completeStep", 0) : nullptr;

  storeCompleteStepStatus(step, state);

  Job* job = step->job();
  switch (state) {
    case St::STATE_REMOVED:
      notifyUser(ss, MailJobTerminated, St::STATE_REMOVED);
      if (!(ss->flags & DONT_TELL_NEGOTIATOR))
        tellCM(ss, St::STATE_REMOVED, static_cast<VnMCluster*>(nullptr));
      break;
    case St::STATE_NOTRUN:
      notifyUser(ss, MailJobNotRunnable, St::STATE_NOTRUN);
      break;
    case St::STATE_COMPLETED:
      notifyUser(ss, MailJobTerminated, St::STATE_COMPLETED);
      if (!(ss->flags & DONT_TELL_NEGOTIATOR)) {
        dprintfx(D_DAEMON, "%s: Telling CM that step %s is complete.\n", fn, ss->ssid.c_str());
        tellCM(ss, St::STATE_COMPLETED, step->completion_code, static_cast<VnMCluster*>(nullptr));
      }
      break;
    default:
      break;
  }

  // Entering the final state books its history record and counts the
  // job's ended step (the job ends after its last one).
  requeueStep(ss, state);

  if (ss->machineCount() > 0) sendRemoveStartdFiles(ss, dispatch_on_entry);

  if (job && job->job_type == Job::INTERACTIVE && !(step->flags & St::FLAG_NO_ALLOCATE))
    tellAPI(ss);

  recordCkptFileName(step);

  // The step's usage into the fair-share table (and its queue), then to the
  // central manager for a step of the built-in scheduler.
  gatherFairShareData(*this, fair_share, builtInScheduler(job), fn);
}

void VxDaemon::sendRemoveStartdFiles(ScheddStep* ss, int dispatch_time) {
  std::vector<std::vector<string>> groups;
  ss->step->getStartdNodes(groups);
  for (auto& g : groups) {
    if (g.empty()) continue;
    sendNodeCommand(ss, RmStartdFilesTx, g, dispatch_time);
  }
}

void VxDaemon::sendCompleteJob(ScheddStep* ss) {
  // The machines still at work get the order; idle and removed ones count
  // as completed at once.
  std::vector<string> dest;
  for (int i = 0; i < ss->machineCount(); ++i) {
    Status* st = statusAt(ss, i);
    if (!st) continue;
    if (st->state == S::STATE_IDLE || st->state == S::STATE_REMOVED) {
      ss->requeueStep(i, S::STATE_COMPLETED);
      continue;
    }
    if (st->isTerminated()) continue;
    dest.push_back(ss->machine_list[i]->name);
  }
  if (!dest.empty()) sendNodeCommand(ss, CompleteJobCmd, dest, ss->step->dispatch_time);
}

void VxDaemon::sendNodeCommand(ScheddStep* ss, int cmd, std::vector<string>& nodes, int dispatch_time) {
  // One hierarchical job command down the step's node tree.
  Vector<string> dest(0, 5);
  for (const string& n : nodes) dest.insert(n);
  string sid = ss->ssid;
  sendHierJobCmd(sid, cmd, dest, nullptr, static_cast<time_t>(dispatch_time), nullptr);
}

// Stores the step as if it were in `state`; the step's own state, its
// previous and saved states and the time of its last change are as before
// afterwards.
void VxDaemon::storeCompleteStepStatus(Step* step, Step::state_code state) {
  if (!step) return;
  St::state_code old_state = step->state, old_prev = step->prev_state, old_saved = step->saved_state;
  int old_time = step->state_change_time;
  bool changed = state != step->state;
  if (changed) {
    dprintfx(D_FULLDEBUG, "VN: Step %s: state change %s(old)->%s(cur)->%s(new)\n",
             step->step_id.c_str(), St::stateName(step->prev_state), St::stateName(step->state),
             St::stateName(state));
    step->saved_state = step->state;
    step->prev_state = step->state;
    step->state = state;
    step->state_change_time = static_cast<int>(time(nullptr));
  }
  int rc = jobQueue ? jobrecord::storeForStep(*jobQueue, step) : 0;
  if (rc < 0) {
    int e = errno;
    dprintfx(D_ALWAYS, "storeCompleteStepStatus: Cannot store updated step %s, errno = %d (%s)\n",
             step->step_id.c_str(), e, strerror(e));
  }
  if (changed) {
    step->state = old_state;
    step->prev_state = old_prev;
    step->saved_state = old_saved;
    step->state_change_time = old_time;
  }
}

// ---- threads ----

int VxDaemon::startCompleteStepThread(ScheddStep* ss, Step::state_code state) {
  static const char* label = "void VxDaemon::startCompleteStepThread(ScheddStep*, Step::State_t)";
  if (!ss) return -1;
  auto* arg = new StepAndState{ss, state};
  ss->get_stepRef(label);
  int rc = NetProcess::startTask(&VxDaemon::completeStepThread, arg, 0, "VxDaemon::completeStepThread");
  if (rc < 0) {
    dprintfx(D_ALWAYS, "%s: Cannot start thread to complete step %s, rc = %d\n", label,
             ss->ssid.c_str(), rc);
    delete arg;
    ss->rel_stepRef(label);
  } else {
    dprintfx(D_DAEMON, "%s: Thread TI-%d successfully started to complete step %s.\n", label, rc,
             ss->ssid.c_str());
  }
  return rc;
}

void VxDaemon::completeStepThread(void* p) {
  static const char* label = "static void VxDaemon::completeStepThread(void*)";
  auto* arg = static_cast<StepAndState*>(p);
  ScheddStep* ss = arg->ss;
  ss->Lock(label);
  if (theVxDaemon) theVxDaemon->completeStep(ss, arg->state);
  ss->UnLock(label);
  delete arg;
  ss->rel_stepRef(label);
}

int VxDaemon::startStepsTerminatedThread(ScheddJob* job) {
  static const char* label = "int VxDaemon::startStepsTerminatedThread(ScheddJob*)";
  if (!job) return -1;
  int n = job->get_ref(label);
  VxJob* vj = job->job();
  const char* id = vj ? vj->job_id.c_str() : "";
  if (vj && !vj->schedd_host.empty())
    dprintfx(D_REFCOUNT, "%s: Job %s, jobRef count incremented to %d.\n", label, id, n);
  int rc = NetProcess::startTask(&VxDaemon::stepsTerminatedThread, job, 0, "stepsTerminatedThread");
  if (rc < 0) {
    dprintfx(D_ALWAYS, "%s: Cannot start thread to complete job termination for job %s, rc = %d\n",
             label, id, rc);
    job->rel_jobRef(label);
  } else {
    dprintfx(D_DAEMON,
             "%s: Thread TI-%d successfully started to complete job termination for job %s.\n",
             label, rc, id);
  }
  return rc;
}

void VxDaemon::stepsTerminatedThread(void* p) {
  static const char* fn = "static void VxDaemon::stepsTerminatedThread(void*)";
  auto* job = static_cast<ScheddJob*>(p);
  // The status that ended the job's last step is still being applied under
  // that step's lock, and its state change goes to the resource manager at
  // the end: it is waited for, so that the job's deletion follows it there.
  if (theVxDaemon && job && job->job())
    for (VxStep* s : stepaccess::jobSteps(job->job()))
      if (ScheddStep* ss = theVxDaemon->findStep(stepaccess::stepId(s), fn)) {
        ss->Lock(fn);
        ss->UnLock(fn);
        ss->rel_stepRef(fn);
      }
  if (theVxDaemon) theVxDaemon->stepsHaveTerminated(job);
  job->rel_jobRef("static void VxDaemon::stepsTerminatedThread(void*)");
}

// ---- the end of a job ----

void VxDaemon::stepsHaveTerminated(ScheddJob* sj) {
  static const char* fn = "virtual void VxDaemon::stepsHaveTerminated(ScheddJob*)";
  if (!sj || !sj->job()) return;
  VxJob* job = sj->job();
  string label = string("Lock for Job ") + job->job_id;
  sj->Lock(label.c_str());

  // A job with cluster output files that ran here for another cluster ends
  // when they have gone back (or could not).
  if (outputcopies::atJobEnd(*this, sj, *job)) {
    sj->UnLock(label.c_str());
    return;
  }

  // Reservation: the job is kept only for a recurring reservation with
  // occurrences left; recurring reservations are not kept by this daemon
  // yet, so a bound job whose reservation is found ends like any other.
  int removed = 1;
  Step* first = job->steps.size() > 0 ? job->steps[0] : nullptr;
  if (first && first->reservation_bound && !first->reservation_id().empty()) {
    shareScheddReservationTree(fn);
    bool found = globalScheddReservationTree.count(first->reservation_id()) > 0;
    unlockScheddReservationTree(fn);
    if (!found)
      dprintfx(D_TREE | D_RESERVATION,
               "stepsHaveTerminated: reservation %s which step %s is bound to is not found. "
               "Terminate the job.\n",
               first->reservation_id().c_str(), first->step_id.c_str());
    else
      dprintfx(D_TREE | D_RESERVATION,
               "stepsHaveTerminated: reservation %s is a one-time reservation. remove job step %s.\n",
               first->reservation_id().c_str(), first->step_id.c_str());
  }

  if (builtInScheduler(job)) clearSpoolDirectory(job, removed);
  job->get_ref(fn);
  terminateJob(job, 1, 1);
  job->rel_ref(fn);
  sj->UnLock(label.c_str());
}

// ---- coscheduled steps ----

void VxDaemon::terminateCoscheduleSteps(ScheddStep* ss, Step::state_code status) {
  static const char* fn = "virtual void VxDaemon::terminateCoscheduleSteps(ScheddStep*, Step::state_code)";
  if (!ss || !ss->step || !ss->step->job()) return;
  Job* job = ss->step->job();
  job->get_ref(fn);
  for (int i = 0; i < job->steps.size(); ++i) {
    Step* s = job->steps[i];
    if (!s) continue;
    ScheddStep* other = findStep(s->step_id, fn);
    if (!other) continue;
    if (other == ss) {
      other->rel_stepRef(fn);
      continue;
    }
    auto* arg = new StepAndState{other, status};
    int rc = NetProcess::startTask(&VxDaemon::terminateCoscheduleStepThread, arg, 1,
                           "terminateCoscheduleStepThread");
    if (rc < 0) {
      dprintfx(D_ALWAYS, "%s: Cannot start thread to terminate step %s.  rc = %d\n", fn,
               other->ssid.c_str(), rc);
      other->rel_stepRef(fn);
      delete arg;
    }
  }
  job->rel_ref(fn);
}

void VxDaemon::terminateCoscheduleStepThread(void* p) {
  static const char* fn = "static void VxDaemon::terminateCoscheduleStepThread(void*)";
  auto* arg = static_cast<StepAndState*>(p);
  ScheddStep* ss = arg->ss;
  VxDaemon* d = theVxDaemon;
  ss->Lock(fn);
  St::state_code s = ss->step->state;
  bool active = s == St::STATE_PENDING || s == St::STATE_STARTING || s == St::STATE_RUNNING ||
                s == St::STATE_PREEMPTED || s == St::STATE_PREEMPT_PENDING ||
                s == St::STATE_RESUME_PENDING;
  bool waiting = s == St::STATE_IDLE || s == St::STATE_REJECT_PENDING ||
                 s == St::STATE_VACATE_PENDING || s == St::STATE_HOLD || s == St::STATE_NOTQUEUED;
  if (d && (active || waiting)) {
    if (arg->state == St::STATE_REMOVED) {
      dprintfx(D_ALWAYS,
               "%s: Step %s is being removed because a coschedule step was removed by a "
               "Varn_startd or Varn_starter process\n",
               fn, ss->ssid.c_str());
      d->removeStep(ss, nullptr);
    } else if (arg->state == St::STATE_VACATED && active) {
      dprintfx(D_ALWAYS,
               "%s: Step %s is being vacated because a coschedule step was rejected or vacated by "
               "a Varn_startd or Varn_starter process\n",
               fn, ss->ssid.c_str());
      d->vacateStep(ss, nullptr);
    }
  }
  ss->UnLock(fn);
  delete arg;
  ss->rel_stepRef(fn);
}

}  // namespace schedd
