// Tests of the job history file: one record per step (the job with that
// step alone), the collector's init/complete, and a file that cannot be
// opened.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "lib/net/VnStream.h"
#include "lib/net/datum.h"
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

// The step ids of one record's job.
std::vector<std::string> decodedSteps(const std::string& record) {
  std::vector<std::string> ids;
  datum buf(record.data(), static_cast<int>(record.size()));
  VnStream s(buf, XDR_DECODE);
  s.routeFlag(0x27000000u);
  Element* e = nullptr;
  if (!Element::route_decode(s, e) || !e) return ids;
  if (Job* j = dynamic_cast<Job*>(e))
    for (int i = 0; i < j->steps.size(); ++i) ids.push_back(j->steps[i]->id().c_str());
  Element::discard(e);
  return ids;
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

// Another step's id in a record (a record names the steps that ran beside
// its step on the machine) is not that step's record: a daemon that took
// it for one would write no record for the step when it ends.
TEST(JobHistoryFile, AStepNamedInAnotherStepsRecordIsNotHeld) {
  harness::TempDir dir;
  std::string path = dir.file("history");
  JobHistoryFile h(path.c_str(), "");
  Job* job = threeStepJob();
  job->steps[0]->_name = "h.example.org.4.1";
  h.append(job->steps[0]);
  EXPECT_TRUE(h.holdsStep("h.example.org.4.0"));
  EXPECT_FALSE(h.holdsStep("h.example.org.4.1"));
  job->rel_ref("HistoryFileTest");
}

// A file damaged by an earlier writer (a record cut short with others
// written after it, stray bytes): readers skip to the next whole record.
TEST(JobHistoryFile, ReadersSkipDamagedBytesToTheNextRecord) {
  harness::TempDir dir;
  std::string path = dir.file("history");
  Job* job = threeStepJob();
  std::vector<std::string> one;
  {
    JobHistoryFile h(path.c_str(), "");
    for (int i = 0; i < 3; ++i) {
      std::filesystem::remove(path);
      h.append(job->steps[i]);
      one.push_back(harness::readFile(path));
      ASSERT_GT(one.back().size(), 16u);
    }
  }
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::vector<std::string>> want;
  } cases[] = {
      {"whole", one[0] + one[1] + one[2],
       {{"h.example.org.4.0"}, {"h.example.org.4.1"}, {"h.example.org.4.2"}}},
      {"cut short, then more records", one[0] + one[1].substr(0, one[1].size() / 2) + one[2],
       {{"h.example.org.4.0"}, {"h.example.org.4.2"}}},
      {"stray bytes first and between", std::string("\x80\x00\x00\x09junk", 8) + one[1] + "\x01\x02" + one[2],
       {{"h.example.org.4.1"}, {"h.example.org.4.2"}}},
      {"cut short at the end", one[0] + one[1].substr(0, one[1].size() - 3), {{"h.example.org.4.0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(path);
    { std::ofstream(path, std::ios::binary) << c.bytes; }
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<std::vector<std::string>> got;
    JobHistoryFile::forEachRecord(fd, [&](const std::string& record) {
      got.push_back(decodedSteps(record));
      return false;
    });
    ::close(fd);
    EXPECT_EQ(got, c.want);
    JobHistoryFile h(path.c_str(), "");
    for (const auto& ids : c.want) EXPECT_TRUE(h.holdsStep(ids[0].c_str())) << ids[0];
  }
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
