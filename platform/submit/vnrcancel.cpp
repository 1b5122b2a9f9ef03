// vnrcancel: cancels jobs or job steps.
// Input:  vnrcancel ID...   (a job id "host.N" or a step id "host.N.S");
//         vnrcancel --help.
// Action: asks the central manager to cancel each id (39): it orders the
//         job-queue daemon that owns each step to remove it, which ends a
//         running step on its machines.  Prints one line per id.
// Caveat: only a job's owner or an administrator is served.  Exit codes as
//         in UserJobRequest.h.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"
#include "platform/submit/UserJobRequest.h"

namespace {
const char* kUsageText =
    "usage: vnrcancel ID...\n"
    "Cancels the jobs (host.N) or job steps (host.N.S) named.  Only a job's\n"
    "owner or an administrator may cancel it.\n"
    "Exit codes: 0 every cancel ordered, 1 an id not known or not yours,\n"
    "2 wrong use, 3 configuration or central manager not reachable.\n";
constexpr int kMaxIds = 1024;
}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> ids;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsageText, stdout);
      return userjobrequest::kOk;
    }
    if (argv[i][0] == '-' || argv[i][0] == '\0') {
      std::fprintf(stderr, "vnrcancel: unknown option %s\n%s", argv[i], kUsageText);
      return userjobrequest::kUsage;
    }
    ids.push_back(argv[i]);
  }
  if (ids.empty() || ids.size() > kMaxIds) {
    std::fprintf(stderr, "vnrcancel: name between 1 and %d ids\n%s", kMaxIds, kUsageText);
    return userjobrequest::kUsage;
  }
  return userjobrequest::run("vnrcancel", RemoveCmd, ids, "cancel", [&](VnStream& s) {
    int n = static_cast<int>(ids.size());
    if (!s.routeInt(n)) return false;
    for (std::string id : ids)
      if (!s.routeText(id)) return false;
    return true;
  });
}
