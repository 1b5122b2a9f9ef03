// A job-queue daemon that is a gateway of a cluster asking for TLS: with the
// cluster's key and certificate (made by vnrclusterauth) it sets TLS up and
// keeps its multicluster part; without them it says so, mails the
// administrators and takes no part in the multicluster, and goes on serving.
// Its TLS port serves the daemons of the other clusters: the handshake
// proves the peer's cluster, the first record must name that cluster and
// one of its gateways, and such a peer may send only a peer cluster's
// commands.  Without TLS the clusters share a MUNGE key, and those commands
// come only from the daemon user on another cluster's gateway.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/model/ClusterInfo.h"
#include "lib/model/Job.h"
#include "lib/model/tests/ModelSample.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/NetFile.h"
#include "lib/net/VN_RouteDaemon.h"
#include "lib/net/VnSocket.h"
#include "lib/net/VnStream.h"
#include "lib/process/NetProcess.h"
#include "lib/process/SslSecurity.h"
#include "lib/store/JobQueue.h"
#include "lib/trans/MachineQueue.h"
#include "lib/trans/MachineQueueTable.h"
#include "lib/trans/OutboundTransAction.h"
#include "schedd/tests/ScheddTestCluster.h"
#include "schedd/core/StepAccess.h"
#include "tests/harness/ClusterKeys.h"
#include "tests/harness/Harness.h"
#include "tests/harness/SenderTable.h"

namespace {

using harness::countLines;
using harness::fileContains;
using testutil::ScheddTestCluster;
using harness::waitFor;

struct TlsGateway {
  explicit TlsGateway(bool keys, bool ssl = true, const std::string& beta_hosts = "127.0.0.9", bool inbound = false,
                      const std::string& bin = "", const std::vector<std::string>& sets = {})
      : c(vars(bin, sets)), ssl_port(harness::freePort()) {
    std::string cfg = harness::readFile(c.var("CONFIG"));
    cfg += "\nalpha: type = cluster\n    local = true\n    ssl = " + std::string(ssl ? "true" : "false") +
           "\n    ssl_port = " + std::to_string(ssl_port) + "\n    outbound_hosts = " + c.var("HOST") +
           (inbound ? "\n    inbound_hosts = " + c.var("HOST") : std::string()) +
           "\nbeta: type = cluster\n    inbound_hosts = " + beta_hosts + "\n";
    std::ofstream(c.var("CONFIG")) << cfg;
    if (keys) {
      std::string out;
      made = harness::run({"/usr/bin/env", "VARN_CONFIG_FILE=" + c.var("VARN_CONFIG_FILE"),
                           harness::program("commands/vnrclusterauth"), "-k"},
                          out) == 0;
    }
  }
  std::vector<std::string> vars(const std::string& bin, const std::vector<std::string>& sets) {
    std::vector<std::string> v{"RELEASEDIR=" + release.path(), "SCHEDD_DEBUG=D_DAEMON D_FULLDEBUG"};
    v.insert(v.end(), sets.begin(), sets.end());
    if (!bin.empty()) v.push_back("BIN=" + bin);
    return v;
  }
  harness::TempDir release;
  ScheddTestCluster c;
  int ssl_port;
  bool made = false;
};

const char kUnable[] = "Unable to initialize the SSL security environment. Multi-cluster processing will be disabled.";

TEST(ClusterTls, AGatewayWithTheClusterKeysSetsTlsUp) {
  TlsGateway g(true);
  ASSERT_TRUE(g.made);
  ASSERT_TRUE(g.c.startPeers());
  ASSERT_TRUE(g.c.startSchedd()) << g.c.output();
  ASSERT_TRUE(waitFor([&] { return fileContains(g.c.log(), "TLS is set up for cluster alpha (1 accepted certificates)."); }))
      << g.c.output();
  EXPECT_FALSE(fileContains(g.c.log(), kUnable));
  EXPECT_EQ(g.c.mailWithSubject("Varnock Problem"), 0);
}

TEST(ClusterTls, AGatewayWithoutKeysLeavesTheMulticlusterAndSaysSo) {
  TlsGateway g(false);
  ASSERT_TRUE(g.c.startPeers());
  ASSERT_TRUE(g.c.startSchedd()) << g.c.output();
  ASSERT_TRUE(waitFor([&] { return fileContains(g.c.log(), kUnable); })) << g.c.output();
  EXPECT_TRUE(fileContains(g.c.log(), "cannot find the cluster key " + g.release.path() + "/security/private/cluster.key"))
      << g.c.output();
  EXPECT_TRUE(fileContains(g.c.log(), "Reporting SSL initialization failure to administrators."));
  ASSERT_TRUE(waitFor([&] { return g.c.mailWithSubject("Varnock Problem") == 1; })) << g.c.output();
  std::string mails = g.c.output();
  EXPECT_TRUE(harness::has(mails, "Varnock is unable to initialize the SSL security environment on machine " +
                                      g.c.var("HOST") + ".\nMulticluster processing will be disabled on the machine."))
      << mails;
  EXPECT_TRUE(g.c.schedd().running());
}

// What a connection to the TLS port saw: the handshake's outcome and the
// peer's cluster as the connecting side's certificate check proved it.
struct PeerCall {
  bool secured = false;
  std::string peer, why;
};

// Connects to the TLS port as a gateway with the keys of `release`, and begins a
// transaction `command` with a cluster start naming `cluster` on `host`
// (an empty request after it); waits until the daemon has closed.
PeerCall callAsCluster(const std::string& release, int port, int command, const std::string& cluster,
                       const std::string& host) {
  ::signal(SIGPIPE, SIG_IGN);
  PeerCall r;
  SslSecurity tls;
  if (tls.initializeSsl(release, r.why) != 0) return r;
  int fd = VnSocket::connectTcp("127.0.0.1", port, 10000, r.why);
  if (fd < 0) return r;
  VnStream s(fd);
  s.setTimeout(20000);
  if (tls.secureStream(s, false, 20000, r.peer, r.why) != 0) return r;
  r.secured = true;
  if (connstart::sendCluster(s, command, cluster, host, r.why)) {
    s.encode();
    (void)s.endofrecord(1);
    int none = 0;
    s.decode();
    (void)s.routeInt(none);
  }
  return r;
}

// The TLS session of the test's stand-in for beta's gateway (the starter of
// its cluster queues).
SslSecurity* g_beta_tls = nullptr;

// A remote job with an empty request, as a cluster queue delivers it.
class EmptyRemoteJob : public OutboundTransAction {
 public:
  EmptyRemoteJob() : OutboundTransAction(RemoteJobCmd, SockStream) {}
  void do_command() override {
    stream->encode();
    status = stream->endofrecord(1);
  }
  int reInit(int) override { return DEQUEUE; }
};

TEST(ClusterTls, APeerClusterIsWhatItsCertificateProvesAndSendsOnlyAPeerClustersCommands) {
  TlsGateway g(true);
  ASSERT_TRUE(g.made);
  harness::ClusterKeys beta("beta"), gamma("gamma");
  ASSERT_TRUE(beta.ok && gamma.ok);
  const std::string alpha_cert = clusterAuthPaths(g.release.path()).cert;
  // alpha accepts beta; beta and gamma both accept alpha.
  beta.acceptCertificate(alpha_cert, "alpha.crt");
  gamma.acceptCertificate(alpha_cert, "alpha.crt");
  std::string out;
  ASSERT_EQ(harness::run({"/bin/cp", beta.p.cert, clusterAuthPaths(g.release.path()).authorized + "/beta.crt"}, out), 0)
      << out;
  ASSERT_TRUE(g.c.startPeers());
  ASSERT_TRUE(g.c.startSchedd()) << g.c.output();
  ASSERT_TRUE(waitFor([&] { return fileContains(g.c.log(), "TLS is set up for cluster alpha (2 accepted certificates)."); }))
      << g.c.output();
  ASSERT_TRUE(harness::waitForPort("127.0.0.1", g.ssl_port)) << g.c.output();
  const std::string log = g.c.log();
  const std::string refused = "on port " + std::to_string(g.ssl_port) + " refused: ";
  auto refusals = [&] { return countLines(log, refused); };

  // beta from its gateway: a remote job reaches its class; a query of the
  // users' does not.
  PeerCall ok = callAsCluster(beta.release.path(), g.ssl_port, RemoteJobCmd, "beta", "127.0.0.9");
  ASSERT_TRUE(ok.secured) << ok.why;
  EXPECT_EQ(ok.peer, "alpha");
  EXPECT_TRUE(waitFor([&] {
    return fileContains(log, "Command 137 (RemoteJobCmd) from the daemon of cluster beta on 127.0.0.9 passes its sender rule.") &&
           fileContains(log, "from outbound Schedd 127.0.0.9.");
  })) << harness::readFile(log);
  PeerCall query = callAsCluster(beta.release.path(), g.ssl_port, QueryJobsCmd, "beta", "127.0.0.9");
  ASSERT_TRUE(query.secured) << query.why;
  EXPECT_TRUE(waitFor([&] {
    return fileContains(log, "from the daemon of cluster beta on 127.0.0.9 refused: a peer cluster may not send it.");
  })) << harness::readFile(log);

  // Refused before any command: another cluster's name than the
  // certificate's, a host that is not one of beta's gateways, a name that
  // is no name, a certificate alpha does not accept, this cluster's own
  // key and name, and a plain (MUNGE) start.
  struct Case {
    std::string release, cluster, host, why;
  } cases[] = {
      {beta.release.path(), "gamma", "127.0.0.9", "the cluster start names cluster gamma, but the peer's certificate is cluster beta"},
      {beta.release.path(), "beta", "127.0.0.8", "host 127.0.0.8 is not a gateway of cluster beta"},
      {beta.release.path(), "be\x01ta", "127.0.0.9", "the cluster start names cluster \"be\\x01ta\" on host \"127.0.0.9\", not a name"},
      {gamma.release.path(), "gamma", "127.0.0.9", "the TLS handshake failed: certificate not trusted"},
      // A gateway of this very cluster: its certificate is accepted, but it
      // is no other cluster.
      {g.release.path(), "alpha", g.c.var("HOST"), "cluster alpha is not a remote cluster of this multicluster"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    const int before = refusals();
    (void)callAsCluster(k.release, g.ssl_port, RemoteJobCmd, k.cluster, k.host);
    EXPECT_TRUE(waitFor([&] { return refusals() > before; })) << harness::readFile(log);
    EXPECT_TRUE(fileContains(log, refused + k.why)) << harness::readFile(log);
  }
  const int before = refusals();
  std::string why;
  delete connstart::open("127.0.0.1", g.ssl_port, RemoteJobCmd, 10000, 5000, why);
  EXPECT_TRUE(waitFor([&] { return refusals() > before; })) << harness::readFile(log);
  EXPECT_EQ(countLines(log, "from outbound Schedd 127.0.0.9."), 1);

  // A queue to a gateway of another cluster begins each connection with
  // the handshake and the cluster start.
  SslSecurity tls;
  ASSERT_EQ(tls.initializeSsl(beta.release.path(), why), 0) << why;
  g_beta_tls = &tls;
  MachineQueue::setClusterStarter([](VnStream& s, int command, const std::string& cluster, std::string& error) {
    return g_beta_tls->startCluster(s, command, cluster, "127.0.0.9", 20000, error);
  });
  MachineQueue* q = MachineQueueTable::clusterQueue("127.0.0.1", g.ssl_port, "alpha");
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->cluster(), "alpha");
  ASSERT_EQ(q->enqueue(new EmptyRemoteJob()), 1);
  EXPECT_TRUE(waitFor([&] { return countLines(log, "from outbound Schedd 127.0.0.9.") == 2; }))
      << harness::readFile(log);
  EXPECT_EQ(q->drain(20000), 1);
  MachineQueue::setClusterStarter(nullptr);
  g_beta_tls = nullptr;

  // Peers that connect and say nothing: a few at a time are given the
  // start time, the others are closed at once; the plain port serves on.
  std::vector<int> silent;
  for (int i = 0; i < NetProcess::kMaxClusterStarting + 4; ++i) {
    int fd = VnSocket::connectTcp("127.0.0.1", g.ssl_port, 10000, why);
    ASSERT_GE(fd, 0) << why;
    silent.push_back(fd);
  }
  EXPECT_TRUE(waitFor([&] { return countLines(log, "connections from other clusters are starting already.") > 0; }))
      << harness::readFile(log);
  const int queries = countLines(log, "Command 31 (Query) from user ");
  std::string answer;
  harness::run({harness::program("vnpeer"), "send", "-h", "127.0.0.1", "-p", g.c.var("SCHEDD_PORT"),
                std::to_string(QueryJobsCmd), "eor"},
               answer);
  EXPECT_TRUE(waitFor([&] { return countLines(log, "Command 31 (Query) from user ") > queries; }))
      << harness::readFile(log);
  EXPECT_TRUE(waitFor([&] { return countLines(log, refused + "the TLS handshake did not end in time") > 0; }, 60000))
      << harness::readFile(log);
  for (int fd : silent) ::close(fd);

  // The same command with a MUNGE start on the plain port, from the daemon
  // user on beta's gateway: this multicluster asks for TLS, so no.
  const harness::SenderRow remote_job{RemoteJobCmd, "RemoteJobCmd", sender::PeerCluster};
  harness::SenderTable plain({"-h", "127.0.0.1", "-p", g.c.var("SCHEDD_PORT")}, log);
  bool passed = true;
  ASSERT_TRUE(plain.check(remote_job, {"the daemon user on beta's gateway", "", "127.0.0.9", 0}, passed))
      << harness::readFile(log);
  EXPECT_FALSE(passed);
  EXPECT_TRUE(g.c.schedd().running());
}

// Sends `job` as a remote job (137) from the gateway `host` of `cluster`
// with the keys of `release`; answers the first acknowledgement, or -1
// when the daemon ended the connection without one.
// Sends `job` as the daemon of `cluster` on `host` with command 137: the
// acknowledgements it gets back.  After the first one (1) the job command
// file `jcf` follows (unless `hang_up`: the sender then goes away); -1
// stands for an acknowledgement that did not come, -2 for a connection that
// could not be made.
std::vector<int> sendRemoteJobAs(const std::string& release, int port, const std::string& cluster,
                                 const std::string& host, Job& job, const std::string& jcf = "# @ queue\n",
                                 bool hang_up = false) {
  ::signal(SIGPIPE, SIG_IGN);
  SslSecurity tls;
  std::string why, peer;
  if (tls.initializeSsl(release, why) != 0) return {-2};
  int fd = VnSocket::connectTcp("127.0.0.1", port, 10000, why);
  if (fd < 0) return {-2};
  VnStream s(fd);
  s.setTimeout(20000);
  if (tls.secureStream(s, false, 20000, peer, why) != 0) return {-2};
  if (!connstart::sendCluster(s, RemoteJobCmd, cluster, host, why)) return {-2};
  s.routeFlag(VnStream::makeRouteFlag(VN_XactSchedd, VN_XactSchedd, RemoteJobCmd));
  s.encode();
  int distributing = 0;
  Element* e = &job;
  if (!s.route(distributing) || !routeElement(s, e) || !s.endofrecord(1)) return {-2};
  std::vector<int> acks;
  auto ack = [&] {
    s.decode();
    int a = -1;
    if (!s.route(a) || !s.skiprecord()) a = -1;
    acks.push_back(a);
    return a;
  };
  if (ack() != 1 || hang_up) return acks;
  s.encode();
  NetFile f("jcf", jcf, s);
  if (f.send() != 1 || !s.endofrecord(1)) return acks;
  if (ack() == 1) ack();
  return acks;
}

// An inbound daemon takes a remote job only from the cluster it claims to
// come from, never one of root, and only while it is an inbound daemon
// for that cluster and not drained; each refusal answers its first
// acknowledgement and keeps nothing.
TEST(ClusterTls, AnInboundDaemonRefusesARemoteJobWithItsAcknowledgementAndKeepsNothing) {
  for (bool inbound : {true, false}) {
    SCOPED_TRACE(inbound ? "inbound for beta" : "not inbound");
    TlsGateway g(true, true, "127.0.0.9", inbound);
    ASSERT_TRUE(g.made);
    harness::ClusterKeys beta("beta");
    ASSERT_TRUE(beta.ok);
    beta.acceptCertificate(clusterAuthPaths(g.release.path()).cert, "alpha.crt");
    std::string out;
    ASSERT_EQ(harness::run({"/bin/cp", beta.p.cert, clusterAuthPaths(g.release.path()).authorized + "/beta.crt"}, out),
              0)
        << out;
    ASSERT_TRUE(g.c.startPeers());
    ASSERT_TRUE(g.c.startSchedd()) << g.c.output();
    ASSERT_TRUE(harness::waitForPort("127.0.0.1", g.ssl_port)) << g.c.output();
    const std::string log = g.c.log();

    enum Change { None, NoRecord, ClaimsGamma, RootOwner, UnknownOwner, BadStepId, LocalId, ScaleAcross };
    auto job = [&g](Change change) {
      // A job of one step, as a submitting cluster sends it (or one whose
      // id names this cluster's own machine).
      const std::string host = change == LocalId ? std::string(g.c.var("HOST")) : "sub01.example.com";
      Job* j = new Job();
      j->get_ref("sample");
      j->schedd_host = host.c_str();
      j->job_number = 42;
      j->resmgrjobid();
      j->submit_host = host.c_str();
      j->scheduler_id = "_Varnock_scheduler_ID_";
      j->api_port = -1;
      auto* cred = new Credential();
      cred->user_name = change == UnknownOwner ? "alice" : "varnuser1";
      cred->uid = 1001;
      cred->gid = 100;
      j->credential(*cred);
      auto* st = new Step();
      st->_name = string("0");
      st->step_id = string(change == BadStepId ? "sub01.example.com.42/../../x" : (host + ".42.0").c_str());
      auto* vars = new StepVars();
      vars->iwd = "/home/alice";
      if (change == ScaleAcross) vars->step_flags |= StepVars::STEPVARS_FLAG_SCALE_ACROSS;
      st->setStepVars(vars);
      st->nodes.add(model_sample::node(0));
      j->addStep(st);
      if (change == NoRecord) return j;
      auto* info = new ClusterInfo();
      info->get_ref("test");
      info->submitting_cluster = info->sending_cluster = change == ClaimsGamma ? "gamma" : "beta";
      info->scheduling_cluster = info->requested_cluster = "alpha";
      info->requested_cluster_list.insert(string("alpha"));
      info->submitting_user = change == RootOwner ? "root" : std::string(j->credential()->user_name.c_str()).c_str();
      if (change == RootOwner) {
        j->credential()->user_name = "root";
        j->credential()->uid = 0;
      }
      j->cluster_info = info;
      return j;
    };
    struct Case {
      Change change;
      std::vector<int> acks;
      const char* logged;
    } cases[] = {
        {NoRecord, {2}, "6317-840 A remote job, sub01.example.com.42, received by inbound Schedd"},
        {ClaimsGamma, {2}, "claims to come from cluster \"gamma\" but was sent by cluster \"beta\""},
        {RootOwner, {2}, "is owned by \"root\"; a remote job of root or of no owner is refused"},
        {UnknownOwner, {inbound ? 2 : 5},
         inbound ? "6317-829 The mapped user name alice for job sub01.example.com.42 is not a valid user on cluster alpha."
                 : "is not configured to receive remote jobs from cluster beta."},
        {BadStepId, {inbound ? 2 : 5},
         inbound ? "the step id \"sub01.example.com.42/../../x\" holds a control byte or \"/\""
                 : "is not configured to receive remote jobs from cluster beta."},
        {LocalId, {inbound ? 2 : 5},
         inbound ? "is refused: its id names a machine of this cluster"
                 : "is not configured to receive remote jobs from cluster beta."},
        {ScaleAcross, {2}, "6317-895 Cluster beta and cluster alpha do not have the same main scale-across cluster "
                           "configured."},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(k.logged);
      Job* j = job(k.change);
      EXPECT_EQ(sendRemoteJobAs(beta.release.path(), g.ssl_port, "beta", "127.0.0.9", *j), k.acks)
          << harness::readFile(log);
      j->rel_ref("sample");
      EXPECT_TRUE(waitFor([&] { return fileContains(log, k.logged); })) << harness::readFile(log);
    }
    if (inbound) {
      ASSERT_EQ(g.c.send(DrainCmd, {}, out), 0) << out;
      ASSERT_TRUE(waitFor([&] { return fileContains(log, "DRAIN_COMMAND: Schedd is draining."); }));
      Job* j = job(None);
      EXPECT_EQ(sendRemoteJobAs(beta.release.path(), g.ssl_port, "beta", "127.0.0.9", *j), std::vector<int>{6});
      j->rel_ref("sample");
      EXPECT_TRUE(waitFor([&] { return fileContains(log, "is in the drained state."); })) << harness::readFile(log);
    }
    // Nothing of the jobs is kept, and nothing was announced.
    for (auto& e : std::filesystem::directory_iterator(g.c.spool()))
      EXPECT_EQ(e.path().filename().string().rfind("job0", 0), std::string::npos) << e.path();
    EXPECT_EQ(g.c.peerConnections(g.c.cmLog(), 7), 0);
    EXPECT_TRUE(g.c.schedd().running());
  }
}

// alpha accepts beta's certificate and beta alpha's; the owner's stage of
// the user proxy may read alpha's configuration.
void trustEachOther(TlsGateway& g, const harness::ClusterKeys& beta) {
  beta.acceptCertificate(clusterAuthPaths(g.release.path()).cert, "alpha.crt");
  std::string out;
  ASSERT_EQ(harness::run({"/bin/cp", beta.p.cert, clusterAuthPaths(g.release.path()).authorized + "/beta.crt"}, out), 0)
      << out;
  const std::string cfg_dir = std::filesystem::path(g.c.var("VARN_CONFIG_FILE")).parent_path().string();
  ASSERT_EQ(harness::run({"/bin/chmod", "a+rX", cfg_dir, g.c.var("VARN_CONFIG_FILE"), g.c.var("CONFIG")}, out), 0) << out;
}

// Starts `g`'s daemon and stand-ins, each cluster trusting the other's
// certificate, and waits for its TLS port.
void startTrustingBeta(TlsGateway& g, const harness::ClusterKeys& beta) {
  ASSERT_TRUE(g.made);
  ASSERT_TRUE(beta.ok);
  trustEachOther(g, beta);
  ASSERT_TRUE(g.c.startPeers());
  ASSERT_TRUE(g.c.startSchedd()) << g.c.output();
  ASSERT_TRUE(harness::waitForPort("127.0.0.1", g.ssl_port)) << g.c.output();
}

// Kills the daemon (-9) and reads its job queue: per job its id, the first
// step's output, the owner and uid, the sending cluster and daemon and the
// length of its way.
std::vector<std::string> storedJobs(TlsGateway& g) {
  g.c.schedd().signal(SIGKILL);
  g.c.schedd().wait(10000);
  stepaccess::installFactories();
  JobQueue stored(g.c.spool(), O_RDWR, 0660, nullptr);
  static std::vector<std::string> seen;
  seen.clear();
  stored.scan([](Job* q) {
    std::string s = q->job_id.c_str();
    if (q->steps.size() > 0 && q->steps[0]->step_vars) s += " " + std::string(q->steps[0]->step_vars->output.c_str());
    if (Credential* c = q->credential()) s += " " + std::string(c->user_name.c_str()) + " " + std::to_string(c->uid);
    if (q->cluster_info) {
      s += " from " + std::string(q->cluster_info->sending_cluster.c_str()) + " via " +
           std::string(q->cluster_info->sending_schedd.c_str());
      s += " history " + std::to_string(q->cluster_info->schedd_history.count);
    }
    seen.push_back(s);
    q->rel_ref("JobQueue::scan");
    return 0;
  });
  std::sort(seen.begin(), seen.end());
  return seen;
}

// A job of one step of `user` as beta's gateway sends it to alpha: job
// number `number` of sub01.example.com, beta's uid 4242 for the user.
Job* remoteJobOf(const std::string& user, int number) {
  const std::string host = "sub01.example.com";
  Job* j = new Job();
  j->get_ref("sample");
  j->schedd_host = host.c_str();
  j->job_number = number;
  j->resmgrjobid();
  j->submit_host = host.c_str();
  j->scheduler_id = "_Varnock_scheduler_ID_";
  j->api_port = -1;
  auto* cred = new Credential();
  cred->user_name = user.c_str();
  cred->uid = 4242;  // beta's number for the user, not this machine's
  cred->gid = 4242;
  j->credential(*cred);
  auto* st = new Step();
  st->_name = string("0");
  st->step_id = string((host + "." + std::to_string(number) + ".0").c_str());
  auto* vars = new StepVars();
  vars->iwd = "/tmp";
  st->setStepVars(vars);
  st->nodes.add(model_sample::node(0));
  j->addStep(st);
  auto* info = new ClusterInfo();
  info->get_ref("test");
  info->submitting_cluster = info->sending_cluster = "beta";
  info->scheduling_cluster = info->requested_cluster = "alpha";
  info->requested_cluster_list.insert(string("alpha"));
  info->submitting_user = user.c_str();
  j->cluster_info = info;
  return j;
}

// A job of varnuser1 sent by beta's gateway is taken: its owner here is the
// local varnuser1, its job command file is in the spool under a number of
// this daemon, it is stored with its cluster record and announced.  The
// same job id sent again while it is here is refused with 3 and leaves
// nothing more, as does one whose job command file the owner's parse
// refuses and one whose sender goes away after the first acknowledgement.
TEST(ClusterTls, AnInboundDaemonTakesARemoteJobAsItsLocalUserStoresAndAnnouncesIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (the user proxy runs as the job's owner)";
  // BIN holds the user proxy that parses the job command file again.
  TlsGateway g(true, true, "127.0.0.9", true, std::string(VARN_BUILD_DIR) + "/userproxy");
  harness::ClusterKeys beta("beta");
  ASSERT_NO_FATAL_FAILURE(startTrustingBeta(g, beta));
  const std::string log = g.c.log();

  Job* j = remoteJobOf("varnuser1", 42);
  StepVars* vars = j->steps[0]->step_vars;
  // The steps' settings the sender gives are replaced by the parse here.
  vars->output = "said.by.beta";
  const std::string jcf = "#!/bin/sh\n#VNR job_name = remote\n#VNR output = parsed.here\necho hello\n";
  EXPECT_EQ(sendRemoteJobAs(beta.release.path(), g.ssl_port, "beta", "127.0.0.9", *j, jcf),
            (std::vector<int>{1, 1, 0}))
      << harness::readFile(log);
  ASSERT_TRUE(waitFor([&] { return g.c.peerConnections(g.c.cmLog(), 7) == 1; })) << harness::readFile(log);
  EXPECT_TRUE(fileContains(log, "Job sub01.example.com.42 has been submitted to cluster \"alpha\""));
  EXPECT_EQ(sendRemoteJobAs(beta.release.path(), g.ssl_port, "beta", "127.0.0.9", *j, jcf), std::vector<int>{3});
  EXPECT_TRUE(waitFor([&] { return fileContains(log, "6317-841 The Schedd cannot insert job sub01.example.com.42"); }));
  // A job command file the owner's parse refuses: 0 after the first
  // acknowledgement, and nothing of the job stays.
  j->job_number = 43;
  j->resmgrjobid();
  j->steps[0]->step_id = string("sub01.example.com.43.0");
  EXPECT_EQ(sendRemoteJobAs(beta.release.path(), g.ssl_port, "beta", "127.0.0.9", *j, "#VNR no_such_keyword = 1\n"),
            (std::vector<int>{1, 0}));
  EXPECT_TRUE(waitFor([&] { return fileContains(log, "vnsubmit: ") && fileContains(log, "no_such_keyword"); }))
      << harness::readFile(log);
  // A sender that goes away after the first acknowledgement leaves nothing.
  j->job_number = 44;
  j->resmgrjobid();
  j->steps[0]->step_id = string("sub01.example.com.44.0");
  EXPECT_EQ(sendRemoteJobAs(beta.release.path(), g.ssl_port, "beta", "127.0.0.9", *j, "", true), std::vector<int>{1});
  EXPECT_TRUE(waitFor([&] {
    return fileContains(log, "cannot receive the user's JCF from the outbound Schedd for job sub01.example.com.44.");
  })) << harness::readFile(log);
  j->rel_ref("sample");

  // One job command file in the spool, the one sent.
  std::vector<std::string> jcfs;
  for (auto& e : std::filesystem::directory_iterator(g.c.spool()))
    if (e.path().extension() == ".jcf") jcfs.push_back(e.path().string());
  ASSERT_EQ(jcfs.size(), 1u);
  EXPECT_EQ(g.c.peerConnections(g.c.cmLog(), 7), 1);
  EXPECT_EQ(harness::readFile(jcfs[0]), jcf);
  EXPECT_TRUE(g.c.schedd().running());

  // Stored: after kill -9 the queue holds it, owned by the local varnuser1,
  // with its way through this daemon.
  EXPECT_EQ(storedJobs(g), std::vector<std::string>{"sub01.example.com.42 parsed.here varnuser1 " +
                                                    std::to_string(getpwnam("varnuser1")->pw_uid) +
                                                    " from beta via 127.0.0.9 history 1"});
}

// The user mapper exit names the owner here: a name it prints is taken
// whatever its exit code up to 128; one above, no name, a name this
// machine does not know or root, and an exit that cannot be run refuse the
// job, and so does one that has not ended at the time limit.  The cluster
// stanzas' user, class and group lists then decide.
// Every refusal has its acknowledgement and reason and keeps nothing.
TEST(ClusterTls, AnInboundDaemonTakesTheOwnerTheUserMapperNamesWithinTheClustersLists) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (the exit runs as the administrator, the proxy as the owner)";
  harness::TempDir exits;
  ::chmod(exits.path().c_str(), 0755);
  const std::string mapper = exits.file("mapper");
  TlsGateway g(true, true, "127.0.0.9", true, std::string(VARN_BUILD_DIR) + "/userproxy",
               {"CLUSTER_USER_MAPPER=" + mapper});
  ASSERT_TRUE(g.made);
  // The lists: alpha takes no job of varn from any cluster; of beta's jobs
  // none of class huge, and only those of the group No_Group (varnuser1's
  // default group here is outsiders).
  std::string cfg = harness::readFile(g.c.var("CONFIG"));
  auto stanza = [&cfg](const std::string& head, const std::string& lines) {
    const size_t at = cfg.find(head);
    ASSERT_NE(at, std::string::npos) << head;
    cfg.insert(at + head.size(), lines);
  };
  stanza("alpha: type = cluster\n", "    exclude_users = varn\n");
  stanza("beta: type = cluster\n", "    exclude_classes = huge\n    include_groups = No_Group\n");
  cfg += "huge: type = class\noutsiders: type = group\n"
         "varnuser1: type = user\n    default_group = outsiders\n";
  std::ofstream(g.c.var("CONFIG")) << cfg;
  harness::ClusterKeys beta("beta");
  ASSERT_TRUE(beta.ok);
  trustEachOther(g, beta);
  ASSERT_TRUE(g.c.startPeers());
  // An exit that does not end is killed after 5 seconds here.
  setenv("VARN_TEST_EXIT_TIME_LIMIT", "5", 1);
  ASSERT_TRUE(g.c.startSchedd()) << g.c.output();
  unsetenv("VARN_TEST_EXIT_TIME_LIMIT");
  ASSERT_TRUE(harness::waitForPort("127.0.0.1", g.ssl_port)) << g.c.output();
  const std::string log = g.c.log();

  const std::string jcf = "#!/bin/sh\n#VNR output = parsed.here\necho hello\n";
  struct Row {
    const char* what;
    const char* exit;  // the mapper's body; null: the mapper is not executable
    std::string jcf;
    std::vector<int> acks;
    std::string logged;
  } rows[] = {
      {"a name", "echo varnuser2\n", jcf, {1, 1, 0}, "to user name varnuser2."},
      {"exit 3 after a name", "echo varnuser2; exit 3\n", jcf + "#VNR class = small\n", {1, 1, 0},
       "retcode = 3"},
      {"exit 200 after a name", "echo varnuser2; exit 200\n", jcf, {2},
       "6317-832 The user mapper program " + mapper + " failed with rc = -56."},
      {"no name", "exit 0\n", jcf, {2},
       "6317-831 The Schedd did not receive the mapped user name from the user mapper program " + mapper + "."},
      {"a name of no user here", "echo nosuchuser9\n", jcf, {2},
       "6317-829 The mapped user name nosuchuser9 for job sub01.example.com.54 is not a valid user on cluster "
       "alpha."},
      {"root", "echo root\n", jcf, {2}, "the remote job sub01.example.com.55 maps to root here; refused"},
      {"not executable", nullptr, jcf, {2},
       "6317-826 The Schedd cannot access the cluster_user_mapper installation exit " + mapper + "."},
      {"an excluded user", "echo varn\n", jcf, {2},
       "the remote job sub01.example.com.57 is refused: its user \"varn\" is in exclude_users of cluster alpha"},
      {"an excluded class", "echo varnuser2\n", jcf + "#VNR class = huge\n", {1, 0},
       "the remote job sub01.example.com.58 is refused: its class \"huge\" is in exclude_classes of cluster beta"},
      {"a group not included", "echo \"$1\"\n", jcf, {1, 0},
       "the remote job sub01.example.com.59 is refused: its group \"outsiders\" is not in include_groups of cluster "
       "beta"},
      // Its name is not taken, and the sleep it left holding the pipes
      // holds nobody.
      {"a name, then no end", "echo varnuser2\nsleep 30\n", jcf, {2},
       "(VODEVA) userMapperProcess: " + mapper + " did not end within 5 seconds; it was killed."},
  };
  int number = 50;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::ofstream(mapper, std::ios::trunc) << "#!/bin/sh\n" << (r.exit ? r.exit : "echo varnuser2\n");
    ::chmod(mapper.c_str(), r.exit ? 0755 : 0644);
    Job* j = remoteJobOf("varnuser1", number++);
    EXPECT_EQ(sendRemoteJobAs(beta.release.path(), g.ssl_port, "beta", "127.0.0.9", *j, r.jcf), r.acks)
        << harness::readFile(log);
    j->rel_ref("sample");
    EXPECT_TRUE(waitFor([&] { return fileContains(log, r.logged); })) << harness::readFile(log);
  }
  // A user name with a control byte reaches neither the exit nor the log.
  std::ofstream(mapper, std::ios::trunc) << "#!/bin/sh\necho ran >> " << exits.file("ran") << "\necho varnuser2\n";
  ::chmod(mapper.c_str(), 0755);
  Job* odd = remoteJobOf("varn\nuser1", number);
  EXPECT_EQ(sendRemoteJobAs(beta.release.path(), g.ssl_port, "beta", "127.0.0.9", *odd, jcf), std::vector<int>{2});
  odd->rel_ref("sample");
  EXPECT_TRUE(waitFor([&] {
    return fileContains(log, "names the user \"varn\\x0auser1\" of cluster \"beta\", which the user mapper exit is not "
                             "given");
  })) << harness::readFile(log);
  EXPECT_FALSE(std::filesystem::exists(exits.file("ran")));

  // Only the two jobs taken are here: their files, their announcements
  // and, after kill -9, their stored records, owned by varnuser2 here.
  int jcfs = 0;
  for (auto& e : std::filesystem::directory_iterator(g.c.spool()))
    if (e.path().extension() == ".jcf") ++jcfs;
  EXPECT_EQ(jcfs, 2);
  EXPECT_TRUE(waitFor([&] { return g.c.peerConnections(g.c.cmLog(), 7) == 2; })) << harness::readFile(log);
  EXPECT_TRUE(g.c.schedd().running());
  const std::string uid = std::to_string(getpwnam("varnuser2")->pw_uid);
  EXPECT_EQ(storedJobs(g), (std::vector<std::string>{"sub01.example.com.50 parsed.here varnuser2 " + uid +
                                                          " from beta via 127.0.0.9 history 1",
                                                      "sub01.example.com.51 parsed.here varnuser2 " + uid +
                                                          " from beta via 127.0.0.9 history 1"}));
}

TEST(ClusterTls, WithoutTlsAPeerClustersCommandsComeOnlyFromTheDaemonUserOnAnotherClustersGateway) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (to send as other users)";
  ASSERT_TRUE(harness::mungeRunning());
  TlsGateway g(false, /*ssl=*/false, "127.0.0.3");
  ASSERT_TRUE(g.c.startPeers());
  ASSERT_TRUE(g.c.startSchedd()) << g.c.output();
  // No TLS port without TLS.
  EXPECT_FALSE(harness::waitForPort("127.0.0.1", g.ssl_port, 500));
  const harness::SenderRow remote_job{RemoteJobCmd, "RemoteJobCmd", sender::PeerCluster};
  harness::SenderTable table({"-h", "127.0.0.1", "-p", g.c.var("SCHEDD_PORT")}, g.c.log());
  const harness::Sender senders[] = {
      {"the daemon user on beta's gateway", "", "127.0.0.3", sender::PeerCluster},
      {"the daemon user on this cluster's gateway", "", "", 0},
      {"an ordinary user on beta's gateway", "varnuser1", "127.0.0.3", 0},
      {"the daemon user on a machine of no cluster", "", "127.0.0.4", 0},
  };
  for (const harness::Sender& s : senders) {
    SCOPED_TRACE(s.what);
    bool passed = false;
    ASSERT_TRUE(table.check(remote_job, s, passed)) << harness::readFile(g.c.log());
    EXPECT_EQ(passed, s.passes != 0);
  }
}

}  // namespace

// alpha's outbound daemon that is itself beta's inbound daemon takes a job
// for beta where it is, without the network: the submitter hears each
// stage, and the job stays in the queue as beta's job of the user the
// mapper names, announced once and with nothing else of it left; a job it
// refuses (a root owner, a mapped name this machine does not know) gives
// the submitter the reason and keeps nothing.  Started again, the daemon
// does not send the job it took on.  `before`: beta's inbound hosts ahead
// of this daemon (each tried five times first).
void takesTheJobWhereItIs(const std::string& before) {
  harness::TempDir exits;
  ::chmod(exits.path().c_str(), 0755);
  const std::string mapper = exits.file("mapper");
  TlsGateway g(false, false, "127.0.0.9", false, std::string(VARN_BUILD_DIR) + "/userproxy",
               {"CLUSTER_USER_MAPPER=" + mapper, "SCHEDD_DEBUG=D_DAEMON D_FULLDEBUG D_MCLUSTER"});
  const std::string host = g.c.var("HOST");
  std::string cfg = harness::readFile(g.c.var("CONFIG"));
  const std::string beta = "beta: type = cluster\n    inbound_hosts = 127.0.0.9\n";
  ASSERT_NE(cfg.find(beta), std::string::npos) << cfg;
  cfg.replace(cfg.find(beta), beta.size(), "beta: type = cluster\n    inbound_hosts = " + before + host + "\n");
  std::ofstream(g.c.var("CONFIG")) << cfg;
  std::string out;
  const std::string cfg_dir = std::filesystem::path(g.c.var("VARN_CONFIG_FILE")).parent_path().string();
  ASSERT_EQ(harness::run({"/bin/chmod", "a+rX", cfg_dir, g.c.var("VARN_CONFIG_FILE"), g.c.var("CONFIG")}, out), 0)
      << out;
  ASSERT_TRUE(g.c.startPeers());
  ASSERT_TRUE(g.c.startSchedd()) << g.c.output();
  const std::string dir = g.c.file("work");
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0777);
  std::ofstream(dir + "/job.cmd") << "#!/bin/sh\n#VNR executable = /bin/true\n#VNR output = parsed.here\n"
                                     "#VNR cluster_list = beta\n";
  ::chmod((dir + "/job.cmd").c_str(), 0644);

  struct Row {
    const char* what;
    const char* user;
    const char* mapped;
    int exit_code;
    std::vector<std::string> said;
  } rows[] = {
      {"a root owner", "root", "varnuser2", 3, {"is owned by \"root\"; a remote job of root or of no owner is refused"}},
      {"a mapped name of no user here", "varnuser1", "nosuchuser9", 3,
       {"vnsubmit: 6317-829 The mapped user name nosuchuser9 for job " + host + ".2 is not a valid user on cluster "
        "alpha."}},
      {"taken", "varnuser1", "varnuser2", 0,
       {"vnrsubmit: Job " + host + ".3 assigned to local outbound Schedd " + host + ".",
        "vnrsubmit: Job " + host + ".3 assigned to remote inbound Schedd " + host + ".",
        "vnrsubmit: Job " + host + ".3 has been submitted to cluster \"beta\"."}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::ofstream(mapper, std::ios::trunc) << "#!/bin/sh\necho " << r.mapped << "\n";
    ::chmod(mapper.c_str(), 0755);
    EXPECT_EQ(harness::run({"/usr/sbin/runuser", "-u", r.user, "--", "/usr/bin/env",
                            "VARN_CONFIG_FILE=" + g.c.var("VARN_CONFIG_FILE"), "/bin/sh", "-c",
                            "cd '" + dir + "' && exec '" + std::string(VARN_BUILD_DIR) +
                                "/platform/submit/vnrsubmit' job.cmd 2>&1"},
                           out, 120000),
              r.exit_code)
        << out << g.c.output();
    for (const std::string& s : r.said) EXPECT_NE(out.find(s), std::string::npos) << s << "\n" << out;
    EXPECT_EQ(out.find("failed to connect"), std::string::npos) << out;
  }
  EXPECT_LT(out.find("local outbound"), out.find("remote inbound")) << out;
  EXPECT_LT(out.find("remote inbound"), out.find("has been submitted")) << out;
  // Announced once (the job taken); only its files are in the spool.
  EXPECT_TRUE(waitFor([&] { return g.c.peerConnections(g.c.cmLog(), 7) == 1; })) << harness::readFile(g.c.log());
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(g.c.spool())) {
    const std::string n = e.path().filename().string();
    if (n.rfind("job", 0) == 0 && n.rfind("job_queue", 0) != 0) files.push_back(n);
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"job000003.ickpt.0", "job000003.jcf"}));
  const std::vector<std::string> taken{host + ".3 parsed.here varnuser2 " +
                                       std::to_string(getpwnam("varnuser2")->pw_uid) + " from alpha via " + host +
                                       " history 1"};
  EXPECT_EQ(storedJobs(g), taken);

  if (!before.empty()) {
    EXPECT_TRUE(fileContains(g.c.log(), "Failed to send remote job " + host + ".3 to Schedd on " +
                                             before.substr(0, before.find(' '))))
        << harness::readFile(g.c.log());
  }

  // Read back at its start, the job stays here.
  ASSERT_TRUE(g.c.startSchedd()) << g.c.output();
  EXPECT_FALSE(fileContains(g.c.log(), "was being sent to cluster")) << harness::readFile(g.c.log());
  EXPECT_EQ(storedJobs(g), taken);
}

bool localRoadUsable(std::string& why) {
  if (geteuid() != 0) return why = "needs root (the exit runs as the administrator, the proxy as the owner)", false;
  if (!harness::mungeRunning() || !getpwnam("varnuser1") || !getpwnam("varnuser2"))
    return why = "needs munged, varnuser1 and varnuser2", false;
  return true;
}

TEST(ClusterTls, AnOutboundDaemonThatIsAlsoTheTargetsInboundDaemonTakesTheJobWhereItIs) {
  std::string why;
  if (!localRoadUsable(why)) GTEST_SKIP() << why;
  takesTheJobWhereItIs("");
}

// The same once the inbound host before it (nobody answers there) has been
// tried five times.
TEST(ClusterTls, AnOutboundDaemonThatIsALaterInboundDaemonOfTheTargetTakesTheJobOnceTheOnesBeforeFail) {
  std::string why;
  if (!localRoadUsable(why)) GTEST_SKIP() << why;
  takesTheJobWhereItIs("127.0.0.77 ");
}

// A checkpointable step of a received job needs its executable on this
// machine, unless its job command file names an execute folder for it; a
// folder that is only the executable's own is dropped.  A step that does
// not pass is refused after the second acknowledgement (the third is 1),
// with 6381-034, and nothing of its job stays.
TEST(ClusterTls, AnInboundDaemonTakesACheckpointableStepOnlyWithItsExecutableOrItsExecuteFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (the user proxy runs as the job's owner)";
  TlsGateway g(true, true, "127.0.0.9", true, std::string(VARN_BUILD_DIR) + "/userproxy");
  harness::ClusterKeys beta("beta");
  ASSERT_NO_FATAL_FAILURE(startTrustingBeta(g, beta));
  const std::string log = g.c.log();
  const std::string missing = "/opt/only-in-beta/bin/model";
  struct Row {
    const char* what;
    std::string executable, lines;
    std::vector<int> acks;
  } rows[] = {
      {"not checkpointable", missing, "", {1, 1, 0}},
      {"its executable is here", "/bin/sleep", "#VNR checkpoint = yes\n", {1, 1, 0}},
      {"an execute folder named", missing, "#VNR checkpoint = yes\n#VNR ckpt_execute_dir = /var/tmp/ckpt\n", {1, 1, 0}},
      {"its executable is not here", missing, "#VNR checkpoint = yes\n", {1, 1, 1}},
      {"the folder named is the executable's own", missing,
       "#VNR checkpoint = yes\n#VNR ckpt_execute_dir = /opt/only-in-beta/bin\n", {1, 1, 1}},
  };
  int number = 70;
  int taken = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Job* j = remoteJobOf("varnuser1", number++);
    j->steps[0]->nodes[0]->tasks[0]->task_vars->executable = r.executable.c_str();
    EXPECT_EQ(sendRemoteJobAs(beta.release.path(), g.ssl_port, "beta", "127.0.0.9", *j,
                              "#!/bin/sh\n" + r.lines + "echo hello\n"),
              r.acks)
        << harness::readFile(log);
    const std::string id = "sub01.example.com." + std::to_string(number - 1);
    if (r.acks.back() == 0) {
      ++taken;
      EXPECT_TRUE(waitFor([&] { return fileContains(log, "Job " + id + " has been submitted to cluster"); }));
    } else {
      EXPECT_TRUE(waitFor([&] { return fileContains(log, "vnsubmit: 6381-034 File " + missing + " not found."); }))
          << harness::readFile(log);
    }
    j->rel_ref("sample");
  }
  EXPECT_TRUE(waitFor([&] { return g.c.peerConnections(g.c.cmLog(), 7) == taken; })) << harness::readFile(log);
  const std::vector<std::string> kept = storedJobs(g);
  EXPECT_EQ(kept.size(), static_cast<size_t>(taken));
  for (const std::string& k : kept) EXPECT_EQ(k.find("sub01.example.com.73"), std::string::npos) << k;
  for (const std::string& k : kept) EXPECT_EQ(k.find("sub01.example.com.74"), std::string::npos) << k;
  // The refused ones' files are gone: one job command file per job kept.
  int jcfs = 0;
  for (const auto& e : std::filesystem::directory_iterator(g.c.spool())) jcfs += e.path().extension() == ".jcf";
  EXPECT_EQ(jcfs, taken);
}
