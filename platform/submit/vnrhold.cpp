// vnrhold: puts jobs or job steps on user hold, or releases them.
// Input:  vnrhold [-r] ID...   (-r releases; a job id "host.N" or a step id
//         "host.N.S"); vnrhold --help.
// Action: asks the central manager to hold or release each id (40, the hold
//         parameters with origin user): a held idle step is not started
//         until it is released; a held step that runs is vacated and stays
//         held.  Prints one line per id.
// Caveat: only a job's owner or an administrator is served.  Exit codes as
//         in UserJobRequest.h.
#include <ctime>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/model/Element.h"
#include "lib/model/VnHoldParms.h"
#include "lib/net/RouteDaemon.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"
#include "lib/ui/VnrApi.h"
#include "platform/submit/UserJobRequest.h"

namespace {
const char* kUsageText =
    "usage: vnrhold [-r] ID...\n"
    "Puts the jobs (host.N) or job steps (host.N.S) named on user hold;\n"
    "with -r releases them.  Only a job's owner or an administrator may.\n"
    "Exit codes: 0 every request ordered, 1 an id not known or not yours,\n"
    "2 wrong use, 3 configuration or central manager not reachable.\n";
constexpr int kMaxIds = 1024;
}  // namespace

int main(int argc, char** argv) {
  bool release = false;
  std::vector<std::string> ids;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsageText, stdout);
      return userjobrequest::kOk;
    }
    if (std::strcmp(argv[i], "-r") == 0) {
      release = true;
      continue;
    }
    if (argv[i][0] == '-' || argv[i][0] == '\0') {
      std::fprintf(stderr, "vnrhold: unknown option %s\n%s", argv[i], kUsageText);
      return userjobrequest::kUsage;
    }
    ids.push_back(argv[i]);
  }
  if (ids.empty() || ids.size() > kMaxIds) {
    std::fprintf(stderr, "vnrhold: name between 1 and %d ids\n%s", kMaxIds, kUsageText);
    return userjobrequest::kUsage;
  }
  // Job ids go into the job list, step ids into the step list; the answer
  // comes in that order.
  auto* parms = new VnHoldParms(CmdParms::CMD_FROM_USER);
  parms->get_ref("vnrhold");
  parms->hold_type = release ? VN_HOLD_RELEASE : VN_HOLD_USER;
  parms->hold_time = static_cast<int>(std::time(nullptr));
  std::vector<std::string> jobs, steps;
  for (const std::string& id : ids) {
    std::string host;
    int cl = 0, proc = 0;
    if (ConvertToProcId(id.c_str(), host, cl, proc) && proc >= 0) steps.push_back(id);
    else jobs.push_back(id);
  }
  for (const std::string& j : jobs) parms->job_list.insert(string(j.c_str()));
  for (const std::string& s : steps) parms->step_list.insert(string(s.c_str()));
  std::vector<std::string> ordered = jobs;
  ordered.insert(ordered.end(), steps.begin(), steps.end());
  int rc = userjobrequest::run("vnrhold", HoldCmd, ordered, release ? "release" : "hold", [&](VnStream& s) {
    s.routeFlag(VN_XactCommand, VN_XactCM, HoldCmd);
    return Element::route_encode(s, parms) != 0;
  });
  parms->rel_ref("vnrhold");
  return rc;
}
