// vnmovejob: moves an idle job to another cluster of the multicluster.
// Input:  vnmovejob JOB CLUSTER (a job id "host.N" and the target cluster's
//         name); vnmovejob --help.
// Action: asks the central manager to move the job (143, the move
//         parameters with origin user); it orders the job's job-queue daemon
//         to send the job to the cluster, which then cancels it here and
//         mails its owner, or takes off the move hold when the move fails.
//         It names a port of its own in the order and waits there for
//         what the job's daemon (or the outbound daemon it handed the job
//         to) tells of the move: progress lines, then the outcome.
// Caveat: only a job's owner or an administrator is served; every step of
//         the job must be idle.  A reply is taken only from a job-queue
//         daemon of this cluster and only for this job.  Exit codes as in
//         UserJobRequest.h, and 4 the move failed, 5 no outcome heard
//         within kWaitSeconds (the move may still be made: its owner is
//         mailed).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "lib/config/VnConfig.h"
#include "lib/model/RemoteCmdParms.h"
#include "lib/model/VnMachine.h"
#include "lib/process/CommandReturn.h"
#include "platform/submit/ResultListener.h"

#include "lib/model/Element.h"
#include "lib/model/MoveJobParms.h"
#include "lib/net/RouteDaemon.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"
#include "lib/ui/VnrApi.h"
#include "platform/submit/UserJobRequest.h"

namespace {
constexpr int kMoveFailed = 4;
constexpr int kNoOutcome = 5;
constexpr long kWaitSeconds = 900;
constexpr int kReplyStreamTimeoutMs = 30000;

// The machines of this cluster that run a job-queue daemon.
std::vector<std::string> queueDaemons() {
  std::vector<std::string> hosts;
  VnConfig config;
  if (config.read()) return hosts;
  for (VnMachine* m : config.machines)
    if (m && m->schedd_runs_here) hosts.emplace_back(m->name.c_str());
  return hosts;
}

// Prints what the daemons tell of the move of `job` until its outcome.
int waitForOutcome(int lfd, const std::string& job) {
  const std::vector<std::string> daemons = queueDaemons();
  const time_t deadline = std::time(nullptr) + kWaitSeconds;
  for (;;) {
    std::unique_ptr<VnStream> s = resultlistener::accept(lfd, RemoteReturnCmd, daemons, deadline);
    if (!s) break;
    s->setTimeout(kReplyStreamTimeoutMs);
    std::string subject;
    SubmitReturn::Record r;
    if (!cmdreturn::read(*s, subject, r) || subject != job) continue;
    std::fputs(resultlistener::printable(r.text).c_str(), stdout);
    std::fflush(stdout);
    if (r.data_type == SubmitReturn::FINAL_DATA) return r.return_code == 0 ? userjobrequest::kOk : kMoveFailed;
  }
  std::fprintf(stderr, "vnmovejob: no outcome of the move of %s heard in %ld seconds; its owner is mailed it\n",
               job.c_str(), kWaitSeconds);
  return kNoOutcome;
}
const char* kUsageText =
    "usage: vnmovejob JOB CLUSTER\n"
    "Moves the idle job JOB (host.N) to the cluster CLUSTER of the multicluster.\n"
    "Only a job's owner or an administrator may.  Its owner is mailed the outcome.\n"
    "Exit codes: 0 the move ordered, 1 the job not known or not yours,\n"
    "2 wrong use, 3 configuration or central manager not reachable,\n"
    "4 the move failed, 5 no outcome heard in time.\n";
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
  int port = -1;
  const int lfd = resultlistener::listen(port);
  if (lfd < 0) {
    std::fprintf(stderr, "vnmovejob: cannot listen for the outcome: %s\n", std::strerror(errno));
    return userjobrequest::kUnreachable;
  }
  auto* parms = new MoveJobParms(CmdParms::CMD_FROM_USER);
  parms->get_ref("vnmovejob");
  parms->job_id = argv[1];
  parms->cluster_name = argv[2];
  auto* rp = new RemoteCmdParms();
  rp->socket_port = port;
  parms->setRemoteCmdParms(rp);
  const int rc = userjobrequest::run("vnmovejob", MoveJobCmd, {argv[1]}, "move", [&](VnStream& s) {
    s.routeFlag(VN_XactCommand, VN_XactCM, MoveJobCmd);
    return Element::route_encode(s, parms) != 0;
  });
  parms->rel_ref("vnmovejob");
  // The order's answer shows while the command waits.
  std::fflush(stdout);
  const int outcome = rc == userjobrequest::kOk ? waitForOutcome(lfd, argv[1]) : rc;
  ::close(lfd);
  return outcome;
}
