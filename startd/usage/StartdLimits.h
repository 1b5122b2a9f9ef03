// StartdLimits: the node daemon's orders and reports about a step's limits:
// the job-limit order to the step's starter (JobLimit, command 78) and the
// report of an expired wall-clock timer to the central manager (StepLimit,
// command 90).
// Input:  the step (JobLimit) or its id (StepLimit), the limit's type
//         (0/1 task CPU hard/soft, 2/3 wall clock hard/soft, 4/5
//         checkpoint time hard/soft) and, for JobLimit, a copy of the
//         exceeded limit.
// Action: JobLimit writes one record (int limit type, the limit as an
//         object, end of record) and reads nothing; a failure is retried at
//         most three times, never while the daemon shuts down.  StepLimit
//         writes the step id and the limit type, then reads one integer
//         acknowledgement, whose value is not examined.
// Caveat: failures are logged only.
#pragma once

#include <string>

#include "lib/model/VnLimit.h"
#include "startd/starters/StarterTransactions.h"

namespace startd {

class JobLimitOutboundTransaction : public StartdOutboundTransaction {
 public:
  JobLimitOutboundTransaction(StartdStep* s, int type, const VnLimit& exceeded);
  void do_command() override;
  int reInit(int attempt) override;

  int limit_type;
  VnLimit limit;
};

class StepLimitOutboundTransaction : public OutboundTransAction {
 public:
  StepLimitOutboundTransaction(int type, const std::string& id);
  void do_command() override;
  int reInit(int attempt) override;

  int limit_type;
  std::string step_id;
  int ack = -1;
};

}  // namespace startd
