// VxStep: the job-queue daemon's step.
#include "schedd/VxStep.h"

#include "platform/vnrapi/log/dprintfx.h"
#include "schedd/RecoveryTable.h"
#include "schedd/StepAccess.h"

// Implements the daemon's own step class: the factory that makes such steps, two queries over a
// step's state and machines, and a logged counter for spool moves. The queries leave the step
// unchanged.
VxStep::VxStep() = default;
VxStep::~VxStep() = default;

Step* VxStep::createVxStep() { return new VxStep(); }

int VxStep::establishMachineState() const { return recovery::machineStateFor(state); }

void VxStep::getStartdNodes(std::vector<std::vector<string>>& groups) const {
  std::vector<string> names;
  // The cast is needed because forEachMachine takes a non-const step; the callback only reads
  // names.
  stepaccess::forEachMachine(const_cast<VxStep*>(this),
                             [&](VnMachine* m, Status*) { names.push_back(m->name); });
  // Appends to what the caller passed in, and adds an empty group when the step has no machines.
  groups.push_back(names);
}

void VxStep::incrementMoveSpoolMachineCount() {
  ++movespool_machine_count;
  dprintfx(0x20000ULL, "%s: movespool_machine_count = %d\n",
           "void VxStep::incrementMoveSpoolMachineCount()", movespool_machine_count);
}

void VxStep::decrementMoveSpoolMachineCount() {
  // Pairs with one earlier increment: 0 goes to 1 and back to 0. The log shows the count after the
  // change.
  --movespool_machine_count;
  dprintfx(0x20000ULL, "%s: movespool_machine_count = %d\n",
           "void VxStep::decrementMoveSpoolMachineCount()", movespool_machine_count);
}
