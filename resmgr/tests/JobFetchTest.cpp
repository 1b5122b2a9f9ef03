// The whole jobs the manager reads back from a job-queue daemon: the real
// daemon's jobs by id, only those of the host asked and asked for; an
// answer over its byte bound, a daemon that never answers and one that is
// not there fail the fetch.
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "resmgr/JobFetch.h"
#include "resmgr/tests/ResMgrCluster.h"

using resmgr::fetchJobs;
using resmgr::JobFetchLimits;
using rmtest::ResMgrCluster;

namespace {

void letGo(std::vector<Job*>& jobs) {
  for (Job* j : jobs) j->rel_ref("fetchJobs");
  jobs.clear();
}

std::vector<std::string> idsOf(const std::vector<Job*>& jobs) {
  std::vector<std::string> ids;
  for (Job* j : jobs) ids.push_back(j->job_id.c_str());
  return ids;
}

TEST(JobFetch, TheDaemonsJobsByIdOnlyThoseAskedAndOfThatHost) {
  if (!harness::mungeRunning()) GTEST_SKIP() << "munged is not running";
  ResMgrCluster c({"SCHEDD_DEBUG=D_DAEMON"});
  ASSERT_TRUE(c.ok());
  c.startResMgr();
  ASSERT_TRUE(c.resmgrListening()) << c.output();
  c.startSchedd();
  const int port = c.port("SCHEDD_PORT");
  ASSERT_TRUE(harness::waitForPort("127.0.0.1", port, 60000));
  auto submit = [&](const std::string& name, const std::string& extra) {
    std::string jcf = c.file(name + ".cmd");
    {
      std::ofstream f(jcf);
      f << "#!/bin/sh\n#VNR job_name = " << name << "\n#VNR executable = /bin/true\n" << extra;
    }
    ::chmod(jcf.c_str(), 0700);
    std::string out;
    EXPECT_EQ(harness::run({"/usr/bin/env", c.env(), rmtest::built("platform/submit/vnrsubmit"), "-q", jcf}, out, 60000),
              0)
        << out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  };
  const std::string one = submit("one", "#VNR environment = FETCH_TOKEN=tok-9\n");
  const std::string two = submit("two", "#VNR step\n#VNR step\n");
  ASSERT_FALSE(one.empty());
  ASSERT_FALSE(two.empty());
  ASSERT_TRUE(c.logHas("Job " + two + " added to jobpath", 60000)) << c.output();
  // The job-queue daemon's host as its jobs name it.
  std::vector<Job*> jobs;
  std::string why;
  // The job id begins with the name of the daemon's host, as its jobs name it.
  const std::string host = one.substr(0, one.rfind('.'));
  ASSERT_TRUE(fetchJobs(host, port, {one}, jobs, why)) << why;
  ASSERT_EQ(idsOf(jobs), std::vector<std::string>{one});
  Job* j = jobs[0];
  EXPECT_EQ(std::string(j->schedd_host.c_str()), host);
  ASSERT_EQ(j->steps.size(), 1);
  // Whole: the environment, which the listing form leaves out, is there.
  ASSERT_NE(j->steps[0]->step_vars, nullptr);
  bool token = false;
  const Vector<string>& env = j->steps[0]->step_vars->environment;
  for (int i = 0; i < env.count; ++i) token = token || std::string(env.rep[i].c_str()) == "FETCH_TOKEN=tok-9";
  EXPECT_TRUE(token);
  letGo(jobs);

  // Several at once; an id the daemon does not hold is missing.
  ASSERT_TRUE(fetchJobs(host, port, {two, one, host + ".999"}, jobs, why)) << why;
  std::vector<std::string> got = idsOf(jobs);
  std::sort(got.begin(), got.end());
  std::vector<std::string> want = {one, two};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  for (Job* k : jobs) {
    if (std::string(k->job_id.c_str()) == two) {
      EXPECT_EQ(k->steps.size(), 2);
    }
  }
  letGo(jobs);

  // The same daemon reached under another name: its jobs do not name that
  // host, and none is kept.
  ASSERT_TRUE(fetchJobs("127.0.0.1", port, {one, two}, jobs, why)) << why;
  EXPECT_TRUE(jobs.empty());
  letGo(jobs);

  // An answer over the bound fails whole.
  JobFetchLimits small;
  small.max_answer_bytes = 256;
  EXPECT_FALSE(fetchJobs(host, port, {one, two}, jobs, why, small));
  EXPECT_NE(why.find("larger than 256 bytes"), std::string::npos) << why;
  EXPECT_TRUE(jobs.empty());
}

TEST(JobFetch, ASilentOrMissingDaemonFailsTheFetch) {
  if (!harness::mungeRunning()) GTEST_SKIP() << "munged is not running";
  // A socket that takes connections into its backlog and never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int silent = ntohs(a.sin_port);
  JobFetchLimits quick;
  quick.connect_ms = 5000;
  quick.read_ms = 1500;
  std::vector<Job*> jobs;
  std::string why;
  EXPECT_FALSE(fetchJobs("127.0.0.1", silent, {"h.1"}, jobs, why, quick));
  EXPECT_FALSE(why.empty());
  EXPECT_TRUE(jobs.empty());
  ::close(fd);
  // Nobody listens.
  why.clear();
  EXPECT_FALSE(fetchJobs("127.0.0.1", harness::freePort(), {"h.1"}, jobs, why, quick));
  EXPECT_FALSE(why.empty());
  EXPECT_TRUE(jobs.empty());
}

}  // namespace
