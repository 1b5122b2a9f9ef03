// A job whose cluster_list is "any" at alpha: alpha's cluster metric exit
// (run as the administrator, on a thread of its own, without the control
// lock: alpha takes other jobs meanwhile) gets the job id and the job's
// cluster list, and the cluster it names gets the job, which leaves alpha
// as any job sent there.  An exit that fails gives the submitter 6317-827,
// and nothing of the job stays.  A job whose exit still ran when alpha's
// daemon stopped is never alpha's to run: the exit is asked again at the
// next start.  At most four exits run at once: the jobs beyond wait in
// arrival order, across a restart too, and each reaches its cluster.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "schedd/tests/TwoClusters.h"
#include "tests/harness/Harness.h"

namespace {

using harness::fileContains;
using harness::waitFor;

// alpha's metric exit is `body` (a shell script) at `path`.
void metricExit(TwoClusters& t, const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
  const std::string cfg = harness::readFile(t.alpha.c.var("CONFIG"));
  std::ofstream(t.alpha.c.var("CONFIG")) << "CLUSTER_METRIC = " + path + "\n" + cfg;
}

const char kAny[] = "#!/bin/sh\n#VNR cluster_list = any\necho here\n";

TEST(ClusterMetric, TheClusterTheExitChoosesGetsTheJobWhileAlphaGoesOn) {
  std::string why;
  if (!usable(why)) GTEST_SKIP() << why;
  TwoClusters t;
  ASSERT_TRUE(t.ok) << t.why;
  harness::TempDir exits;
  ::chmod(exits.path().c_str(), 0777);
  // The exit says it runs, then waits until the test lets it answer.
  metricExit(t, exits.file("metric"),
             "echo \"$@\" > " + exits.file("args") + "\nwhile [ ! -f " + exits.file("go") +
                 " ]; do sleep 0.1; done\necho beta\necho alpha\n");
  ASSERT_TRUE(t.start()) << t.everything();
  std::string out;
  int rc = -1;
  std::thread submitter([&] { rc = t.submit(kAny, out); });
  const bool started = waitFor([&] { return fileContains(exits.file("args"), "\n"); }, 60000);
  // While the exit runs, alpha takes and answers a job of its own.
  std::string local_out;
  const int local_rc = started ? t.submit("#!/bin/sh\necho local\n", local_out) : -1;
  std::ofstream(exits.file("go")) << "";
  submitter.join();
  ASSERT_TRUE(started) << t.everything();
  EXPECT_EQ(local_rc, 0) << local_out << t.everything();
  EXPECT_EQ(rc, 0) << out << t.everything();
  EXPECT_NE(out.find("assigned to local outbound Schedd"), std::string::npos) << out;
  EXPECT_NE(out.find("assigned to remote inbound Schedd 127.0.0.9"), std::string::npos) << out;
  EXPECT_NE(out.find("has been submitted to cluster \"beta\""), std::string::npos) << out;
  // The job id and its list: no clusters named (any).
  const std::string args = harness::readFile(exits.file("args"));
  EXPECT_EQ(args.rfind(t.alpha.c.var("HOST") + ".", 0), 0u) << args;
  EXPECT_NE(args.find(" 0\n"), std::string::npos) << args;
  EXPECT_TRUE(waitFor([&] { return t.beta.c.peerConnections(t.beta.c.cmLog(), 7) == 1; })) << t.everything();
  // alpha announced only its own job.
  EXPECT_TRUE(waitFor([&] { return t.alpha.c.peerConnections(t.alpha.c.cmLog(), 7) == 1; })) << t.everything();
  EXPECT_TRUE(fileContains(t.alpha.c.log(), "metricProcess: metric returned cluster beta.")) << t.everything();
}

TEST(ClusterMetric, AFailingExitGivesTheSubmitterItsMessageAndNothingStays) {
  std::string why;
  if (!usable(why)) GTEST_SKIP() << why;
  struct Row {
    const char* what;
    const char* body;
    std::string said;
  } rows[] = {
      {"exit 1 after a name", "echo beta\nexit 1\n",
       "vnsubmit: 6317-827 The job {host}.1 requested cluster_metric decision, but an error occurred invoking the "
       "cluster_metric installation exit."},
      {"no name", "exit 0\n", "The cluster_metric installation exit returned NULL cluster name."},
      {"a cluster with no way there", "echo gamma\n",
       "6381-256 An outbound schedd for cluster \"gamma\" is not configured."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    TwoClusters t;
    ASSERT_TRUE(t.ok) << t.why;
    harness::TempDir exits;
    ::chmod(exits.path().c_str(), 0755);
    metricExit(t, exits.file("metric"), r.body);
    ASSERT_TRUE(t.start()) << t.everything();
    std::string out;
    EXPECT_EQ(t.submit(kAny, out), 3) << out << t.everything();
    std::string said = r.said;
    if (size_t at = said.find("{host}"); at != std::string::npos) said.replace(at, 6, t.alpha.c.var("HOST"));
    EXPECT_NE(out.find(said), std::string::npos) << out << t.everything();
    EXPECT_EQ(out.find("has been submitted"), std::string::npos) << out;
    EXPECT_TRUE(waitFor([&] { return spoolJobFiles(t.alpha.c.spool()).empty(); })) << t.everything();
    EXPECT_EQ(t.alpha.c.peerConnections(t.alpha.c.cmLog(), 7), 0);
    EXPECT_EQ(t.beta.c.peerConnections(t.beta.c.cmLog(), 7), 0);
  }
}

// alpha's daemon is killed while the exit runs for a job: started again,
// it asks the exit again and sends the job where the exit says; the job is
// never announced at alpha, and nothing of it stays there.
TEST(ClusterMetric, AJobWaitingForTheExitWhenAlphaStopsIsDecidedAtItsStart) {
  std::string why;
  if (!usable(why)) GTEST_SKIP() << why;
  TwoClusters t;
  ASSERT_TRUE(t.ok) << t.why;
  harness::TempDir exits;
  ::chmod(exits.path().c_str(), 0777);
  const std::string runs = exits.file("runs");
  metricExit(t, exits.file("metric"),
             "echo run >> " + runs + "\nwhile [ ! -f " + exits.file("go") + " ]; do sleep 0.1; done\necho beta\n");
  ASSERT_TRUE(t.start()) << t.everything();
  std::string out;
  int rc = -1;
  std::thread submitter([&] { rc = t.submit(kAny, out); });
  const bool ran = waitFor([&] { return harness::countLines(runs, "run") == 1; }, 60000);
  t.alpha.c.schedd().signal(SIGKILL);
  t.alpha.c.schedd().wait(10000);
  submitter.join();
  ASSERT_TRUE(ran) << t.everything();
  EXPECT_EQ(rc, 3) << out;
  EXPECT_NE(out.find("ended the exchange before it told the outcome"), std::string::npos) << out;

  ASSERT_TRUE(t.alpha.c.startSchedd()) << t.everything();
  EXPECT_TRUE(waitFor([&] { return harness::countLines(runs, "run") == 2; }, 60000)) << t.everything();
  EXPECT_TRUE(fileContains(t.alpha.c.log(), "was waiting for the cluster metric exit when this daemon stopped; it is "
                                            "asked again.")) << t.everything();
  std::ofstream(exits.file("go")) << "";
  EXPECT_TRUE(waitFor([&] { return t.beta.c.peerConnections(t.beta.c.cmLog(), 7) == 1; }, 60000)) << t.everything();
  EXPECT_TRUE(waitFor([&] { return spoolJobFiles(t.alpha.c.spool()).empty(); })) << t.everything();
  EXPECT_EQ(t.alpha.c.peerConnections(t.alpha.c.cmLog(), 7), 0);
}

// More "any" jobs than exits may run at once, the exit held: only four
// exits start (the exit's own log of its starts), the rest wait; let go,
// every job reaches beta.  Killed while jobs wait, alpha asks again for
// all of them at its start, still four at a time.
TEST(ClusterMetric, NoMoreThanFourExitsRunAtOnceAndTheJobsBeyondWaitTheirTurn) {
  std::string why;
  if (!usable(why)) GTEST_SKIP() << why;
  constexpr int kCap = 4, kJobs = kCap + 2;
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "alpha killed while jobs wait" : "alpha goes on");
    TwoClusters t;
    ASSERT_TRUE(t.ok) << t.why;
    harness::TempDir exits;
    ::chmod(exits.path().c_str(), 0777);
    const std::string runs = exits.file("runs");
    metricExit(t, exits.file("metric"),
               "echo start $1 >> " + runs + "\nwhile [ ! -f " + exits.file("go") +
                   " ]; do sleep 0.1; done\necho end $1 >> " + runs + "\necho beta\n");
    ASSERT_TRUE(t.start()) << t.everything();
    auto waiting = [&] { return harness::countLines(t.alpha.c.log(), "waits for a metric thread"); };
    auto starts = [&] { return harness::countLines(runs, "start "); };
    std::vector<std::string> outs(kJobs);
    std::vector<int> rcs(kJobs, -1);
    std::vector<std::thread> submitters;
    for (int i = 0; i < kJobs; ++i) submitters.emplace_back([&, i] { rcs[i] = t.submit(kAny, outs[i]); });
    // Every job is either at an exit or waiting: no exit has ended.
    const bool placed = waitFor([&] { return starts() == kCap && waiting() == kJobs - kCap; }, 60000);
    EXPECT_TRUE(placed) << t.everything();
    EXPECT_EQ(starts(), kCap) << harness::readFile(runs);
    int waits_before = waiting();
    if (killed) {
      t.alpha.c.schedd().signal(SIGKILL);
      t.alpha.c.schedd().wait(10000);
      for (auto& s : submitters) s.join();
      submitters.clear();
      ASSERT_TRUE(t.alpha.c.startSchedd()) << t.everything();
      const auto asked = [&] {
        return harness::countLines(t.alpha.c.log(), "was waiting for the cluster metric exit when this daemon stopped");
      };
      // The killed daemon's exits still wait on the file: the new daemon
      // starts four of its own and keeps two waiting.
      EXPECT_TRUE(waitFor([&] { return asked() == kJobs && starts() == 2 * kCap && waiting() >= waits_before + 2; },
                          60000))
          << harness::readFile(runs) << t.everything();
      EXPECT_EQ(starts(), 2 * kCap) << harness::readFile(runs);
      waits_before = waiting();
    }
    std::ofstream(exits.file("go")) << "";
    for (auto& s : submitters) s.join();
    for (int i = 0; i < kJobs && !killed; ++i) {
      EXPECT_EQ(rcs[i], 0) << outs[i] << t.everything();
      EXPECT_NE(outs[i].find("has been submitted to cluster \"beta\""), std::string::npos) << outs[i];
    }
    EXPECT_TRUE(waitFor([&] { return t.beta.c.peerConnections(t.beta.c.cmLog(), 7) == kJobs; }, 300000))
        << t.everything();
    EXPECT_TRUE(waitFor([&] { return spoolJobFiles(t.alpha.c.spool()).empty(); })) << t.everything();
    EXPECT_EQ(t.alpha.c.peerConnections(t.alpha.c.cmLog(), 7), 0);
    EXPECT_EQ(waiting(), waits_before);
    // The exit's own log: never more than four at once (within one daemon).
    if (!killed) {
      std::ifstream in(runs);
      std::string word, id;
      int now = 0, most = 0, ended = 0;
      while (in >> word >> id) {
        now += word == "start" ? 1 : -1;
        ended += word == "end";
        most = std::max(most, now);
      }
      EXPECT_LE(most, kCap) << harness::readFile(runs);
      EXPECT_EQ(ended, kJobs) << harness::readFile(runs);
    }
  }
}

}  // namespace
