// StartdLimitCommands: the wall-clock orders the node daemon takes as
// inbound transactions: the central manager's step limit (90) and the
// job-queue daemon's extension of a step's wall-clock limits (35).
// Input:  90: the step id, the limit type (2 hard, any other value the
//         soft wall-clock limit), one record.  35: the step id, the seconds
//         to add (64-bit), inc_hard and inc_soft (ints), one record.
// Action: 90 answers 1 for a step in the starter table (and raises the
//         wall-clock limit on it: the starter ends the step for a hard
//         limit, signals its tasks for a soft one), 0 for any other.  35
//         prolongs the step's wall-clock limits and their timers; no
//         answer.
// Caveat: 90 is taken only from the current central manager, 35 from the
//         daemons of the cluster (their rows).  A limit type other than 2
//         is the soft wall-clock limit, never another kind of limit.
#pragma once

#include <string>

#include "startd/jobcontrol/StartdJobCommands.h"

namespace startd {

class StepLimitCommand : public InboundStartd {
 public:
  StepLimitCommand(VnStream* s, Machine* m) : InboundStartd(s, m) {}
  void do_command() override;
  int limit_type = 0;
  std::string step_id;
  std::string msg_limit_type;
  int64_t limit_value = 0;

 protected:
  ~StepLimitCommand() override = default;
};

class ExtendWallClockLimitsInboundTransaction : public ScheddJobCommand {
 public:
  ExtendWallClockLimitsInboundTransaction(VnStream* s, Machine* m) : ScheddJobCommand(s, m) {}
  void do_command() override;
  std::string step_id;

 protected:
  ~ExtendWallClockLimitsInboundTransaction() override = default;
};

}  // namespace startd
