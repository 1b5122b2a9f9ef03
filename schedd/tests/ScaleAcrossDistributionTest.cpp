// A scale-across job of alpha copied to the clusters that take part in it
// (173), the failures reported to alpha's central manager (183), the maps
// a cluster sends for it (108) and the jobs another cluster's central
// manager asks for (181).  The test plays the central managers: alpha's
// own (from this machine) and beta's (127.0.0.12); beta's job-queue
// daemon is the real one.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "lib/model/ClusterInfo.h"
#include "lib/model/Credential.h"
#include "lib/model/StepVars.h"
#include "lib/model/VnMCluster.h"
#include "schedd/core/VxClusterAttribute.h"
#include "schedd/tests/TwoClusters.h"

namespace {

constexpr const char kBetaCm[] = "127.0.0.12";

// alpha with a scale-across job (1), a job without cluster information
// (2) and a cluster gamma that has no inbound daemon; beta's central
// manager is 127.0.0.12.  Both clusters have alpha for their main
// scale-across cluster, unless beta is no `member`.
struct Distribution {
  explicit Distribution(bool member = true) {
    if (!t.ok) return;
    const std::string main = "\n    main_scale_across_cluster = true";
    TwoClusters::insertAfter(t.alpha, "\nalpha: type = cluster", main);
    if (member) TwoClusters::insertAfter(t.beta, "\nalpha: type = cluster", main);
    TwoClusters::insertAfter(t.alpha, "\nbeta: type = cluster",
                             std::string("\n    central_manager = ") + kBetaCm +
                                 "\n    central_manager_port = " + std::to_string(harness::freePort()));
    TwoClusters::append(t.alpha, "\ngamma: type = cluster\n    ssl = true\n");
    t.alpha.c.storeOneStep(1, {}, [](size_t) { return 0; }, [&](VxJob* j, VxStep* st) { fill(j, st, true); });
    t.alpha.c.storeOneStep(2, {}, [](size_t) { return 0; }, [&](VxJob* j, VxStep* st) { fill(j, st, false); });
    std::ofstream(t.alpha.c.spool() + "/job000001.jcf") << "#!/bin/sh\n#VNR executable = /bin/true\n#VNR job_type = parallel\n#VNR node = 2\n";
  }
  void fill(VxJob* j, VxStep* st, bool with_cluster) {
    j->submit_host = t.alpha.c.var("HOST").c_str();
    j->scheduler_id = "_Varnock_scheduler_ID_";
    j->api_port = -1;
    auto* cred = new Credential();
    cred->user_name = "varnuser1";
    cred->uid = getpwnam("varnuser1")->pw_uid;
    cred->gid = getpwnam("varnuser1")->pw_gid;
    j->credential(*cred);
    auto* vars = new StepVars();
    vars->iwd = "/tmp";
    vars->step_flags |= StepVars::STEPVARS_FLAG_SCALE_ACROSS;
    st->setStepVars(vars);
    if (!with_cluster) return;
    auto* info = new ClusterInfo();
    info->get_ref("test");
    info->submitting_cluster = info->scheduling_cluster = info->requested_cluster = "alpha";
    info->requested_cluster_list.insert(string("alpha"));
    info->submitting_user = "varnuser1";
    j->cluster_info = info;
  }
  // alpha with a central manager that acknowledges failure reports, and
  // beta.
  bool start() {
    return t.ok && t.alpha.c.startPeers("183: ?s ?i ?s i:1 eor\n") && t.alpha.c.startSchedd() &&
           harness::waitForPort("127.0.0.1", t.alpha.ssl_port) && t.startBeta("7: ?raw i:0 eor\n");
  }
  std::string job(int n) const { return t.alpha.c.var("HOST") + "." + std::to_string(n); }
  std::string step(int n) const { return t.alpha.c.stepId(n, 0); }
  // `steps` sent to alpha's daemon from `source` (this machine: alpha's
  // central manager): the exit code, then what was read.
  std::string from(const std::string& source, int cmd, const std::vector<std::string>& steps, int wait_ms = 30000) {
    std::vector<std::string> argv = {harness::program("vnpeer"), "send", "-h", "127.0.0.1", "-p",
                                     std::to_string(t.alpha.c.streamPort())};
    if (!source.empty()) argv.insert(argv.end(), {"-b", source});
    argv.push_back(std::to_string(cmd));
    argv.insert(argv.end(), steps.begin(), steps.end());
    std::string out;
    const int rc = harness::run(argv, out, wait_ms);
    return std::to_string(rc) + ":" + out;
  }
  // A failure report for `cluster` with `reason` reached alpha's central
  // manager.
  bool reported(const std::string& cluster, int reason) {
    const std::string line = "RECV string " + step(1) + "\nRECV int " + std::to_string(reason) + "\nRECV string " +
                             cluster + "\n";
    return harness::waitFor([&] { return harness::readFile(t.alpha.c.cmLog()).find(line) != std::string::npos; });
  }
  TwoClusters t;
};

class ScaleAcrossDistribution : public TwoClustersTest {};

// 173 copies the job to the usable named clusters, each copy marked
// distributing, after every step names them; a cluster that is not
// configured, or has no inbound daemon, gets a failure report with reason
// 0 and no copy.  A job not here answers 1, one without cluster
// information 2.
TEST_F(ScaleAcrossDistribution, CopiesGoToTheUsableClustersAfterTheStepsNameThem) {
  Distribution d;
  ASSERT_TRUE(d.start()) << d.t.why << d.t.everything();
  EXPECT_EQ(d.from("", DistributeJobCmd, {"s:" + d.job(9), "esa:beta", "eor", "?i"}), "0:int 1\n");
  EXPECT_EQ(d.from("", DistributeJobCmd, {"s:" + d.job(2), "esa:beta", "eor", "?i"}), "0:int 2\n");
  EXPECT_EQ(d.from("", DistributeJobCmd, {"s:" + d.job(1), "esa:beta;gamma;delta", "eor", "?i"}), "0:int 0\n")
      << d.t.everything();
  EXPECT_TRUE(d.reported("gamma", 0)) << harness::readFile(d.t.alpha.c.cmLog()) << d.t.everything();
  EXPECT_TRUE(d.reported("delta", 0)) << harness::readFile(d.t.alpha.c.cmLog());
  EXPECT_TRUE(harness::fileContains(d.t.alpha.c.log(), "6381-259 No inbound_hosts are configured for the remote "
                                                       "cluster \"gamma\"."));
  EXPECT_TRUE(harness::fileContains(d.t.alpha.c.log(), "The remote cluster \"delta\" is not configured."));
  // beta has its copy, marked distributing: it is not one of its own jobs.
  ASSERT_TRUE(harness::waitFor([&] {
    return harness::fileContains(d.t.beta.c.log(), "RemoteJobCmd: job " + d.job(1) + " is received.");
  })) << d.t.everything();
  const std::string log = harness::readFile(d.t.alpha.c.log());
  const size_t named = log.find("SA: Step " + d.step(1) + " spreads over beta  ");
  const size_t sent = log.find("Sending job " + d.job(1) + " to remote Schedd " + kBetaHost);
  ASSERT_NE(named, std::string::npos) << log;
  ASSERT_NE(sent, std::string::npos) << log;
  EXPECT_LT(named, sent);
  EXPECT_EQ(log.find("spreads over gamma"), std::string::npos);
  EXPECT_EQ(log.find("Sending job " + d.job(1) + " to remote Schedd " + kBetaHost, sent + 1), std::string::npos);
  // The job stays alpha's.
  EXPECT_FALSE(harness::fileContains(d.t.alpha.c.log(), "Removing the local copy of job " + d.job(1)));
  // beta's central manager has the copy, and beta keeps no job of it.
  EXPECT_TRUE(harness::waitFor([&] {
    return harness::fileContains(d.t.beta.c.log(), "SA: delete the distributing SA job " + d.job(1));
  })) << d.t.everything();
  EXPECT_TRUE(harness::waitFor([&] { return d.t.beta.c.peerConnections(d.t.beta.c.cmLog(), JobNewCmd) > 0; }));
  EXPECT_EQ(harness::countLines(d.t.beta.c.log(), "has been submitted to cluster"),
            harness::countLines(d.t.beta.c.log(), "SA: Job " + d.job(1) + " has been submitted to cluster \"beta\""));
  EXPECT_TRUE(harness::waitFor([&] { return spoolJobFiles(d.t.beta.c.spool()).empty(); }))
      << spoolJobFiles(d.t.beta.c.spool()).size();
  d.t.beta_schedd->stop(3000);
  EXPECT_TRUE(storedJobs(d.t.beta.c.spool()).empty());
  EXPECT_EQ(harness::readFile(d.t.alpha.c.cmLog()).find("RECV string beta\n"), std::string::npos);
}

// A cluster that does not take part in scale-across refuses the copy: a
// failure report for it, and the job stays alpha's.
TEST_F(ScaleAcrossDistribution, AClusterThatTakesNoPartRefusesItsCopy) {
  Distribution d(false);
  ASSERT_TRUE(d.start()) << d.t.why << d.t.everything();
  ASSERT_EQ(d.from("", DistributeJobCmd, {"s:" + d.job(1), "esa:beta", "eor", "?i"}), "0:int 0\n");
  EXPECT_TRUE(d.reported("beta", 0)) << harness::readFile(d.t.alpha.c.cmLog()) << d.t.everything();
  EXPECT_TRUE(harness::fileContains(d.t.beta.c.log(), "This cluster beta is not configured to allow scale-across jobs."));
  EXPECT_FALSE(harness::fileContains(d.t.beta.c.log(), "SA: Job " + d.job(1) + " has been submitted"));
  EXPECT_FALSE(harness::fileContains(d.t.alpha.c.log(), "Removing the local copy of job " + d.job(1)));
}

// 108 installs one cluster's maps in the step; one without a job map
// empties the job map and keeps the credential map; the step is stored with
// them and read back after a restart.  181 from beta's central manager
// gives it the job with beta's maps; for a cluster none of the jobs uses
// it gives nothing.
TEST_F(ScaleAcrossDistribution, TheMapsOfAClusterAreKeptWithTheStepAndGoToThatClustersCentralManager) {
  Distribution d;
  TwoClusters::append(d.t.alpha, std::string("\nepsilon: type = cluster\n    central_manager = 127.0.0.13\n"
                                             "    central_manager_port = ") +
                                     std::to_string(harness::freePort()) + "\n");
  ASSERT_TRUE(d.start()) << d.t.why << d.t.everything();
  // No entry for beta yet.
  EXPECT_EQ(d.from("", SendJobMapCmd, {"s:beta", "s:" + d.job(1), "i:1", "d:0a0b", "i:0", "eor", "?i"}),
            "0:int 0\n");
  EXPECT_EQ(d.from("", SendJobMapCmd, {"s:beta", "s:" + d.job(7), "i:0", "i:0", "eor", "?i"}), "0:int 0\n");
  ASSERT_EQ(d.from("", DistributeJobCmd, {"s:" + d.job(1), "esa:beta", "eor", "?i"}), "0:int 0\n");
  const std::vector<std::string> ask = {"s:beta", "eor", "?e", "?i", "?d", "?i", "?d", "?i", "?i"};
  const std::string job_line = "element " + std::to_string(VN_JobType) + " job " + d.job(1) + " owner varnuser1";
  auto maps = [&](const std::string& job_map, const std::string& cred_map) {
    std::string s;
    s += job_map.empty() ? "int 0\n" : "int " + std::to_string(VN_VarVxClusterAttributeJobMap) + "\ndatum " + job_map + "\n";
    s += cred_map.empty() ? "int 0\n" : "int " + std::to_string(VN_VarVxClusterAttributeCredMap) + "\ndatum " + cred_map + "\n";
    return s;
  };
  auto sent = [&](const std::vector<std::string>& steps) {
    std::string got = d.from(kBetaCm, RemoteSendAllJobsCmd, steps);
    return got;
  };
  ASSERT_EQ(d.from("", SendJobMapCmd, {"s:beta", "s:" + d.job(1), "i:1", "d:0a0b", "i:1", "d:cafe", "eor", "?i"}),
            "0:int 1\n");
  std::string got = sent(ask);
  EXPECT_EQ(got.find("0:" + job_line), 0u) << got;
  EXPECT_NE(got.find(maps("0a0b", "cafe") + "int 29\nint 1\n"), std::string::npos) << got;
  // Without a job map: the job map is emptied, the credential map stays.
  ASSERT_EQ(d.from("", SendJobMapCmd, {"s:beta", "s:" + d.job(1), "i:0", "i:0", "eor", "?i"}), "0:int 1\n");
  got = sent({"s:beta", "eor", "?e", "?i", "?i", "?d", "?i", "?i"});
  EXPECT_NE(got.find(maps("", "cafe") + "int 29\nint 1\n"), std::string::npos) << got;
  // Stored with the step: a restarted daemon has them.
  d.t.alpha.c.schedd().stop(3000);
  ASSERT_TRUE(d.t.alpha.c.startSchedd()) << d.t.everything();
  got = sent({"s:beta", "eor", "?e", "?i", "?i", "?d", "?i", "?i"});
  EXPECT_NE(got.find(maps("", "cafe") + "int 29\nint 1\n"), std::string::npos) << got << d.t.everything();
  // A cluster that none of the jobs spreads over.
  EXPECT_EQ(d.from("127.0.0.13", RemoteSendAllJobsCmd, {"s:epsilon", "eor", "?i", "?i"}), "0:int 29\nint 0\n");
}

// Only alpha's central manager distributes and sends maps; only another
// cluster's central manager gets jobs, and only its own cluster's.
TEST_F(ScaleAcrossDistribution, OnlyTheRightCentralManagersAreServed) {
  Distribution d;
  ASSERT_TRUE(d.start()) << d.t.why << d.t.everything();
  std::string tooMany = "beta";
  for (int i = 0; i < 256; ++i) tooMany += ";beta";
  struct Row {
    const char* what;
    const char* user;  // "" for the daemon user
    std::string source;
    int cmd;
    std::vector<std::string> steps;
    std::string answer;
  };
  const Row rows[] = {
      {"a distribution by a user", "varnuser1", "", DistributeJobCmd, {"s:" + d.job(1), "esa:beta", "eor", "?i"}, "3:"},
      {"a distribution from beta's central manager", "", kBetaCm, DistributeJobCmd,
       {"s:" + d.job(1), "esa:beta", "eor", "?i"}, "3:"},
      {"maps from a user", "varnuser1", "", SendJobMapCmd, {"s:beta", "s:" + d.job(1), "i:0", "i:0", "eor", "?i"}, "3:"},
      {"maps from beta's central manager", "", kBetaCm, SendJobMapCmd,
       {"s:beta", "s:" + d.job(1), "i:0", "i:0", "eor", "?i"}, "3:"},
      {"jobs asked by alpha's own central manager", "", "", RemoteSendAllJobsCmd, {"s:beta", "eor", "?i"}, "3:"},
      {"jobs asked from beta's gateway", "", kBetaHost, RemoteSendAllJobsCmd, {"s:beta", "eor", "?i"}, "3:"},
      {"jobs asked by a user on beta's central manager", "varnuser1", kBetaCm, RemoteSendAllJobsCmd,
       {"s:beta", "eor", "?i"}, "3:"},
      {"another cluster's jobs asked by beta's central manager", "", kBetaCm, RemoteSendAllJobsCmd,
       {"s:gamma", "eor", "?i", "?i"}, "0:int 29\nint 0\n"},
      // Past the bounds: no answer, nothing done.
      {"a distribution naming more clusters than one may", "", "", DistributeJobCmd,
       {"s:" + d.job(1), "esa:" + tooMany, "eor", "?i"}, "3:"},
      {"a map longer than one may be", "", "", SendJobMapCmd,
       {"s:beta", "s:" + d.job(1), "i:1", "i:" + std::to_string(8 << 20), "eor", "?i"}, "3:"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<std::string> argv;
    if (*r.user) argv = {"/usr/sbin/runuser", "-u", r.user, "--"};
    argv.insert(argv.end(), {harness::program("vnpeer"), "send", "-h", "127.0.0.1", "-p",
                             std::to_string(d.t.alpha.c.streamPort())});
    if (!r.source.empty()) argv.insert(argv.end(), {"-b", r.source});
    argv.push_back(std::to_string(r.cmd));
    argv.insert(argv.end(), r.steps.begin(), r.steps.end());
    std::string o;
    const std::string got = std::to_string(harness::run(argv, o, 30000)) + ":" + o;
    EXPECT_EQ(got.substr(0, r.answer.size()), r.answer) << got;
  }
  EXPECT_TRUE(harness::fileContains(d.t.alpha.c.log(), "asked for the jobs of cluster gamma; none sent."));
  EXPECT_TRUE(harness::fileContains(d.t.alpha.c.log(), "can't receive cluster list"));
  EXPECT_TRUE(harness::fileContains(d.t.alpha.c.log(), "SA: Failed to route job map buffer from CM"));
  // Nothing was distributed.
  EXPECT_FALSE(harness::fileContains(d.t.alpha.c.log(), "spreads over"));
}

// A 181 whose asker stops reading part way: the walk stops at the job that
// cannot go, and the number it counts is that of the jobs sent before it.
TEST_F(ScaleAcrossDistribution, ARoutingFailurePartWayStopsTheWalkAndCountsTheJobsSentBeforeIt) {
  Distribution d;
  constexpr int kJobs = 4;
  // Each job's step spreads over beta, the first with two small maps, the
  // others with two of 4 MiB each: more than the connection holds unread.
  const std::string small = "ab", bytes(4 * 1024 * 1024, 'm');
  for (int n = 11; n < 11 + kJobs; ++n)
    ASSERT_TRUE(d.t.alpha.c.storeOneStep(n, {}, [](size_t) { return 0; }, [&](VxJob* j, VxStep* st) {
      d.fill(j, st, true);
      Element* key = Element::allocate_string("beta");
      auto* beta = static_cast<VnMCluster*>(VnMCluster::allocate(*key));
      Element::discard(key);
      st->addStepCluster(beta);
      beta->rel_ref("test");
      UiLink<VnMCluster>* at = nullptr;
      st->stepCluster(string("beta"), at);
      VxClusterAttribute* a = st->clusterAttribute(at);
      const std::string& map = n == 11 ? small : bytes;
      a->cluster_job_map = new datum(map.data(), static_cast<int>(map.size()));
      a->cluster_cred_map = new datum(map.data(), static_cast<int>(map.size()));
    }));
  ASSERT_TRUE(d.start()) << d.t.why << d.t.everything();
  // The asker reads the first job and then nothing (for longer than the
  // daemon waits for a peer that takes nothing).
  const std::string got =
      d.from(kBetaCm, RemoteSendAllJobsCmd, {"s:beta", "eor", "?e", "?i", "?d", "?i", "?d", "sleep:45000"}, 120000);
  EXPECT_EQ(got.find("0:element " + std::to_string(VN_JobType) + " job " + d.job(11) + " "), 0u) << got;
  EXPECT_NE(got.find("datum 6162\n"), std::string::npos) << got;
  const std::string log = d.t.alpha.c.log();
  ASSERT_TRUE(harness::waitFor([&] { return harness::fileContains(log, "Routed "); }, 120000)) << d.t.everything();
  const int routing = harness::countLines(log, "Routing job ");
  const std::string text = harness::readFile(log);
  const size_t at = text.find("Routed ");
  const int counted = std::atoi(text.c_str() + at + 7);
  EXPECT_EQ(harness::countLines(log, "Error encountered routing job " + d.t.alpha.c.var("HOST")), 1) << text;
  EXPECT_EQ(counted, routing - 1) << text;
  EXPECT_GE(counted, 1);
  EXPECT_LT(counted, kJobs);
}

// A daemon of no multicluster answers 3.
TEST(ScaleAcrossDistributionAlone, AClusterOfNoMulticlusterAnswersThree) {
  std::string why;
  if (!usable(why)) GTEST_SKIP() << why;
  ScheddTestCluster c;
  ASSERT_TRUE(c.storeOneStep(1, {}, [](size_t) { return 0; }, [](VxJob* j, VxStep*) {
    auto* info = new ClusterInfo();
    info->get_ref("test");
    info->requested_cluster_list.insert(string("alpha"));
    j->cluster_info = info;
  }));
  ASSERT_TRUE(c.startPeers() && c.startSchedd()) << c.output();
  std::string out;
  ASSERT_EQ(c.send(DistributeJobCmd, {"s:" + c.var("HOST") + ".1", "esa:beta", "eor", "?i"}, out), 0) << out;
  EXPECT_EQ(out, "int 3\n") << c.output();
  EXPECT_TRUE(harness::fileContains(c.log(), "DistributeJob: A mult-cluster environment is not configured"));
}

}  // namespace
