// UserJobRequest: see UserJobRequest.h.
#include "platform/submit/UserJobRequest.h"

#include <signal.h>

#include <cstdio>
#include <memory>

#include "lib/config/VnConfig.h"
#include "lib/log/VnError.h"
#include "lib/model/VnCluster.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/VnStream.h"
#include "platform/submit/MungeSocket.h"

namespace userjobrequest {

namespace {
// Sends one request about a list of job or step ids to the central manager and turns its answer
// into printed lines and an exit code. The steps run in a fixed order: configuration, munge
// socket, connection, request record, answer. A failure at any step prints its reason and gives
// kUnreachable, and no per-id line appears until the whole answer has been read.
constexpr int kConnectTimeoutMs = 10000;
constexpr int kReplyTimeoutMs = 60000;
}  // namespace

int run(const char* program, int command, const std::vector<std::string>& ids, const char* verb,
        const std::function<bool(VnStream&)>& write) {
  // Writing to a connection the peer has closed would otherwise kill the process by signal;
  // ignored, it shows up as a failed write, so the message and exit code 3 below are reached.
  signal(SIGPIPE, SIG_IGN);
  VnConfig config;
  if (std::unique_ptr<VnError> e = config.read()) {
    std::fprintf(stderr, "%s: %s\n", program, e->message().c_str());
    return kUnreachable;
  }
  VnCluster* cluster = VnConfig::this_cluster;
  if (!cluster || cluster->get_primary_cm().empty()) {
    std::fprintf(stderr, "%s: the configuration names no central manager\n", program);
    return kUnreachable;
  }
  useMungeSocket(cluster->munge_socket.c_str());
  std::string host = cluster->get_primary_cm().c_str();
  int port = cluster->negotiator_stream_port;
  std::string why;
  std::unique_ptr<VnStream> s(connstart::open(host, port, command, kConnectTimeoutMs, kReplyTimeoutMs, why));
  if (!s) {
    std::fprintf(stderr, "%s: cannot reach the central manager on %s port %d: %s\n", program, host.c_str(), port,
                 why.c_str());
    return kUnreachable;
  }
  s->encode();
  if (!write(*s) || !s->endofrecord(1)) {
    std::fprintf(stderr, "%s: cannot send the request to the central manager on %s\n", program, host.c_str());
    return kUnreachable;
  }
  s->decode();
  int count = -1;
  std::vector<int> results;
  // The count must equal the number of ids before a result is read. With two ids, an answer of 3
  // or a count left at -1 ends as unreachable, so results[i] below has an entry for each id.
  bool ok = s->routeInt(count) && count == static_cast<int>(ids.size());
  for (int i = 0; ok && i < count; ++i) {
    int r = -1;
    ok = s->routeInt(r);
    results.push_back(r);
  }
  if (!ok) {
    std::fprintf(stderr, "%s: the central manager on %s did not answer the request\n", program, host.c_str());
    return kUnreachable;
  }
  int rc = kOk;
  for (size_t i = 0; i < ids.size(); ++i) {
    switch (results[i]) {
      case 0:
        std::printf("%s: %s of \"%s\" ordered.\n", program, verb, ids[i].c_str());
        break;
      case 1:
        std::fprintf(stderr, "%s: \"%s\" is not known to the central manager.\n", program, ids[i].c_str());
        rc = kRefused;
        break;
      // Not just 2: a result other than 0 or 1 lands here and counts as refused.
      default:
        std::fprintf(stderr, "%s: you may not %s \"%s\" (only its owner or an administrator).\n", program, verb,
                     ids[i].c_str());
        rc = kRefused;
        break;
    }
  }
  return rc;
}

}  // namespace userjobrequest
