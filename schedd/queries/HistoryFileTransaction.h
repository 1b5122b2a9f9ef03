// HistoryFileTransaction: the routing filter of one job history record.
// Input:  the id of the step being recorded.
// Action: while it is the running thread's current transaction, a job routed
//         on that thread carries only that step: enableRoute passes every
//         element that is not a step, and a step only when its id is
//         `step_id`; a null element is refused.
// Caveat: never sent; do_command does nothing.
#pragma once

#include "lib/trans/TransAction.h"
#include "lib/util/String.h"

namespace schedd {

class HistoryFileTransaction : public TransAction {
 public:
  explicit HistoryFileTransaction(const string& id) : step_id(id) {}

  int enableRoute(Element* e) override;
  void do_command() override {}

  string step_id;

 protected:
  ~HistoryFileTransaction() override = default;
};

}  // namespace schedd
