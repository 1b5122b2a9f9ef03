// StatusFile: the step's status file, shared with the starter; the class
// lives in the common library.
#pragma once

#include "lib/model/StatusFile.h"

namespace startd {


}  // namespace startd
