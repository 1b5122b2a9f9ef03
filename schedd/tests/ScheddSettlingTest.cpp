// End-to-end: a job-queue daemon started on a stored queue opens its ports
// before it settles the jobs it read; while they settle a query is answered
// (each job once it is settled: a query of a settled job is answered while
// the others still wait), a job
// arrival waits until every job is settled and then succeeds, and the
// resets to the central and resource managers go only after settling.
// Settling is held after its first job through a named pipe the daemon
// reads (VARN_TEST_SETTLE_PAUSE).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "lib/net/ConnectionStart.h"
#include "tests/harness/ArrivalClient.h"
#include "schedd/tests/QueriedJobs.h"
#include "schedd/tests/ScheddTestCluster.h"
#include "tests/harness/Harness.h"

using namespace schedd;

using harness::fileContains;
using harness::readFile;
using harness::waitFor;
using testutil::ScheddTestCluster;

namespace {


// The state of each job's first step in a query's answer (of the jobs
// `ids`, or every job).
bool stepStates(int port, std::map<std::string, int>& states, const std::vector<std::string>& ids = {}) {
  return testutil::forEachQueriedJob(
      port,
      [&](Job* j) {
        if (j->steps.size() > 0) states[j->job_id.c_str()] = j->steps[0]->state;
        return false;
      },
      ids);
}

TEST(ScheddSettling, QueriesAreAnsweredWhileStoredJobsSettleAndOtherCommandsWaitForIt) {
  ASSERT_TRUE(harness::mungeRunning());
  ScheddTestCluster c({"SCHEDD_DEBUG=D_DAEMON"});
  constexpr int kJobs = 3;
  ASSERT_TRUE(c.storeJobs(kJobs, {{"idle", Step::STATE_IDLE}}));
  const std::string pause = c.file("settle.pause");
  ASSERT_EQ(mkfifo(pause.c_str(), 0600), 0);
  ASSERT_TRUE(c.startPeers(arrivaltest::kCmAnswers, arrivaltest::kRmAnswers));
  setenv("VARN_TEST_SETTLE_PAUSE", pause.c_str(), 1);
  const bool started = c.startSchedd();
  unsetenv("VARN_TEST_SETTLE_PAUSE");
  ASSERT_TRUE(started) << c.output();
  ASSERT_TRUE(waitFor([&] { return fileContains(c.log(), "Settling pauses after the first job."); }))
      << c.output();
  const std::string host = c.var("HOST");
  const std::string first = host + ".1";

  // The first job of the tree is settled: answered at once.
  std::map<std::string, int> one;
  ASSERT_TRUE(stepStates(c.streamPort(), one, {first}));
  ASSERT_EQ(one.size(), 1u) << c.output();
  EXPECT_EQ(one[first], Step::STATE_IDLE);

  Job* job = arrivaltest::makeJob(c.file(""), "#VNR executable = /bin/true\n", host, kJobs + 1,
                                  connstart::processUser());
  ASSERT_TRUE(job);
  // A query of every job, under way while settling is held.
  std::map<std::string, int> all;
  bool asked = false;
  std::thread query([&] { asked = stepStates(c.streamPort(), all); });
  // A job arriving meanwhile.
  arrivaltest::Acks acks;
  std::thread arrival([&] { acks = arrivaltest::submit(c.streamPort(), *job, {"executable\n"}); });
  const bool both_waiting = waitFor([&] {
    return fileContains(c.log(), "QUERY: Starting QUERY_ALL") &&
           fileContains(c.log(), "waits for the jobs read from the queue to be settled.");
  });
  // Neither manager has heard from the daemon yet.
  const bool rm_reset_early = fileContains(c.log(), "Setting job key range");
  const int cm_resets_early = c.peerConnections(c.cmLog(), 19);

  // Settling goes on.
  int fd = ::open(pause.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::write(fd, "x", 1), 1);
  ::close(fd);
  query.join();
  arrival.join();
  job->rel_ref("test");
  ASSERT_TRUE(both_waiting) << c.output();
  EXPECT_FALSE(rm_reset_early);
  EXPECT_EQ(cm_resets_early, 0);

  // Every stored job was answered, in its state.
  EXPECT_TRUE(asked);
  for (int j = 1; j <= kJobs; ++j) {
    const std::string id = host + "." + std::to_string(j);
    ASSERT_EQ(all.count(id), 1u) << id << "\n" << c.output();
    EXPECT_EQ(all[id], Step::STATE_IDLE) << id;
  }
  // The arrival waited, then was taken.
  EXPECT_EQ(acks.a1, 1) << c.output();
  EXPECT_EQ(acks.a2, 1) << c.output();
  const std::string log = readFile(c.log());
  const size_t settled = log.find("The 3 jobs read from the queue are settled.");
  ASSERT_NE(settled, std::string::npos) << c.output();
  // The managers' resets come after settling.
  ASSERT_TRUE(waitFor([&] { return fileContains(c.log(), "Setting job key range"); })) << c.output();
  EXPECT_GT(readFile(c.log()).find("Setting job key range"), settled);
  EXPECT_TRUE(waitFor([&] { return c.peerConnections(c.cmLog(), 19) >= 1; })) << c.output();
}

// A stored queue longer than the start-up read keeps ahead, queried by
// three queries at once while it settles: every job is listed once, in the
// tree's order, to each of them.
TEST(ScheddSettling, ALongStoredQueueIsListedWholeAndInOrderToQueriesAtOnce) {
  ASSERT_TRUE(harness::mungeRunning());
  ScheddTestCluster c;
  constexpr int kJobs = 2600;
  ASSERT_TRUE(c.storeJobs(kJobs, {{"idle", Step::STATE_IDLE}}));
  ASSERT_TRUE(c.startPeers(arrivaltest::kCmAnswers, arrivaltest::kRmAnswers));
  ASSERT_TRUE(c.startSchedd()) << c.output();
  std::set<std::string> ids;  // in the tree's order
  for (int j = 1; j <= kJobs; ++j) ids.insert(c.var("HOST") + "." + std::to_string(j));
  const std::vector<std::string> want(ids.begin(), ids.end());
  constexpr int kQueries = 3;
  std::vector<std::vector<std::string>> answers(kQueries);
  std::vector<std::thread> queries;
  for (int i = 0; i < kQueries; ++i)
    queries.emplace_back([&, i] {
      testutil::forEachQueriedJob(c.streamPort(), [&](Job* j) {
        answers[i].push_back(j->job_id.c_str());
        return false;
      });
    });
  for (std::thread& t : queries) t.join();
  for (int i = 0; i < kQueries; ++i) {
    ASSERT_EQ(answers[i].size(), want.size()) << "query " << i << "\n" << c.output();
    EXPECT_TRUE(answers[i] == want) << "query " << i << " lists the jobs in another order";
  }
  EXPECT_TRUE(waitFor([&] { return fileContains(c.log(), "The 2600 jobs read from the queue are settled."); }))
      << c.output();
}

}  // namespace
