// TrimJobStepTx: see TrimJobStepTx.h.
#include "schedd/dispatch/TrimJobStepTx.h"

#include "lib/model/Step.h"
#include "lib/log/dprintfx.h"

namespace schedd {

int TrimJobStepTx::enableRoute(Element* e) {
  if (!e) return 1;
  if (e->sub_type() != VN_StepType) return 1;
  Step* s = dynamic_cast<Step*>(e);
  if (!s || !(s->step_id == _step_id)) return 0;
  dprintfx(D_DAEMON, "JOB_START: Including step %s in job buffer.\n", _step_id.c_str());
  return 1;
}

}  // namespace schedd
