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
#include <sstream>
#include <memory>
#include <string>
#include <thread>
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

using MultiClusterSubmit = TwoClustersTest;

const char kJob[] = "#!/bin/sh\n#VNR executable = /bin/true\n#VNR cluster_list = beta\n";

// beta's daemon stopped (SIGKILL), the jobs its queue holds.
std::vector<std::string> betaQueueOnceKilled(TwoClusters& t) {
  t.beta_schedd->signal(SIGKILL);
  t.beta_schedd->wait(10000);
  return storedJobs(t.beta.c.spool());
}

// How beta's queue lists `job` of varnuser1 sent from alpha.
std::string sentByVarnuser1(const std::string& job) {
  return job + " varnuser1 " + std::to_string(getpwnam("varnuser1")->pw_uid) + " from alpha";
}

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

TEST_F(MultiClusterSubmit, AJobSubmittedAtAlphaForBetaIsSentThereAndLeavesNothingAtAlpha) {
  TwoClusters t;
  ASSERT_TRUE(t.ready()) << t.why;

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
  EXPECT_EQ(betaQueueOnceKilled(t), std::vector<std::string>{sentByVarnuser1(job)});
  t.alpha.c.schedd().signal(SIGKILL);
  t.alpha.c.schedd().wait(10000);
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
TEST_F(MultiClusterSubmit, AJobSentFromAlphaRunsAtBetaAsItsMappedUserAndCompletesThere) {
  TwoClusters t(true, 0, Beta::Running);
  ASSERT_TRUE(t.ready()) << t.why;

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
TEST_F(MultiClusterSubmit, AClusterInputFileSentFromAlphaIsThereForTheJobAtBetaAsItsOwners) {
  TwoClusters t(true, 0, Beta::Running);
  ASSERT_TRUE(t.ready()) << t.why;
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
TEST_F(MultiClusterSubmit, ASentJobWhoseNodeDaemonAtBetaIsKilledEndsAtBetaAndNothingComesBackToAlpha) {
  TwoClusters t(true, 0, Beta::Running);
  ASSERT_TRUE(t.ready()) << t.why;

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
TEST_F(MultiClusterSubmit, AStoppedBetaGivesTheSubmitterItsOutcomeWithinTheBounds) {
  TwoClusters t;
  ASSERT_TRUE(t.ready()) << t.why;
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
  EXPECT_EQ(betaQueueOnceKilled(t), std::vector<std::string>{sentByVarnuser1(second)});
  t.alpha.c.schedd().signal(SIGKILL);
  t.alpha.c.schedd().wait(10000);
  EXPECT_TRUE(storedJobs(t.alpha.c.spool()).empty());
}

// alpha's daemon is killed while it sends a job to a beta that is not up
// yet (the submitter is told that the outcome did not come): started
// again, it sends the job again and never gives it to alpha's central
// manager; beta takes it and nothing of it stays at alpha.
TEST_F(MultiClusterSubmit, AJobBeingSentWhenAlphaStopsIsSentAgainAtItsStart) {
  TwoClusters t;
  ASSERT_TRUE(t.ready(false)) << t.why;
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
TEST_F(MultiClusterSubmit, ARefusingOrUnreachableBetaGivesTheSubmitterTheOutcomeAndNothingStays) {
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
    ASSERT_TRUE(t.ready(k.kind != Unreachable)) << t.why;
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

// beta's user proxy of this build behind a first stage that, once armed,
// does `action` as root in the daemon's child (its parent is beta's
// job-queue daemon) before the proxy runs: the reception is held up
// between its first and second acknowledgement.  `action` finds the
// hook's folder in $HOOK; the hook leaves "held" there when it fires.
struct HookedProxy {
  HookedProxy(TwoClusters& t, const std::string& action) {
    ::chmod(dir.path().c_str(), 0755);
    const std::string real = std::string(VARN_BUILD_DIR) + "/userproxy/vnuserproxy";
    std::ofstream(dir.file("vnuserproxy")) << "#!/bin/sh\nHOOK='" << dir.path()
                                           << "'\nif [ \"$(id -u)\" = 0 ] && [ -f \"$HOOK/armed\" ]; then\n"
                                           << "  rm -f \"$HOOK/armed\"\n  touch \"$HOOK/held\"\n  " << action
                                           << "\nfi\nexec '" << real << "' \"$@\"\n";
    ::chmod(dir.file("vnuserproxy").c_str(), 0755);
    for (const std::string& f : {t.beta.c.var("CONFIG"), t.beta.c.var("VARN_CONFIG_FILE")}) {
      std::string cfg = harness::readFile(f), out;
      std::istringstream lines(cfg);
      for (std::string line; std::getline(lines, line);) {
        const bool bin = line.rfind("BIN", 0) == 0 && line.find('=') != std::string::npos &&
                         line.substr(0, line.find('=')).find_first_not_of("BIN \t") == std::string::npos;
        out += (bin ? "BIN = " + dir.path() : line) + "\n";
        hooked = hooked || bin;
      }
      std::ofstream(f) << out;
    }
  }
  std::string armed() const { return dir.file("armed"); }
  void arm() { std::ofstream(armed()) << ""; }
  harness::TempDir dir;
  bool hooked = false;
};

// A user's cluster list naming a cluster this multicluster does not know,
// or a name with control bytes: the submitter is told, and alpha keeps
// nothing.
TEST_F(MultiClusterSubmit, AnOrdinaryUsersJobForAClusterNobodyKnowsIsRefusedAndNothingStays) {
  TwoClusters t;
  ASSERT_TRUE(t.ready()) << t.why;
  for (const char* list : {"gamma", "be\x01ta", "gamma beta"}) {
    SCOPED_TRACE(list);
    std::string out;
    const int rc = t.submit(std::string("#!/bin/sh\n#VNR executable = /bin/true\n#VNR cluster_list = ") + list + "\n",
                            out);
    EXPECT_NE(rc, 0) << out;
    EXPECT_EQ(out.find("has been submitted"), std::string::npos) << out;
    EXPECT_EQ(out.find('\x01'), std::string::npos) << out;
    EXPECT_NE(out.find("gamma") == std::string::npos ? out.find("be") : out.find("gamma"), std::string::npos) << out;
    EXPECT_TRUE(waitFor([&] { return spoolJobFiles(t.alpha.c.spool()).empty(); })) << t.everything();
  }
  EXPECT_EQ(t.alpha.c.peerConnections(t.alpha.c.cmLog(), 7), 0);
  EXPECT_TRUE(spoolJobFiles(t.beta.c.spool()).empty());
  EXPECT_FALSE(fileContains(t.beta.c.log(), "Receiving remote job"));
}

// beta's daemon is stopped (SIGSTOP) between its first and second
// acknowledgement: alpha's tries end at their bounds, the submitter gets
// the final reply and alpha keeps nothing; beta, let go on, finds that
// its sender gave up and keeps nothing of the job either.
TEST_F(MultiClusterSubmit, ABetaStoppedBetweenItsAcknowledgementsKeepsNothingOfTheJobItsSenderGaveUp) {
  TwoClusters t;
  ASSERT_TRUE(t.ok) << t.why;
  HookedProxy hook(t, "kill -STOP $PPID");
  ASSERT_TRUE(hook.hooked) << harness::readFile(t.beta.c.var("CONFIG"));
  ASSERT_TRUE(t.ready()) << t.why;
  hook.arm();
  std::string out;
  const int rc = t.submit(kJob, out, "varnuser1", 600000);
  t.beta_schedd->signal(SIGCONT);
  EXPECT_EQ(rc, 3) << out << t.everything();
  EXPECT_NE(out.find("assigned to remote inbound Schedd"), std::string::npos) << out;
  EXPECT_EQ(out.find("has been submitted"), std::string::npos) << out;
  EXPECT_TRUE(waitFor([&] { return spoolJobFiles(t.alpha.c.spool()).empty(); })) << t.everything();
  const std::string job = t.alpha.c.var("HOST") + ".1";
  EXPECT_TRUE(waitFor([&] {
    return fileContains(t.beta.c.log(), "gave up on remote job " + job) ||
           fileContains(t.beta.c.log(), "Job " + job + " has been submitted");
  })) << t.everything();
  EXPECT_TRUE(fileContains(t.beta.c.log(), "gave up on remote job " + job + " before it was stored; it is not kept."))
      << t.everything();
  EXPECT_TRUE(waitFor([&] { return spoolJobFiles(t.beta.c.spool()).empty(); })) << t.everything();
  EXPECT_EQ(t.beta.c.peerConnections(t.beta.c.cmLog(), 7), 0);
  EXPECT_TRUE(betaQueueOnceKilled(t).empty());
  expectNothingAtAlpha(t, job + ".0");
}

// beta's daemon is killed (SIGKILL) in the middle of a reception: the
// submitter is told the job failed and alpha keeps nothing; beta, started
// again, holds nothing of the job and takes the next one.
TEST_F(MultiClusterSubmit, ABetaKilledInTheMiddleOfAReceptionKeepsNothingOfItAfterItsStart) {
  TwoClusters t;
  ASSERT_TRUE(t.ok) << t.why;
  HookedProxy hook(t, "kill -KILL $PPID; exit 1");
  ASSERT_TRUE(hook.hooked);
  ASSERT_TRUE(t.ready()) << t.why;
  hook.arm();
  std::string out;
  EXPECT_EQ(t.submit(kJob, out, "varnuser1", 600000), 3) << out << t.everything();
  EXPECT_EQ(out.find("has been submitted"), std::string::npos) << out;
  EXPECT_TRUE(waitFor([&] { return spoolJobFiles(t.alpha.c.spool()).empty(); })) << t.everything();
  t.beta_schedd->wait(10000);
  const std::vector<std::string> left = spoolJobFiles(t.beta.c.spool());
  ASSERT_TRUE(t.startBetaSchedd()) << t.everything();
  // What the killed reception had received is gone once beta is up again.
  EXPECT_TRUE(waitFor([&] { return spoolJobFiles(t.beta.c.spool()).empty(); }))
      << testing::PrintToString(spoolJobFiles(t.beta.c.spool())) << " (before the start: "
      << testing::PrintToString(left) << ")\n" << t.everything();
  ASSERT_EQ(t.submit(kJob, out), 0) << out << t.everything();
  const std::string first = t.alpha.c.var("HOST") + ".1", second = t.alpha.c.var("HOST") + ".2";
  EXPECT_TRUE(waitFor([&] { return t.beta.c.peerConnections(t.beta.c.cmLog(), 7) == 1; })) << t.everything();
  EXPECT_EQ(betaQueueOnceKilled(t), std::vector<std::string>{sentByVarnuser1(second)});
  expectNothingAtAlpha(t, first + ".0");
}

// The submitter is killed while it waits for the outcome: alpha sends the
// job on, beta takes it once, nothing stays at alpha, and alpha's log
// says what the submitter did not hear.
TEST_F(MultiClusterSubmit, ASubmitterKilledWhileItWaitsLosesNothingAndTheLogHasTheOutcome) {
  TwoClusters t;
  ASSERT_TRUE(t.ok) << t.why;
  HookedProxy hook(t, "while [ ! -f \"$HOOK/go\" ]; do sleep 0.1; done");
  ASSERT_TRUE(hook.hooked);
  ASSERT_TRUE(t.ready()) << t.why;
  const std::string go = hook.dir.file("go");
  hook.arm();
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
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(hook.dir.file("held")); })) << t.everything();
  ASSERT_TRUE(waitFor([&] { return fileContains(said, "assigned to remote inbound Schedd"); })) << t.everything();
  for (int pid : harness::pidsInTree(submitter.pid(), "vnrsubmit")) ::kill(pid, SIGKILL);
  submitter.wait(60000);
  std::ofstream(go) << "";
  const std::string job = t.alpha.c.var("HOST") + ".1";
  EXPECT_TRUE(waitFor([&] {
    return fileContains(t.alpha.c.log(), "the submitter of " + job + " went away before it heard (return code 0): Job " +
                                             job + " has been submitted to cluster \"beta\".");
  }, 120000)) << t.everything();
  EXPECT_TRUE(fileContains(t.alpha.c.log(), "Job " + job + " has been submitted to cluster \"beta\""));
  EXPECT_TRUE(waitFor([&] { return t.beta.c.peerConnections(t.beta.c.cmLog(), 7) == 1; }, 120000))
      << t.everything();
  EXPECT_EQ(betaQueueOnceKilled(t), std::vector<std::string>{sentByVarnuser1(job)});
  expectNothingAtAlpha(t, job + ".0");
}

// Jobs go to one inbound daemon side by side: while beta holds up the
// reception of one job, the next one alpha sends there is taken and its
// submitter told; the first then ends as it would alone.
TEST_F(MultiClusterSubmit, AJobHeldUpAtBetaDoesNotHoldUpTheNextJobForIt) {
  TwoClusters t;
  ASSERT_TRUE(t.ok) << t.why;
  HookedProxy hook(t, "while [ ! -f \"$HOOK/go\" ]; do sleep 0.1; done");
  ASSERT_TRUE(hook.hooked);
  ASSERT_TRUE(t.ready()) << t.why;
  hook.arm();
  std::string held_out;
  std::thread held([&] { held_out.clear(); (void)t.submit(kJob, held_out); });
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(hook.dir.file("held")); })) << t.everything();
  std::string out;
  const int rc = t.submit(kJob, out);
  const std::string first = t.alpha.c.var("HOST") + ".1", second = t.alpha.c.var("HOST") + ".2";
  // The first job's exchange had not ended (one after the other, the
  // second could only go once the first's wait for its acknowledgement
  // had run out).
  const bool first_unended = !fileContains(t.alpha.c.log(), "Cannot receive acknowledgement for job " + first);
  std::ofstream(hook.dir.file("go")) << "";
  held.join();
  EXPECT_EQ(rc, 0) << out << t.everything();
  EXPECT_TRUE(first_unended) << t.everything();
  EXPECT_NE(out.find("Job " + second + " has been submitted to cluster \"beta\"."), std::string::npos) << out;
  EXPECT_NE(held_out.find("Job " + first + " has been submitted to cluster \"beta\"."), std::string::npos)
      << held_out << t.everything();
  EXPECT_TRUE(waitFor([&] { return t.beta.c.peerConnections(t.beta.c.cmLog(), 7) == 2; })) << t.everything();
  EXPECT_EQ(betaQueueOnceKilled(t).size(), 2u);
  expectNothingAtAlpha(t, first + ".0");
}

}  // namespace
