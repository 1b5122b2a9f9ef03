// vnrmigrate: asks for the migration of a running job step off some of its
// machines, and by default waits for its outcome; an administrator's
// command.
// Input:  vnrmigrate [-f FROM[,FROM...]] [-t TO[,TO...]] [-r RESERVATION]
//         [-v] [-n] [-w SECONDS] STEP, or vnrmigrate -a STEP (abort the
//         migration under way); STEP is "host.N.S"; vnrmigrate --help.
// Action: sends the migrate order (238) to the job-queue daemon of the
//         step's host, authenticated as the user who runs it.  Unless -n
//         (or -a) is given it listens on a port of its own, named in the
//         order, prints the messages the migration passes on (239) and its
//         end: the return code and the daemon's text.
// Caveat: only the job-queue daemon user (or root) on the step's job-queue
//         host is believed.  Exit codes: 0 migrated (or ordered with -n or
//         -a), 1 refused or failed, 2 wrong use, 3 configuration or daemon
//         not reachable, no outcome in time.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "lib/config/VnConfig.h"
#include "lib/log/VnError.h"
#include "lib/model/Element.h"
#include "lib/model/MigrateParms.h"
#include "lib/model/MigrateUpdateData.h"
#include "lib/model/VnCluster.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/RouteDaemon.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"
#include "lib/ui/VnrApi.h"
#include "platform/submit/MungeSocket.h"
#include "platform/submit/ResultListener.h"

namespace {

const char* kUsageText =
    "usage: vnrmigrate [-f FROM[,FROM...]] [-t TO[,TO...]] [-r RESERVATION] [-v] [-n] [-w SECONDS] STEP\n"
    "       vnrmigrate -a STEP\n"
    "Moves the tasks of the running job step STEP (host.N.S) off the machines FROM\n"
    "(onto the machines TO, else where the central manager places them).\n"
    "  -a  abort the migration under way     -v  verbose messages\n"
    "  -r  migrate into the reservation      -n  do not wait for the outcome\n"
    "  -w  seconds to wait for the outcome (default 3600)\n"
    "Exit codes: 0 migrated or ordered, 1 refused or failed,\n"
    "2 wrong use, 3 configuration or daemon not reachable, no outcome in time.\n";

constexpr int kOk = 0, kRefused = 1, kUsage = 2, kUnreachable = 3;
constexpr int kConnectTimeoutMs = 10000;
constexpr int kReadTimeoutMs = 30000;

void splitInto(const std::string& text, Vector<string>& out) {
  size_t from = 0;
  while (from <= text.size()) {
    size_t comma = text.find(',', from);
    std::string name = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    if (!name.empty()) out[out.size()] = name.c_str();
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
}

// Prints the migration's messages until its end; the exit code.
int awaitEnd(int lfd, const std::string& host, const std::string& step_id, time_t deadline) {
  for (;;) {
    std::unique_ptr<VnStream> s = resultlistener::accept(lfd, MigrateUpdateCmd, host, deadline);
    if (!s) {
      std::fprintf(stderr, "vnrmigrate: no outcome for step %s from the job-queue daemon on %s\n", step_id.c_str(),
                   host.c_str());
      return kUnreachable;
    }
    auto* u = new MigrateUpdateData();
    u->get_ref("vnrmigrate");
    Element* e = u;
    bool ok = Element::route_decode(*s, e) && e == u;
    s->skiprecord();
    s->encode();
    int ack = 1;
    s->route(ack);
    s->endofrecord(1);
    int rc = -1;
    if (ok && std::string(u->step_id.c_str()) == step_id) {
      std::string text = resultlistener::printable(std::string(u->message.c_str()));
      if (u->event == MigrateUpdateData::MIGRATE_END) {
        if (u->migrate_rc == MigrateUpdateData::MIGRATE_OK) {
          std::printf("vnrmigrate: migration of step %s ended.\n%s", step_id.c_str(), text.c_str());
          rc = kOk;
        } else {
          std::fprintf(stderr, "vnrmigrate: migration of step %s failed, return code %d.\n%s", step_id.c_str(),
                       u->migrate_rc, text.c_str());
          rc = kRefused;
        }
      } else if (u->event == MigrateUpdateData::MIGRATE_MESSAGE) {
        std::printf("%s", text.c_str());
      }
    }
    u->rel_ref("vnrmigrate");
    if (rc >= 0) return rc;
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto* parms = new MigrateParms(CmdParms::CMD_FROM_USER);
  parms->get_ref("vnrmigrate");
  bool wait = true;
  long wait_seconds = 3600;
  std::string step_id;
  auto usage = [&](const char* what) {
    std::fprintf(stderr, "vnrmigrate: %s\n%s", what, kUsageText);
    parms->rel_ref("vnrmigrate");
    return kUsage;
  };
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strcmp(a, "--help") == 0) {
      std::fputs(kUsageText, stdout);
      parms->rel_ref("vnrmigrate");
      return kOk;
    }
    if (std::strcmp(a, "-a") == 0) parms->migrate_type = MigrateParms::MIGRATE_ABORT;
    else if (std::strcmp(a, "-v") == 0) parms->message_option = MigrateParms::MIGRATE_MESSAGE_VERBOSE;
    else if (std::strcmp(a, "-n") == 0) wait = false;
    else if (std::strcmp(a, "-f") == 0 && i + 1 < argc) splitInto(argv[++i], parms->from_list);
    else if (std::strcmp(a, "-t") == 0 && i + 1 < argc) splitInto(argv[++i], parms->to_list);
    else if (std::strcmp(a, "-r") == 0 && i + 1 < argc) parms->reservation_id = argv[++i];
    else if (std::strcmp(a, "-w") == 0 && i + 1 < argc) {
      if (!resultlistener::number(argv[++i], wait_seconds) || wait_seconds == 0)
        return usage("-w wants a number of seconds");
    } else if (a[0] == '-' || a[0] == '\0' || !step_id.empty()) {
      return usage((std::string("unexpected argument ") + a).c_str());
    } else {
      step_id = a;
    }
  }
  std::string host;
  int cl = 0, proc = -1;
  if (step_id.empty() || !ConvertToProcId(step_id.c_str(), host, cl, proc) || proc < 0)
    return usage("name one job step as host.N.S");
  if (parms->migrate_type == MigrateParms::MIGRATE_ABORT) wait = false;
  parms->wait_option = wait ? 1 : 0;

  VnConfig config;
  if (std::unique_ptr<VnError> e = config.read()) {
    std::fprintf(stderr, "vnrmigrate: %s\n", e->message().c_str());
    parms->rel_ref("vnrmigrate");
    return kUnreachable;
  }
  VnCluster* cluster = VnConfig::this_cluster;
  if (!cluster) {
    std::fprintf(stderr, "vnrmigrate: the configuration names no cluster\n");
    parms->rel_ref("vnrmigrate");
    return kUnreachable;
  }
  useMungeSocket(cluster->munge_socket.c_str());
  int port = -1, lfd = -1;
  if (wait && (lfd = resultlistener::listen(port)) < 0) {
    std::fprintf(stderr, "vnrmigrate: cannot listen for the outcome: %s\n", std::strerror(errno));
    parms->rel_ref("vnrmigrate");
    return kUnreachable;
  }
  parms->step_id = step_id.c_str();
  parms->user_name = connstart::processUser().c_str();
  parms->api_port = port;

  std::string why;
  std::unique_ptr<VnStream> s(connstart::open(host, cluster->schedd_stream_port, MigrateOrderCmd, kConnectTimeoutMs,
                                              kReadTimeoutMs, why));
  int rc = kOk;
  if (!s) {
    std::fprintf(stderr, "vnrmigrate: cannot reach the job-queue daemon on %s port %d: %s\n", host.c_str(),
                 cluster->schedd_stream_port, why.c_str());
    rc = kUnreachable;
  } else {
    s->encode();
    s->routeFlag(VN_XactCommand, VN_XactSchedd, MigrateOrderCmd);
    Element* e = parms;
    if (!Element::route_encode(*s, e) || !s->endofrecord(1)) {
      std::fprintf(stderr, "vnrmigrate: cannot send the order to the job-queue daemon on %s\n", host.c_str());
      rc = kUnreachable;
    }
    s.reset();
  }
  const bool abort = parms->migrate_type == MigrateParms::MIGRATE_ABORT;
  parms->rel_ref("vnrmigrate");
  if (rc != kOk) {
    if (lfd >= 0) ::close(lfd);
    return rc;
  }
  if (!wait) {
    std::printf("vnrmigrate: %s of step %s ordered.\n", abort ? "abort of the migration" : "migration",
                step_id.c_str());
    return kOk;
  }
  rc = awaitEnd(lfd, host, step_id, std::time(nullptr) + wait_seconds);
  ::close(lfd);
  return rc;
}
