// Startd::merge_runpolicy: the reconfiguration's hand-over of the running
// steps from the run policy the configuration replaced to the new one.
// Input:  the local machine, whose new run policy holds the old one as its
//         previous_runpolicy.
// Action: StartdMachine::mergeRunpolicy() under the machine lock.
// Caveat: runs with the configuration lock held for writing, after the
//         parameters were read and the timers re-armed.
#include "startd/core/Startd.h"

namespace startd {

void Startd::merge_runpolicy() {
  if (local_machine) local_machine->mergeRunpolicy();
}

}  // namespace startd
