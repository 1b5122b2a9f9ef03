// Another cluster of the multicluster goes down and comes back: the
// stand-in central manager tells this cluster's job-queue daemon (187,
// 116), which marks the cluster, vacates the steps named and queues a
// reset (180) to the other cluster's central manager.
// The cluster here is "beta" (the daemon's machine, the stand-in central
// manager, two fake node machines); "alpha" is another cluster whose
// central manager is a fake one (vnpeer) on 127.0.0.4; "gamma" names no
// central manager.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "schedd/tests/StoredSteps.h"
#include "tests/harness/PeerWords.h"

using namespace testutil;

namespace {

using harness::textListWords;

constexpr const char kAlphaCm[] = "127.0.0.4";

struct FailureCluster {
  FailureCluster() : c({"SCHEDD_DEBUG=D_DAEMON D_FULLDEBUG D_MCLUSTER"}), alpha_cm_port(harness::freePort(kAlphaCm)) {
    std::ofstream(c.var("CONFIG"), std::ios::app)
        << "\nbeta: type = cluster\n    local = true\n    inbound_hosts = " << c.var("HOST")
        << "\nalpha: type = cluster\n    inbound_hosts = 127.0.0.5\n    central_manager = " << kAlphaCm
        << "\n    central_manager_port = " << alpha_cm_port << "\ngamma: type = cluster\n    inbound_hosts = 127.0.0.6\n";
  }
  ~FailureCluster() { alpha_cm.stop(2000); }

  // A running step of job 1 on the first node, alpha's central manager,
  // then the cluster.
  ::testing::AssertionResult start() {
    if (!storeStep(c, 1, "varnuser1", Step::STATE_RUNNING, {kNodes[0]}))
      return ::testing::AssertionFailure() << "the step cannot be stored";
    const std::string script = c.var("LOG") + "/alpha_cm.script";
    std::ofstream(script) << "180: ?raw\n";
    alpha_cm = harness::Process({harness::program("vnpeer"), "listen", "-a", kAlphaCm, "-p",
                                 std::to_string(alpha_cm_port), "-l", alphaCmLog(), "-s", script},
                                alphaCmLog() + ".out");
    if (!harness::waitForPort(kAlphaCm, alpha_cm_port) || !c.startNodes("103: ?raw i:0 eor\n") ||
        !c.startNegotiator() || !c.startResourceManager() || !c.startSchedd())
      return ::testing::AssertionFailure() << c.everything();
    return ::testing::AssertionSuccess();
  }
  std::string alphaCmLog() const { return c.var("LOG") + "/alpha_cm.log"; }
  int resetsAtAlpha() const { return c.peerConnections(alphaCmLog(), RemoteScheddResetCmd); }
  int logged(const std::string& text) const { return harness::countLines(c.log(), text); }
  bool waitLogged(const std::string& text, int at_least = 1) const {
    return harness::waitFor([&] { return logged(text) >= at_least; }, 60000);
  }
  // Sent as root (this machine is the central manager's) to `port`.
  int send(int port, int cmd, const std::vector<std::string>& words, std::string& out) {
    return c.sendTo(port, cmd, words, out);
  }
  int negotiatorPort() const { return std::atoi(c.var("NEGOTIATOR_PORT").c_str()); }

  DispatchCluster c;
  int alpha_cm_port;
  harness::Process alpha_cm;
};

bool usable(std::string& why) {
  if (geteuid() != 0) return why = "needs root (the central manager's orders come from the daemon user)", false;
  if (!harness::mungeRunning()) return why = "needs munged", false;
  if (!getpwnam("varnuser1")) return why = "needs the test user varnuser1", false;
  return true;
}

class ClusterFailure : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!usable(why)) GTEST_SKIP() << why;
  }
};

TEST_F(ClusterFailure, AlphaReportedDownHasItsStepsVacatedAndBackItsCentralManagerIsReset) {
  FailureCluster f;
  ASSERT_TRUE(f.start());
  const std::string step = f.c.stepId(1, 0);
  // The stand-in tells the daemons that reported to it.
  ASSERT_TRUE(harness::waitFor(
      [&] { return harness::countLines(f.c.cmLog(), "Machine information (19) for " + f.c.var("HOST")) > 0; }, 60000))
      << f.c.everything();
  std::string out;
  // An administrator's order to the stand-in: alpha is down, the step is
  // to be vacated.
  ASSERT_EQ(f.send(f.negotiatorPort(), ClusterFailureCmd, testutil::cat({{"s:alpha"}, textListWords({step}), {"eor", "?i"}}),
                   out), 0) << out;
  EXPECT_EQ(out, "int 1\n");
  EXPECT_TRUE(harness::waitFor([&] { return harness::countLines(f.c.cmLog(), "told to 1 job-queue daemons") == 1; }))
      << f.c.everything();
  ASSERT_TRUE(f.waitLogged("Received cluster name alpha from Central Manager on")) << f.c.everything();
  EXPECT_TRUE(f.waitLogged("Cluster alpha is marked down.")) << f.c.everything();
  EXPECT_TRUE(f.waitLogged("Found corresponding ScheddStep for " + step)) << f.c.everything();
  EXPECT_TRUE(f.waitLogged("Step " + step + " queueing vacate order to " + kNodes[0] + ".")) << f.c.everything();
  EXPECT_EQ(f.logged("VACATE_PENDING(new)"), 1) << f.c.everything();
  EXPECT_TRUE(harness::waitFor(
      [&] { return harness::countLines(f.c.cmLog(), "Cluster order 187 answered 1 by") > 0; }, 60000))
      << f.c.everything();
  EXPECT_EQ(f.resetsAtAlpha(), 0);

  // Alpha is back: marked up, contact asked for, a reset to its central
  // manager.
  ASSERT_EQ(f.send(f.negotiatorPort(), RefetchJobsTx, testutil::cat({{"i:1"}, textListWords({"alpha"}), {"eor", "?i"}}), out),
            0) << out;
  EXPECT_EQ(out, "int 1\n");
  EXPECT_TRUE(f.waitLogged("Cluster alpha is marked up.")) << f.c.everything();
  EXPECT_TRUE(f.waitLogged("Requesting contact with the central manager of cluster alpha.")) << f.c.everything();
  EXPECT_TRUE(f.waitLogged("Queuing reset to cluster alpha.")) << f.c.everything();
  EXPECT_TRUE(harness::waitFor([&] { return f.resetsAtAlpha() == 1; }, 60000)) << f.c.everything();
}

// The daemon's own answers, each sent as its central manager (or not).
TEST_F(ClusterFailure, EachReportIsAnsweredAsItsSenderAndContentSay) {
  FailureCluster f;
  ASSERT_TRUE(f.start());
  const int port = f.c.streamPort();
  std::string out;

  // A failure report for a cluster that is not configured: answered 1, the
  // listed steps are still looked for.
  ASSERT_EQ(f.send(port, ClusterFailureCmd, testutil::cat({{"s:nowhere"}, textListWords({"nohost.9.0"}), {"eor", "?i"}}), out),
            0) << out;
  EXPECT_EQ(out, "int 1\n");
  EXPECT_TRUE(f.waitLogged("Could not find corresponding ScheddStep for nohost.9.0.")) << f.c.everything();
  EXPECT_EQ(f.logged("Cluster nowhere is marked down."), 0);

  // Alpha already up, conditional: no contact asked for, but a reset.
  ASSERT_EQ(f.send(port, RefetchJobsTx, testutil::cat({{"i:1"}, textListWords({"alpha", "nowhere"}), {"eor", "?i"}}), out), 0)
      << out;
  EXPECT_EQ(out, "int 1\n");
  EXPECT_TRUE(f.waitLogged("Queuing reset to cluster alpha.", 1)) << f.c.everything();
  EXPECT_EQ(f.logged("Requesting contact with the central manager of cluster"), 0);
  EXPECT_TRUE(harness::waitFor([&] { return f.resetsAtAlpha() == 1; }, 60000)) << f.c.everything();

  // Not conditional: every cluster whose jobs are fetched again (alpha,
  // which names its central manager; not gamma).
  ASSERT_EQ(f.send(port, RefetchJobsTx, {"i:0", "eor", "?i"}, out), 0) << out;
  EXPECT_EQ(out, "int 1\n");
  EXPECT_TRUE(f.waitLogged("Queuing reset to cluster alpha.", 2)) << f.c.everything();
  EXPECT_EQ(f.logged("Queuing reset to cluster gamma."), 0);
  EXPECT_TRUE(harness::waitFor([&] { return f.resetsAtAlpha() == 2; }, 60000)) << f.c.everything();

  // Gamma down and back: marked each time, also down over a
  // reconfiguration; it gets no reset (no central manager named).
  ASSERT_EQ(f.send(port, ClusterFailureCmd, testutil::cat({{"s:gamma"}, textListWords({}), {"eor", "?i"}}), out), 0) << out;
  EXPECT_EQ(out, "int 1\n");
  EXPECT_TRUE(f.waitLogged("Cluster gamma is marked down.")) << f.c.everything();
  const int configured = f.logged("init_wakeup_timers: Set SCHEDD_INTERVAL to");
  f.c.schedd().signal(SIGHUP);
  ASSERT_TRUE(f.waitLogged("init_wakeup_timers: Set SCHEDD_INTERVAL to", configured + 1)) << f.c.everything();
  ASSERT_EQ(f.send(port, RefetchJobsTx, testutil::cat({{"i:1"}, textListWords({"gamma"}), {"eor", "?i"}}), out), 0) << out;
  EXPECT_TRUE(f.waitLogged("Cluster gamma is marked up.")) << f.c.everything();
  EXPECT_EQ(f.logged("Queuing reset to cluster gamma."), 0);

  // Records that cannot be read: no answer, nothing changes.
  struct Bad {
    int cmd;
    std::vector<std::string> words;
    const char* logged;
  };
  const std::vector<Bad> bad = {
      {ClusterFailureCmd, {"s:alpha", "i:70000", "i:5", "eor", "?i"}, "Error receiving transaction from Central Manager"},
      {ClusterFailureCmd, {"s:alpha", "i:1", "i:5", "s:" + std::string(2000, 'x'), "eor", "?i"},
       "Error receiving transaction from Central Manager"},
      {RefetchJobsTx, {"i:2", "eor", "?i"}, "Error encountered receiving cluster list."},
      {RefetchJobsTx, {"i:1", "i:-1", "i:5", "eor", "?i"}, "Error encountered receiving cluster list."},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.logged);
    const int before = f.logged(b.logged);
    EXPECT_EQ(f.send(port, b.cmd, b.words, out), 3) << out;  // no answer
    EXPECT_TRUE(f.waitLogged(b.logged, before + 1)) << f.c.everything();
  }
  EXPECT_EQ(f.logged("Cluster alpha is marked down."), 0);

  // From a wrong sender: refused by the command table, at the daemon and at
  // the stand-in; a reset to the stand-in is taken only from another
  // cluster's daemon.
  const int resets = f.logged("Queuing reset to cluster alpha.");
  for (int cmd : {ClusterFailureCmd, RefetchJobsTx}) {
    SCOPED_TRACE(cmd);
    const std::vector<std::string> words = cmd == ClusterFailureCmd
                                               ? testutil::cat({{"s:alpha"}, textListWords({}), {"eor", "?i"}})
                                               : testutil::cat({{"i:1"}, textListWords({"alpha"}), {"eor", "?i"}});
    EXPECT_EQ(f.c.sendAs("varnuser1", cmd, words, out), 3) << out;
    std::vector<std::string> argv = {"/usr/sbin/runuser", "-u", "varnuser1", "--", harness::program("vnpeer"), "send",
                                     "-h", "127.0.0.1", "-p", std::to_string(f.negotiatorPort()), std::to_string(cmd)};
    argv.insert(argv.end(), words.begin(), words.end());
    EXPECT_EQ(harness::run(argv, out, 20000), 3) << out;
  }
  EXPECT_EQ(f.send(f.negotiatorPort(), RemoteScheddResetCmd, {"eor", "?i"}, out), 3) << out;
  EXPECT_EQ(harness::countLines(f.c.cmLog(), "copies are answered anew"), 0) << harness::readFile(f.c.cmLog());
  EXPECT_EQ(f.logged("Cluster alpha is marked down."), 0);
  EXPECT_EQ(f.logged("Queuing reset to cluster alpha."), resets);

  // Alpha's central manager stops answering: the refetch is still answered
  // at once (the reset waits in its queue), and so is the next report.
  f.alpha_cm.stop(2000);
  ASSERT_EQ(f.send(port, RefetchJobsTx, testutil::cat({{"i:1"}, textListWords({"alpha"}), {"eor", "?i"}}), out), 0) << out;
  EXPECT_EQ(out, "int 1\n");
  EXPECT_TRUE(f.waitLogged("Queuing reset to cluster alpha.", resets + 1)) << f.c.everything();
  ASSERT_EQ(f.send(port, ClusterFailureCmd, testutil::cat({{"s:alpha"}, textListWords({}), {"eor", "?i"}}), out), 0) << out;
  EXPECT_EQ(out, "int 1\n");
  EXPECT_TRUE(f.waitLogged("Cluster alpha is marked down.")) << f.c.everything();
}

// Without a multicluster a refetch is answered 1 and does nothing else.
TEST_F(ClusterFailure, ARefetchWithoutAMulticlusterIsAnsweredAndDoesNothing) {
  ScheddTestCluster c({"SCHEDD_DEBUG=D_DAEMON D_FULLDEBUG D_MCLUSTER"});
  ASSERT_TRUE(c.startPeers() && c.startSchedd()) << c.output();
  std::string out;
  ASSERT_EQ(c.send(RefetchJobsTx, {"i:1", "i:1", "i:5", "s:alpha", "eor", "?i"}, out), 0) << out;
  EXPECT_EQ(out, "int 1\n");
  EXPECT_TRUE(harness::waitFor(
      [&] { return harness::countLines(c.log(), "Multi-cluster environment is not configured.") == 1; }))
      << c.output();
  EXPECT_EQ(harness::countLines(c.log(), "Queuing reset to cluster"), 0);
}

}  // namespace
