// TrimJobStepTx: a routing filter that lets a job through with only one of
// its steps (the job buffer of a start order).
// Input:  the id of the step to keep.
// Action: while it is the running thread's transaction, every element that
//         is not a step is routed; a step only when its id is the kept one
//         (traced "JOB_START: Including step %s in job buffer.").
// Caveat: never queued or run; do_command does nothing.
#pragma once

#include "lib/trans/TransAction.h"
#include "lib/util/String.h"

namespace schedd {

class TrimJobStepTx : public TransAction {
 public:
  explicit TrimJobStepTx(const string& step_id) : TransAction(1), _step_id(step_id) {}
  int enableRoute(Element* e) override;
  void do_command() override {}

  string _step_id;

 protected:
  ~TrimJobStepTx() override = default;
};

}  // namespace schedd
