// vnmovejob: moves an idle job to another cluster of the multicluster.
// Input:  vnmovejob JOB CLUSTER (a job id "host.N" and the target cluster's
//         name); vnmovejob --help.
// Action: asks the central manager to move the job (143, the move
//         parameters with origin user); it orders the job's job-queue daemon
//         to send the job to the cluster, which then cancels it here and
//         mails its owner, or takes off the move hold when the move fails.
//         Prints one line.
// Caveat: only a job's owner or an administrator is served; every step of
//         the job must be idle.  Exit codes as in UserJobRequest.h: 0 means
//         the move was ordered, not that it was made.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/model/Element.h"
#include "lib/model/MoveJobParms.h"
#include "lib/net/RouteDaemon.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"
#include "lib/ui/VnrApi.h"
#include "platform/submit/UserJobRequest.h"

namespace {
const char* kUsageText =
    "usage: vnmovejob JOB CLUSTER\n"
    "Moves the idle job JOB (host.N) to the cluster CLUSTER of the multicluster.\n"
    "Only a job's owner or an administrator may.  Its owner is mailed the outcome.\n"
    "Exit codes: 0 the move ordered, 1 the job not known or not yours,\n"
    "2 wrong use, 3 configuration or central manager not reachable.\n";
}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsageText, stdout);
    return userjobrequest::kOk;
  }
  if (argc != 3 || argv[1][0] == '-' || argv[2][0] == '-' || argv[1][0] == '\0' || argv[2][0] == '\0' ||
      std::strlen(argv[1]) > MoveJobParms::kMaxText || std::strlen(argv[2]) > MoveJobParms::kMaxText) {
    std::fprintf(stderr, "vnmovejob: name one job and one cluster\n%s", kUsageText);
    return userjobrequest::kUsage;
  }
  std::string host;
  int cl = 0, proc = 0;
  if (!ConvertToProcId(argv[1], host, cl, proc) || proc >= 0) {
    std::fprintf(stderr, "vnmovejob: %s is no job id (host.N)\n%s", argv[1], kUsageText);
    return userjobrequest::kUsage;
  }
  auto* parms = new MoveJobParms(CmdParms::CMD_FROM_USER);
  parms->get_ref("vnmovejob");
  parms->job_id = argv[1];
  parms->cluster_name = argv[2];
  const int rc = userjobrequest::run("vnmovejob", MoveJobCmd, {argv[1]}, "move", [&](VnStream& s) {
    s.routeFlag(VN_XactCommand, VN_XactCM, MoveJobCmd);
    return Element::route_encode(s, parms) != 0;
  });
  parms->rel_ref("vnmovejob");
  return rc;
}
