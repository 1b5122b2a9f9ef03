// The hub of a remote user command at an inbound job-queue daemon (142): the
// real daemon of cluster alpha, as inbound daemon for beta, with keys from
// the real vnrclusterauth; the test stands in for beta's outbound daemon on
// the TLS port.  A request is relayed to the central manager only when it
// is stamped with beta's command key, comes from the cluster it claims, and
// its sender and user list map to users of this machine; every other
// request is answered -1 (2 at a daemon that is not inbound for beta) and
// the central manager receives nothing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "lib/model/RemoteCmdParms.h"
#include "lib/model/Job.h"
#include "lib/model/StepVars.h"
#include "lib/model/UserJobParms.h"
#include "lib/model/VnHoldParms.h"
#include "lib/model/VnModifyParms.h"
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
#include "schedd/tests/QueriedJobs.h"
#include "schedd/tests/ScheddTestCluster.h"
#include "schedd/tests/StoredSteps.h"
#include "tests/harness/ClusterKeys.h"
#include "tests/harness/Harness.h"
#include "schedd/tests/InboundGateway.h"

namespace {

using namespace hubtest;
using harness::fileContains;
using harness::waitFor;
using testutil::ScheddTestCluster;
using testutil::writeCommandKey;


const char kSent[] = "The remote command has been sent to the central manager in cluster alpha.";

// A cancel, a hold and a priority stamped by beta are relayed to the
// central manager, each once, and the waiting command is told so; a
// request with a forged or missing stamp, or from a cluster other than the
// connection's, or of a user unknown here, is refused and relays nothing.
TEST(RemoteCommandHub, RelaysAStampedRequestOfAKnownUserAndRefusesEveryOther) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (the daemon's TLS port and the users' look-up as the daemon)";
  InboundGateway g(true, "");
  ASSERT_TRUE(g.made);
  ASSERT_TRUE(g.start()) << g.c.output();
  const std::string log = g.c.log();
  const std::string beta = g.beta.release.path();

  struct Relay {
    const char* what;
    CmdParms* p;
    int command;
  };
  auto* hold = request<VnHoldParms>("varnuser1", beta, "");
  hold->job_list.insert(string("alpha01.7"));
  std::string why;
  ASSERT_EQ(commandstamp::stamp(*hold, beta, "beta", why), 0) << why;
  const std::vector<Relay> relays = {
      {"cancel", cancelOf({"varnuser1"}, beta), RemoveCmd},
      {"hold", hold, HoldCmd},
      {"priority", request<PrioParms>("varnuser1", beta, "beta"), PrioCmd},
  };
  int replies = 0;
  for (const Relay& r : relays) {
    SCOPED_TRACE(r.what);
    std::string reply;
    EXPECT_EQ(g.send(*r.p, &reply), 0) << harness::readFile(log);
    // The outcome comes back on the same connection, after the ack.
    EXPECT_EQ(reply, std::string(kSent)) << harness::readFile(log);
    EXPECT_TRUE(waitFor([&] { return g.cmRequests(r.command) == 1; })) << harness::readFile(log);
    ++replies;
    EXPECT_TRUE(waitFor([&] { return harness::countLines(log, kSent) == replies; })) << harness::readFile(log);
    r.p->rel_ref("test");
  }
  EXPECT_TRUE(fileContains(log, "Reply to the command on sub01.beta.example port 40123 of cluster beta"));

  struct Refusal {
    const char* what;
    CmdParms* p;
    const char* logged;
  };
  // Stamped, then changed: the stamp no longer matches.
  CancelParms* changed = cancelOf({}, beta);
  changed->job_list.insert(string("alpha01.8"));
  // Stamped with a key that is not beta's.
  harness::TempDir forger;
  writeCommandKey(forger.path(), "beta", "not beta's key at all, but long enough");
  const std::vector<Refusal> refusals = {
      {"no stamp", request<CancelParms>("varnuser1", beta, ""), "its stamp is not good: the parameters carry no stamp"},
      {"changed after stamping", changed, "its stamp is not good: the stamp does not match the parameters"},
      {"forged key", request<CancelParms>("varnuser1", forger.path(), "beta"),
       "its stamp is not good: the stamp does not match the parameters"},
      {"another cluster", request<CancelParms>("varnuser1", beta, "beta", "gamma"),
       "it claims to come from cluster \"gamma\""},
      {"unknown user", request<CancelParms>("nosuchuser76", beta, "beta"),
       "6317-847 The mapped user name nosuchuser76 is not a valid user in cluster alpha."},
      {"root", request<CancelParms>("root", beta, "beta"),
       "6317-847 The mapped user name root is not a valid user in cluster alpha."},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    std::string reply;
    EXPECT_EQ(g.send(*r.p, &reply), -1) << harness::readFile(log);
    // A user that does not map is told why; a forged request hears nothing.
    if (std::string(r.logged).rfind("6317-847", 0) == 0) EXPECT_EQ(reply.rfind(r.logged, 0), 0u) << reply;
    else EXPECT_EQ(reply, "");
    EXPECT_TRUE(waitFor([&] { return fileContains(log, r.logged); })) << harness::readFile(log);
    r.p->rel_ref("test");
  }
  // The daemon still serves, and nothing more reached the central manager.
  CancelParms* last = cancelOf({}, beta);
  EXPECT_EQ(g.send(*last), 0) << harness::readFile(log);
  last->rel_ref("test");
  EXPECT_TRUE(waitFor([&] { return g.cmRequests(RemoveCmd) == 2; })) << harness::readFile(log);
  EXPECT_EQ(g.cmRequests(HoldCmd), 1);
  EXPECT_EQ(g.cmRequests(PrioCmd), 1);
}

// The hub waits for its relay's outcome; a reconfiguring command (193, which
// takes the configuration exclusively) arriving meanwhile is served at once,
// and so is any other command, and the relay still goes out once the
// central manager is back: the wait does not keep the configuration held.
TEST(RemoteCommandHub, ACommandThatReconfiguresWhileTheHubWaitsNeitherWaitsForItNorStopsTheRelay) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (the daemon's TLS port and the users' look-up as the daemon)";
  InboundGateway g(true, "");
  ASSERT_TRUE(g.made);
  ASSERT_TRUE(g.start()) << g.c.output();
  const std::string log = g.c.log();
  // The central manager's port takes no connection for now (its listener's
  // queue is full): the relayed cancel's connection waits in its queue.
  g.c.stopCm();
  harness::FullListener stalled(std::atoi(g.c.var("NEGOTIATOR_PORT").c_str()));
  ASSERT_TRUE(stalled.ok());
  CancelParms* cancel = cancelOf({}, g.beta.release.path());
  bool served_meanwhile = false;
  std::string reply, out;
  const int ack = g.send(*cancel, &reply, nullptr, [&] {
    // The hub waits now.  The 193 and a plain request are both answered
    // before the central manager comes back.
    bool notified = g.c.send(193, {"s:127.0.0.1", "eor"}, out) == 0 &&
                    waitFor([&] { return fileContains(log, "RESD_NOTIFY: Received new resource manager 127.0.0.1."); },
                            60000);
    served_meanwhile = notified && g.c.send(30, {"?s", "?i"}, out) == 0 && out.find("int ") != std::string::npos;
    stalled.close();
    g.c.startCm("i:0 eor", g.c.cmLog() + ".back", "i:0 eor", "39: ?raw i:0 eor\n");
  });
  cancel->rel_ref("test");
  EXPECT_EQ(ack, 0) << harness::readFile(log);
  EXPECT_TRUE(served_meanwhile) << out << "\n" << harness::readFile(log);
  EXPECT_EQ(reply, std::string(kSent)) << harness::readFile(log);
  EXPECT_EQ(g.c.peerConnections(g.c.cmLog() + ".back", RemoveCmd), 1) << harness::readFile(log);
}

// With the user mapper exit, the sender and every name of a cancel's user
// list are mapped; a list whose second name the exit cannot map is refused
// with 6317-848 and the central manager receives nothing.  A daemon that is
// not inbound for beta answers 2.
TEST(RemoteCommandHub, MapsTheUserListThroughTheExitAndRefusesAListThatMapsBadly) {
  if (geteuid() != 0) GTEST_SKIP() << "the mapper exit runs as the administrator: needs root";
  harness::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string mapper = dir.file("mapper");
  std::ofstream(mapper) << "#!/bin/sh\ncase \"$1\" in\n  bad*) exit 255;;\n  *) echo varnuser1;;\nesac\n";
  ::chmod(mapper.c_str(), 0755);
  InboundGateway g(true, mapper);
  ASSERT_TRUE(g.made);
  ASSERT_TRUE(g.start()) << g.c.output();
  const std::string log = g.c.log();
  const std::string beta = g.beta.release.path();

  CancelParms* bad = cancelOf({"remote1", "bad2", "remote3"}, beta);
  std::string reply;
  EXPECT_EQ(g.send(*bad, &reply), -1) << harness::readFile(log);
  EXPECT_EQ(reply, "RemoteCmd: 6317-848 The user list mapper failed in cluster alpha.");
  bad->rel_ref("test");
  EXPECT_TRUE(waitFor([&] { return fileContains(log, "RemoteCmd: 6317-848 The user list mapper failed in cluster alpha."); }))
      << harness::readFile(log);
  EXPECT_TRUE(fileContains(log, "RemoteCmdUserListMapper: user name is remote1, mapped user name is varnuser1"));
  EXPECT_FALSE(fileContains(log, "RemoteCmdUserListMapper: user name is remote3"));

  CancelParms* good = request<CancelParms>("remote9", beta, "");
  good->user_list.insert(string("remote1"));
  good->user_list.insert(string("remote3"));
  std::string why;
  ASSERT_EQ(commandstamp::stamp(*good, beta, "beta", why), 0) << why;
  EXPECT_EQ(g.send(*good), 0) << harness::readFile(log);
  good->rel_ref("test");
  EXPECT_TRUE(waitFor([&] { return g.cmRequests(RemoveCmd) == 1; })) << harness::readFile(log);
  EXPECT_TRUE(fileContains(log, "RemoteCmdUserMapper: user name is remote9, mapped user name is varnuser1"));

  InboundGateway other(false, "");
  ASSERT_TRUE(other.made);
  ASSERT_TRUE(other.start()) << other.c.output();
  CancelParms* p = cancelOf({}, other.beta.release.path());
  EXPECT_EQ(other.send(*p), 2) << harness::readFile(other.c.log());
  p->rel_ref("test");
  EXPECT_TRUE(fileContains(other.c.log(), "is not configured to receive remote command from cluster beta"));
  EXPECT_EQ(other.cmRequests(RemoveCmd), 0);
}

// The intake at alpha's outbound daemon answers 0 for parameters it
// decoded and takes the sender and his host as the connection proved them
// (a request in another user's name is refused, -1); it tries each of
// beta's two inbound hosts four times, then tells the command 6317-852.  A
// cluster without inbound hosts gets 6381-259 and nothing is sent.
TEST(RemoteCommandHub, TheIntakeTakesTheProvedSenderAndTriesEachInboundHostFourTimes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (the command key is the daemon's)";
  harness::TempDir release;
  ScheddTestCluster c({"RELEASEDIR=" + release.path(), "SCHEDD_DEBUG=D_DAEMON D_FULLDEBUG D_MCLUSTER"});
  const int dead_port = harness::freePort(), delta_port = harness::freePort(), epsilon_port = harness::freePort();
  std::string cfg = harness::readFile(c.var("CONFIG"));
  cfg += "\nalpha: type = cluster\n    local = true\n    outbound_hosts = " + c.var("HOST") +
         "\nbeta: type = cluster\n    inbound_hosts = 127.0.0.9 127.0.0.10\n    inbound_schedd_port = " +
         std::to_string(dead_port) + "\ngamma: type = cluster\n    outbound_hosts = 127.0.0.11\n" +
         "delta: type = cluster\n    inbound_hosts = 127.0.0.12 127.0.0.13\n    inbound_schedd_port = " +
         std::to_string(delta_port) + "\nepsilon: type = cluster\n    inbound_hosts = 127.0.0.14\n" +
         "    inbound_schedd_port = " + std::to_string(epsilon_port) + "\n";
  std::ofstream(c.var("CONFIG")) << cfg;
  writeCommandKey(release.path(), "alpha", kAlphaKey);
  // Delta's first inbound daemon says it is no inbound daemon for alpha.
  const std::string delta_log = c.file("delta.log"), delta_script = c.file("delta.script");
  std::ofstream(delta_script) << "142: ?raw i:2 eor\n";
  harness::Process delta({harness::program("vnpeer"), "listen", "-a", "127.0.0.12", "-p", std::to_string(delta_port),
                          "-l", delta_log, "-s", delta_script},
                         c.file("delta.out"));
  ASSERT_TRUE(harness::waitForPort("127.0.0.12", delta_port));
  // Epsilon's takes the command, sends one progress reply and then stops
  // answering with the connection open.
  const std::string epsilon_log = c.file("epsilon.log"), epsilon_script = c.file("epsilon.script");
  std::ofstream(epsilon_script) << "142: ?raw i:0 eor i:0 i:-9 i:0 s:half%20way eor sleep:600000\n";
  harness::Process epsilon({harness::program("vnpeer"), "listen", "-a", "127.0.0.14", "-p",
                            std::to_string(epsilon_port), "-l", epsilon_log, "-s", epsilon_script},
                           c.file("epsilon.out"));
  ASSERT_TRUE(harness::waitForPort("127.0.0.14", epsilon_port));
  ASSERT_TRUE(c.startPeers());
  ASSERT_TRUE(c.startSchedd()) << c.output();
  const std::string log = c.log();

  CancelParms* other = request<CancelParms>("varnuser1", release.path(), "", "alpha");
  other->remote_cmd_parms->remote_cluster = "beta";
  EXPECT_EQ(sendIntake(c.streamPort(), *other), -1) << harness::readFile(log);
  other->rel_ref("test");
  EXPECT_TRUE(waitFor([&] { return fileContains(log, "sent a remote command in the name of varnuser1; refused."); }))
      << harness::readFile(log);

  CancelParms* p = request<CancelParms>("", release.path(), "", "forged");
  p->remote_cmd_parms->orig_host_name = "elsewhere.example";
  p->remote_cmd_parms->remote_cluster = "beta";
  // The command waits on its connection for the outcome.
  std::string reply;
  int rc = 0;
  EXPECT_EQ(sendIntake(c.streamPort(), *p, &reply, &rc), 0) << harness::readFile(log);
  EXPECT_EQ(reply, "RemoteCmd: 6317-852 The local Schedd failed to connect to the remote inbound schedd in cluster "
                   "beta.");
  EXPECT_EQ(rc, -2);
  p->rel_ref("test");
  EXPECT_TRUE(waitFor([&] { return fileContains(log, "6317-852 The local Schedd failed to connect to the remote "
                                                     "inbound schedd in cluster beta."); }, 120000))
      << harness::readFile(log);
  EXPECT_EQ(harness::countLines(log, "Tried to send remote command to the remote inbound Schedd 4 times. Giving up."), 2);
  // The reply goes to the host the command called from, in this cluster.
  EXPECT_TRUE(fileContains(log, "port 40123 of cluster alpha (from the local outbound daemon): command -9, code -2: "
                                "RemoteCmd: 6317-852"))
      << harness::readFile(log);
  EXPECT_FALSE(fileContains(log, "elsewhere.example"));

  CancelParms* g = request<CancelParms>("", release.path(), "");
  g->remote_cmd_parms->remote_cluster = "gamma";
  EXPECT_EQ(sendIntake(c.streamPort(), *g, &reply), 0) << harness::readFile(log);
  EXPECT_NE(reply.find("Cluster \"gamma\" has no inbound_hosts."), std::string::npos) << reply;
  g->rel_ref("test");
  EXPECT_TRUE(waitFor([&] { return fileContains(log, "Cluster \"gamma\" has no inbound_hosts."); }))
      << harness::readFile(log);

  // An inbound daemon that refuses ends the leg at once: one reply, no
  // other attempt, not even at the second inbound host.
  CancelParms* d = request<CancelParms>("", release.path(), "");
  d->remote_cmd_parms->remote_cluster = "delta";
  EXPECT_EQ(sendIntake(c.streamPort(), *d, &reply), 0) << harness::readFile(log);
  EXPECT_EQ(reply, "RemoteCmd: 6381-258 Remote Schedd 127.0.0.12 is not configured as an inbound_hosts for this "
                   "cluster.");
  d->rel_ref("test");
  EXPECT_TRUE(waitFor([&] {
    return fileContains(log, "RemoteCmd: 6381-258 Remote Schedd 127.0.0.12 is not configured as an inbound_hosts for "
                             "this cluster.");
  })) << harness::readFile(log) << harness::readFile(delta_log);
  EXPECT_EQ(c.peerConnections(delta_log, ScheddRemoteCmd), 1);
  EXPECT_EQ(harness::countLines(log, "Received ack 2 indicating an error from the remote inbound Schedd."), 1);
  EXPECT_EQ(harness::countLines(log, "Tried to send remote command to the remote inbound Schedd 4 times. Giving up."), 2);

  // An inbound daemon that stops answering in the middle of its replies:
  // the command gets what came, then one final reply, and the leg is not
  // tried again.
  CancelParms* e = request<CancelParms>("", release.path(), "");
  e->remote_cmd_parms->remote_cluster = "epsilon";
  rc = 0;
  EXPECT_EQ(sendIntake(c.streamPort(), *e, &reply, &rc), 0) << harness::readFile(log);
  EXPECT_EQ(reply, "RemoteCmd: 6317-851 An error occurred processing the remote command in this cluster.")
      << harness::readFile(log) << harness::readFile(epsilon_log);
  EXPECT_EQ(rc, -2);
  e->rel_ref("test");
  EXPECT_TRUE(fileContains(log, "(from the remote inbound daemon): command -9, code 0: half way")) << harness::readFile(log);
  EXPECT_EQ(c.peerConnections(epsilon_log, ScheddRemoteCmd), 1);
}

// From beta, a cancel of a job of varnuser1 queued at alpha (submitted here)
// reaches alpha's real central manager through the hub, which orders the
// job-queue daemon to remove it, and the job ends; a hold and a new
// priority of another job are served the same way.  A relayed cancel of varnuser2's job by
// varnuser1 is refused by the central manager as any user's would be.
TEST(RemoteCommandHub, ACancelFromAnotherClusterReachesTheCentralManagerAndTheJobEnds) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (the daemon's TLS port and the users' look-up as the daemon)";
  InboundGatewayOf<testutil::DispatchCluster> g(true, "");
  ASSERT_TRUE(startDispatching(g, 2));
  testutil::DispatchCluster& c = g.c;
  const std::string beta = g.beta.release.path();
  const std::string j1 = c.var("HOST") + ".1", j2 = c.var("HOST") + ".2", j3 = c.var("HOST") + ".3";
  const std::string s1 = c.stepId(1, 0), s2 = c.stepId(2, 0), s3 = c.stepId(3, 0);

  auto cancel = [&](const std::string& job) {
    CancelParms* p = request<CancelParms>("varnuser1", beta, "");
    p->job_list.insert(string(job.c_str()));
    std::string why;
    EXPECT_EQ(commandstamp::stamp(*p, beta, "beta", why), 0) << why;
    const int ack = g.send(*p);
    p->rel_ref("test");
    return ack;
  };
  // Once the central manager knows the job, the relayed cancel is served.
  ASSERT_TRUE(waitFor([&] {
    return cancel(j2) == 0 &&
           waitFor([&] { return fileContains(c.cmLog(), "cancel of step " + s2 + " by varnuser1."); }, 5000);
  }, 60000)) << c.everything();
  EXPECT_TRUE(waitFor([&] {
    return fileContains(c.log(), "TERMINATE_STEP: Step " + s2 + " will be terminated by TERMINATE_BY_REMOVE.");
  })) << c.everything();
  EXPECT_TRUE(waitFor([&] { return testutil::reached(c, s2, "REMOVED"); })) << c.everything();
  EXPECT_TRUE(fileContains(c.cmLog(), "A remote command of varnuser1 (user varnuser1 of cluster beta) relayed by"));
  EXPECT_TRUE(fileContains(c.log(), kSent)) << c.everything();

  // A hold, relayed the same way.
  VnHoldParms* hold = request<VnHoldParms>("varnuser1", beta, "");
  hold->job_list.insert(string(j3.c_str()));
  std::string why;
  ASSERT_EQ(commandstamp::stamp(*hold, beta, "beta", why), 0) << why;
  EXPECT_EQ(g.send(*hold), 0);
  hold->rel_ref("test");
  EXPECT_TRUE(waitFor([&] { return fileContains(c.log(), "JOB_FLAGS: Step " + s3 + " new flags 16."); }))
      << c.everything();

  // A new priority, relayed the same way, reaches the step, and the
  // command hears that the central manager took it.
  auto priority = [&](const std::string& job, std::string& reply) {
    PrioParms* prio = request<PrioParms>("varnuser1", beta, "");
    prio->priority = 42;
    prio->job_list.insert(string(job.c_str()));
    std::string why;
    EXPECT_EQ(commandstamp::stamp(*prio, beta, "beta", why), 0) << why;
    const int ack = g.send(*prio, &reply);
    prio->rel_ref("test");
    return ack;
  };
  std::string reply;
  EXPECT_EQ(priority(j3, reply), 0);
  EXPECT_EQ(reply, std::string(kSent)) << c.everything();
  EXPECT_TRUE(waitFor([&] { return fileContains(c.log(), "PRIO: Step " + s3 + " new priority 42."); }))
      << c.everything();
  EXPECT_TRUE(fileContains(c.cmLog(), "priority of step " + s3 + " by varnuser1."));

  // varnuser2's job stays, and keeps its priority.
  EXPECT_EQ(cancel(j1), 0);
  EXPECT_TRUE(waitFor([&] { return fileContains(c.cmLog(), "the step belongs to varnuser2"); })) << c.everything();
  EXPECT_EQ(priority(j1, reply), 0);
  EXPECT_TRUE(waitFor([&] {
    return fileContains(c.cmLog(), "priority of " + j1 + " by varnuser1 on ") &&
           harness::countLines(c.cmLog(), "the step belongs to varnuser2") == 2;
  })) << c.everything();
  EXPECT_FALSE(fileContains(c.log(), "TERMINATE_STEP: Step " + s1));
  EXPECT_FALSE(fileContains(c.log(), "PRIO: Step " + s1));
}

// Sends `p` as 35 straight to the central manager at `port` from a child
// process running as `user` (munge proves him); its ack, or -2.
int modifyAs(const std::string& user, int port, CmdParms& p) {
  const struct passwd* pw = getpwnam(user.c_str());
  int fds[2];
  if (!pw || pipe(fds) != 0) return -2;
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  const pid_t pid = fork();
  if (pid < 0) return -2;
  if (pid == 0) {
    ::close(fds[0]);
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
    int ack = -2;
    std::string why;
    std::unique_ptr<VnStream> s(connstart::open("127.0.0.1", port, JobModifyCmd, 10000, 20000, why));
    if (s) {
      s->routeFlag(VnStream::makeRouteFlag(VN_XactSchedd, VN_XactCM, JobModifyCmd));
      s->encode();
      if (Element::route_encode(*s, &p) && s->endofrecord(1)) {
        s->decode();
        if (!s->routeInt(ack)) ack = -2;
      }
    }
    (void)!write(fds[1], &ack, sizeof ack);
    _exit(0);
  }
  ::close(fds[1]);
  int ack = -2;
  if (read(fds[0], &ack, sizeof ack) != static_cast<ssize_t>(sizeof ack)) ack = -2;
  ::close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return ack;
}

// A modify relayed from another cluster is served by the central manager
// as the mapped user: it orders the job's job-queue daemon, which changes
// and stores the step (read back from its queue), and the command hears
// that it was sent; a modify of another user's job changes nothing and the
// command gets the central manager's refusal.
TEST(RemoteModify, AModifyFromAnotherClusterChangesTheJobHereAndNotAnotherUsers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (the daemon's TLS port and the users' look-up as the daemon)";
  InboundGatewayOf<testutil::DispatchCluster> g(true, "");
  ASSERT_TRUE(startDispatching(g, 1));
  testutil::DispatchCluster& c = g.c;
  const std::string beta = g.beta.release.path();
  const std::string j1 = c.var("HOST") + ".1", j2 = c.var("HOST") + ".2";
  const std::string s1 = c.stepId(1, 0), s2 = c.stepId(2, 0);

  // varnuser1 of beta sets the account of `job`: the ack, the final reply.
  auto modify = [&](const std::string& job, std::string& reply) {
    VnModifyParms* p = request<VnModifyParms>("varnuser1", beta, "");
    p->addOp(ACCOUNT_NO, Element::allocate_string("proj7"));
    p->joblist.insert(string(job.c_str()));
    std::string why;
    EXPECT_EQ(commandstamp::stamp(*p, beta, "beta", why), 0) << why;
    const int ack = g.send(*p, &reply);
    p->rel_ref("test");
    return ack;
  };
  // The account of `sid` in the daemon's queue.
  auto account = [&](const std::string& sid) {
    std::string out = "(none)";
    testutil::forEachQueriedJob(c.streamPort(), [&](Job* j) {
      for (int i = 0; i < j->steps.size(); ++i)
        if (j->steps[i]->step_id.c_str() == sid && j->steps[i]->step_vars)
          out = j->steps[i]->step_vars->account.c_str();
      Element::discard(j);
      return true;
    });
    return out;
  };
  stepaccess::installFactories();
  for (const auto& n : testutil::kNodes) Machine::add_machine(n.c_str());

  // Once the central manager knows the job, the relayed modify is served.
  std::string reply;
  ASSERT_TRUE(waitFor([&] { return modify(j2, reply) == 0 && reply == kSent; }, 60000)) << reply << c.everything();
  EXPECT_TRUE(fileContains(c.cmLog(), "modify of step " + s2 + " by varnuser1.")) << c.everything();
  EXPECT_TRUE(fileContains(c.cmLog(), "A remote command of varnuser1 (user varnuser1 of cluster beta) relayed by"));
  EXPECT_TRUE(waitFor([&] { return account(s2) == "proj7"; })) << c.everything();

  // varnuser2's job is refused, and stays as it was.
  EXPECT_EQ(modify(j1, reply), 0);
  EXPECT_NE(reply.find("User varnuser1 may not modify " + j1 + ": it is neither the owner nor an administrator."),
            std::string::npos)
      << reply << c.everything();
  EXPECT_TRUE(fileContains(c.cmLog(), "the step belongs to varnuser2")) << c.everything();
  EXPECT_NE(account(s1), "proj7");
  EXPECT_FALSE(fileContains(c.log(), "Updated ACCOUNT_NO to proj7 for step " + s1));

  // Straight to the central manager: the owner's own modify is served as
  // his; another user's is refused; and a relayed request with its good
  // stamp, sent by a user rather than a daemon of this cluster, is refused.
  const int cm = std::atoi(c.var("NEGOTIATOR_PORT").c_str());
  auto plain = [&](const std::string& job, const char* value) {
    auto* p = new VnModifyParms(CmdParms::CMD_FROM_USER);
    p->get_ref("test");
    p->addOp(ACCOUNT_NO, Element::allocate_string(value));
    p->joblist.insert(string(job.c_str()));
    return p;
  };
  VnModifyParms* own = plain(j2, "own8");
  EXPECT_EQ(modifyAs("varnuser1", cm, *own), 0);
  own->rel_ref("test");
  EXPECT_TRUE(waitFor([&] { return account(s2) == "own8"; })) << c.everything();
  VnModifyParms* other = plain(j2, "theirs");
  EXPECT_EQ(modifyAs("varnuser2", cm, *other), 1);
  other->rel_ref("test");
  VnModifyParms* stolen = request<VnModifyParms>("varnuser1", beta, "");
  stolen->addOp(ACCOUNT_NO, Element::allocate_string("stolen"));
  stolen->joblist.insert(string(j2.c_str()));
  std::string why;
  ASSERT_EQ(commandstamp::stamp(*stolen, beta, "beta", why), 0) << why;
  EXPECT_EQ(modifyAs("varnuser2", cm, *stolen), 1);
  stolen->rel_ref("test");
  EXPECT_TRUE(waitFor([&] { return fileContains(c.cmLog(), "it does not come from a daemon of this cluster"); }))
      << c.everything();
  EXPECT_EQ(account(s2), "own8");
}

}  // namespace
