// Tests of the job queue's scan on queues long enough that reading,
// decoding and handing out the jobs go on at the same time: every job comes
// back once, in store order; a record that holds no job, or a callback that
// refuses, ends the scan there with the jobs before it delivered and the
// rest dropped (the leak checker of the sanitizer build sees any left).
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "lib/model/Job.h"
#include "lib/store/JobQueue.h"
#include "tests/harness/Harness.h"

namespace {

int g_errors = 0;
void onError(const char*) { ++g_errors; }

std::vector<int> g_seen;
size_t g_refuse_at = 0;  // the call that answers -1 (0: none)

int collect(Job* job) {
  g_seen.push_back(job->spool_number);
  job->rel_ref("JobQueue::scan");
  return g_seen.size() == g_refuse_at ? -1 : 0;
}

TEST(JobQueueScan, LongQueuesComeBackInStoreOrderAndEndAtTheFirstRefusedRecord) {
  constexpr int kJobs = 3000;  // many chunks beyond what the reader keeps ahead
  struct Case {
    const char* name;
    int bad_at;        // the stored record that holds no job (-1: none)
    size_t refuse_at;  // see g_refuse_at
    int rc;
    size_t delivered;
    int errors;
  };
  const Case cases[] = {
      {"every record a job", -1, 0, kJobs, kJobs, 0},
      {"a record that holds no job", 2500, 0, -1, 2500, 1},
      {"the callback refuses", -1, 1000, -1, 1000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness::TempDir dir;
    JobQueue q(dir.path(), O_RDWR | O_CREAT, 0660, onError);
    // Stored in an order other than that of the keys.
    std::vector<std::pair<std::string, std::string>> rows;
    std::vector<int> stored;
    for (int i = 0; i < kJobs; ++i) {
      const int number = (i * 7919) % kJobs + 1;
      if (i == c.bad_at) {
        rows.emplace_back("bad", "not a job");
        continue;
      }
      Job* job = Job::_allocFcn();
      job->get_ref("test");
      job->spool_number = number;
      job->job_id = ("host." + std::to_string(number)).c_str();
      std::string bytes;
      const bool encoded = q.encode(*job, bytes);
      rows.emplace_back(JobQueue::keyOf(*job), bytes);
      job->rel_ref("test");
      ASSERT_TRUE(encoded);
      stored.push_back(number);
    }
    ASSERT_EQ(q.commitRecords(rows, {}, false), 0);
    g_errors = 0;
    g_seen.clear();
    g_refuse_at = c.refuse_at;
    EXPECT_EQ(q.scan(&collect), c.rc);
    EXPECT_EQ(g_errors, c.errors);
    ASSERT_EQ(g_seen.size(), c.delivered);
    EXPECT_TRUE(std::equal(g_seen.begin(), g_seen.end(), stored.begin()));
  }
}

}  // namespace
