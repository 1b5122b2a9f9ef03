// JobStateChangeRmEvent: a step's state change for the external schedulers.
#include "schedd/notices/JobStateChangeRmEvent.h"

#include "lib/net/VnStream.h"

namespace schedd {

int JobStateChangeRmEvent::body(VnStream& s) {
  int usage = has_usage ? 1 : 0;
  if (!(s.route(step_id) && s.route(state) && s.route(flags) && s.route(reject_machine) &&
        s.route(usage)))
    return 0;
  if (usage && !step_rusage.routeFastPath(s)) return 0;
  return s.route(completion_date) && s.route(completion_code);
}

}  // namespace schedd
