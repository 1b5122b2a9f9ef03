// VxDaemonReports: the job-queue daemon's reports of a step's new state to
// the central manager of this cluster and, for a scale-across step, to the
// central managers of the step's other clusters.
// Input:  the step wrapper (locked by the caller) and the state to report
//         (the caller's argument, not the step's present state); for a
//         rejection the rejecting machine, for a completion its code, for
//         a running report the state the step leaves.
// Action: picks the command number of the state, builds the report (which
//         copies what it sends), counts ended steps under count_lock, writes
//         the reliability records of rejections and vacates and the
//         job-life records of rejections and completions, and queues the
//         report on the job-update queue to the central manager.
// Caveat: steps of jobs that belong to an external scheduler are never
//         reported.  A state without a command number is logged and not
//         sent (a command of -1 would go out as 0xFFFFFF).  While no central
//         manager is known a report is lost; the central manager learns the
//         step's state again when it asks for all jobs after its reset.
#include <cstdio>
#include <string>
#include <vector>

#include "lib/config/VnConfig.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnMCluster.h"
#include "lib/trans/AllCommands.h"
#include "lib/model/Job.h"
#include "lib/process/RASModule.h"
#include "lib/process/RASMsg.h"
#include "lib/log/dprintfx.h"
#include "lib/trans/MachineQueue.h"
#include "lib/trans/MachineQueueTable.h"
#include "schedd/dispatch/JobStatusOutboundTransaction.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxStep.h"
#include "schedd/core/TimeText.h"

namespace schedd {

namespace {

using St = Step;

const char* kBuiltInScheduler = "_Varnock_scheduler_ID_";

Job* jobOf(ScheddStep* ss) { return ss && ss->step ? ss->step->job() : nullptr; }

// True when the step's job belongs to an external scheduler (logged).
bool notOurs(ScheddStep* ss, const char* fn) {
  Job* job = jobOf(ss);
  if (!job || job->scheduler_id.empty() || job->scheduler_id == kBuiltInScheduler) return false;
  dprintfx(D_FULLDEBUG, "%s: The step %s is not from Varn scheduler.\n", fn, ss->ssid.c_str());
  return true;
}

bool isScaleAcross(ScheddStep* ss) {
  return ss && ss->step && ss->step->step_vars &&
         (ss->step->step_vars->step_flags & StepVars::STEPVARS_FLAG_SCALE_ACROSS);
}

// The step's clusters (a scale-across step is spread over them), in the
// order of its cluster set.
std::vector<VnMCluster*> stepClusters(ScheddStep* ss) {
  std::vector<VnMCluster*> out;
  if (!ss || !ss->step) return out;
  UiLink<VnMCluster>* cursor = nullptr;
  for (VnMCluster* c = ss->step->firstStepCluster(cursor); c; c = ss->step->nextStepCluster(cursor))
    out.push_back(c);
  return out;
}

int localCommand(St::state_code state) {
  switch (state) {
    case St::STATE_PENDING: return JobStartingCmd;
    case St::STATE_RUNNING: return JobStartedCmd;
    case St::STATE_COMPLETED: return JobCompletedCmd;
    case St::STATE_REJECTED: return JobRejectedCmd;
    case St::STATE_REMOVED: return JobRemovedCmd;
    case St::STATE_VACATED: return JobVacatedCmd;
    case St::STATE_PREEMPTED: return JobPreemptedCmd;
    default: return -1;
  }
}

int remoteCommand(St::state_code state) {
  switch (state) {
    case St::STATE_PENDING: return RemoteJobStartingCmd;
    case St::STATE_RUNNING: return RemoteJobStartedCmd;
    case St::STATE_COMPLETED: return RemoteJobCompletedCmd;
    case St::STATE_REJECTED: return RemoteJobRejectedCmd;
    case St::STATE_REMOVED: return RemoteJobRemovedCmd;
    case St::STATE_VACATED: return RemoteJobVacatedCmd;
    default: return -1;
  }
}

// A step names its clusters by objects of its own: the configured
// cluster of that name (referenced), null when there is none.
VnMCluster* configuredCluster(VnMCluster* step_cluster) {
  VnCluster* here = VnConfig::this_cluster;
  return step_cluster && here ? here->getRemoteClusterNamed(step_cluster->_name) : nullptr;
}

// Whether another cluster hears the general reports on a step: it is up
// and names its central manager (as the configured cluster of that name
// says, else the step's own object).
bool clusterUp(VnMCluster* step_cluster) {
  VnMCluster* mc = configuredCluster(step_cluster);
  VnMCluster* x = mc ? mc : step_cluster;
  const bool up = x->flagIsSet(VnMCluster::FLAG_CLUSTER_UP) && x->flagIsSet(VnMCluster::FLAG_LIBRARY);
  if (mc) mc->rel_ref("clusterUp");
  return up;
}

// A transaction never handed to a queue: taken and released once.
void discard(OutboundTransAction* t, const char* label) {
  t->get_ref(label);
  t->rel_ref(label);
}

void writeRejectRas(VxDaemon& d, ScheddStep* ss, const string& node) {
  RASModule* ras = RASModule::getDefRASModule();
  if (!ras || !ras->isEnvEnabled()) return;
  string msgs;
  ss->step->getMessages(msgs);
  RASMsg* m = new RASMsg(RAS_INFO);
  m->setMsgType(RAS_ERROR);
  m->setSubject("%s", ss->ssid.c_str());
  m->setEventId("VN002001");
  m->setNode(node.c_str());
  m->setReporter("%s:%s", d.my_hostname.c_str(), d.program_name.c_str());
  m->setMsg("Step %s has been rejected on node %s.\n", ss->ssid.c_str(), node.c_str());
  m->setDetail("Reason for rejection: %s", msgs.c_str());
  m->setJobStepID(ss->ssid.c_str());
  ras->printVOSKMsg(m);
  delete m;
}

void writeVacateRas(VxDaemon& d, ScheddStep* ss) {
  RASModule* ras = RASModule::getDefRASModule();
  if (!ras || !ras->isEnvEnabled()) return;
  RASMsg* m = new RASMsg(RAS_INFO);
  m->setMsgType(RAS_WARN);
  m->setSubject("%s", ss->ssid.c_str());
  m->setEventId("VN002002");
  m->setReporter("%s:%s", d.my_hostname.c_str(), d.program_name.c_str());
  m->setMsg("Step %s has been vacated.\n", ss->ssid.c_str());
  m->setJobStepID(ss->ssid.c_str());
  ras->printVOSKMsg(m);
  delete m;
}

// Every newline of `text` becomes ">>:".
std::string flatten(const string& text) {
  std::string out;
  for (char c : std::string(text.c_str())) {
    if (c == '\n') out += ">>:";
    else out += c;
  }
  return out;
}

// The job-life record of a rejection (reject_mach given) or completion.
void writeJobLife(VxDaemon& d, ScheddStep* ss, St::state_code reported, const string* rejectMach,
                  int completion) {
  RASModule* ras = RASModule::getDefRASModule();
  if (!ras || !ras->isEnabledJL() || !ss->step || !ss->step->job_life_tracing) return;
  RASMsg* m = new RASMsg(RAS_INFO);
  m->setSubject("State of step %s changed, driven by a %s.", ss->ssid.c_str(), "system event");
  m->setReporter("%s on %s", d.program_name.c_str(), d.my_hostname.c_str());
  m->setMsg("Step %s state changed %s(old)->%s(cur)->%s(new).", ss->ssid.c_str(),
            St::stateName(ss->step->prev_state), St::stateName(ss->step->state),
            St::stateName(reported));
  m->setJobStepID(ss->ssid.c_str());
  if (rejectMach) {
    m->setDetail(">:Step was rejected by machine %s.", rejectMach->c_str());
    string msgs;
    ss->step->getMessages(msgs);
    if (!msgs.empty()) {
      m->appendDetail(">:Reason:");
      m->appendDetail(">>:REJECT_STEP: reject_count=%d.", ss->reject_count);
      m->appendDetail(">>:%s", flatten(msgs).c_str());
    }
  } else {
    m->setDetail(">:Step has completed.");
    m->appendDetail(">:Return code is %d.", completion);
  }
  ras->printMsg(m, "VxDaemon::tellCM", __LINE__);
  delete m;
}

}  // namespace

// ---- the general report ----

void VxDaemon::tellCM(ScheddStep* ss, Step::state_code state, VnMCluster* cluster) {
  static const char* fn =
      "void VxDaemon::tellCM(ScheddStep*, Step::state_code, VnMCluster*)";
  if (!ss || notOurs(ss, fn)) return;
  int cmd = cluster ? remoteCommand(state) : localCommand(state);
  OutboundTransAction* t = nullptr;
  if (state == St::STATE_REJECTED) {
    string none;
    t = new CMRejectOutboundTransaction(ss, cluster ? RemoteJobRejectedCmd : JobRejectedCmd, none);
    writeRejectRas(*this, ss, none);
  } else {
    if (state == St::STATE_VACATED) writeVacateRas(*this, ss);
    if (cmd < 0) {
      // No command number for this state: nothing is sent.
      dprintfx(D_ALWAYS, "%s: Step %s state %s has no report to the central manager; not sent.\n",
               fn, ss->ssid.c_str(), St::stateName(state));
      return;
    }
    t = new JobStatusOutboundTransaction(ss, cmd);
  }
  if (cluster) {
    if (!clusterUp(cluster) || !queueClusterCM(cluster, t)) discard(t, fn);
    return;
  }
  if (isScaleAcross(ss)) tellClusterCMs(ss, state);
  doTellCM(t, ss, state);
}

// ---- the rejection report ----

void VxDaemon::tellCM(ScheddStep* ss, Step::state_code state, string& rejectMach,
                      VnMCluster* cluster) {
  static const char* fn =
      "void VxDaemon::tellCM(ScheddStep*, Step::state_code, string&, VnMCluster*)";
  if (!ss || notOurs(ss, fn)) return;
  if (state != St::STATE_REJECTED) {
    dprintfx(D_ALWAYS,
             "tellCM: ERROR JobRejectedCmd not sent. State parameter for step %s was not "
             "STATE_REJECTED.\n",
             ss->ssid.c_str());
    return;
  }
  if (cluster) {
    OutboundTransAction* t = new CMRejectOutboundTransaction(ss, RemoteJobRejectedCmd, rejectMach);
    if (!queueClusterCM(cluster, t)) discard(t, fn);
    return;
  }
  if (isScaleAcross(ss)) tellClusterCMs(ss, St::STATE_REJECTED, rejectMach);
  writeRejectRas(*this, ss, rejectMach);
  writeJobLife(*this, ss, St::STATE_REJECTED, &rejectMach, 0);
  doTellCM(new CMRejectOutboundTransaction(ss, JobRejectedCmd, rejectMach), ss, St::STATE_REJECTED);
}

// ---- the completion report ----

void VxDaemon::tellCM(ScheddStep* ss, Step::state_code state, int completion, VnMCluster* cluster) {
  static const char* fn = "void VxDaemon::tellCM(ScheddStep*, Step::state_code, int, VnMCluster*)";
  if (!ss || notOurs(ss, fn)) return;
  if (state != St::STATE_COMPLETED) {
    dprintfx(D_ALWAYS,
             "tellCM: ERROR JobCompleteCmd not sent. State parameter for step %s was not "
             "STATE_COMPLETED.\n",
             ss->ssid.c_str());
    return;
  }
  if (cluster) {
    auto* t = new CMCompletionOutboundTransaction(ss, RemoteJobCompletedCmd);
    t->completion = completion;
    if (!queueClusterCM(cluster, t)) discard(t, fn);
    return;
  }
  if (isScaleAcross(ss)) tellClusterCMs(ss, St::STATE_COMPLETED, completion);
  writeJobLife(*this, ss, St::STATE_COMPLETED, nullptr, completion);
  auto* t = new CMCompletionOutboundTransaction(ss, JobCompletedCmd);
  t->completion = completion;
  doTellCM(t, ss, St::STATE_COMPLETED);
}

// ---- the running report ----

void VxDaemon::tellCM(ScheddStep* ss, Step::state_code state, Step::state_code old) {
  static const char* fn = "void VxDaemon::tellCM(ScheddStep*, Step::state_code, Step::state_code)";
  if (!ss || notOurs(ss, fn)) return;
  if (state != St::STATE_RUNNING) {
    dprintfx(D_ALWAYS,
             "tellCM: ERROR JobResumedCmd/JobStartedCmd not sent. State parameter for step %s "
             "was not STATE_RUNNING.\n",
             ss->ssid.c_str());
    return;
  }
  int cmd = old == St::STATE_RESUME_PENDING ? JobResumedCmd : JobStartedCmd;
  doTellCM(new JobStatusOutboundTransaction(ss, cmd), ss, St::STATE_RUNNING);
}

// ---- the step's other clusters ----

void VxDaemon::tellClusterCMs(ScheddStep* ss, Step::state_code state) {
  if (!ss || notOurs(ss, "void VxDaemon::tellClusterCMs(ScheddStep*, Step::state_code)")) return;
  for (VnMCluster* c : stepClusters(ss)) tellCM(ss, state, c);
}

void VxDaemon::tellClusterCMs(ScheddStep* ss, Step::state_code state, string& rejectMach) {
  if (!ss || notOurs(ss, "void VxDaemon::tellClusterCMs(ScheddStep*, Step::state_code, string&)"))
    return;
  for (VnMCluster* c : stepClusters(ss)) tellCM(ss, state, rejectMach, c);
}

void VxDaemon::tellClusterCMs(ScheddStep* ss, Step::state_code state, int completion) {
  if (!ss || notOurs(ss, "void VxDaemon::tellClusterCMs(ScheddStep*, Step::state_code, int)"))
    return;
  for (VnMCluster* c : stepClusters(ss)) tellCM(ss, state, completion, c);
}

int VxDaemon::queueClusterCM(VnMCluster* cluster, OutboundTransAction* t) {
  static const char* fn = "int VxDaemon::queueClusterCM(VnMCluster*, OutboundTransAction*)";
  // The report goes to the configured cluster of the step's cluster's
  // name, on its queue to its central manager (TLS when its stanza asks
  // for it); the queue holds it from here on.
  VnMCluster* mc = configuredCluster(cluster);
  if (!mc || !t) {
    if (mc) mc->rel_ref(fn);
    return 0;
  }
  const int queued = mc->queueCM(t);
  if (!queued)
    dprintfx(D_ALWAYS, "%s: The report (command %d) cannot be queued to the central manager of cluster %s.\n", fn,
             t->command, mc->_name.c_str());
  mc->rel_ref(fn);
  return queued;
}

// ---- counting and queueing ----

void VxDaemon::doTellCM(OutboundTransAction* t, ScheddStep* ss, Step::state_code state) {
  if (!t) return;
  if (!ss) {
    queueJobUpdateToNegotiator(t);
    return;
  }
  countLock("VxDaemon::doTellCM");
  switch (state) {
    case St::STATE_COMPLETED: ++totalJobsCompleted; break;
    case St::STATE_REJECTED: ++totalJobsRejected; break;
    case St::STATE_REMOVED: ++totalJobsRemoved; break;
    case St::STATE_VACATED: ++totalJobsVacated; break;
    default: break;
  }
  countUnLock("VxDaemon::doTellCM");
  std::string text = St::stateName(state);
  if (state == St::STATE_RUNNING && t->command == JobResumedCmd) {
    text = "JOB_RESUMED";
    Job* job = jobOf(ss);
    if (job && job->job_type == Job::INTERACTIVE) tellAPI(ss);
  }
  dprintfx(D_TRACE, "doTellCM: (%s)%s to CM\n", ss->ssid.c_str(), text.c_str());
  long long dt = ss->step ? ss->step->dispatch_time : 0;
  dprintfx(D_DAEMON,
           "doTellCM: Step %s (dispatched at %s) reports status (%s) to CM. # of machines = %d\n",
           ss->ssid.c_str(), localTimeText(dt).c_str(), text.c_str(),
           ss->step ? ss->step->machine_status.size() : 0);
  queueJobUpdateToNegotiator(t);
}

int VxDaemon::queueJobUpdateToNegotiator(OutboundTransAction* t) {
  static const char* fn = "virtual int VxDaemon::queueJobUpdateToNegotiator(OutboundTransAction*)";
  if (!t) return 0;
  const string cm = cmName();
  if (!cm.empty()) {
    int rc = 0;
    // The job-update queue is made for the central manager known at
    // start-up; once another one is current, its reports go to that one's
    // queue.
    if (negotiator_job_update_queue &&
        negotiator_job_update_queue->hostName() == std::string(cm.c_str()))
      rc = negotiator_job_update_queue->enqueue(t);
    else
      rc = MachineQueueTable::queueTransaction(std::string(cm.c_str()), "negotiator",
                                               negotiator_port, t, SockStream, 0);
    if (rc) return 1;
  }
  dprintfx(D_CATALOG | D_ALWAYS, 30, 66,
           "%1$s: 6317-436 Cannot find central manager.\n\tUnable to queue command (%2$d) to "
           "central manager.\n",
           program_name.c_str(), t->command);
  dprintfx(D_CATALOG | D_ALWAYS, 30, 20, "%1$s: Verify configuration files and reconfigure this daemon.\n",
           program_name.c_str());
  discard(t, fn);
  return 0;
}

}  // namespace schedd
