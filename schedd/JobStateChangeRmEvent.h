// JobStateChangeRmEvent: what the job-queue daemon tells the registered
// external schedulers when a step's state changes.
// Input:  filled by the step state machine after each status it applied.
// Action: carries the step's resource-manager id, its job's scheduler id,
//         the state as the schedulers see it (held idle steps as
//         STATE_HOLD), the rejecting machine of an idle step (flag bit 1) and,
//         for a machine status that ends the step there, its usage,
//         completion date and completion code.
// Caveat: a plain value; queueing it is VxDaemon::queueStepStateEvent's.
#pragma once

#include "lib/job/Rusage.h"
#include "lib/util/String.h"

struct JobStateChangeRmEvent {
  enum { HAS_REJECT_MACHINE = 1 };
  string step_id;
  string resmgr_id;
  string scheduler_id;
  int state = 0;  // a Step::state_code value
  int flags = 0;
  string reject_machine;
  bool has_usage = false;
  Rusage step_rusage;
  int completion_date = 0;
  int completion_code = 0;
};
