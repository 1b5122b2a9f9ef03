// StartdStepStatus: what the node daemon does with its starter's reports of
// a step and with the end of the starter.
// Input:  a status the starter sent (JobStatus, 63); the wait status of an
//         ended starter.
// Action: receive_status() takes the report into the step (state, message,
//         completion code, usages), moves the node state and sends the
//         status on to the job-queue daemon; a final status marks the step
//         for removal from the starter table.  starterDied() finishes a step
//         whose starter ended before its final status: VACATED with a
//         message, so that the job-queue daemon can run it again.
//         cleanup_dir() removes the step's working directory.
// Caveat: receive_status() runs under the step's status lock;
//         starterDied() takes the status lock, then the step lock.
//         cleanup_dir() switches only the calling thread's file-system
//         identity, never the daemon's effective user id.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <mutex>
#include <shared_mutex>

#include "lib/log/dprintfx.h"
#include "startd/core/Startd.h"
#include "startd/core/StartdEuid.h"
#include "startd/core/StartdStep.h"
#include "startd/core/StatusFile.h"
#include "startd/starters/StarterOrders.h"

namespace startd {


void StartdStep::receive_status(const Status& received) {
  int before = 0;
  {
    std::unique_lock<std::shared_mutex> kl(_stepLock);
    before = status_state;
    status_state = received.state;
    if (_status) _status->update(received);
    completion_code = received.completion_code;
    if (received.messages.count > 0) {
      message = received.messages.rep[received.messages.count - 1].c_str();
      msg_level = received.msg_level;
    }
    step_rusage_w() = received.step_rusage;
    starter_rusage_w() = received.starter_rusage;
    switch (received.state) {
      case Status::STATE_SOME_RUNNING:
      case Status::STATE_RUNNING:
        change_state(RUNNING);
        if (ckpt_interval == 0) startCkptInterval();
        break;
      case Status::STATE_REJECTED:
      case Status::STATE_REMOVED:
        change_state(TERMINATING);
        break;
      case Status::STATE_VACATED:
        change_state(VACATING);
        break;
      case Status::STATE_COMPLETED:
        change_state(COMPLETED);
        break;
      default:
        break;
    }
    // A run that ends on this node (or is preempted): what it used, and
    // the node back at its nominal frequency.
    if (received.isTerminated() || (energyManaged() && received.state == Status::STATE_PREEMPTED)) energyAtEnd();
    // A parallel step's wall clock runs from its READY on (also when the
    // report of READY itself was missed); under the step lock, as the
    // extension (35) changes the timers.
    if (startd_enforce_wall_clock && parallel_type != Step::SERIAL && reachedReady()) {
      dprintfx(D_DAEMON, "startdEnforceWallClock() returns true, will setup wall clock.\n");
      setupWallClock();
    }
    // A parallel step that must stand still (it was stopped while it was
    // being set up) reaches READY: its processes stop, and its wall clock
    // with them; a preempt order that came while it was pending is carried
    // out now.
    if (received.state == Status::STATE_READY) {
      if (parallel_type != Step::SERIAL && _needs_to_be_stopped) {
        stopStepProcesses();
        ignoreWallClock();
      }
      if (_pending_preempt) {
        preempt();
        _pending_preempt = false;
      }
    }
  }
  dprintfx(D_DAEMON, "%s: Step %s status %s from its starter.\n", __PRETTY_FUNCTION__, step_id.c_str(),
           Status::stateName(received.state));
  // A preempted step's starters are free for others until it resumes.
  if (Startd* sd = Startd::theStartd) {
    if (received.state == Status::STATE_PREEMPTED && before != Status::STATE_PREEMPTED)
      sd->Starters.preemptEntry(this);
    else if (before == Status::STATE_PREEMPTED && received.state != Status::STATE_PREEMPTED)
      sd->Starters.unpreemptEntry(this);
  }
  // A step that was running and reports READY again is not sent on: a
  // migration's source node has its starter complete the step.
  if (before == Status::STATE_RUNNING && received.state == Status::STATE_READY) {
    if (_is_departure_node) {
      dprintfx(D_CKPT,
               "%s Received STATE_READY from departure node for job %s. Sending complete job command to starter\n",
               step_id.c_str(), step_id.c_str());
      enQueue(new CompleteJobOutboundTransaction(this));
    } else {
      dprintfx(D_ALWAYS, "JOB_STATUS: Job %s had status->old_state = RUNNING so not sending to schedd at %s.\n",
               step_id.c_str(), schedd_host.c_str());
    }
    return;
  }
  if (received.state == Status::STATE_READY && network_usage_count > 0 && !areNetworkTablesLoaded()) {
    processReadyStatus(true);
    return;
  }
  processStatus();
  if (isTerminated()) final_sent = true;
}

void StartdStep::processReadyStatus(bool ready) {
  if (ready) {
    dprintfx(D_DAEMON, "%s: Local starter reported READY.\n", step_id.c_str());
    if (areNetworkTablesLoaded())
      processStatus();
    else
      _can_send_ready = true;
    return;
  }
  if (!_can_send_ready) return;
  _can_send_ready = false;
  dprintfx(D_ALWAYS, "%s: Local starter previously reported READY.\n", step_id.c_str());
  processStatus();
}

int StartdStep::kill_starter(int sig) {
  // Read once: the reaper clears it when the starter ends, and a 0 would
  // signal this daemon's whole process group.
  const int pid = StarterPid.load();
  if (pid < 1) return -1;
  StartdEuid::setEuid(0);
  int rc = ::kill(pid, sig);
  StartdEuid::unsetEuid();
  dprintfx(D_ALWAYS, "kill_starter: Sending signal %d to starter %d.\n", sig, pid);
  return rc;
}

void StartdStep::starterDied(int wait_status) {
  bool changed = false;
  {
    std::unique_lock<std::shared_mutex> sl(_statusLock);
    {
      std::unique_lock<std::shared_mutex> kl(_stepLock);
      if (!isTerminated()) {
        std::string why = "The starter of the step ended (";
        why += WIFSIGNALED(wait_status) ? "signal " + std::to_string(WTERMSIG(wait_status))
                                        : "exit code " + std::to_string(WEXITSTATUS(wait_status));
        why += ") before the step ended.";
        std::string host = Startd::theStartd ? Startd::theStartd->hostname : std::string();
        dprintfx(D_ALWAYS, "Step %s: %s\n", step_id.c_str(), why.c_str());
        setStatusState(Status::STATE_VACATED);
        setMessage(host + ": " + why, Status::MSG_ERROR);
        change_state(VACATING);
        changed = true;
      }
      StarterPid = 0;
    }
    if (changed) processStatus();
    final_sent = true;
  }
  if (Startd* sd = Startd::theStartd) sd->Starters.removeEntry(this);
}

namespace {

// Removes what `dir` holds (never following a link), with the calling
// thread's file-system identity; false when something stayed.
bool removeContents(const std::string& dir, int depth) {
  if (depth > 64) return false;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    dprintfx(D_ALWAYS, "Unable to open %s, errno(%d)\n", dir.c_str(), errno);
    return false;
  }
  DIR* d = fdopendir(fd);
  if (!d) {
    ::close(fd);
    return false;
  }
  bool ok = true;
  while (struct dirent* de = readdir(d)) {
    if (!std::strcmp(de->d_name, ".") || !std::strcmp(de->d_name, "..")) continue;
    std::string p = dir + "/" + de->d_name;
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      dprintfx(D_ALWAYS, "Unable to fetch status on %s, errno(%d)\n", p.c_str(), errno);
      ok = false;
      continue;
    }
    int rc;
    if (S_ISDIR(st.st_mode))
      rc = removeContents(p, depth + 1) && ::rmdir(p.c_str()) == 0 ? 0 : -1;
    else
      rc = ::unlink(p.c_str());
    if (rc != 0 && errno != ENOENT) {
      dprintfx(D_ALWAYS, "Failed to remove %s inode(%d), errno(%d)\n", p.c_str(), int(st.st_ino), errno);
      ok = false;
    }
  }
  closedir(d);
  return ok;
}

}  // namespace

int StartdStep::cleanup_dir(const std::string& execute_dir) {
  bool checkpointing = step_vars && step_vars->checkpoint != StepVars::CHECKPOINT_NO;
  if (checkpointing || execute_dir.empty() || !validStepId(step_id.c_str())) return 0;
  if (parallel_type != Step::SERIAL && parallel_type != Step::STRATALON && !hasMasterTask()) return 0;
  std::string path = execute_dir + "/" + step_id.c_str();
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  dprintfx(D_ALWAYS, "Cleanup_dir: Job %s Removing directory.\n", step_id.c_str());
  if (!S_ISDIR(st.st_mode)) {
    // Nothing the starter made: a link or a file is only unlinked.
    return ::unlink(path.c_str()) == 0 ? 0 : -1;
  }
  // The contents are the owner's: removed with the owner's rights (the
  // directory's owner when the step names none).
  uid_t as = uid >= 0 ? static_cast<uid_t>(uid) : st.st_uid;
  gid_t gs = st.st_gid;
  bool ok;
  if (as == 0) {
    ok = removeContents(path, 0);
  } else {
    setfsgid(gs);
    setfsuid(as);
    bool switched = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) == as;
    ok = switched && removeContents(path, 0);
    setfsuid(0);
    setfsgid(0);
  }
  if (!ok || ::rmdir(path.c_str()) != 0) {
    dprintfx(D_ALWAYS, "Job %s Cannot remove directory\n", step_id.c_str());
    return -1;
  }
  return 0;
}

}  // namespace startd
