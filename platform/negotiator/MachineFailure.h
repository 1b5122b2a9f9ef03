// MachineFailure: the machines whose node daemon the resource manager has
// found dead, and the machine-failure notices (command 2) that tell a
// job-queue daemon which of its steps' machines are gone.
// Input:  the node daemon's state of each machine the resource manager
//         forwards (228: "Down" once its liveness monitor found the node
//         daemon silent); the steps the matcher holds under way.
// Action: a machine that goes down has a notice queued, per step under way
//         on it, to that step's job-queue daemon: the step id (a string
//         element) and the failed machine (a string-array element),
//         central manager to job-queue daemon; the int reply is logged.
//         After a job-queue daemon's jobs were taken in again (its
//         restart), its steps under way on a machine that is down get
//         their notices too.  Each step hears of each machine once while
//         the machine stays down; a machine that comes back forgets its
//         notices.
// Caveat: a notice is given up after its retries (logged); the matcher's
//         lock is never held while one is queued or sent.
#pragma once

#include <string>

#include "lib/trans/OutboundTransAction.h"

class MachineFailureOutboundTransaction : public OutboundTransAction {
 public:
  MachineFailureOutboundTransaction(const std::string& step_id, const std::string& machine);

  void set_thread_control() override;
  void do_command() override;
  int reInit(int attempt) override;

 protected:
  ~MachineFailureOutboundTransaction() override = default;

 private:
  std::string step_id_;
  std::string machine_;
};

namespace machinefailure {

// The resource manager's word on `machine`: its node daemon is down (true)
// or runs again (false).
void liveness(const std::string& machine, bool down);
// Notices for the steps under way on machines that are down and have not
// heard of them yet.
void noticeStepsOnDownMachines();

}  // namespace machinefailure
