// AcctUpdateCommand: the accounting totals of a step on this machine to the
// job-queue daemon that owns it (command 60, AcctUpdateCmd).
// Input:  the step id and a status that carries the current dispatch's step
//         and starter usages (owned).
// Action: one record: step id (XDR string), the status (a self-describing
//         element for peers below 220, else the fast path), end of record;
//         then one integer: 1 taken, -1 the job-queue daemon does not know
//         the step or this machine in it.
// Caveat: a failed delivery is tried again at most three times, never while
//         the daemon shuts down; the next accounting tick sends newer totals.
#pragma once

#include <string>

#include "lib/trans/OutboundTransAction.h"

class Status;

namespace startd {

class AcctUpdateCommand : public OutboundTransAction {
 public:
  AcctUpdateCommand(const std::string& step_id, Status* usage);

  void set_thread_control() override;
  void do_command() override;
  int reInit(int attempt) override;

  std::string step_id;
  Status* step_status = nullptr;  // owned
  int ack = -1;

  static constexpr const char* kPrefix = "ACCT_SEND";

 protected:
  ~AcctUpdateCommand() override;
};

}  // namespace startd
