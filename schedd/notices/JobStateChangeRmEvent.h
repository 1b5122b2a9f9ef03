// JobStateChangeRmEvent: the event that tells the registered external
// schedulers (through the resource manager, command 203) that a step's
// state changed.
// Input:  filled by the step state machine after each status it applied.
// Action: carries the step's resource-manager id (its step id when it has
//         none), the state as the schedulers see it (a held idle step as
//         STATE_HOLD), the rejecting machine of an idle step (flag bit 1)
//         and, for a machine status that ends the step there, the step's
//         usage, completion date and completion code.
// Caveat: states travel as Step::state_code values.  Once queued the event
//         belongs to its transaction.
#pragma once

#include "lib/model/Rusage.h"
#include "lib/util/String.h"
#include "schedd/arrival/JobArrivalTransactions.h"

namespace schedd {

class JobStateChangeRmEvent : public RmEvent {
 public:
  enum { kRoutableType = 189, kEventType = 2 };  // VNR_JOB_STEP_STATE_CHANGE_EVENT
  enum { HAS_REJECT_MACHINE = 1 };
  explicit JobStateChangeRmEvent(const string& scheduler_id)
      : RmEvent(kRoutableType, kEventType, scheduler_id) {}

  // string step id, int state, int flags, string rejecting machine, int 1
  // and the usage (fast path) or int 0, int completion date, int completion
  // code.
  int body(VnStream& s) override;
  string about() const override { return step_id; }

  string step_id;
  int state = 0;  // a Step::state_code value
  int flags = 0;
  string reject_machine;
  bool has_usage = false;
  Rusage step_rusage;
  int completion_date = 0;
  int completion_code = 0;
};

}  // namespace schedd
