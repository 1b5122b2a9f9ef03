// VnsMain: the main program of the machine status command vnrstatus and
// its second option pass (the listing options and their conflicts).
#pragma once

#include <string>
#include <vector>

#include "commands/common/CmdLineHelpers.h"

namespace vnrstatus {

enum DisplayFormat {
  STATUS_SHORT_FORMAT = 0, STATUS_LONG_FORMAT = 1, STATUS_USER_F_FORMAT = 2, STATUS_USER_R_FORMAT = 3,
  STATUS_ADAPTER_LONG_FORMAT = 4, STATUS_MACH_RES_FORMAT = 5, STATUS_MACH_MCM_FORMAT = 6,
  STATUS_REGION_MGR_FORMAT = 7, STATUS_SUPER_FORMAT = 8
};

// The options seen so far (for the conflict tests).
struct Seen {
  bool l = false, a = false, f = false, r = false, R = false, M = false, d = false, h = false, e = false, L = false;
};

struct Parsed {
  QueryLevel level = CLUSTER_LEVEL;
  DisplayFormat format = STATUS_SHORT_FORMAT;
  Seen seen;
  std::vector<std::string> hosts;
  std::vector<int> categories;
};

// The second option pass; a conflict or a bad list prints its message and
// the usage line and ends the command with 1.
int parseOptions(int argc, char** argv, Parsed& p);
int vnrstatus_main(int argc, char** argv);

}  // namespace vnrstatus
