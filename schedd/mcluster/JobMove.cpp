// JobMove: an idle job moved to another cluster; the removal of a moved or
// duplicated job at home.
#include "schedd/mcluster/JobMove.h"

#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/ClusterInfo.h"
#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/model/MoveJobParms.h"
#include "lib/model/StepVars.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnHoldParms.h"
#include "lib/model/VnMachine.h"
#include "lib/net/VnStream.h"
#include "lib/thread/ControlReleased.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/MachineQueue.h"
#include "schedd/core/ScheddJob.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxJob.h"
#include "schedd/core/VxStep.h"
#include "schedd/mcluster/RemoteCommandHub.h"

namespace schedd {

namespace {

// 30 seconds. Set on the stream before a job id is read and before the outbound order is sent, so
// that a silent peer cannot hold the thread for good.
constexpr int kStreamTimeoutMs = 30000;
constexpr int kMaxJobIdBytes = 1024;
// Moves forwarded to this daemon and being sent from here, at most.
constexpr size_t kMaxForwarded = 4096;

// The length is passed along with the characters, so a zero byte inside the string reaches
// escapeForLog instead of cutting the text short there.
std::string text(const string& s) { return escapeForLog(std::string(s.c_str(), s.length())); }

std::string programName(VxDaemon& d) { return d.myName() ? d.myName() : "Varn_schedd"; }

// One int record to the sender, the control lock lent out.
bool answer(InboundTransAction& t, VnStream& s, int ack) {
  // Lent for the whole send, so a slow peer does not keep other threads from the control lock.
  // Whatever a caller read from a job before this call may have changed once it returns.
  fwork::ControlReleased lent;
  s.encode();
  return t.send_ack(ack) > 0;
}

// A job id from the stream, bounded in size and time, the control lock lent
// out.
bool readJobId(VnStream& s, string& id) {
  fwork::ControlReleased lent;
  s.setTimeout(kStreamTimeoutMs);
  s.decode();
  return s.route(id, kMaxJobIdBytes) > 0;
}

// The first part of a cancel order (144) or a duplicate's removal (148):
// the job id, logged; on a failure logged and answered -1 (false).
bool receiveOrder(InboundTransAction& t, VnStream& s, const std::string& prog, const char* what, string& job_id) {
  // Reads the id and no more: what follows it in the record is left to the caller. For 144 that is
  // the return code. On false the sender has had its answer already, so the caller just returns.
  dprintfx(D_MCLUSTER, "%s: Received %s command.\n", prog.c_str(), what);
  if (!readJobId(s, job_id)) {
    dprintfx(D_ALWAYS, "%s: Error receiving job id.\n", prog.c_str());
    answer(t, s, -1);
    return false;
  }
  dprintfx(D_MCLUSTER, "@@@ %sCmd jobid %s\n", what, text(job_id).c_str());
  return true;
}

// Guards the map of forwarded(): forwardedBy, homeOf and reportOutcome take it before they touch
// the map. As a local static it is made on first use, which C++11 guarantees to happen once even
// with several threads.
std::mutex& forwardedLock() {
  static std::mutex m;
  return m;
}
// Job id to the host of the daemon whose job it is. forwardedBy fills it, reportOutcome takes the
// entry out again. It lives in memory and is empty after a restart.
std::map<std::string, std::string>& forwarded() {
  static std::map<std::string, std::string> f;
  return f;
}

// The steps of the job `sj`, each with a reference (released by the
// caller through releaseSteps).
std::vector<ScheddStep*> stepsOf(VxDaemon& d, ScheddJob* sj, const char* who) {
  // A null `sj` or a job without steps gives an empty list. A step that is no VxStep, or for which
  // findStep has nothing, is left out, so the list can be shorter than job->steps and its
  // positions need not match.
  std::vector<ScheddStep*> out;
  Job* job = sj ? sj->_job : nullptr;
  for (int i = 0; job && i < job->steps.size(); ++i) {
    auto* st = dynamic_cast<VxStep*>(job->steps[i]);
    if (ScheddStep* ss = st ? d.findStep(st, who) : nullptr) out.push_back(ss);
  }
  return out;
}
void releaseSteps(std::vector<ScheddStep*>& steps, const char* who) {
  for (ScheddStep* ss : steps) ss->rel_stepRef(who);
  // Emptied so that the pointers cannot be used, or their references released a second time,
  // through this list.
  steps.clear();
}

// Whether a step of the job is on move hold.
bool holdsMoveHold(VxDaemon& d, ScheddJob* sj) {
  static const char* const fn = "jobmove::holdsMoveHold";
  std::vector<ScheddStep*> steps = stepsOf(d, sj, fn);
  bool held = false;
  for (ScheddStep* ss : steps) {
    // The shared lock is enough, as the flag is read and not changed. One held step makes the
    // answer true for the whole job.
    ss->ShareLock(fn);
    held = held || (ss->step && (ss->step->flags & Step::FLAG_MOVE_JOB_HOLD));
    ss->UnLock(fn);
  }
  releaseSteps(steps, fn);
  return held;
}

// Takes the move hold off every step of the job (in memory only: the
// steps are removed next); false when no step held it.  The outcome of a
// move is applied once: a cancel order sent again, because its first
// answer was lost, may come while the first one is being applied.
bool takeMoveHold(VxDaemon& d, ScheddJob* sj) {
  static const char* const fn = "jobmove::takeMoveHold";
  std::vector<ScheddStep*> steps = stepsOf(d, sj, fn);
  bool taken = false;
  for (ScheddStep* ss : steps) {
    // The flag is tested and cleared under one exclusive lock. If two threads come for the same
    // step, the second finds the flag gone and does not count it as taken.
    ss->Lock(fn);
    if (ss->step && (ss->step->flags & Step::FLAG_MOVE_JOB_HOLD)) {
      ss->step->flags &= ~Step::FLAG_MOVE_JOB_HOLD;
      taken = true;
    }
    ss->UnLock(fn);
  }
  releaseSteps(steps, fn);
  return taken;
}

// The owner's mail about `job`: to the first step's notify user when it
// names one, else to the submitting user on the submitting host; in the
// cluster the job was submitted in.
void mailOwner(VxDaemon& d, Job& job, const std::string& body) {
  ClusterInfo* info = job.cluster_info;
  Step* first = job.steps.size() > 0 ? job.steps[0] : nullptr;
  string user, host;
  // With a notify user the host stays empty. Otherwise the name is looked for first in the cluster
  // information and then, if that gives none, in the job's credential, and the mail is addressed
  // to the host the job was submitted from.
  if (first && first->step_vars && first->step_vars->notify_user.length() > 0) {
    user = first->step_vars->notify_user;
  } else {
    if (info) user = info->submitting_user;
    if (user.length() == 0 && job.credential()) user = job.credential()->user_name;
    host = job.api_host;
  }
  string subject = job.name();
  string message(body.c_str());
  string cluster = info ? info->submitting_cluster : string();
  // A job that never got cluster information, or whose submitting cluster is blank, counts as
  // submitted here.
  if (cluster.length() == 0) cluster = remotecmd::localCluster(d).c_str();
  dprintfx(D_MCLUSTER, "(VODEVA) Mail to %s about job %s: %s\n", text(user).c_str(), text(job.job_id).c_str(),
           escapeForLog(body).c_str());
  d.sendRemoteMail(user, host, subject, message, &cluster);
}

// "The job step was cancelled by varn at: <time>".
std::string cancelledText() {
  char when[64] = "";
  const time_t now = std::time(nullptr);
  // ctime_r writes 26 bytes at most, the newline and the closing zero included, so 64 are plenty.
  // On failure the buffer is emptied and the text ends after "at: ".
  if (!ctime_r(&now, when)) when[0] = '\0';
  std::string t = std::string("The job step was cancelled by varn at: ") + when;
  // ctime_r normally brings its own newline; one is added just for the case where it failed, so
  // the message ends its line either way.
  if (t.empty() || t.back() != '\n') t += "\n";
  return t;
}

// Removes every step of `sj` here: on this thread, or each on a thread of
// its own without telling the central manager (a duplicate).
void removeSteps(VxDaemon& d, ScheddJob* sj, bool duplicate) {
  static const char* const fn = "jobmove::removeSteps";
  // Made once before the loop, so all steps of the job carry the same time.
  const std::string cancelled = cancelledText();
  std::vector<ScheddStep*> steps = stepsOf(d, sj, fn);
  for (ScheddStep* ss : steps) {
    // The step stays locked while the message is appended and its removal is called for, in that
    // order, so the message is in the step before the removal begins.
    ss->Lock(fn);
    if (ss->step) ss->step->appendMessages(string(cancelled.c_str()));
    if (duplicate) {
      // Set before the thread is started, so the flag is already there when the removal runs.
      ss->flags |= DONT_TELL_NEGOTIATOR;
      d.startJobRemoveThread(ss, nullptr);
    } else {
      d.doJobRemoveCommand(ss, nullptr);
    }
    ss->UnLock(fn);
  }
  releaseSteps(steps, fn);
}

// The cluster information of a job moved to `target` by a command of
// `orig_cluster` on `orig_host` (made when the job has none).
void moveInfo(Job& job, const string& target, const string& orig_cluster, const string& orig_host) {
  // Made once. A job that already has cluster information keeps its submitting user, submitting
  // cluster and history, and just the fields below are set anew. Example: a job submitted in A
  // without this information and moved to B by a command of A gets submitting A, sending A and
  // scheduling B; if it is later moved from B to C by a command of B, submitting stays A, sending
  // becomes B and scheduling C.
  if (!job.cluster_info) {
    auto* info = new ClusterInfo();
    // The reference stands for the pointer the job keeps in cluster_info.
    info->get_ref("jobmove::moveInfo");
    if (job.credential()) info->submitting_user = job.credential()->user_name;
    info->submitting_cluster = orig_cluster;
    info->appendScheddHistory(job.schedd_host);
    info->jobid_schedd = job.schedd_host;
    job.cluster_info = info;
  }
  ClusterInfo* info = job.cluster_info;
  // Cleared first, so that the target is the one cluster left in the list, whatever was asked for
  // before. This also makes a repeated call harmless: do_command calls moveInfo once for each step
  // with the same arguments.
  info->requested_cluster_list.clear();
  info->requested_cluster_list.insert(target);
  info->requested_cluster = target;
  info->sending_cluster = orig_cluster;
  info->scheduling_cluster = target;
  info->cmd_cluster = orig_cluster;
  info->cmd_host = orig_host;
  info->metric_request = 0;
  info->transfer_request = 1;
}

}  // namespace

// ---- 143 ----

void MoveJobInboundTransaction::do_command() {
  static const char* const fn = "MoveJobInboundTransaction";
  VxDaemon* d = VxDaemon::theVxDaemon;
  // Stays 1 on every path, refusals included: how the move went is told through sendCmdReturnData
  // and not through this status.
  status = 1;
  if (!d || !stream) return;
  CmdParms* cp = remotecmd::readParms(*stream, MoveJobCmd);
  auto* p = dynamic_cast<MoveJobParms*>(cp);
  if (!p) {
    dprintfx(D_ALWAYS, "MoveJob: Cannot receive command parameters.\n");
    // `p` is null also when a record of another type arrived, so the reference has to be released
    // through `cp`. Below, `p` is the same object and is released once on each way out.
    if (cp) cp->rel_ref(fn);
    return;
  }
  // Answered before the job is looked at, so the central manager does not wait for the move. If
  // the answer cannot be sent, the function ends with nothing changed on the job.
  if (!answer(*this, *stream, -1)) {
    dprintfx(D_ALWAYS, "MoveJob: Error sending ack to central manager.\n");
    p->rel_ref(fn);
    return;
  }
  const std::string prog = programName(*d);
  const std::string id = text(p->job_id);
  RemoteCmdParms* rp = p->remote_cmd_parms;
  const string local(remotecmd::localCluster(*d).c_str());
  // The relay fields of the waiting command go before the plain ones. Without them the target is
  // cluster_name, the command counts as given in the local cluster and its host is blank.
  const string target = rp && rp->remote_cluster.length() > 0 ? rp->remote_cluster : p->cluster_name;
  const string orig_cluster = rp && rp->orig_cluster_name.length() > 0 ? rp->orig_cluster_name : local;
  const string orig_host = rp ? rp->orig_host_name : string();
  dprintfx(D_ALWAYS, "(VODEVA) %s: Move of job %s to cluster %s asked by %s on %s.\n", fn, id.c_str(),
           text(target).c_str(), text(orig_cluster).c_str(), text(orig_host).c_str());

  int result = 0;
  bool already_moving = false;
  std::string message;
  // The reference from findJob is kept to the end of the function, because `job` is used up to the
  // sending and again when the hold is released.
  ScheddJob* sj = d->findJob(p->job_id);
  Job* job = sj ? sj->_job : nullptr;
  if (!job) {
    message = prog + ": Cannot move job " + id + " because the job was not found.";
    result = -33;
  } else {
    std::vector<ScheddStep*> steps = stepsOf(*d, sj, fn);
    // A job none of whose steps can be found here is answered like an unknown job. The loop below
    // then has nothing to do.
    if (steps.empty()) {
      message = prog + ": Cannot move job " + id + " because the job was not found.";
      result = -33;
    }
    // Steps are checked and put on hold one by one, and the first refusal ends the loop. Example:
    // of three steps the third is running. The first two are held and stored, the third gives -32,
    // and releaseMoveHold further down takes the hold off the first two.
    for (ScheddStep* ss : steps) {
      ss->Lock(fn);
      Step* s = ss->step;
      if (!s || s->state != Step::STATE_IDLE) {
        message = prog + ": 6381-383 Cannot move job " + id + " because step " + text(ss->ssid) +
                  " is not in an idle state. Current state is " + (s ? Step::stateName(s->state) : "unknown");
        result = -32;
      } else if (s->flags & Step::FLAG_MOVE_JOB_HOLD) {
        message = prog + ": 6381-388 Cannot move job " + id +
                  " because the job is already in the process of being moved.";
        result = -32;
        // Remembered apart from the result, because -32 also stands for a step that is not idle,
        // and the two differ in whether the hold is released at the end.
        already_moving = true;
      } else {
        // The hold and the cluster information are set before preserveStep, so that both are in
        // the step and job when they are stored. If storing fails the hold is still on in memory,
        // and the failure branch at the end takes it off.
        s->flags |= Step::FLAG_MOVE_JOB_HOLD;
        moveInfo(*job, target, orig_cluster, orig_host);
        if (rp) job->api_port = rp->socket_port;
        if (d->preserveStep(s) != 0) {
          message = prog + ": Cannot move job " + id + " because update of job queue on " + text(d->my_hostname) +
                    " failed.";
          result = -34;
        }
      }
      // Unlocked before the loop can be left, so a refused step does not stay locked;
      // releaseMoveHold locks the same steps again.
      ss->UnLock(fn);
      if (result != 0) break;
    }
    releaseSteps(steps, fn);
  }
  if (result == 0) {
    const string cmd("vnmovejob");
    if (d->my_cluster && d->my_cluster->isOutboundHost(d->my_hostname, target)) {
      // On success nothing is sent to the waiting command from here. The steps stay on hold until
      // the outcome comes in through jobmove::reportOutcome.
      result = d->sendRemoteJob(job->cluster_info, sj, cmd);
      if (result != 0)
        message = prog + ": Cannot move job " + id + " to cluster " + text(target) + " (" + std::to_string(result) +
                  ").";
    } else {
      Vector<string> hosts{0, 5};
      // Without a cluster object rc is 1, which falls into the range 0 to 4 below and is answered
      // as "not configured", -4. So is rc 0 with no host found. An rc outside that range becomes
      // the result itself: -1 gives result -1 and "(-1)" in the message.
      const int rc = d->my_cluster ? d->my_cluster->getLocalOutboundHosts(target, hosts) : 1;
      if (rc == 0 && hosts.count > 0) {
        // Has to come before forwardRemoteJob, so that the job already carries this credential
        // when it is forwarded.
        if (job->submit_credential) job->credential(*job->submit_credential);
        result = d->forwardRemoteJob(sj, cmd);
        // The job is merely handed on at this point. The steps remain on move hold, and the
        // outcome arrives later as order 144.
        if (result == 0) {
          const std::string assigned =
              "Job " + id + " assigned to local outbound Schedd " + text(d->my_hostname) + ".";
          dprintfx(D_ALWAYS, "(VODEVA) %s: %s\n", fn, assigned.c_str());
          if (rp)
            remotecmd::sendCmdReturnData(*rp, remotecmd::CMD_FROM_LOCAL_SCHEDD, MoveJobCmd, 0, assigned, false, "",
                                         std::string(p->job_id.c_str()));
        } else {
          message = prog + ": Cannot move job " + id + " to cluster " + text(target) + " (" +
                    std::to_string(result) + ").";
        }
      } else if (rc >= 0 && rc <= 4) {
        message = prog + ": 6381-256 An outbound schedd for cluster " + text(target) + " is not configured.";
        result = -4;
      } else {
        message = prog + ": Cannot move job " + id + " to cluster " + text(target) + " (" + std::to_string(rc) + ").";
        result = rc;
      }
    }
  }
  // All refusals and failed sendings end here: logged, reported to the waiting command if there is
  // one, and the hold undone. Steps never put on hold are passed over by releaseMoveHold, but the
  // central manager is told to release the job in any case.
  if (result != 0) {
    dprintfx(D_ALWAYS, "(VODEVA) %s: %s\n", fn, message.c_str());
    if (rp)
      remotecmd::sendCmdReturnData(*rp, remotecmd::CMD_FROM_LOCAL_SCHEDD, MoveJobCmd, result, message, true, "",
                                   std::string(p->job_id.c_str()));
    // A move already under way keeps its hold.
    if (!already_moving && job) jobmove::releaseMoveHold(*d, p->job_id);
  }
  if (sj) sj->rel_jobRef(fn);
  p->rel_ref(fn);
}

// ---- the outcome ----

namespace jobmove {

// Takes the move hold off every step of the job here, stores them, and has
// the central manager release it too.
void releaseMoveHold(VxDaemon& d, const string& job_id) {
  static const char* const fn = "jobmove::releaseMoveHold";
  if (ScheddJob* sj = d.findJob(job_id)) {
    std::vector<ScheddStep*> steps = stepsOf(d, sj, fn);
    for (ScheddStep* ss : steps) {
      ss->Lock(fn);
      // Steps without the hold are neither changed nor stored, so calling this twice for a job
      // does no harm here.
      if (ss->step && (ss->step->flags & Step::FLAG_MOVE_JOB_HOLD)) {
        ss->step->flags &= ~Step::FLAG_MOVE_JOB_HOLD;
        // A failed store is logged and the loop goes on. The hold is then off in memory for this
        // step, and the remaining steps still get theirs taken off.
        if (d.preserveStep(ss->step) != 0)
          dprintfx(D_ALWAYS, "(VODEVA) %s: Cannot update step %s in JobQueue.\n", fn, text(ss->ssid).c_str());
      }
      ss->UnLock(fn);
    }
    releaseSteps(steps, fn);
    // Released before the central manager is told; the call below needs the id and no longer the
    // job.
    sj->rel_jobRef(fn);
  }
  // Outside the search on purpose of order: it is reached also when the job is not known here.
  d.holdJob(job_id, VN_HOLD_REL_MOVE_JOB);
}


void forwardedBy(const std::string& job_id, const std::string& home) {
  std::lock_guard<std::mutex> l(forwardedLock());
  // The limit applies to new ids. With 4096 entries a job not yet in the map is turned away with a
  // log line, while one already there can still get a new home.
  if (forwarded().size() >= kMaxForwarded && !forwarded().count(job_id)) {
    dprintfx(D_ALWAYS, "(VODEVA) jobmove: %zu moves are being sent already; the outcome of job %s will not reach %s.\n",
             forwarded().size(), escapeForLog(job_id).c_str(), escapeForLog(home).c_str());
    return;
  }
  forwarded()[job_id] = home;
}

// Looks without removing the entry, and returns a copy, so the result stays good after the lock is
// released.
std::string homeOf(const std::string& job_id) {
  std::lock_guard<std::mutex> l(forwardedLock());
  auto it = forwarded().find(job_id);
  return it == forwarded().end() ? std::string() : it->second;
}

void reportOutcome(Job* job, int return_code) {
  static const char* const fn = "jobmove::reportOutcome";
  VxDaemon* d = VxDaemon::theVxDaemon;
  if (!d || !job) return;
  const std::string id(job->job_id.c_str(), job->job_id.length());
  std::string home;
  {
    // The entry is taken out as it is read, so it serves for one outcome and makes room under the
    // limit. The block ends before the control lock is taken, so this lock is not held while
    // waiting for that one.
    std::lock_guard<std::mutex> l(forwardedLock());
    auto it = forwarded().find(id);
    if (it != forwarded().end()) {
      home = it->second;
      forwarded().erase(it);
    }
  }
  fwork::ControlHeld control;
  // No entry means that the job belongs to this daemon, and its outcome is applied directly
  // without a transaction.
  if (home.empty()) {
    moveOutcome(*d, id, return_code);
    return;
  }
  // Without a machine object or its queue the order cannot be sent. This is logged, and as the
  // entry is already gone from the map it is not tried again from here.
  auto* m = dynamic_cast<VnMachine*>(Machine::get_machine(home.c_str()));
  MachineQueue* q = m ? m->schedd_queue() : nullptr;
  if (!q) {
    dprintfx(D_ALWAYS, "(VODEVA) %s: Could not obtain machine object for host %s.\n", fn,
             escapeForLog(home).c_str());
    return;
  }
  auto* t = new RemoveMovedJobOutboundTransaction(id, return_code);
  // Keeps the transaction alive across enqueue. If the queue does not take it, the release at the
  // end gives up this reference.
  t->get_ref(fn);
  if (!q->enqueue(t))
    dprintfx(D_ALWAYS, "%s: Could not send cancel order for job %s to schedd on %s.\n", programName(*d).c_str(),
             escapeForLog(id).c_str(), escapeForLog(home).c_str());
  t->rel_ref(fn);
}

void moveOutcome(VxDaemon& d, const std::string& job_id, int return_code) {
  static const char* const fn = "jobmove::moveOutcome";
  const std::string prog = programName(d);
  const std::string id = escapeForLog(job_id);
  ScheddJob* sj = d.findJob(string(job_id.c_str()));
  Job* job = sj ? sj->_job : nullptr;
  if (!job) {
    dprintfx(D_ALWAYS, "%s: Job %s not found.\n", prog.c_str(), id.c_str());
    if (sj) sj->rel_jobRef(fn);
    return;
  }
  if (return_code != 0) {
    dprintfx(D_MCLUSTER, "%s: Remove job failed for job %s. The job will be released from hold.\n", prog.c_str(),
             id.c_str());
    // Released already when this daemon sent the job itself.
    const bool held = holdsMoveHold(d, sj);
    sj->rel_jobRef(fn);
    if (held) releaseMoveHold(d, string(job_id.c_str()));
    return;
  }
  // The gate for everything below: mail and removal happen if this call was the one that took the
  // hold. A repeated outcome 0 stops here, so the owner is not mailed twice.
  if (!takeMoveHold(d, sj)) {
    dprintfx(D_ALWAYS, "%s: The move of job %s is settled already.\n", prog.c_str(), id.c_str());
    sj->rel_jobRef(fn);
    return;
  }
  ClusterInfo* info = job->cluster_info;
  const std::string to = info ? text(info->requested_cluster) : std::string();
  const std::string from = info ? text(info->cmd_cluster) : std::string();
  // Before removeSteps, because the mail is built from the job's first step, credential and
  // cluster information. The names for the log line were copied out above for the same reason.
  mailOwner(d, *job,
            "\nVarnock Job step: " + id + "\nYour job has been moved to cluster " + to +
                ".\nThe job will be cancelled on cluster " + from + ".\n");
  dprintfx(D_ALWAYS, "%s: Job %s moved to %s. The job will be cancelled on this cluster.\n", prog.c_str(), id.c_str(),
           to.c_str());
  // With false the removal goes through doJobRemoveCommand, without the flag that keeps the
  // negotiator from being told.
  removeSteps(d, sj, false);
  sj->rel_jobRef(fn);
}

}  // namespace jobmove

// ---- 144 ----

RemoveMovedJobOutboundTransaction::RemoveMovedJobOutboundTransaction(std::string id, int rc)
    : OutboundTransAction(RemoveMovedJobCmd, SockStream), job_id(std::move(id)), return_code(rc) {
  origin = VN_XactSchedd;
  destination = VN_XactSchedd;
}

void RemoveMovedJobOutboundTransaction::do_command() {
  VxDaemon* d = VxDaemon::theVxDaemon;
  const std::string prog = d ? programName(*d) : "Varn_schedd";
  const std::string host = escapeForLog(getQueueMachineName());
  // Zero until the peer has acknowledged: every early return below leaves it so, and the last line
  // alone sets 1.
  status = 0;
  if (!stream) return;
  fwork::ControlReleased lent;
  stream->setTimeout(kStreamTimeoutMs);
  stream->encode();
  // Copies are handed to route, so job_id and return_code stay as they are for a retry. The order,
  // id then code then end of record, is the one the inbound side reads in.
  string id(job_id.c_str());
  int rc = return_code;
  if (!stream->route(id) || !stream->route(rc) || !stream->endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s: Cannot send data to schedd on %s\n", prog.c_str(), host.c_str());
    return;
  }
  int ack = 0;
  // The receiver answers -1 when it cannot read the order and 1 once it has read it. The 1 comes
  // before it looks for the job, so status 1 means that the order arrived, not that the job was
  // found or removed.
  if (!receive_ack(ack) || ack != 1) {
    dprintfx(D_ALWAYS, "%s: Error receiving ack from %s\n", prog.c_str(), host.c_str());
    return;
  }
  dprintfx(D_MCLUSTER, "(VODEVA) RemoveMovedJobOutboundTransaction: The outcome %d of job %s went to %s.\n",
           return_code, escapeForLog(job_id).c_str(), host.c_str());
  status = 1;
}

int RemoveMovedJobOutboundTransaction::reInit(int) {
  // With retry_max 5 the calls that bring the count to 1 through 5 ask for a retry. The sixth, 6
  // against 5, logs the failure and takes the order out of the queue.
  if (++retry_count <= retry_max) return RETRY;
  VxDaemon* d = VxDaemon::theVxDaemon;
  dprintfx(D_ALWAYS, "%s: Could not send cancel order for job %s to schedd on %s.\n",
           d ? programName(*d).c_str() : "Varn_schedd", escapeForLog(job_id).c_str(),
           escapeForLog(getQueueMachineName()).c_str());
  return DEQUEUE;
}

void RemoveMovedJobInboundTransaction::do_command() {
  static const char* const fn = "RemoveMovedJobInboundTransaction";
  VxDaemon* d = VxDaemon::theVxDaemon;
  status = 1;
  if (!d || !stream) return;
  const std::string prog = programName(*d);
  string job_id;
  if (!receiveOrder(*this, *stream, prog, "RemoveMovedJob", job_id)) return;
  const std::string id = text(job_id);
  int rc = 0;
  bool read = false;
  {
    // Reading can wait on the network, so the control lock is lent out; the braces end the loan
    // before anything else is done.
    fwork::ControlReleased lent;
    read = stream->route(rc) > 0 && stream->skiprecord();
  }
  if (!read) {
    dprintfx(D_ALWAYS, "%s: Error receiving return code.\n", prog.c_str());
    answer(*this, *stream, -1);
    return;
  }
  // Acknowledged before the work, so the sender does not wait for mail and removal. If the answer
  // is lost the outcome is still applied; the same order sent again then finds no such job or no
  // hold, and is dropped below.
  if (!answer(*this, *stream, 1)) dprintfx(D_ALWAYS, "%s: Error sending ack.\n", prog.c_str());
  ScheddJob* sj = d->findJob(job_id);
  if (!sj) {
    dprintfx(D_ALWAYS, "%s: Job %s not found.\n", prog.c_str(), id.c_str());
    return;
  }
  // Only the outcome of a move under way here is taken.
  const bool moving = holdsMoveHold(*d, sj);
  // Given back here, since moveOutcome looks the job up for itself.
  sj->rel_jobRef(fn);
  if (!moving) {
    dprintfx(D_ALWAYS, "%s: The cancel order for job %s from %s is refused: the job is not being moved.\n",
             prog.c_str(), id.c_str(), escapeForLog(identity().host).c_str());
    return;
  }
  jobmove::moveOutcome(*d, std::string(job_id.c_str(), job_id.length()), rc);
}

// ---- 148 ----

void RemoveDuplicateRemoteJobInboundTransaction::do_command() {
  static const char* const fn = "RemoveDuplicateRemoteJobInboundTransaction";
  VxDaemon* d = VxDaemon::theVxDaemon;
  status = 1;
  if (!d || !stream) return;
  const std::string prog = programName(*d);
  string job_id;
  if (!receiveOrder(*this, *stream, prog, "RemoveDuplicateRemoteJob", job_id)) return;
  const std::string id = text(job_id);
  // As with 144, the answer says that the id was read; it goes out before the job is searched, and
  // a failure to send it does not stop the removal.
  if (!answer(*this, *stream, 1)) dprintfx(D_ALWAYS, "%s: Error sending ack.\n", prog.c_str());
  ScheddJob* sj = d->findJob(job_id);
  Job* job = sj ? sj->_job : nullptr;
  if (!job) {
    dprintfx(D_ALWAYS, "%s: Job %s not found.\n", prog.c_str(), id.c_str());
    if (sj) sj->rel_jobRef(fn);
    return;
  }
  // Copied into strings of its own before the removal, like the whole mail text.
  const std::string to = job->cluster_info ? text(job->cluster_info->requested_cluster) : std::string();
  const std::string body = "\nVarnock Job step: " + id + "\nThis job has been submitted to cluster " + to +
                           ", but there is already a job with the same name on that cluster.\n"
                           "The job will be cancelled on cluster " + to + ".\n";
  dprintfx(D_ALWAYS, "%s: %s\n", prog.c_str(), escapeForLog(body).c_str());
  // The mail is sent first, while the job with its steps and credential is still whole.
  mailOwner(*d, *job, body);
  removeSteps(*d, sj, true);
  sj->rel_jobRef(fn);
}

}  // namespace schedd
