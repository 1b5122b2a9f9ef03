// Cluster beta is back (116 at alpha): alpha's job-queue daemon resets
// beta's central manager (180), and beta's stand-in asks that daemon for
// the scale-across jobs that spread over beta (181) and logs them.
// Alpha here is the daemon's cluster (its machine, its own stand-in
// central manager, two fake node machines) and the scale-across main
// cluster; beta's central manager is a second stand-in of this build, on
// a machine of its own (a network namespace with its own MUNGE daemon),
// with a configuration of its own.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "lib/model/ClusterInfo.h"
#include "lib/net/MungeAuth.h"
#include "schedd/tests/StoredSteps.h"
#include "tests/harness/NetNamespaces.h"
#include "tests/harness/PeerWords.h"

using namespace testutil;

namespace {

using harness::textListWords;

struct SharedJobs {
  SharedJobs() : c({"SCHEDD_DEBUG=D_DAEMON D_FULLDEBUG D_MCLUSTER"}), net(1), beta_cm_port(harness::freePort()) {
    if (!net.ok()) {
      why = "network namespaces: " + net.error();
      return;
    }
    beta_cm_host = net[0].address;
    std::filesystem::create_directories(dir());
    // On beta's machine the bridge's address is alpha's daemon's machine;
    // what alpha's daemon sends beta's machine names that address, as a
    // second machine's credentials do.
    const std::string hosts = "/etc/netns/" + net[0].ns + "/hosts";
    const std::string table = harness::readFile(hosts);
    std::ofstream(hosts) << net.gateway() << " " << c.var("HOST") << "\n" << table;
    const std::string alpha_munge = net.startGatewayMunge(c.var("LOG")), beta_munge = net.startMunge(0, dir());
    if (alpha_munge.empty() || beta_munge.empty()) {
      why = "munged: " + net.error();
      return;
    }
    test_munge = mungeSocket();
    setMungeSocket(alpha_munge.c_str());
    const std::string base = harness::readFile(c.var("CONFIG"));
    std::ofstream(c.var("CONFIG"))
        << "MUNGE_SOCKET = " << alpha_munge << "\n"
        << base << "\nalpha: type = cluster\n    local = true\n    main_scale_across_cluster = true\n    inbound_hosts = "
        << c.var("HOST") << "\nbeta: type = cluster\n    inbound_hosts = 127.0.0.5\n    central_manager = "
        << beta_cm_host << "\n    central_manager_port = " << beta_cm_port << "\n";
    // beta's stand-in: the same machines, its own port and MUNGE daemon,
    // beta the local cluster; alpha's daemon reached at its port.
    std::string cfg = std::regex_replace(base, std::regex("(^|\n)NEGOTIATOR_STREAM_PORT = [^\n]*"), "");
    cfg = std::regex_replace(cfg, std::regex("\nCENTRAL_MANAGER_LIST = [^\n]*"), "\nCENTRAL_MANAGER_LIST = " + beta_cm_host);
    std::ofstream(dir() + "/Varn_config")
        << "MUNGE_SOCKET = " << beta_munge << "\nNEGOTIATOR_STREAM_PORT = " << beta_cm_port << "\n"
        << cfg
        << "\nbeta: type = cluster\n    local = true\n    inbound_hosts = 127.0.0.5\n    central_manager_port = "
        << beta_cm_port << "\nalpha: type = cluster\n    main_scale_across_cluster = true\n    inbound_hosts = "
        << c.var("HOST") << "\n    inbound_schedd_port = " << c.var("SCHEDD_PORT") << "\n";
    std::ofstream(dir() + "/Varn.cfg") << std::regex_replace(harness::readFile(c.var("VARN_CONFIG_FILE")),
                                                             std::regex("VarnConfig = [^\n]*"),
                                                             "VarnConfig = " + dir() + "/Varn_config");
  }
  ~SharedJobs() {
    beta_cm.stop(3000);
    if (!beta_cm_host.empty()) setMungeSocket(test_munge.c_str());
  }

  std::string dir() const { return c.var("LOG") + "/beta"; }
  std::string betaCmLog() const { return dir() + "/NegotiatorLog"; }

  // Job `number` of varnuser1: an idle scale-across step whose job names
  // alpha and beta.
  bool storeJob(int number) {
    return c.storeOneStep(number, {}, [](size_t) { return 0; }, [&](VxJob* job, VxStep* st) {
      job->job_name = "spread";
      job->submit_time = 1700000000;
      auto* cred = new Credential();
      cred->initFromUser("varnuser1");
      job->credential(*cred);
      st->state = Step::STATE_IDLE;
      auto* vars = new StepVars();
      vars->notification = StepVars::NOTIFY_NEVER;
      vars->iwd = "/tmp";
      vars->step_flags |= StepVars::STEPVARS_FLAG_SCALE_ACROSS;
      st->setStepVars(vars);
      auto* info = new ClusterInfo();
      info->get_ref("test");
      info->submitting_cluster = info->scheduling_cluster = info->requested_cluster = "alpha";
      info->requested_cluster_list.insert(string("alpha"));
      info->requested_cluster_list.insert(string("beta"));
      info->submitting_user = "varnuser1";
      job->cluster_info = info;
    });
  }
  ::testing::AssertionResult start() {
    if (!why.empty()) return ::testing::AssertionFailure() << why;
    if (!storeJob(1) || !storeJob(2)) return ::testing::AssertionFailure() << "the jobs cannot be stored";
    if (!c.startNodes("103: ?raw i:0 eor\n") || !c.startNegotiator() || !c.startResourceManager() ||
        !c.startSchedd())
      return ::testing::AssertionFailure() << c.everything();
    beta_cm = harness::Process(net.run(0, {"/usr/bin/env", "VARN_CONFIG_FILE=" + dir() + "/Varn.cfg",
                                           std::string(VARN_BUILD_DIR) + "/platform/negotiator/Varn_negotiator", "-f",
                                           "-L", betaCmLog()}),
                               betaCmLog() + ".out");
    if (!harness::waitForPort(beta_cm_host, beta_cm_port, 30000))
      return ::testing::AssertionFailure() << harness::readFile(betaCmLog() + ".out") << harness::readFile(betaCmLog());
    return ::testing::AssertionSuccess();
  }
  int logged(const std::string& text) const { return harness::countLines(c.log(), text); }
  std::string everything() {
    return c.everything() + "\n--- beta's NegotiatorLog\n" + harness::readFile(betaCmLog()) +
           harness::readFile(betaCmLog() + ".out");
  }

  DispatchCluster c;
  // beta's machine (first: its processes end before it), its address, the
  // stand-in's port and the stand-in.
  harness::NetNamespaces net;
  std::string beta_cm_host;
  int beta_cm_port;
  harness::Process beta_cm;
  std::string test_munge, why;
};

bool usable(std::string& why) {
  if (geteuid() != 0) return why = "needs root (the central manager's orders come from the daemon user)", false;
  if (!harness::mungeRunning()) return why = "needs munged", false;
  if (!getpwnam("varnuser1")) return why = "needs the test user varnuser1", false;
  return harness::NetNamespaces::usableWith({"varnuser1"}, why);
}

TEST(ScaleAcrossReset, BetaBackHasItsCentralManagerFetchTheJobsThatSpreadOverIt) {
  std::string why;
  if (!usable(why)) GTEST_SKIP() << why;
  SharedJobs f;
  ASSERT_TRUE(f.start());
  // Alpha's stand-in has its daemon spread both jobs over beta.
  for (int n : {1, 2})
    ASSERT_TRUE(harness::waitFor([&] { return f.logged("SA: Step " + f.c.stepId(n, 0) + " spreads over beta") > 0; },
                                 120000))
        << f.everything();
  ASSERT_TRUE(harness::waitFor(
      [&] { return harness::countLines(f.c.cmLog(), "Machine information (19) for " + f.c.var("HOST")) > 0; }, 60000))
      << f.everything();
  std::string out;
  ASSERT_EQ(f.c.sendTo(std::atoi(f.c.var("NEGOTIATOR_PORT").c_str()), RefetchJobsTx,
                       testutil::cat({{"i:1"}, textListWords({"beta"}), {"eor", "?i"}}), out),
            0)
      << out;
  EXPECT_TRUE(harness::waitFor([&] { return f.logged("Queuing reset to cluster beta.") > 0; }, 60000))
      << f.everything();
  const std::string job1 = f.c.var("HOST") + ".1", job2 = f.c.var("HOST") + ".2";
  EXPECT_TRUE(harness::waitFor(
      [&] {
        return harness::countLines(f.betaCmLog(), "2 scale-across jobs of cluster alpha spread over this cluster (from ") >
               0;
      },
      120000))
      << f.everything();
  const std::string log = harness::readFile(f.betaCmLog());
  EXPECT_NE(log.find("Reset from "), std::string::npos) << log;
  EXPECT_NE(log.find(": " + job1 + " " + job2), std::string::npos) << log;
  EXPECT_TRUE(harness::fileContains(f.c.log(), "Routed 2 jobs to cluster beta.")) << f.everything();
}

}  // namespace
