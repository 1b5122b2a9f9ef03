// MachineSpecNumbers: names of the machine specification numbers.
#include "startd/machine/MachineSpecNumbers.h"

namespace startd {

const char* machineSpecName(int spec) { return specification_name(spec); }

}  // namespace startd
