// The central manager with the whole cluster (the real master, job-queue
// daemon, node daemon, starters, resource manager and Varn_negotiator):
// a class's max_jobs bounds the steps that run at once, a step whose
// requirements no machine meets stays idle while the others run, the ended
// starters leave a bounded number of logs, and a step that can never start
// is held at the reject limit with its reason; jobs that arrive side by side
// (announced to the managers in windows of several) are all known to both.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness/RunningCluster.h"

using harness::RunningCluster;

namespace {

// vnrq -l as root.
std::string longListing(const RunningCluster& c, const std::string& id) {
  std::string out;
  harness::run({"/usr/bin/env", "VARN_CONFIG_FILE=" + c.var("VARN_CONFIG_FILE"), harness::built("commands/vnrq"), "-l",
                id},
               out, 60000);
  return out;
}

TEST(ClusterMatch, AClassRunsNoMoreThanItsMaxJobsAndAnUnmetRequirementWaits) {
  ASSERT_TRUE(harness::mungeRunning());
  RunningCluster c;
  ASSERT_TRUE(c.ok());
  // Eight starters, so that only the class's max_jobs holds the steps back.
  ASSERT_TRUE(c.replaceInConfig("max_starters = 4", "max_starters = 8"));
  ASSERT_TRUE(c.replaceInConfig("max_jobs = 10", "max_jobs = 4"));
  std::string why;
  ASSERT_TRUE(c.start(why)) << why << c.logs();

  c.writeJob("big.cmd", "#!/bin/sh\n#VNR requirements = Memory >= 99999999\n#VNR output = /dev/null\ntrue\n");
  std::string big = c.submit("big.cmd", &why);
  ASSERT_FALSE(big.empty()) << why;
  // Each step notes how many steps run while it starts (a file each in
  // "running" while it runs).
  const std::string running = c.jobs() + "/running", counts = c.jobs() + "/counts";
  c.writeJob("small.cmd", "#!/bin/sh\n#VNR class = small\n#VNR output = /dev/null\n#VNR error = /dev/null\n"
                          "touch " + running + "/$$\n"
                          "ls " + running + " | wc -l >> " + counts + "\n"
                          "sleep 2\n"
                          "rm -f " + running + "/$$\n");
  ::mkdir(running.c_str(), 0777);
  ::chmod(running.c_str(), 0777);
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    std::string id = c.submit("small.cmd", &why);
    ASSERT_FALSE(id.empty()) << why;
    ids.push_back(id);
  }
  auto completed = [&] {
    auto h = c.history();
    int n = 0;
    for (const std::string& id : ids)
      if (h.count(id + ".0")) ++n;
    return n;
  };
  ASSERT_TRUE(harness::waitFor([&] { return completed() == 20; }, 600000)) << completed() << c.logs();
  std::vector<int> seen;
  std::istringstream in(harness::readFile(counts));
  for (int n; in >> n;) seen.push_back(n);
  ASSERT_EQ(seen.size(), 20u) << harness::readFile(counts);
  EXPECT_LE(*std::max_element(seen.begin(), seen.end()), 4) << harness::readFile(counts);
  EXPECT_GE(*std::max_element(seen.begin(), seen.end()), 2) << "the steps ran one by one\n"
                                                            << harness::readFile(counts);
  // Of the ended starters' own logs the newest 20 stay (each of the 20
  // steps had a starter of its own), besides those of the starters alive.
  int logs = 0;
  DIR* d = ::opendir(c.var("LOG").c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.rfind("StarterLog.", 0) == 0 && n.find_first_not_of("0123456789", 11) == std::string::npos) ++logs;
  }
  ::closedir(d);
  EXPECT_LE(logs, 20 + static_cast<int>(c.pidsOf("Varn_starter").size()));
  // The step no machine can run is still idle, and the log says why.
  EXPECT_EQ(c.listedState(big + ".0"), "I") << c.logs();
  EXPECT_TRUE(harness::fileContains(c.log("NegotiatorLog"), "Step " + big +
                                                                ".0 waits: no machine meets the requirement "
                                                                "\"Memory >= 99999999\"."))
      << c.logs();
  EXPECT_EQ(harness::countLines(c.log("NegotiatorLog"), "Step " + big + ".0 matched"), 0);
}

TEST(ClusterMatch, AStepThatCanNeverStartIsHeldAtTheRejectLimit) {
  ASSERT_TRUE(harness::mungeRunning());
  RunningCluster c({"MAX_JOB_REJECT=3", "ACTION_ON_MAX_REJECT=USER_HOLD"});
  ASSERT_TRUE(c.ok());
  std::string why;
  ASSERT_TRUE(c.start(why)) << why << c.logs();
  // Submitted on hold, then its initial folder removed (the job command
  // file itself is spooled at submission: the step runs its copy), then
  // released.
  const std::string gone = c.jobs() + "/gone";
  ASSERT_EQ(::mkdir(gone.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(gone.c_str(), 0777), 0);
  c.writeJob("locked.cmd", "#!/bin/sh\n#VNR hold = user\n#VNR output = /dev/null\n#VNR initialdir = " + gone +
                               "\ntrue\n");
  std::string id = c.submit("locked.cmd", &why);
  ASSERT_FALSE(id.empty()) << why;
  ASSERT_EQ(::rmdir(gone.c_str()), 0);
  const std::string sid = id + ".0";
  ASSERT_TRUE(harness::waitFor([&] { return c.listedState(sid) == "H"; }, 120000)) << c.logs();
  // The release goes through the central manager, which hears of the job
  // after the job-queue daemon lists it.
  ASSERT_TRUE(harness::waitFor(
      [&] { return harness::fileContains(c.log("NegotiatorLog"), "NEGOTIATOR: Step " + sid + " of "); }, 120000))
      << c.logs();
  std::string out;
  ASSERT_EQ(harness::run({"/usr/sbin/runuser", "-u", c.user(), "--", "/usr/bin/env",
                          "VARN_CONFIG_FILE=" + c.var("VARN_CONFIG_FILE"), harness::built("platform/submit/vnrhold"),
                          "-r", id},
                         out, 60000),
            0)
      << out << c.logs();
  const std::string held = "Step " + sid + " is put in hold because it has been rejected 3 time(s).";
  ASSERT_TRUE(harness::waitFor([&] { return harness::fileContains(c.log("SchedLog"), held); }, 300000))
      << c.logs();
  ASSERT_TRUE(harness::waitFor([&] { return c.listedState(sid) == "H"; }, 120000)) << c.logs();
  ASSERT_TRUE(harness::waitFor([&] { return longListing(c, sid).find("Message: " + held) != std::string::npos; },
                               120000))
      << longListing(c, sid);
  // Held, it is not tried again.
  const std::string rejected = "Report 11 (JobRejectedCmd) for step " + sid;
  int rejections = harness::countLines(c.log("NegotiatorLog"), rejected);
  EXPECT_LE(rejections, 3) << c.logs();
  EXPECT_GE(rejections, 1) << c.logs();
  ::sleep(6);
  EXPECT_EQ(harness::countLines(c.log("NegotiatorLog"), rejected), rejections) << c.logs();
  EXPECT_EQ(c.listedState(sid), "H");
}

// Jobs submitted side by side pile up in the job-queue daemon's queues to
// the central manager and the resource manager, which announce them several
// at a time and read the answers after: every announcement is answered
// (none lost or kept back by the answering side), so each job reaches the
// central manager and vnrq lists every acknowledged one.
TEST(ClusterMatch, JobsAnnouncedSideBySideAreAllAnsweredAndListed) {
  ASSERT_TRUE(harness::mungeRunning());
  RunningCluster c;
  ASSERT_TRUE(c.ok());
  std::string why;
  ASSERT_TRUE(c.start(why)) << why << c.logs();
  c.writeJob("held.cmd", "#!/bin/sh\n#VNR hold = user\n#VNR output = /dev/null\ntrue\n");
  constexpr int kJobs = 160, kSubmitters = 8;
  std::atomic<int> next{0};
  std::mutex m;
  std::vector<std::string> ids, errors;
  std::vector<std::thread> threads;
  for (int t = 0; t < kSubmitters; ++t)
    threads.emplace_back([&] {
      while (next.fetch_add(1) < kJobs) {
        std::string error, id = c.submit("held.cmd", &error);
        std::lock_guard<std::mutex> g(m);
        if (id.empty()) errors.push_back(error);
        else ids.push_back(id);
      }
    });
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(errors.empty()) << errors.front();
  ASSERT_EQ(ids.size(), static_cast<size_t>(kJobs));
  // vnrq names a step STEP@SCHEDD_HOST.
  auto allListed = [&] {
    std::set<std::string> listed;
    for (const auto& [sid, st] : c.queued()) listed.insert(sid.substr(0, sid.find('@')));
    for (const std::string& id : ids)
      if (listed.count(id + ".0") == 0) return false;
    return true;
  };
  ASSERT_TRUE(harness::waitFor(allListed, 300000)) << c.logs();
  for (const auto& [sid, st] : c.queued()) EXPECT_EQ(st, "H") << sid;
  auto allReceived = [&] {
    const std::string log = harness::readFile(c.log("NegotiatorLog"));
    for (const std::string& id : ids)
      if (log.find("NEGOTIATOR: Job " + id + " with 1 steps received") == std::string::npos) return false;
    return true;
  };
  EXPECT_TRUE(harness::waitFor(allReceived, 300000)) << c.logs();
}

}  // namespace
