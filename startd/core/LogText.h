// LogText: the node daemon's name for the framework's log-safe text.
#pragma once

#include "lib/log/LogText.h"

namespace startd {


}  // namespace startd
