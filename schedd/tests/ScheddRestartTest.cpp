// End-to-end: a job-queue daemon started on a full queue answers queries
// while the spool files of jobs no longer queued are still being removed;
// the removal spares the queued jobs' files and a job that arrives under one
// of the old numbers meanwhile.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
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
using harness::waitFor;
using testutil::ScheddTestCluster;

namespace {

using arrivaltest::kCmAnswers;
using arrivaltest::kRmAnswers;
constexpr const char* kRemoved = "The spool files of jobs no longer queued are removed.";

std::string spoolName(const std::string& spool, int number, const char* suffix) {
  char name[64];
  std::snprintf(name, sizeof name, "/job%06d.%s", number, suffix);
  return spool + name;
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

TEST(ScheddRestart, QueriesAreAnsweredWhileOldSpoolFilesGoAndAJobUnderAnOldNumberKeepsItsFiles) {
  ASSERT_TRUE(harness::mungeRunning());
  ScheddTestCluster c({"SCHEDD_DEBUG=D_DAEMON D_SPOOL"});
  constexpr int kQueued = 300;
  ASSERT_TRUE(c.storeJobs(kQueued, {{"idle", Step::STATE_IDLE}, {"held", Step::STATE_HOLD}}));
  const std::string spool = c.spool();
  // The queued jobs' own files, and many files of jobs no longer queued.
  for (int j = 1; j <= kQueued; ++j) std::ofstream(spoolName(spool, j, "jcf")) << "queued\n";
  constexpr int kFirstOld = kQueued + 1, kLastOld = kQueued + 20000;
  for (int j = kFirstOld; j <= kLastOld; ++j) std::ofstream(spoolName(spool, j, "jcf")) << "old\n";
  std::ofstream(spoolName(spool, kLastOld, "ickpt.0")) << "old\n";

  ASSERT_TRUE(c.startPeers(kCmAnswers, kRmAnswers));
  ASSERT_TRUE(c.startSchedd()) << c.output();
  // A job under one of the old numbers, at once.
  const int reused = kLastOld;
  Job* job = arrivaltest::makeJob(c.file(""), "#VNR executable = /bin/true\n", c.var("HOST"), reused,
                                  connstart::processUser());
  ASSERT_TRUE(job);
  // Its answer waits for the removal of 20,000 files, slow on a busy disk.
  arrivaltest::Acks acks =
      arrivaltest::submit(c.streamPort(), *job, {"new executable\n"}, arrivaltest::Fault::None, 180000);
  job->rel_ref("test");
  EXPECT_EQ(acks.a1, 1) << c.output();
  EXPECT_EQ(acks.a2, 1) << c.output();

  // Every stored job is answered with its steps in their states.
  std::map<std::string, std::vector<int>> states;
  ASSERT_TRUE(testutil::forEachQueriedJob(c.streamPort(), [&](Job* j) {
    for (int i = 0; i < j->steps.size(); ++i) states[j->job_id.c_str()].push_back(j->steps[i]->state);
    return false;
  }));
  EXPECT_EQ(states.size(), static_cast<size_t>(kQueued + 1));
  for (int j = 1; j <= kQueued; ++j) {
    const std::string id = c.var("HOST") + "." + std::to_string(j);
    EXPECT_EQ(states[id], (std::vector<int>{Step::STATE_IDLE, Step::STATE_HOLD})) << id;
  }

  ASSERT_TRUE(waitFor([&] { return fileContains(c.log(), kRemoved); })) << c.output();
  for (int j = 1; j <= kQueued; ++j) EXPECT_TRUE(exists(spoolName(spool, j, "jcf"))) << j;
  int left = 0;
  for (int j = kFirstOld; j < kLastOld; ++j) left += exists(spoolName(spool, j, "jcf"));
  EXPECT_EQ(left, 0);
  // The new job's files are its own, not the old ones.
  EXPECT_TRUE(fileContains(spoolName(spool, reused, "ickpt.0"), "new executable"));
  EXPECT_TRUE(exists(spoolName(spool, reused, "jcf")));
  EXPECT_FALSE(fileContains(spoolName(spool, reused, "jcf"), "old"));
  // Numbering goes on above every old file.
  EXPECT_TRUE(fileContains(c.log(), "numbering continues at " + std::to_string(kLastOld + 1)));
}

}  // namespace
