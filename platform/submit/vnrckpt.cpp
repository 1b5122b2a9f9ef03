// vnrckpt: asks for a checkpoint of a running job step, and by default
// waits for its result.
// Input:  vnrckpt [-k | -h | -v | -a] [-n] [-l HARD[,SOFT]] [-w SECONDS] STEP
//         (STEP is "host.N.S"); vnrckpt --help.
// Action: sends the checkpoint order (94) to the job-queue daemon of the
//         step's host, authenticated as the user who runs it.  Unless -n is
//         given it listens on a port of its own, named in the order, and
//         waits for the checkpoint's result (93) from that daemon: prints
//         the return code and the error text, or the reason for a refusal.
//         -k checkpoints and ends the step, -h checkpoints and holds it, -v
//         checkpoints and vacates it, -a aborts a running checkpoint; the
//         default checkpoints and lets the step go on.
// Caveat: only the job-queue daemon user (or root) on the step's job-queue
//         host is believed; a result from anybody else is ignored.  Exit
//         codes: 0 checkpoint taken (or ordered with -n or -a), 1 refused
//         or failed, 2 wrong use, 3 configuration or daemon not reachable,
//         no result in time.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "lib/config/VnConfig.h"
#include "lib/log/VnError.h"
#include "lib/model/CkptParms.h"
#include "lib/model/CkptUpdateData.h"
#include "lib/model/Element.h"
#include "lib/model/VnCluster.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/RouteDaemon.h"
#include "lib/net/VnSocket.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"
#include "lib/ui/VnrApi.h"
#include "platform/submit/MungeSocket.h"
#include "platform/submit/ResultListener.h"

namespace {

const char* kUsageText =
    "usage: vnrckpt [-k | -h | -v | -a] [-n] [-l HARD[,SOFT]] [-w SECONDS] STEP\n"
    "Checkpoints the running job step STEP (host.N.S) and waits for the result.\n"
    "  -k  checkpoint and end the step      -h  checkpoint and hold the step\n"
    "  -v  checkpoint and vacate the step   -a  abort the checkpoint under way\n"
    "  -n  do not wait for the result       -l  checkpoint time limit in seconds\n"
    "  -w  seconds to wait for the result (default 3600)\n"
    "Exit codes: 0 checkpoint taken or ordered, 1 refused or failed,\n"
    "2 wrong use, 3 configuration or daemon not reachable, no result in time.\n";

constexpr int kOk = 0, kRefused = 1, kUsage = 2, kUnreachable = 3;
constexpr int kConnectTimeoutMs = 10000;
constexpr int kReadTimeoutMs = 30000;

// Waits until `deadline` for the result from the daemon user of
// `schedd_host`; fills `update`.  0 ok, else an exit code.
int awaitResult(int lfd, const std::string& schedd_host, time_t deadline, CkptUpdateData*& update) {
  for (;;) {
    std::unique_ptr<VnStream> s = resultlistener::accept(lfd, CkptUpdateCmd, schedd_host, deadline);
    if (!s) return kUnreachable;
    auto* u = new CkptUpdateData();
    u->get_ref("vnrckpt");
    Element* e = u;
    if (!Element::route_decode(*s, e) || e != u) {
      u->rel_ref("vnrckpt");
      continue;
    }
    update = u;
    return kOk;
  }
}

}  // namespace

int main(int argc, char** argv) {
  CkptParms::ckpt_type_t type = CkptParms::CKPT_AND_CONTINUE;
  bool wait = true;
  long hard = -1, soft = -1, wait_seconds = 3600;
  std::string step_id;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strcmp(a, "--help") == 0) {
      std::fputs(kUsageText, stdout);
      return kOk;
    }
    if (std::strcmp(a, "-k") == 0) type = CkptParms::CKPT_AND_TERMINATE;
    else if (std::strcmp(a, "-h") == 0) type = CkptParms::CKPT_AND_HOLD;
    else if (std::strcmp(a, "-v") == 0) type = CkptParms::CKPT_AND_VACATE;
    else if (std::strcmp(a, "-a") == 0) type = CkptParms::CKPT_ABORT;
    else if (std::strcmp(a, "-n") == 0) wait = false;
    else if ((std::strcmp(a, "-l") == 0 || std::strcmp(a, "-w") == 0) && i + 1 < argc) {
      std::string v = argv[++i];
      if (a[1] == 'w') {
        if (!resultlistener::number(v.c_str(), wait_seconds) || wait_seconds == 0) {
          std::fprintf(stderr, "vnrckpt: -w wants a number of seconds\n%s", kUsageText);
          return kUsage;
        }
      } else {
        size_t comma = v.find(',');
        std::string h = v.substr(0, comma), s = comma == std::string::npos ? h : v.substr(comma + 1);
        if (!resultlistener::number(h.c_str(), hard) || !resultlistener::number(s.c_str(), soft) || soft > hard) {
          std::fprintf(stderr, "vnrckpt: -l wants HARD[,SOFT] seconds, SOFT not above HARD\n%s", kUsageText);
          return kUsage;
        }
      }
    } else if (a[0] == '-' || a[0] == '\0' || !step_id.empty()) {
      std::fprintf(stderr, "vnrckpt: unexpected argument %s\n%s", a, kUsageText);
      return kUsage;
    } else {
      step_id = a;
    }
  }
  std::string host;
  int cl = 0, proc = -1;
  if (step_id.empty() || !ConvertToProcId(step_id.c_str(), host, cl, proc) || proc < 0) {
    std::fprintf(stderr, "vnrckpt: name one job step as host.N.S\n%s", kUsageText);
    return kUsage;
  }
  if (type == CkptParms::CKPT_ABORT) wait = false;

  VnConfig config;
  if (std::unique_ptr<VnError> e = config.read()) {
    std::fprintf(stderr, "vnrckpt: %s\n", e->message().c_str());
    return kUnreachable;
  }
  VnCluster* cluster = VnConfig::this_cluster;
  if (!cluster) {
    std::fprintf(stderr, "vnrckpt: the configuration names no cluster\n");
    return kUnreachable;
  }
  useMungeSocket(cluster->munge_socket.c_str());

  int port = -1, lfd = -1;
  if (wait) {
    lfd = resultlistener::listen(port);
    if (lfd < 0) {
      std::fprintf(stderr, "vnrckpt: cannot listen for the result: %s\n", std::strerror(errno));
      return kUnreachable;
    }
  }
  auto* parms = new CkptParms(CmdParms::CMD_FROM_USER);
  parms->get_ref("vnrckpt");
  parms->step_id = step_id.c_str();
  parms->user_name = connstart::processUser().c_str();
  parms->ckpt_type = type;
  parms->wait_option = wait ? CkptParms::WAIT : CkptParms::NO_WAIT;
  parms->api_host = VnSocket::localHostName().c_str();
  parms->api_port = port;
  parms->ckpt_time_limit.hard_limit = hard;
  parms->ckpt_time_limit.soft_limit = soft;

  std::string why;
  std::unique_ptr<VnStream> s(connstart::open(host, cluster->schedd_stream_port, CkptOrderCmd, kConnectTimeoutMs,
                                              kReadTimeoutMs, why));
  int rc = kOk;
  if (!s) {
    std::fprintf(stderr, "vnrckpt: cannot reach the job-queue daemon on %s port %d: %s\n", host.c_str(),
                 cluster->schedd_stream_port, why.c_str());
    rc = kUnreachable;
  } else {
    s->encode();
    s->routeFlag(VN_XactCommand, VN_XactSchedd, CkptOrderCmd);
    Element* e = parms;
    if (!Element::route_encode(*s, e) || !s->endofrecord(1)) {
      std::fprintf(stderr, "vnrckpt: cannot send the order to the job-queue daemon on %s\n", host.c_str());
      rc = kUnreachable;
    }
    s.reset();
  }
  parms->rel_ref("vnrckpt");
  if (rc != kOk) {
    if (lfd >= 0) ::close(lfd);
    return rc;
  }
  if (!wait) {
    std::printf("vnrckpt: %s of step %s ordered.\n", type == CkptParms::CKPT_ABORT ? "abort" : "checkpoint",
                step_id.c_str());
    return kOk;
  }
  CkptUpdateData* u = nullptr;
  rc = awaitResult(lfd, host, std::time(nullptr) + wait_seconds, u);
  ::close(lfd);
  if (rc != kOk) {
    std::fprintf(stderr, "vnrckpt: no result for step %s from the job-queue daemon on %s\n", step_id.c_str(),
                 host.c_str());
    return rc;
  }
  std::string text = resultlistener::printable(std::string(u->error_text.c_str()));
  if (u->event == CkptUpdateData::CKPT_START_FAIL) {
    std::fprintf(stderr, "vnrckpt: checkpoint of step %s did not start.\n%s", step_id.c_str(), text.c_str());
    rc = kRefused;
  } else {
    std::printf("vnrckpt: checkpoint of step %s ended, return code %d.\n", step_id.c_str(), u->ckpt_rc);
    std::printf("%s", text.c_str());
    rc = u->ckpt_rc == 0 ? kOk : kRefused;
  }
  u->rel_ref("vnrckpt");
  return rc;
}
