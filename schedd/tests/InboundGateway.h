// The inbound gateway of the hub's tests: the real job-queue daemon of
// cluster alpha, inbound for beta, with keys from the real vnrclusterauth;
// the test stands in for beta's outbound daemon on the TLS port and sends
// it stamped requests (see RemoteCommandHubTest.cpp).
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <fstream>
#include <string>
#include <vector>
#include "lib/model/RemoteCmdParms.h"
#include "lib/model/UserJobParms.h"
#include "lib/model/VnHoldParms.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/VN_RouteDaemon.h"
#include "lib/net/VnSocket.h"
#include "lib/net/VnStream.h"
#include "lib/process/CommandStamp.h"
#include "lib/process/SubmitReturn.h"
#include "lib/process/SslSecurity.h"
#include "lib/trans/AllCommands.h"
#include "lib/ui/VnrClusterAuth.h"
#include "schedd/tests/CommandKeys.h"
#include "schedd/tests/DispatchCluster.h"
#include "schedd/tests/ScheddTestCluster.h"
#include "schedd/tests/StoredSteps.h"
#include "tests/harness/ClusterKeys.h"
#include "tests/harness/Harness.h"

namespace hubtest {

using harness::fileContains;
using harness::waitFor;
using testutil::ScheddTestCluster;
using testutil::writeCommandKey;

// The replies after an ack, up to the final one; its text, or "" when the
// exchange ended before it.
inline std::string finalReply(VnStream& s, int* rc = nullptr, SubmitReturn::Record* record = nullptr) {
  s.setTimeout(300000);
  for (int n = 0; n < SubmitReturn::kMaxRecords; ++n) {
    SubmitReturn::Record r;
    if (!SubmitReturn::read(s, r)) return "";
    if (r.data_type != SubmitReturn::FINAL_DATA) continue;
    if (rc) *rc = r.return_code;
    if (record) *record = r;
    return r.text;
  }
  return "";
}

const char kBetaKey[] = "beta's command key, 32 bytes or more, shared";
const char kAlphaKey[] = "alpha's command key, 32 bytes or more, shared";

// Alpha's gateway, inbound for beta (or not), with the user mapper exit
// `mapper` (none when empty); beta's outbound daemon is 127.0.0.9.  The
// cluster is a ScheddTestCluster (stand-in managers) or a DispatchCluster
// (the real central manager).
template <class Cluster>
struct InboundGatewayOf {
  InboundGatewayOf(bool inbound, const std::string& mapper)
      : c({"RELEASEDIR=" + release.path(), "SCHEDD_DEBUG=D_DAEMON D_FULLDEBUG D_MCLUSTER", "VARN_ADMIN=varn",
           "CLUSTER_USER_MAPPER=" + mapper}),
        ssl_port(harness::freePort()) {
    std::string cfg = harness::readFile(c.var("CONFIG"));
    cfg += "\nalpha: type = cluster\n    local = true\n    ssl = true\n    ssl_port = " + std::to_string(ssl_port) +
           "\n    outbound_hosts = " + c.var("HOST") +
           (inbound ? "\n    inbound_hosts = " + c.var("HOST") : std::string()) +
           "\nbeta: type = cluster\n    inbound_hosts = 127.0.0.9\n    outbound_hosts = 127.0.0.9\n";
    std::ofstream(c.var("CONFIG")) << cfg;
    std::string out;
    made = harness::run({"/usr/bin/env", "VARN_CONFIG_FILE=" + c.var("VARN_CONFIG_FILE"),
                         harness::program("commands/vnrclusterauth"), "-k"},
                        out) == 0 &&
           beta.ok;
    if (!made) return;
    beta.acceptCertificate(clusterAuthPaths(release.path()).cert, "alpha.crt");
    harness::run({"/bin/cp", beta.p.cert, clusterAuthPaths(release.path()).authorized + "/beta.crt"}, out);
    writeCommandKey(release.path(), "beta", kBetaKey);
    writeCommandKey(release.path(), "alpha", kAlphaKey);
    writeCommandKey(beta.release.path(), "beta", kBetaKey);
  }
  bool start() {
    return c.startPeers("39: ?raw i:0 eor\n40: ?raw i:0 eor\n38: ?raw i:0 eor\n") && c.startSchedd() &&
           harness::waitForPort("127.0.0.1", ssl_port);
  }
  int cmRequests(int command) { return c.peerConnections(c.cmLog(), command); }

  // Sends `p` as 142 from beta's outbound daemon over TLS: the answer, or
  // -2 when it could not be sent; the final reply's text in `*reply`.
  // `after_ack`, when given, runs once the ack is read, before any reply.
  int send(CmdParms& p, std::string* reply = nullptr, SubmitReturn::Record* record = nullptr,
           const std::function<void()>& after_ack = {}) {
    ::signal(SIGPIPE, SIG_IGN);
    SslSecurity tls;
    std::string why, peer;
    if (tls.initializeSsl(beta.release.path(), why) != 0) return -2;
    const int fd = VnSocket::connectTcp("127.0.0.1", ssl_port, 10000, why);
    if (fd < 0) return -2;
    VnStream s(fd);
    s.setTimeout(20000);
    if (tls.secureStream(s, false, 20000, peer, why) != 0) return -2;
    if (!connstart::sendCluster(s, ScheddRemoteCmd, "beta", "127.0.0.9", why)) return -2;
    s.routeFlag(VnStream::makeRouteFlag(VN_XactSchedd, VN_XactSchedd, ScheddRemoteCmd));
    s.encode();
    if (!Element::route_encode(s, &p) || !s.endofrecord(1)) return -2;
    s.decode();
    int ack = -3;
    if (!s.routeInt(ack)) return -2;
    if (after_ack) after_ack();
    if ((reply || record) && s.skiprecord()) {
      const std::string text = finalReply(s, nullptr, record);
      if (reply) *reply = text;
    }
    return ack;
  }

  harness::TempDir release;
  harness::ClusterKeys beta{"beta"};
  Cluster c;
  int ssl_port;
  bool made = false;
};
using InboundGateway = InboundGatewayOf<ScheddTestCluster>;

// Alpha with its real central manager: varnuser2's job 1 runs on both node
// machines, so varnuser1's `idle` jobs (2, 3, ...) wait; then the node
// daemons, the central and resource managers and the job-queue daemon, up
// to its TLS port.
inline ::testing::AssertionResult startDispatching(InboundGatewayOf<testutil::DispatchCluster>& g, int idle) {
  testutil::DispatchCluster& c = g.c;
  if (!g.made) return ::testing::AssertionFailure() << "the gateway's keys could not be made";
  bool ok = testutil::storeStep(c, 1, "varnuser2", Step::STATE_RUNNING, {testutil::kNodes[0], testutil::kNodes[1]});
  for (int i = 0; ok && i < idle; ++i) ok = testutil::storeStep(c, 2 + i, "varnuser1", Step::STATE_IDLE, {});
  if (!ok) return ::testing::AssertionFailure() << "the steps cannot be stored";
  if (!c.startNodes("103: ?raw i:0 eor\n") || !c.startNegotiator() || !c.startResourceManager() ||
      !c.startSchedd() || !harness::waitForPort("127.0.0.1", g.ssl_port))
    return ::testing::AssertionFailure() << c.everything();
  return ::testing::AssertionSuccess();
}

// A request of beta's user `user` for alpha, stamped with the key of
// `stamp_with` (none when empty).
template <class P>
P* request(const std::string& user, const std::string& release, const std::string& stamp_with,
           const std::string& claimed = "beta") {
  auto* p = new P();
  p->get_ref("test");
  p->user_name = user.c_str();
  p->uid = 4242;
  auto* rp = new RemoteCmdParms();
  rp->orig_cluster_name = claimed.c_str();
  rp->remote_cluster = "alpha";
  rp->orig_host_name = "sub01.beta.example";
  rp->orig_user_name = user.c_str();
  rp->socket_port = 40123;
  rp->local_outbound_schedd = "127.0.0.9";
  p->setRemoteCmdParms(rp);
  if (!stamp_with.empty()) {
    std::string why;
    EXPECT_EQ(commandstamp::stamp(*p, release, stamp_with, why), 0) << why;
  }
  return p;
}

inline CancelParms* cancelOf(const std::vector<std::string>& users, const std::string& release) {
  auto* p = request<CancelParms>("varnuser1", release, "");
  p->job_list.insert(string("alpha01.7"));
  for (const std::string& u : users) p->user_list.insert(string(u.c_str()));
  std::string why;
  EXPECT_EQ(commandstamp::stamp(*p, release, "beta", why), 0) << why;
  return p;
}

// Sends `p` as 135 to the daemon at `port` as this process's user: the
// answer, or -2 when it could not be sent; the final reply's text and code
// in `*reply` and `*rc`, the whole record in `*record`.
inline int sendIntake(int port, CmdParms& p, std::string* reply = nullptr, int* rc = nullptr,
                      SubmitReturn::Record* record = nullptr) {
  std::string why;
  std::unique_ptr<VnStream> s(connstart::open("127.0.0.1", port, RemoteCmd, 10000, 20000, why));
  if (!s) return -2;
  s->routeFlag(VnStream::makeRouteFlag(VN_XactCommand, VN_XactSchedd, RemoteCmd));
  s->encode();
  if (!Element::route_encode(*s, &p) || !s->endofrecord(1)) return -2;
  s->decode();
  int ack = -3;
  if (!s->routeInt(ack)) return -2;
  if ((reply || record) && s->skiprecord()) {
    const std::string text = finalReply(*s, rc, record);
    if (reply) *reply = text;
  }
  return ack;
}

}  // namespace hubtest
