// ScheddMasterPort: see ScheddMasterPort.h.
#include "schedd/orders/ScheddMasterPort.h"

#include "lib/model/VnMachine.h"
#include "lib/log/dprintfx.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/VxDaemon.h"

namespace schedd {

void ScheddMasterPort::reportFailure() {
  VxDaemon* d = VxDaemon::theVxDaemon;
  // The step comes back with a reference that the rel_stepRef at the end gives up, so once the
  // step is found the loop must be left by break, not by return.
  ScheddStep* ss = d ? d->findStep(step_id, "MasterPortFailed") : nullptr;
  if (!ss) {
    dprintfx(D_ALWAYS, "The schedd Step is not found for the step (%s).\n", step_id.c_str());
    return;
  }
  string name, text;
  int code = 0;
  for (int i = 0; getErrorMachine(i, name, code); ++i) {
    // An unknown machine does not end the search; a later one may still decide the rejection.
    Machine* m = Machine::get_machine(name);
    if (!m) {
      dprintfx(D_ALWAYS, "The Machine object for machine(%s) is NOT found.\n", name.c_str());
      continue;
    }
    if (code & HIC_NOT_SEND) continue;
    hicErrorString(code, text);
    dprintfx(D_DAEMON, "The Step (%s) is being rejected due to error(%s) on node (%s).\n", step_id.c_str(),
             text.c_str(), name.c_str());
    char reason[1024];
    snprintf(reason, sizeof reason,
             "Sending Master Port Hierarchically for Job (%s) is failed due to error (%s) on (%s).\n",
             step_id.c_str(), text.c_str(), name.c_str());
    d->forceReject(ss, dynamic_cast<VnMachine*>(m), string(reason), true);
    // One rejection per order: with three failed machines, going on would count the same lost port
    // against the step's reject limit again.
    break;
  }
  ss->rel_stepRef("MasterPortFailed");
}

}  // namespace schedd
