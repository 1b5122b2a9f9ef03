// Tests of the job history file: one record per step (the job with that
// step alone), the collector's init/complete, and a file that cannot be
// opened.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "lib/net/VnStream.h"
#include "schedd/queries/HistoryFile.h"
#include "tests/harness/Harness.h"

using namespace schedd;

namespace {

Job* threeStepJob() {
  Job* job = Job::_allocFcn();
  job->get_ref("HistoryFileTest");
  job->schedd_host = "h.example.org";
  job->job_number = 4;
  job->resmgrjobid();
  for (int i = 0; i < 3; ++i) {
    Step* s = Step::_allocFcn();
    s->step_id = job->job_id + "." + string(i);
    s->_number = i;
    job->addStep(s);
  }
  return job;
}

std::vector<std::vector<std::string>> records(const std::string& path) {
  std::vector<std::vector<std::string>> out;
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return out;
  VnStream s(fd, true);
  s.decode();
  s.routeFlag(0x27000000u);
  for (int n = 0; n < 10; ++n) {
    Element* e = nullptr;
    if (!Element::route_decode(s, e) || !e) break;
    std::vector<std::string> ids;
    if (Job* j = dynamic_cast<Job*>(e))
      for (int i = 0; i < j->steps.size(); ++i) ids.push_back(j->steps[i]->id().c_str());
    out.push_back(ids);
    Element::discard(e);
    if (!s.skiprecord()) break;
  }
  return out;
}

TEST(JobHistoryFile, OneRecordPerStepAndTheCollectorsTransfer) {
  harness::TempDir dir;
  std::string path = dir.file("history");
  JobHistoryFile h(path.c_str(), "0640");
  EXPECT_EQ(h.init(), -1);  // empty: the lock is held until complete
  h.complete(0);
  Job* job = threeStepJob();
  for (int i = 0; i < 3; ++i) h.append(job->steps[i]);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(job->steps[i]->history_written, 1);
  EXPECT_EQ(records(path), (std::vector<std::vector<std::string>>{
                               {"h.example.org.4.0"}, {"h.example.org.4.1"}, {"h.example.org.4.2"}}));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(h.init(), 1);
  h.complete(1);
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  job->rel_ref("HistoryFileTest");
}

// A daemon that comes back finds out whether an ended step's record was
// written before it stopped: only the steps whose records are there.
TEST(JobHistoryFile, HoldsStepAnswersForTheStepsWhoseRecordsAreThere) {
  harness::TempDir dir;
  std::string path = dir.file("history");
  JobHistoryFile h(path.c_str(), "");
  EXPECT_FALSE(h.holdsStep("h.example.org.4.0"));  // no file yet
  Job* job = threeStepJob();
  h.append(job->steps[0]);
  h.append(job->steps[2]);
  EXPECT_TRUE(h.holdsStep("h.example.org.4.0"));
  EXPECT_TRUE(h.holdsStep("h.example.org.4.2"));
  for (const char* other : {"h.example.org.4.1", "example.org.4.0", "h.example.org.4.01"})
    EXPECT_FALSE(h.holdsStep(other)) << other;
  job->rel_ref("HistoryFileTest");
}

TEST(JobHistoryFile, AFileThatCannotBeOpenedWritesNothingAndKeepsTheStepUnrecorded) {
  harness::TempDir dir;
  JobHistoryFile h(dir.file("no-such-folder/history").c_str(), "");
  Job* job = threeStepJob();
  h.append(job->steps[0]);
  EXPECT_EQ(job->steps[0]->history_written, 0);
  EXPECT_EQ(h.init(), -2);
  h.complete(0);
  job->rel_ref("HistoryFileTest");
}

}  // namespace
