// StartdJobCommands: the node daemon's direct job commands (see
// StartdJobCommands.h).
#include "startd/jobcontrol/StartdJobCommands.h"

#include <errno.h>
#include <sys/stat.h>
#include <time.h>

#include <mutex>
#include <shared_mutex>

#include "lib/log/dprintfx.h"
#include "lib/net/VnStream.h"
#include "lib/process/SenderRules.h"
#include "lib/trans/CommandRow.h"
#include "lib/process/VnNetProcess.h"
#include "lib/trans/PeerMachine.h"
#include "lib/model/Job.h"
#include "startd/core/LogText.h"
#include "startd/core/Startd.h"
#include "startd/core/StartdStep.h"
#include "startd/starters/StarterOrders.h"
#include "startd/starters/StarterTable.h"
#include "startd/core/StatusFile.h"
#include "startd/jobcontrol/ScaleAcrossSender.h"

namespace startd {

namespace {

Startd* daemon() { return Startd::theStartd; }

// The active step of that id with a reference, or null.
StartdStep* activeStep(const std::string& id) {
  Startd* sd = daemon();
  return sd && validStepId(id) ? sd->Starters.getEntry(id) : nullptr;
}

void release(StartdStep* s, const char* who) {
  if (s) StarterTable::stepUnref(s, who);
}

// Re-sends the final status of an ended step from its terminated file.
void resendFinal(const std::string& path) {
  if (Startd* sd = daemon()) {
    std::string p = path;
    sd->reconstruct_terminated_step(p.data(), 0, nullptr);
  }
}

std::string timeText(int t) {
  if (t == 0) return "UNKNOWN";
  time_t tt = t;
  char buf[64];
  struct tm tmv;
  localtime_r(&tt, &tmv);
  strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &tmv);
  return buf;
}

}  // namespace

// ---------------------------------------------------------------- base

void ScheddJobCommand::senderRefused() {
  const PeerIdentity& id = identity();
  dprintfx(D_ALWAYS, "Job command from %s refused: the sender (uid %d) is not a daemon of the cluster.\n",
           escapeForLog(id.host).c_str(), int(id.uid));
}

bool ScheddJobCommand::readStepId(std::string& id, const char* cant_read) {
  stream->decode();
  string s;
  if (!stream->route(s)) {
    dprintfx(D_ALWAYS, cant_read, errno);
    status = 0;
    return false;
  }
  id = s.c_str();
  return true;
}

std::string ScheddJobCommand::terminatedFile(const std::string& id) {
  Startd* sd = daemon();
  if (!sd || !validStepId(id)) return "";
  return sd->terminated_dir + "/job_status." + id;
}

bool ScheddJobCommand::terminatedFileExists(const std::string& id) {
  std::string p = terminatedFile(id);
  struct stat st;
  return !p.empty() && ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// ---------------------------------------------------------------- 53

void KillJobCommand::do_command() {
  if (!readStepId(sid, "TERMINATE_JOB: Cannot read sid\n")) return;
  stream->skiprecord();
  const std::string id = escapeForLog(sid);
  dprintfx(D_TRACE, "@@@ KillJob stepid %s\n", id.c_str());
  Startd* sd = daemon();
  int answer = 0;
  if (sd && validStepId(sid)) {
    StatusFile f((sd->execute_dir + "/job_status." + sid).c_str());
    answer = f.fileExists() ? 1 : 0;
  }
  status = send_ack(answer);
  if (!status) dprintfx(D_ALWAYS, "TERMINATE_JOB: Job %s Cannot send ack. errno = %d\n", id.c_str(), errno);
  if (!sd) return;
  if (!validStepId(sid)) {
    dprintfx(D_ALWAYS, "TERMINATE_JOB: Job %s can not be found in the Starters table or startd step list.\n",
             id.c_str());
    return;
  }
  sd->Starters.terminate_job(1, sid);
}

// ---------------------------------------------------------------- 55

void VerifyJobCommand::do_command() {
  static const char* fn = "VerifyJobCommand::do_command";
  if (!readStepId(step_id, "VERIFY_JOB: Cannot read step id\n")) return;
  const std::string id = escapeForLog(step_id);
  dprintfx(D_TRACE, "@@@ VerifyJob stepid %s\n", id.c_str());
  int dispatch = 0;
  if (!stream->route(dispatch)) {
    dprintfx(D_ALWAYS, "VERIFY_JOB: Cannot read dispatch time for step %s\n", id.c_str());
    status = 0;
    return;
  }
  stream->skiprecord();
  StartdStep* s = activeStep(step_id);
  int answer = 0;
  if (s) {
    std::shared_lock<std::shared_mutex> kl(s->_stepLock);
    answer = s->dispatch_time == dispatch ? 1 : 0;
  } else if (terminatedFileExists(step_id)) {
    StatusFile f(terminatedFile(step_id).c_str());
    int64_t recorded = 0;
    if (f.restore(StatusFile::DISPATCH_TIME, recorded) == StatusFile::STATUS_FILE_OK && recorded == dispatch)
      answer = 2;
  }
  status = send_ack(answer);
  if (!status) {
    dprintfx(D_ALWAYS, "VERIFY_JOB: Job %s Cannot send ack. errno = %d\n", id.c_str(), errno);
    release(s, fn);
    return;
  }
  if (answer == 1) {
    std::unique_lock<std::shared_mutex> sl(s->_statusLock);
    s->processStatus();
  } else if (answer == 2) {
    resendFinal(terminatedFile(step_id));
  } else {
    dprintfx(D_ALWAYS, "VERIFY_JOB: Step %s (dispatched at %s) not found.\n", id.c_str(), timeText(dispatch).c_str());
    // A stale dispatch of the step is ended here.
    if (s) daemon()->Starters.terminate_job(0, step_id);
  }
  release(s, fn);
}

// ---------------------------------------------------------------- 56

void VacateJobCommand::do_command() {
  static const char* fn = "VacateJobCommand::do_command";
  if (!readStepId(sid, "VACATE_JOB: Can't receive sid\n")) return;
  stream->skiprecord();
  const std::string id = escapeForLog(sid);
  dprintfx(D_TRACE, "@@@ VacateJob stepid %s\n", id.c_str());
  StartdStep* s = activeStep(sid);
  bool ended = !s && terminatedFileExists(sid);
  int answer = s || ended ? 1 : -1;
  stream->encode();
  if (!stream->routeInt(answer)) {
    dprintfx(D_ALWAYS, "VACATE_JOB: Job %s Can't send ack. errno = %d\n", id.c_str(), errno);
    status = 0;
    release(s, fn);
    return;
  }
  if (!stream->endofrecord(1)) {
    dprintfx(D_ALWAYS, "VACATE_JOB: Job %s Cannot send ack. errno = %d\n", id.c_str(), errno);
    status = 0;
    release(s, fn);
    return;
  }
  status = 1;
  dprintfx(D_DAEMON, "VACATE_JOB: Received vacate order for step %s.\n", id.c_str());
  if (s) {
    daemon()->Starters.vacate_order(s);
  } else {
    dprintfx(D_ALWAYS, "VACATE_JOB: Step %s can not be found in the Starter table.\n", id.c_str());
    if (ended) resendFinal(terminatedFile(sid));
  }
  release(s, fn);
}

// ---------------------------------------------------------------- 89

void CompleteJobInboundCommand::do_command() {
  static const char* fn = "CompleteJobInboundCommand::do_command";
  if (!readStepId(step_id, "COMPLETE_JOB: Cannot read Step id. errno = %d\n")) return;
  stream->skiprecord();
  const std::string id = escapeForLog(step_id);
  dprintfx(D_TRACE, "@@@ CompleteJob stepid %s\n", id.c_str());
  dprintfx(D_DAEMON, "COMPLETE_JOB: received transaction from schedd for step %s.\n", id.c_str());
  StartdStep* s = activeStep(step_id);
  if (s) {
    ack = 1;
  } else if (terminatedFileExists(step_id)) {
    dprintfx(D_ALWAYS, "COMPLETE_JOB: Step %s has already terminated.\n", id.c_str());
    ack = 2;
  } else {
    dprintfx(D_ALWAYS, "COMPLETE_JOB: Unable to locate job data for step %s.\n", id.c_str());
    ack = 0;
  }
  status = send_ack(ack);
  if (!status) dprintfx(D_ALWAYS, "COMPLETE_JOB: Cannot send ack for step %s. errno = %d\n", id.c_str(), errno);
  if (ack == 1) s->enQueue(new CompleteJobOutboundTransaction(s));
  if (ack == 2) resendFinal(terminatedFile(step_id));
  release(s, fn);
}

// ---------------------------------------------------------------- 156

void MoveSpoolJobsInboundTransaction::do_command() {
  static const char* fn = "virtual void MoveSpoolJobsInboundTransaction::do_command()";
  dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s:  Processing command.\n", fn);
  std::string step_id;
  stream->decode();
  {
    string s;
    if (!stream->route(s, 1024)) {
      dprintfx(D_ALWAYS, "%s: Cannot receive step id from Schedd. errno = %d\n", fn, errno);
      return;
    }
    step_id = s.c_str();
  }
  string host_in;
  if (!stream->route(host_in, 1024)) {
    dprintfx(D_ALWAYS, "%s: Cannot receive schedd_host from Schedd. errno = %d\n", fn, errno);
    return;
  }
  const std::string new_host = host_in.c_str();
  const int version = fwork::lastKnownVersion(machine);
  int dispatch = 0;
  if (version > 159 && !stream->route(dispatch)) {
    dprintfx(D_ALWAYS, "%s: Cannot receive dispatch time from Schedd. errno = %d\n", fn, errno);
    return;
  }
  stream->skiprecord();
  const std::string id = escapeForLog(step_id), shown_host = escapeForLog(new_host);
  dprintfx(D_TRACE, "@@@ MoveSpoolJobsCmd stepid %s\n", id.c_str());
  // Only the job's new job-queue daemon says that it is the new one.
  if (!sender::isDaemonUserOnHost(identity(), machine, new_host)) {
    dprintfx(D_ALWAYS, "%s: Step %s: the move to %s does not come from that host's daemon; refused.\n", fn,
             id.c_str(), shown_host.c_str());
    status = send_ack(2);
    return;
  }
  Startd* sd = daemon();
  StartdStep* s = activeStep(step_id);
  int ack = 2;
  bool rebuilt = false;
  if (s) {
    int own = 0;
    {
      std::shared_lock<std::shared_mutex> kl(s->_stepLock);
      own = s->dispatch_time;
    }
    if (dispatch != 0 && dispatch != own) {
      dprintfx(D_ALWAYS, "%s: Step %s (dispatched at %s) not found.\n", fn, id.c_str(), timeText(dispatch).c_str());
      if (sd) sd->Starters.terminate_job(0, step_id);
      ack = 2;
    } else {
      ack = 1;
      if (s->isTerminated()) {
        dprintfx(D_ALWAYS, "%s: step %s is in terminated state.\n", fn, id.c_str());
        ack = 3;
      }
      {
        std::unique_lock<std::shared_mutex> kl(s->_stepLock);
        s->schedd_host = new_host;
        if (Job* j = s->job()) j->schedd_host = new_host.c_str();
        if (s->_level == 0) s->_parent_node = new_host;
        if (s->_status_file) (void)s->_status_file->save(StatusFile::SCHEDD_HOST, new_host);
      }
      s->enQueue(new MoveSpoolJobsOutboundTransaction(s, new_host));
    }
  } else if (version < 160 || !terminatedFileExists(step_id)) {
    dprintfx(D_ALWAYS, "%s: Unable to locate job data for step %s.\n", fn, id.c_str());
  } else {
    StatusFile f(terminatedFile(step_id).c_str());
    int64_t recorded = 0;
    if (f.restore(StatusFile::DISPATCH_TIME, recorded) == StatusFile::STATUS_FILE_OK && recorded == dispatch) {
      dprintfx(D_FULLDEBUG, "%s: step %s is in terminated state.\n", fn, id.c_str());
      (void)f.save(StatusFile::SCHEDD_HOST, new_host);
      ack = 3;
      rebuilt = true;
    } else {
      dprintfx(D_ALWAYS, "%s: Unable to locate job data for step %s.\n", fn, id.c_str());
    }
  }
  status = send_ack(ack);
  if (!status) dprintfx(D_ALWAYS, "%s: Can't send ack.\n", fn);
  // An ended step's final state goes to the new host from its file; a
  // step still in the table reports its own to the host just set.
  if (rebuilt && sd) {
    std::string p = terminatedFile(step_id);
    std::string h = new_host;
    sd->reconstruct_terminated_step(p.data(), 0, h.data());
  }
  release(s, fn);
}

// ---------------------------------------------------------------- 64

void InitiateExecInboundCommand::do_command() {
  static const char* fn = "InitiateExecInboundCommand::do_command";
  if (!readStepId(step_id, "EXEC_START: Cannot read Step id. errno = %d\n")) return;
  stream->skiprecord();
  const std::string id = escapeForLog(step_id);
  dprintfx(D_TRACE, "@@@ InitiateExec stepid %s\n", id.c_str());
  dprintfx(D_DAEMON, "EXEC_START: received START_FRGN_EXECUTABLE from schedd for job %s.\n", id.c_str());
  StartdStep* s = activeStep(step_id);
  // Another cluster's daemon starts only a scale-across step it drives.
  if (!sender::allowed(sender::DaemonUser | sender::ClusterDaemon, identity(), machine) &&
      !isScaleAcrossQueueDaemon(identity(), machine, s)) {
    dprintfx(D_ALWAYS, "EXEC_START: order from %s refused: the step %s is no scale-across step of that daemon.\n",
             escapeForLog(identity().host).c_str(), id.c_str());
    status = 0;
    release(s, fn);
    return;
  }
  if (s) {
    ack = 1;
    s->enQueue(new InitiateExecOutboundTransaction(s));
  } else {
    dprintfx(D_ALWAYS, "EXEC_START: Unable to locate job data for step %s. Can't contact starter.\n", id.c_str());
  }
  status = send_ack(ack);
  if (!status) dprintfx(D_ALWAYS, "EXEC_START: Can't send ack. errno = %d\n", errno);
  release(s, fn);
}

// ---------------------------------------------------------------- 17

void RmStartdFilesInboundTransaction::do_command() {
  if (!readStepId(step_id, "REMOVE_FILES: Cannot read step id\n")) return;
  stream->skiprecord();
  dprintfx(D_TRACE, "@@@ RmStartdFilesTx stepid %s\n", escapeForLog(step_id).c_str());
  if (Startd* sd = daemon()) sd->delete_status_files(step_id);
}

// ---------------------------------------------------------------- 117

void UserTasksTerminatedInboundTransaction::do_command() {
  static const char* fn = "virtual void UserTasksTerminatedInboundTransaction::do_command()";
  stream->decode();
  string sid;
  if (!stream->route(sid)) {
    dprintfx(D_ALWAYS, "%s: Error routing step id from starter.\n", fn);
    status = 0;
    return;
  }
  stream->skiprecord();
  std::string step_id = sid.c_str();
  dprintfx(D_TRACE, "@@@ UserTasksTerminatedTx stepid %s\n", escapeForLog(step_id).c_str());
  status = send_ack(1);
  if (!status) dprintfx(D_ALWAYS, "%s: Error sending acknowledgement routing.\n", fn);
  if (!fromLocalMaster()) {
    dprintfx(D_ALWAYS, "%s: notice refused: %s is not a starter of this machine (uid %d).\n", fn,
             escapeForLog(identity().host).c_str(), int(identity().uid));
    return;
  }
  StartdStep* s = activeStep(step_id);
  if (!s) return;
  dprintfx(D_ALWAYS, "Notification of user tasks termination received from Starter for job step %s\n",
           escapeForLog(step_id).c_str());
  {
    std::unique_lock<std::shared_mutex> kl(s->_stepLock);
    s->change_state(StartdStep::USER_TASKS_ENDED);
  }
  release(s, fn);
}

}  // namespace startd
