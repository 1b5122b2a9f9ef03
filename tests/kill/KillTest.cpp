// The kill test: a one-machine cluster under its master (the real
// Varn_master, Varn_schedd, Varn_startd, Varn_starter, Varn_negotiator and
// Varn_resource_mgr) takes a stream of jobs of varnuser1 while each daemon in
// turn is killed with SIGKILL at a random moment and comes back (the master
// restarts its daemons; the node daemon starts new starters).  The master is
// killed too: its daemons notice it and end by themselves, and a master
// started again brings the cluster back.  Afterwards
// every job vnrsubmit acknowledged has ended as its script said (its exit
// code in its history record) or is still queued, none has ended twice, and
// no job number was given twice.  A job submitted after the last kill ends,
// so the cluster has come back whole.
// It runs when VARN_KILL_TEST=1 (scripts/test runs it so, on its own);
// VARN_KILL_ROUNDS (default 1) sets how many times each daemon is killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <mutex>
#include <pwd.h>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/Harness.h"
#include "tests/harness/RunningCluster.h"

namespace {

using harness::RunningCluster;

// The job command file of job `n`: it notes each run, works a little and
// exits with n % 3.
std::string writeJob(const RunningCluster& c, int n, std::mt19937& rng) {
  std::ostringstream f;
  f << "#!/bin/sh\n"
    << "#VNR job_name = kill" << n << "\n"
    << "#VNR output = job" << n << ".out\n"
    << "#VNR error = job" << n << ".err\n"
    << "#VNR notification = never\n"
    << "echo \"$VARN_STEP_ID\" >> job" << n << ".runs\n"
    << "sleep " << std::uniform_int_distribution<int>(0, 1)(rng) << "\n"
    << "exit " << n % 3 << "\n";
  return c.writeJob("job" + std::to_string(n) + ".cmd", f.str());
}

// The daemon's pid, once one runs under the master (the starter: under the
// node daemon, one that runs a task when there is one); -1 after
// `timeout_ms`.
int waitPid(const RunningCluster& c, const std::string& exe, int timeout_ms) {
  int pid = -1;
  harness::waitFor(
      [&] {
        std::vector<int> p = c.pidsOf(exe);
        if (p.empty()) return false;
        pid = p.back();
        if (exe != "Varn_starter") return true;
        for (const harness::Proc& q : harness::allProcesses())
          for (int s : p)
            if (q.ppid == s) {
              pid = s;
              return true;
            }
        return false;
      },
      timeout_ms);
  if (pid < 0 && exe == "Varn_starter") {
    // No task runs now: any starter (a waiting one) is killed.
    std::vector<int> p = c.pidsOf(exe);
    if (!p.empty()) pid = p.back();
  }
  return pid;
}

// The step a starter runs: its task's VARN_STEP_ID ("" without a task).
std::string stepOfStarter(int starter) {
  for (const harness::Proc& p : harness::processTree(starter)) {
    if (p.pid == starter) continue;
    std::string env = harness::readFile("/proc/" + std::to_string(p.pid) + "/environ");
    const std::string key = std::string("VARN_STEP_ID=");
    for (size_t at = 0; at < env.size();) {
      size_t end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      if (env.compare(at, key.size(), key) == 0) return env.substr(at + key.size(), end - at - key.size());
      at = end + 1;
    }
  }
  return "";
}

TEST(KillTest, EveryAcknowledgedJobEndsOnceAsItsScriptSaidWhileEachDaemonIsKilled) {
  if (std::getenv("VARN_KILL_TEST") == nullptr || std::string(std::getenv("VARN_KILL_TEST")) != "1")
    GTEST_SKIP() << "runs with VARN_KILL_TEST=1 (scripts/test)";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the master and jobs of the test users";
  if (!harness::mungeRunning()) GTEST_SKIP() << "munged does not run";
  if (!::getpwnam("varnuser1")) GTEST_SKIP() << "varnuser1 does not exist (scripts/env-setup)";

  // Every kill is a restart: the master's budget must not run out.
  RunningCluster c({"RESTARTS_PER_HOUR=1000"});
  ASSERT_TRUE(c.ok()) << "the cluster could not be written";
  std::string why;
  ASSERT_TRUE(c.start(why)) << why;

  int rounds = 1;
  if (const char* r = std::getenv("VARN_KILL_ROUNDS")) rounds = std::max(1, std::atoi(r));
  const unsigned seed = static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(::time(nullptr));
  std::mt19937 rng(seed);
  std::printf("kill test: seed of this run %u\n", seed);

  // The stream of jobs: acknowledged ids with their job numbers.
  std::mutex mu;
  std::map<std::string, int> acked;  // job id -> n (its script exits n % 3)
  std::vector<std::string> ids;      // every acknowledged id, in order
  std::set<std::string> interrupted;  // steps whose starter was killed
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::mt19937 job_rng(rng());
  std::thread submitter([&] {
    for (int n = 1; !stop.load(); ++n) {
      std::string name;
      {
        std::lock_guard<std::mutex> hold(mu);
        name = writeJob(c, n, job_rng);
      }
      std::string id = c.submit(name);
      std::lock_guard<std::mutex> hold(mu);
      if (id.empty()) {
        ++refused;
      } else {
        acked[id] = n;
        ids.push_back(id);
      }
      // A steady stream, not a flood: the jobs run while the daemons die.
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
  // The stream ends with the test, also when an assertion ends it early.
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Joiner() {
      stop = true;
      if (t.joinable()) t.join();
    }
  } joiner{stop, submitter};

  const std::vector<std::pair<std::string, std::string>> daemons = {
      {"Varn_schedd", "SCHEDD_PORT"},       {"Varn_startd", "STARTD_PORT"},
      {"Varn_starter", ""},                 {"Varn_resource_mgr", "RESMGR_PORT"},
      {"Varn_negotiator", "NEGOTIATOR_PORT"}, {"Varn_master", "MASTER_PORT"}};
  for (int round = 0; round < rounds; ++round) {
    for (const auto& [exe, port] : daemons) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(300, 3000)(rng)));
      if (exe == "Varn_master") {
        // The node daemon vacates the steps running now: they are
        // interrupted ones.
        for (int s : c.pidsOf("Varn_starter")) {
          std::string step = stepOfStarter(s);
          if (!step.empty()) interrupted.insert(step);
        }
        int victim = c.master();
        std::vector<harness::Proc> tree = harness::processTree(victim);
        std::printf("kill test: round %d: SIGKILL to Varn_master (pid %d)\n", round + 1, victim);
        std::fflush(stdout);
        ASSERT_EQ(::kill(victim, SIGKILL), 0);
        // Every daemon of the master ends by itself.
        ASSERT_TRUE(harness::waitFor(
            [&] {
              for (const harness::Proc& p : tree)
                if (harness::alive(p.pid)) return false;
              return true;
            },
            180000))
            << "a daemon outlived its master";
        std::string why;
        ASSERT_TRUE(c.start(why)) << "the master does not start again: " << why;
        std::printf("kill test: Varn_master is back (pid %d)\n", c.master());
        std::fflush(stdout);
        continue;
      }
      int victim = waitPid(c, exe, exe == "Varn_starter" ? 20000 : 120000);
      ASSERT_GT(victim, 0) << exe << " does not run under the master";
      // A starter killed under its task ends that step as an interrupted
      // one (vacated; a step that may not restart is then removed).
      std::string step;
      if (exe == "Varn_starter") {
        step = stepOfStarter(victim);
        if (!step.empty()) interrupted.insert(step);
      }
      std::printf("kill test: round %d: SIGKILL to %s (pid %d)\n", round + 1, exe.c_str(), victim);
      std::fflush(stdout);
      if (::kill(victim, SIGKILL) != 0) {
        // A starter whose task ended may end on its own between the look
        // and the kill: nothing was interrupted.
        ASSERT_EQ(errno, ESRCH) << exe;
        ASSERT_EQ(exe, "Varn_starter") << "the daemon ended before it was killed";
        interrupted.erase(step);
        std::printf("kill test: the starter %d had ended on its own\n", victim);
      }
      ASSERT_TRUE(harness::waitFor([&] { return !harness::alive(victim); }, 60000)) << exe << " does not end";
      // It comes back: another process of that program, answering on its port.
      int back = -1;
      ASSERT_TRUE(harness::waitFor(
          [&] {
            for (int p : c.pidsOf(exe))
              if (p != victim) back = p;
            return back > 0;
          },
          120000))
          << exe << " has not come back; master log:\n"
          << harness::readFile(c.log("MasterLog"));
      if (!port.empty()) {
        ASSERT_TRUE(harness::waitForPort("127.0.0.1", c.port(port), 120000)) << exe << " does not answer again";
      }
      std::printf("kill test: %s is back (pid %d)\n", exe.c_str(), back);
      std::fflush(stdout);
    }
  }
  stop = true;
  if (submitter.joinable()) submitter.join();

  // The cluster has come back whole: a job submitted now ends.
  std::string last_name = writeJob(c, 0, job_rng);
  std::string last, error;
  ASSERT_TRUE(harness::waitFor([&] { return !(last = c.submit(last_name, &error)).empty(); }, 120000))
      << "no job is taken after the kills: " << error << "schedd log:\n"
      << harness::readFile(c.log("SchedLog"));
  acked[last] = 0;
  ids.push_back(last);
  std::printf("kill test: %zu jobs acknowledged, %d refused while a daemon was down\n", ids.size(), refused.load());

  // Every acknowledged job ends, or is still queued when the wait is over.
  std::map<std::string, std::vector<std::string>> history;
  auto all_ended = [&] {
    history = c.history();
    for (const auto& [id, n] : acked)
      if (!history.count(id + ".0")) return false;
    return true;
  };
  bool ended = harness::waitFor(all_ended, 300000);
  std::map<std::string, std::string> queue = c.queued();

  // No job number was given twice.
  std::set<std::string> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), ids.size()) << "a job number was given twice";

  EXPECT_TRUE(history.count(last + ".0")) << "the job " << last << " submitted after the kills did not end";
  int completed = 0, waiting = 0;
  for (const auto& [id, n] : acked) {
    std::string step = id + ".0";
    auto h = history.find(step);
    if (h == history.end()) {
      // Still queued: the resource manager lists it, not ended.
      bool listed = false;
      for (const auto& [qid, st] : queue)
        if (qid.rfind(step, 0) == 0) listed = true;
      EXPECT_TRUE(listed) << step << " is neither ended nor queued (lost)";
      ++waiting;
      continue;
    }
    EXPECT_EQ(h->second.size(), 1u) << step << " ended " << h->second.size() << " times";
    // The exit code of the script is the completion code's high byte.
    std::string expected = "COMPLETED " + std::to_string((n % 3) << 8);
    if (interrupted.count(step) && h->second.front() != expected) {
      std::printf("kill test: %s, whose starter was killed, ended %s\n", step.c_str(), h->second.front().c_str());
      EXPECT_EQ(h->second.front().rfind("COMPLETED", 0), std::string::npos) << step;
    } else {
      EXPECT_EQ(h->second.front(), expected) << step << " (its script exits " << n % 3 << ")";
    }
    ++completed;
  }
  std::printf("kill test: %d jobs ended, %d still queued (%s)\n", completed, waiting, ended ? "all ended" : "waited 300 s");
  c.stop();
  if (::testing::Test::HasFailure()) {
    // The daemons' logs outlive the cluster's folder, for the reader.
    std::string keep = "/tmp/varn-kill-logs-" + std::to_string(::getpid()), out;
    harness::run({"/bin/cp", "-r", c.var("LOG"), keep}, out);
    std::printf("kill test: the daemons' logs are kept in %s\n", keep.c_str());
  }
}

}  // namespace
