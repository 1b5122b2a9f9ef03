// HistoryFileTransaction: one step per job history record.
#include "schedd/queries/HistoryFileTransaction.h"

#include "lib/model/Step.h"
#include "lib/model/VN_Type.h"

namespace schedd {

int HistoryFileTransaction::enableRoute(Element* e) {
  if (!e) return 0;
  if (e->sub_type() != VN_StepType) return 1;
  Step* s = dynamic_cast<Step*>(e);
  return s && s->id() == step_id ? 1 : 0;
}

}  // namespace schedd
