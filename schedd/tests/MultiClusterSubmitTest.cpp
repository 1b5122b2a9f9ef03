// Two clusters of one multicluster, each with its own job-queue daemon,
// stand-in central manager and keys from the real vnrclusterauth: alpha's
// daemon (this machine's name) is alpha's outbound gateway, beta's daemon
// runs under the name 127.0.0.9 (a host-name namespace of its own) and is
// beta's inbound gateway.  A user submits at alpha with the real vnrsubmit
// a job whose cluster list names beta: alpha sends it over TLS, beta takes
// it as its own user, and the submitter hears each stage and the outcome;
// nothing of the job stays at alpha.  A beta that refuses or cannot be
// reached gives the submitter the final reply, and nothing stays anywhere.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "lib/model/ClusterInfo.h"
#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/process/SslSecurity.h"
#include "lib/store/JobQueue.h"
#include "schedd/core/StepAccess.h"
#include "schedd/tests/ScheddTestCluster.h"
#include "schedd/tests/TwoClusters.h"
#include "tests/harness/Harness.h"

namespace {

using harness::fileContains;
using harness::waitFor;
using testutil::ScheddTestCluster;

const char kJob[] = "#!/bin/sh\n#VNR executable = /bin/true\n#VNR cluster_list = beta\n";

// Nothing of the sent step at alpha: no job files, no announcement, no
// history record, and (alpha's daemon killed) no queued job.
void expectNothingAtAlpha(TwoClusters& t, const std::string& step) {
  EXPECT_TRUE(waitFor([&] { return spoolJobFiles(t.alpha.c.spool()).empty(); })) << t.everything();
  EXPECT_EQ(t.alpha.c.peerConnections(t.alpha.c.cmLog(), 7), 0);
  EXPECT_EQ(harness::historyRecords(t.alpha.c.var("HOST"), t.alpha.c.spool()).count(step), 0u);
  EXPECT_TRUE(t.alpha.c.schedd().running());
  t.alpha.c.schedd().signal(SIGKILL);
  t.alpha.c.schedd().wait(10000);
  EXPECT_TRUE(storedJobs(t.alpha.c.spool()).empty());
}

TEST(MultiClusterSubmit, AJobSubmittedAtAlphaForBetaIsSentThereAndLeavesNothingAtAlpha) {
  std::string why;
  if (!usable(why)) GTEST_SKIP() << why;
  TwoClusters t;
  ASSERT_TRUE(t.ok) << t.why;
  ASSERT_TRUE(t.start()) << t.everything() << t.alpha.c.output();

  std::string out;
  ASSERT_EQ(t.submit(kJob, out), 0) << out << t.everything();
  const std::string job = t.alpha.c.var("HOST") + ".1";
  for (const std::string& said :
       {"vnrsubmit: Job " + job + " assigned to local outbound Schedd " + t.alpha.c.var("HOST") + ".",
        "vnrsubmit: Job " + job + " assigned to remote inbound Schedd " + kBetaHost + ".",
        "vnrsubmit: Job " + job + " has been submitted to cluster \"beta\".",
        "vnrsubmit: job \"" + job + "\" submitted with 1 step."})
    EXPECT_NE(out.find(said), std::string::npos) << said << "\n" << out;
  EXPECT_LT(out.find("local outbound"), out.find("remote inbound")) << out;
  EXPECT_LT(out.find("remote inbound"), out.find("has been submitted")) << out;

  // beta announced it; alpha did not, and keeps nothing of it.
  EXPECT_TRUE(waitFor([&] { return t.beta.c.peerConnections(t.beta.c.cmLog(), 7) == 1; })) << t.everything();
  EXPECT_TRUE(fileContains(t.beta.c.log(), "Job " + job + " has been submitted to cluster \"beta\""));
  EXPECT_TRUE(waitFor([&] { return spoolJobFiles(t.alpha.c.spool()).empty(); })) << t.everything();
  EXPECT_EQ(t.alpha.c.peerConnections(t.alpha.c.cmLog(), 7), 0);
  EXPECT_TRUE(t.alpha.c.schedd().running());
  EXPECT_TRUE(t.beta_schedd->running());

  // beta's queue holds it, owned by beta's varnuser1; alpha's holds none.
  t.beta_schedd->signal(SIGKILL);
  t.beta_schedd->wait(10000);
  t.alpha.c.schedd().signal(SIGKILL);
  t.alpha.c.schedd().wait(10000);
  EXPECT_EQ(storedJobs(t.beta.c.spool()),
            std::vector<std::string>{job + " varnuser1 " + std::to_string(getpwnam("varnuser1")->pw_uid) +
                                     " from alpha"});
  EXPECT_TRUE(storedJobs(t.alpha.c.spool()).empty());
}

// A job that notes who ran it (its output is in the submit folder).
const char kNotingJob[] =
    "#!/bin/sh\n#VNR job_name = noted\n#VNR output = noted.out\n#VNR error = noted.err\n"
    "#VNR notification = never\n#VNR cluster_list = beta\nid -un\nid -u\n";

// With beta a whole cluster, the job alpha sends runs there as beta's
// varnuser1 and completes: its output is his, its history record is at
// beta, and alpha keeps nothing of it (no queued job, no file, no record,
// no announcement).
TEST(MultiClusterSubmit, AJobSentFromAlphaRunsAtBetaAsItsMappedUserAndCompletesThere) {
  std::string why;
  if (!usable(why)) GTEST_SKIP() << why;
  TwoClusters t(true, 0, Beta::Running);
  ASSERT_TRUE(t.ok) << t.why;
  ASSERT_TRUE(t.start()) << t.everything() << t.alpha.c.output();

  std::string out;
  ASSERT_EQ(t.submit(kNotingJob, out), 0) << out << t.everything();
  const std::string job = t.alpha.c.var("HOST") + ".1", step = job + ".0";
  EXPECT_NE(out.find("vnrsubmit: Job " + job + " has been submitted to cluster \"beta\"."), std::string::npos)
      << out;
  const std::vector<std::string> records = t.betaRecordsOf(step);
  ASSERT_EQ(records.size(), 1u) << t.everything();
  EXPECT_EQ(records.back().rfind("COMPLETED", 0), 0u) << records.back() << t.everything();
  EXPECT_TRUE(fileContains(t.beta.c.log(), "Job " + job + " has been submitted to cluster \"beta\""));

  // It ran as varnuser1: his output, his name and uid in it.
  const passwd* pw = getpwnam("varnuser1");
  ASSERT_NE(pw, nullptr);
  const std::string noted = t.alpha.c.file("work") + "/noted.out";
  struct stat st {};
  ASSERT_EQ(stat(noted.c_str(), &st), 0) << t.everything();
  EXPECT_EQ(st.st_uid, pw->pw_uid);
  EXPECT_EQ(harness::readFile(noted), "varnuser1\n" + std::to_string(pw->pw_uid) + "\n");

  EXPECT_NE(t.betaDaemon("Varn_schedd"), 0) << t.everything();
  expectNothingAtAlpha(t, step);
}

// A job naming a cluster input file: alpha's proxy reads it as the owner,
// beta's writes it where the job named, as beta's varnuser1 (owner-only),
// the job reads it there, and the copy goes with the job.  A
// file the owner cannot read refuses the job at the submitter with the
// reason, and beta keeps nothing of it.
TEST(MultiClusterSubmit, AClusterInputFileSentFromAlphaIsThereForTheJobAtBetaAsItsOwners) {
  std::string why;
  if (!usable(why)) GTEST_SKIP() << why;
  TwoClusters t(true, 0, Beta::Running);
  ASSERT_TRUE(t.ok) << t.why;
  ASSERT_TRUE(t.start()) << t.everything() << t.alpha.c.output();
  const passwd* pw = getpwnam("varnuser1");
  ASSERT_NE(pw, nullptr);
  const std::string work = t.alpha.c.file("work"), there = ownedFolder(work + "/at-beta", *pw);
  putFile(work + "/in.txt", "payload\n", 0640, pw->pw_uid, pw->pw_gid);
  putFile(work + "/secret.txt", "root's\n", 0600, 0, 0);
  auto jobNaming = [&](const std::string& file) {
    return "#!/bin/sh\n#VNR job_name = fed\n#VNR output = fed.out\n#VNR error = fed.err\n"
           "#VNR notification = never\n#VNR cluster_list = beta\n#VNR cluster_input_file = " +
           file + ", " + there + "/copy\ncat " + there + "/copy\nstat -c '%a %U' " + there + "/copy\n";
  };

  std::string out;
  ASSERT_EQ(t.submit(jobNaming("in.txt"), out), 0) << out << t.everything();
  const std::string job = t.alpha.c.var("HOST") + ".1", step = job + ".0";
  EXPECT_NE(out.find("has been submitted to cluster \"beta\"."), std::string::npos) << out;
  const std::vector<std::string> records = t.betaRecordsOf(step);
  ASSERT_EQ(records.size(), 1u) << t.everything();
  EXPECT_EQ(records.back().rfind("COMPLETED", 0), 0u) << records.back() << t.everything();
  // The copy has the source's mode, and is the owner's there.
  EXPECT_EQ(harness::readFile(work + "/fed.out"), "payload\n640 varnuser1\n") << t.everything();
  // The copy goes with the job's spool files; the original stays.
  EXPECT_TRUE(waitFor([&] { return !std::filesystem::exists(there + "/copy"); })) << t.everything();
  EXPECT_EQ(harness::readFile(work + "/in.txt"), "payload\n");

  out.clear();
  EXPECT_EQ(t.submit(jobNaming(work + "/secret.txt"), out), 3) << out << t.everything();
  const std::string refused = t.alpha.c.var("HOST") + ".2";
  EXPECT_EQ(out.find("has been submitted"), std::string::npos) << out;
  EXPECT_NE(out.find("secret.txt"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(there + "/copy"));
  EXPECT_TRUE(waitFor([&] { return spoolJobFiles(t.beta.c.spool()).empty(); })) << t.everything();
  EXPECT_TRUE(t.betaRecordsOf(refused + ".0", 0).empty());
  expectNothingAtAlpha(t, refused + ".0");
}

// beta's node daemon is killed while the job alpha sent runs there: beta
// handles the job as any job of a lost node daemon (the node daemon its
// master starts again takes the step back, and the job ends there with
// its record), and nothing of it comes back to alpha.
TEST(MultiClusterSubmit, ASentJobWhoseNodeDaemonAtBetaIsKilledEndsAtBetaAndNothingComesBackToAlpha) {
  std::string why;
  if (!usable(why)) GTEST_SKIP() << why;
  TwoClusters t(true, 0, Beta::Running);
  ASSERT_TRUE(t.ok) << t.why;
  ASSERT_TRUE(t.start()) << t.everything() << t.alpha.c.output();

  std::string out;
  ASSERT_EQ(t.submit("#!/bin/sh\n#VNR job_name = held\n#VNR output = held.out\n#VNR error = held.err\n"
                     "#VNR notification = never\n#VNR cluster_list = beta\n"
                     "echo $$ > held.pid\nwhile [ ! -f go ]; do sleep 1; done\necho went\n",
                     out),
            0)
      << out << t.everything();
  const std::string job = t.alpha.c.var("HOST") + ".1", step = job + ".0";
  const std::string work = t.alpha.c.file("work");
  const int task = t.notedTask("held");
  ASSERT_GT(task, 0) << t.everything();
  const int startd = t.betaDaemon("Varn_startd");
  ASSERT_GT(startd, 0) << t.everything();
  ASSERT_EQ(kill(startd, SIGKILL), 0);
  ASSERT_TRUE(waitFor([&] {
    const int now = t.betaDaemon("Varn_startd");
    return now != 0 && now != startd;
  }, 180000)) << t.everything();
  EXPECT_TRUE(harness::alive(task)) << "the task ended with its node daemon";
  std::ofstream(work + "/go") << "";

  const std::vector<std::string> records = t.betaRecordsOf(step);
  ASSERT_EQ(records.size(), 1u) << t.everything();
  EXPECT_EQ(records.back().rfind("COMPLETED", 0), 0u) << records.back() << t.everything();
  EXPECT_EQ(harness::readFile(work + "/held.out"), "went\n");
  expectNothingAtAlpha(t, step);
}

// beta's job-queue daemon is stopped (SIGSTOP: its port takes connections,
// nobody answers) when alpha sends it a job: every try ends at its bound,
// the submitter gets the final reply (6317-837) and alpha keeps nothing;
// beta, let go on, finds only connections its peer gave up, keeps nothing
// of them and takes the next job.
TEST(MultiClusterSubmit, AStoppedBetaGivesTheSubmitterItsOutcomeWithinTheBounds) {
  std::string why;
  if (!usable(why)) GTEST_SKIP() << why;
  TwoClusters t;
  ASSERT_TRUE(t.ok) << t.why;
  ASSERT_TRUE(t.start()) << t.everything() << t.alpha.c.output();
  t.beta_schedd->signal(SIGSTOP);
  std::string out;
  // Five tries of at most half a minute each, and their pauses; far below
  // the submitter's own bound of eleven minutes.
  const int rc = t.submit(kJob, out, "varnuser1", 600000);
  t.beta_schedd->signal(SIGCONT);
  EXPECT_EQ(rc, 3) << out << t.everything();
  EXPECT_NE(out.find("assigned to local outbound Schedd"), std::string::npos) << out;
  EXPECT_NE(out.find("6317-837 The job "), std::string::npos) << out << t.everything();
  EXPECT_EQ(out.find("has been submitted"), std::string::npos) << out;
  EXPECT_TRUE(waitFor([&] { return spoolJobFiles(t.alpha.c.spool()).empty(); })) << t.everything();
  EXPECT_EQ(t.alpha.c.peerConnections(t.alpha.c.cmLog(), 7), 0);

  ASSERT_EQ(t.submit(kJob, out), 0) << out << t.everything();
  const std::string second = t.alpha.c.var("HOST") + ".2";
  EXPECT_NE(out.find("Job " + second + " has been submitted to cluster \"beta\"."), std::string::npos) << out;
  EXPECT_TRUE(waitFor([&] { return t.beta.c.peerConnections(t.beta.c.cmLog(), 7) == 1; })) << t.everything();
  t.beta_schedd->signal(SIGKILL);
  t.beta_schedd->wait(10000);
  t.alpha.c.schedd().signal(SIGKILL);
  t.alpha.c.schedd().wait(10000);
  EXPECT_EQ(storedJobs(t.beta.c.spool()),
            std::vector<std::string>{second + " varnuser1 " + std::to_string(getpwnam("varnuser1")->pw_uid) +
                                     " from alpha"});
  EXPECT_TRUE(storedJobs(t.alpha.c.spool()).empty());
}

// alpha's daemon is killed while it sends a job to a beta that is not up
// yet (the submitter is told that the outcome did not come): started
// again, it sends the job again and never gives it to alpha's central
// manager; beta takes it and nothing of it stays at alpha.
TEST(MultiClusterSubmit, AJobBeingSentWhenAlphaStopsIsSentAgainAtItsStart) {
  std::string why;
  if (!usable(why)) GTEST_SKIP() << why;
  TwoClusters t;
  ASSERT_TRUE(t.ok) << t.why;
  ASSERT_TRUE(t.start(false)) << t.everything() << t.alpha.c.output();
  const std::string dir = t.alpha.c.file("work");
  std::filesystem::create_directories(dir);
  chmod(dir.c_str(), 0777);
  std::ofstream(dir + "/job.cmd") << kJob;
  chmod((dir + "/job.cmd").c_str(), 0644);
  const std::string said = t.alpha.c.file("vnrsubmit.out");
  harness::Process submitter({"/usr/sbin/runuser", "-u", "varnuser1", "--", "/usr/bin/env",
                              "VARN_CONFIG_FILE=" + t.alpha.c.var("VARN_CONFIG_FILE"), "/bin/sh", "-c",
                              "cd '" + dir + "' && exec '" + std::string(VARN_BUILD_DIR) +
                                  "/platform/submit/vnrsubmit' job.cmd"},
                             said);
  const std::string log = t.alpha.c.log();
  ASSERT_TRUE(waitFor([&] { return fileContains(log, "Cannot receive acknowledgement") ||
                                   fileContains(log, "left the queue after") ||
                                   fileContains(said, "assigned to local outbound Schedd"); }))
      << t.everything();
  t.alpha.c.schedd().signal(SIGKILL);
  t.alpha.c.schedd().wait(10000);
  const int status = submitter.wait(60000);
  ASSERT_TRUE(WIFEXITED(status)) << harness::readFile(said);
  EXPECT_EQ(WEXITSTATUS(status), 3) << harness::readFile(said);
  EXPECT_TRUE(fileContains(said, "ended the exchange before it told the outcome")) << harness::readFile(said);
  EXPECT_FALSE(spoolJobFiles(t.alpha.c.spool()).empty());

  ASSERT_TRUE(t.startBeta()) << t.everything();
  ASSERT_TRUE(t.alpha.c.startSchedd()) << t.everything();
  const std::string job = t.alpha.c.var("HOST") + ".1";
  EXPECT_TRUE(waitFor([&] { return fileContains(log, "Job " + job + " was being sent to cluster beta"); }))
      << t.everything();
  EXPECT_TRUE(waitFor([&] { return t.beta.c.peerConnections(t.beta.c.cmLog(), 7) == 1; }, 60000)) << t.everything();
  EXPECT_TRUE(waitFor([&] { return spoolJobFiles(t.alpha.c.spool()).empty(); })) << t.everything();
  EXPECT_EQ(t.alpha.c.peerConnections(t.alpha.c.cmLog(), 7), 0);
  t.alpha.c.schedd().signal(SIGKILL);
  t.alpha.c.schedd().wait(10000);
  EXPECT_TRUE(storedJobs(t.alpha.c.spool()).empty());
}

// beta refuses (drained: 6; not inbound for alpha: 5; a job of root: 2) or
// cannot be reached
// (after five tries "6317-837", return code -2): the submitter has the
// final reply and its message, and neither cluster keeps the job.
TEST(MultiClusterSubmit, ARefusingOrUnreachableBetaGivesTheSubmitterTheOutcomeAndNothingStays) {
  std::string why;
  if (!usable(why)) GTEST_SKIP() << why;
  enum Kind { Drained, NotInbound, RootOwner, Unreachable };
  struct Case {
    Kind kind;
    const char* name;
    std::string said;
  } cases[] = {
      {Drained, "drained", "is in the drained state."},
      {NotInbound, "not inbound", "6381-258 Remote Schedd 127.0.0.9 is not configured as an inbound_hosts"},
      {RootOwner, "root owner", "Remote Schedd 127.0.0.9 received an invalid copy of Job "},
      {Unreachable, "unreachable", "6317-837 The job "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TwoClusters t(k.kind != NotInbound, k.kind == Unreachable ? harness::freePort() : 0);
    ASSERT_TRUE(t.ok) << t.why;
    ASSERT_TRUE(t.start(k.kind != Unreachable)) << t.everything() << t.alpha.c.output();
    std::string out;
    if (k.kind == Drained) {
      ASSERT_EQ(t.beta.c.send(DrainCmd, {}, out), 0) << out;
      ASSERT_TRUE(waitFor([&] { return fileContains(t.beta.c.log(), "DRAIN_COMMAND: Schedd is draining."); }))
          << t.everything();
    }
    EXPECT_EQ(t.submit(kJob, out, k.kind == RootOwner ? "root" : "varnuser1"), 3) << out << t.everything();
    EXPECT_NE(out.find("assigned to local outbound Schedd"), std::string::npos) << out;
    EXPECT_NE(out.find(k.said), std::string::npos) << out << t.everything();
    EXPECT_EQ(out.find("has been submitted"), std::string::npos) << out;
    EXPECT_TRUE(waitFor([&] { return spoolJobFiles(t.alpha.c.spool()).empty(); })) << t.everything();
    EXPECT_EQ(t.alpha.c.peerConnections(t.alpha.c.cmLog(), 7), 0);
    if (k.kind != Unreachable) {
      EXPECT_TRUE(spoolJobFiles(t.beta.c.spool()).empty());
      EXPECT_EQ(t.beta.c.peerConnections(t.beta.c.cmLog(), 7), 0);
    }
    t.alpha.c.schedd().signal(SIGKILL);
    t.alpha.c.schedd().wait(10000);
    EXPECT_TRUE(storedJobs(t.alpha.c.spool()).empty());
  }
}

}  // namespace
