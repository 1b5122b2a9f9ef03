// A job for another cluster submitted at a job-queue daemon that is not an
// outbound daemon: it forwards the job (ForwardRemoteJobCmd 138) to an
// outbound daemon of its cluster, which takes it under a spool number of
// its own, as the owner the job names, and sends it on; the submitter,
// still waiting at the first daemon, hears every stage and the outcome.
// Alpha has two job-queue daemons here: its outbound daemon (this
// machine's name) and the forwarder, on a machine of its own.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "schedd/tests/TwoClusters.h"
#include "tests/harness/Harness.h"

namespace {

using harness::has;
using harness::readFile;
using harness::waitFor;

const char kJob[] =
    "#!/bin/sh\n#VNR job_name = forwarded\n#VNR output = forwarded.out\n#VNR error = forwarded.err\n"
    "#VNR notification = never\n#VNR cluster_list = beta\nid -un\n";

bool forwardUsable(std::string& why) {
  return usable(why) && harness::NetNamespaces::usableWith({"varnuser1"}, why);
}

// The job id in a submitter's "Job <id> assigned to ..." line, "" if none.
std::string assignedJob(const std::string& out) {
  const std::string tag = "Job ";
  const size_t at = out.find(tag);
  if (at == std::string::npos) return "";
  const size_t end = out.find(' ', at + tag.size());
  return end == std::string::npos ? "" : out.substr(at + tag.size(), end - at - tag.size());
}

// Once the job is through, neither of alpha's daemons keeps anything of it:
// its spools empty, and with the daemons (and `others`) stopped, their
// queues hold no job.
void expectAlphaKeepsNothing(TwoClusters& t, std::initializer_list<harness::Process*> others = {}) {
  EXPECT_TRUE(waitFor([&] { return spoolJobFiles(t.alpha.c.spool()).empty(); })) << t.everything();
  EXPECT_TRUE(waitFor([&] { return spoolJobFiles(t.forwarderSpool()).empty(); })) << t.everything();
  std::vector<harness::Process*> stop{t.forwarder.get(), &t.alpha.c.schedd()};
  stop.insert(stop.end(), others.begin(), others.end());
  for (harness::Process* p : stop) {
    p->signal(SIGKILL);
    p->wait(10000);
  }
  EXPECT_TRUE(storedJobs(t.forwarderSpool()).empty());
  EXPECT_TRUE(storedJobs(t.alpha.c.spool()).empty());
}

TEST(ForwardRemoteJob, AJobAtTheForwarderReachesBetaThroughTheOutboundDaemonAndNothingStaysAtAlpha) {
  std::string why;
  if (!forwardUsable(why)) GTEST_SKIP() << why;
  TwoClusters t(true, 0, Beta::QueueOnly, Alpha::WithForwarder);
  ASSERT_TRUE(t.ok) << t.why;
  ASSERT_TRUE(t.start()) << t.everything() << t.alpha.c.output();
  ASSERT_TRUE(t.startForwarder()) << t.everything();
  const std::string outbound = t.alpha.c.var("HOST");

  std::string out;
  const int rc = t.submitAtForwarder(kJob, out);
  EXPECT_EQ(rc, 0) << out << t.everything();
  const std::string id = assignedJob(out);
  ASSERT_FALSE(id.empty()) << out;
  // The job is the forwarder's (its id), sent by the outbound daemon.
  EXPECT_EQ(id, t.forwarder_host + ".1") << out;
  EXPECT_TRUE(has(out, "Job " + id + " assigned to local outbound Schedd " + outbound + ".")) << out;
  EXPECT_TRUE(has(out, "Job " + id + " assigned to remote inbound Schedd " + std::string(kBetaHost) + ".")) << out;
  EXPECT_TRUE(has(out, "Job " + id + " has been submitted to cluster \"beta\".")) << out;
  EXPECT_LT(out.find("assigned to local outbound"), out.find("assigned to remote inbound")) << out;
  EXPECT_LT(out.find("assigned to remote inbound"), out.find("has been submitted")) << out;

  // The outbound daemon took it under a spool number of its own, as its
  // owner; beta announced it.
  EXPECT_TRUE(has(readFile(t.alpha.c.log()), "Job " + id + ", forwarded by " + t.forwarder_host +
                                                 ", has the spool number"))
      << t.everything();
  EXPECT_TRUE(waitFor([&] { return t.beta.c.peerConnections(t.beta.c.cmLog(), 7) == 1; })) << t.everything();

  // Nothing of it stays in either of alpha's spools, nor in their queues;
  // beta's queue holds it, as beta's varnuser1.
  expectAlphaKeepsNothing(t, {t.beta_schedd.get()});
  EXPECT_EQ(t.alpha.c.peerConnections(t.alpha.c.cmLog(), 7), 0);
  EXPECT_EQ(storedJobs(t.beta.c.spool()),
            std::vector<std::string>{id + " varnuser1 " + std::to_string(getpwnam("varnuser1")->pw_uid) +
                                     " from alpha"});
}

// With beta a whole cluster, the forwarded job runs there as beta's
// varnuser1 and completes: its history record is at beta, its output is
// where it named, and neither of alpha's daemons keeps anything of it.
TEST(ForwardRemoteJob, AJobAtTheForwarderRunsAtARunningBetaAndCompletesThere) {
  std::string why;
  if (!forwardUsable(why)) GTEST_SKIP() << why;
  TwoClusters t(true, 0, Beta::Running, Alpha::WithForwarder);
  ASSERT_TRUE(t.ready()) << t.why;
  ASSERT_TRUE(t.startForwarder()) << t.everything();

  std::string out;
  ASSERT_EQ(t.submitAtForwarder(kJob, out), 0) << out << t.everything();
  const std::string id = t.forwarder_host + ".1", step = id + ".0";
  EXPECT_TRUE(has(out, "Job " + id + " has been submitted to cluster \"beta\".")) << out;
  const std::vector<std::string> records = t.betaRecordsOf(step);
  ASSERT_EQ(records.size(), 1u) << t.everything();
  EXPECT_EQ(records.back().rfind("COMPLETED", 0), 0u) << records.back() << t.everything();
  EXPECT_EQ(readFile(t.alpha.c.file("work") + "/forwarded.out"), "varnuser1\n") << t.everything();
  expectAlphaKeepsNothing(t);
}

// The outbound daemon takes a forwarded job only as an owner it may: root's
// job, which the forwarder took in, is refused there with its reason; the
// submitter hears the reason and "6381-374", and neither daemon keeps it.
TEST(ForwardRemoteJob, ARootJobForwardedIsRefusedByTheOutboundDaemonAndNothingStays) {
  std::string why;
  if (!forwardUsable(why)) GTEST_SKIP() << why;
  TwoClusters t(true, 0, Beta::QueueOnly, Alpha::WithForwarder);
  ASSERT_TRUE(t.ok) << t.why;
  ASSERT_TRUE(t.start()) << t.everything() << t.alpha.c.output();
  ASSERT_TRUE(t.startForwarder()) << t.everything();

  std::string out;
  EXPECT_NE(t.submitAtForwarder(kJob, out, "root"), 0) << out << t.everything();
  const std::string id = t.forwarder_host + ".1";
  EXPECT_TRUE(has(out, "the forwarded job names no owner this daemon takes")) << out << t.everything();
  EXPECT_TRUE(has(out, "6381-374 Error occured processing remote job " + id + ".")) << out;
  EXPECT_FALSE(has(out, "assigned to remote inbound")) << out;
  EXPECT_TRUE(has(readFile(t.alpha.c.log()), "Job " + id + ", forwarded by " + t.forwarder_host +
                                                 ": the forwarded job names no owner this daemon takes (\"root\"); "
                                                 "refused."))
      << t.everything();
  expectAlphaKeepsNothing(t);
  EXPECT_EQ(t.beta.c.peerConnections(t.beta.c.cmLog(), 7), 0);
}

// Beta refuses the job (its user is excluded there): beta's reason comes
// back over both hops, to the outbound daemon and on to the forwarder, and
// the submitter reads it before the outcome; nothing stays anywhere.
TEST(ForwardRemoteJob, BetasReasonForARefusalReachesTheSubmitterAtTheForwarderBeforeTheOutcome) {
  std::string why;
  if (!forwardUsable(why)) GTEST_SKIP() << why;
  TwoClusters t(true, 0, Beta::QueueOnly, Alpha::WithForwarder);
  ASSERT_TRUE(t.ok) << t.why;
  ASSERT_TRUE(TwoClusters::insertAfter(t.beta, "\nbeta: type = cluster\n", "    exclude_users = varnuser1\n"));
  ASSERT_TRUE(t.start()) << t.everything() << t.alpha.c.output();
  ASSERT_TRUE(t.startForwarder()) << t.everything();

  std::string out;
  EXPECT_EQ(t.submitAtForwarder(kJob, out), 3) << out << t.everything();
  const size_t reason = out.find("its user \"varnuser1\" is in exclude_users of cluster beta");
  const size_t outcome = out.find("received an invalid copy of Job " + t.forwarder_host + ".1");
  ASSERT_NE(reason, std::string::npos) << out << t.everything();
  ASSERT_NE(outcome, std::string::npos) << out;
  EXPECT_LT(out.find("assigned to local outbound Schedd"), reason) << out;
  EXPECT_LT(reason, outcome) << out;
  EXPECT_FALSE(has(out, "has been submitted")) << out;
  EXPECT_TRUE(waitFor([&] { return spoolJobFiles(t.forwarderSpool()).empty(); })) << t.everything();
  EXPECT_TRUE(waitFor([&] { return spoolJobFiles(t.alpha.c.spool()).empty(); })) << t.everything();
  EXPECT_TRUE(spoolJobFiles(t.beta.c.spool()).empty());
  EXPECT_EQ(t.beta.c.peerConnections(t.beta.c.cmLog(), 7), 0);
}

// 138 is taken only from a job-queue daemon of this cluster: root on a
// machine that runs none (beta's), or an ordinary user on the outbound
// daemon's own machine, is refused by the command's sender rule before a
// byte of the job is read; the outbound daemon keeps nothing and goes on.
TEST(ForwardRemoteJob, AForwardFromAnyoneButAJobQueueDaemonOfAlphaIsRefusedAndNothingIsKept) {
  std::string why;
  if (!usable(why)) GTEST_SKIP() << why;
  TwoClusters t;
  ASSERT_TRUE(t.ok) << t.why;
  ASSERT_TRUE(t.start(false)) << t.everything() << t.alpha.c.output();
  struct Row {
    const char* name;
    std::vector<std::string> as;  // the sender's user (empty: root)
    std::string from;             // the local address it connects from
    std::string refused;          // what alpha logs
  };
  const std::vector<Row> rows = {
      {"root on beta's machine", {}, kBetaHost, "(ForwardRemoteJobCmd) from user root (uid 0) on 127.0.0.9 refused"},
      {"varnuser1 on alpha's machine", {"/usr/sbin/runuser", "-u", "varnuser1", "--"}, "127.0.0.1",
       "(ForwardRemoteJobCmd) from user varnuser1"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> argv = r.as;
    for (const std::string& a : {harness::program("vnpeer"), std::string("send"), std::string("-h"),
                                 std::string("127.0.0.1"), std::string("-b"), r.from, std::string("-p"),
                                 t.alpha.c.var("SCHEDD_PORT"), std::string("138"), std::string("i:1"),
                                 std::string("eor"), std::string("?i")})
      argv.push_back(a);
    std::string out;
    EXPECT_NE(harness::run(argv, out, 30000), 0) << out;
    EXPECT_TRUE(waitFor([&] { return has(readFile(t.alpha.c.log()), r.refused); })) << t.everything();
  }
  EXPECT_FALSE(has(readFile(t.alpha.c.log()), "JOB_ARRIVED")) << t.everything();
  EXPECT_TRUE(spoolJobFiles(t.alpha.c.spool()).empty());
  // Alpha still takes its own users' jobs.
  std::string out;
  EXPECT_EQ(t.submit("#!/bin/sh\n#VNR executable = /bin/true\n", out), 0) << out << t.everything();
}

// The outbound daemon is down: the forwarder tries it five times more,
// then the submitter gets "6317-837" and the forwarder keeps nothing.
TEST(ForwardRemoteJob, AnOutboundDaemonThatCannotBeReachedGivesTheSubmitterItsMessageAndNothingStays) {
  std::string why;
  if (!forwardUsable(why)) GTEST_SKIP() << why;
  TwoClusters t(true, 0, Beta::QueueOnly, Alpha::WithForwarder);
  ASSERT_TRUE(t.ok) << t.why;
  ASSERT_TRUE(t.start(false)) << t.everything() << t.alpha.c.output();
  ASSERT_TRUE(t.startForwarder()) << t.everything();
  t.alpha.c.schedd().signal(SIGKILL);
  t.alpha.c.schedd().wait(10000);

  std::string out;
  EXPECT_NE(t.submitAtForwarder(kJob, out, "varnuser1", 300000), 0) << out << t.everything();
  const std::string id = t.forwarder_host + ".1";
  EXPECT_TRUE(has(out, "6317-837 The job " + id + " failed to connect to the remote Schedd.")) << out
                                                                                               << t.everything();
  EXPECT_FALSE(has(out, "has been submitted")) << out;
  EXPECT_TRUE(has(readFile(t.forwarderLog()), "Failed to send remote job " + id + " to Schedd on " +
                                                  t.alpha.c.var("HOST") + ", 6 times."))
      << t.everything();
  EXPECT_TRUE(waitFor([&] { return spoolJobFiles(t.forwarderSpool()).empty(); })) << t.everything();
  t.forwarder->signal(SIGKILL);
  t.forwarder->wait(10000);
  EXPECT_TRUE(storedJobs(t.forwarderSpool()).empty());
}

}  // namespace
