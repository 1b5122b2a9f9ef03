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
// Caveat: receive_status() runs under the step's status lock;
//         starterDied() takes the status lock, then the step lock.
#include <signal.h>
#include <sys/wait.h>

#include <mutex>
#include <shared_mutex>

#include "lib/log/dprintfx.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "startd/StatusFile.h"


void StartdStep::receive_status(const Status& received) {
  {
    std::unique_lock<std::shared_mutex> kl(_stepLock);
    status_state = received.state;
    if (_status) _status->update(received);
    completion_code = received.completion_code;
    if (received.messages.count > 0) {
      message = received.messages.rep[received.messages.count - 1].c_str();
      msg_level = received.msg_level;
    }
    step_rusage = received.step_rusage;
    starter_rusage = received.starter_rusage;
    switch (received.state) {
      case Status::STATE_SOME_RUNNING:
      case Status::STATE_RUNNING:
        change_state(RUNNING);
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
  }
  dprintfx(D_DAEMON, "%s: Step %s status %s from its starter.\n", __PRETTY_FUNCTION__, step_id.c_str(),
           Status::stateName(received.state));
  processStatus();
  if (isTerminated()) final_sent = true;
}

int StartdStep::kill_starter(int sig) {
  if (StarterPid < 1) return -1;
  return ::kill(StarterPid, sig);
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
