// The threads of a running cluster (the real Varn_master, Varn_schedd,
// Varn_startd, Varn_starter, Varn_negotiator and Varn_resource_mgr under
// their master): every thread of every daemon carries a name of its own,
// and a SIGTERM ends each daemon in order, every thread of it joined, with
// its usual exit code.
#include <dirent.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/harness/Harness.h"
#include "tests/harness/RunningCluster.h"

namespace {

using harness::RunningCluster;

// The names of the threads of `pid` but its main thread (which keeps the
// program's name, as ps shows it), by task id.
std::map<int, std::string> threadNames(int pid) {
  std::map<int, std::string> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    int tid = std::atoi(e->d_name);
    if (tid <= 0 || tid == pid) continue;
    std::string name = harness::readFile(dir + "/" + e->d_name + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    if (!name.empty()) out[tid] = name;
  }
  ::closedir(d);
  return out;
}

// The kernel's name of a thread nobody named: the program's file name, cut
// to 15 characters.
std::string defaultName(const std::string& exe) { return exe.substr(0, 15); }

bool contains(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

struct Daemon {
  const char* exe;
  const char* log;
};
const Daemon kDaemons[] = {{"Varn_schedd", "SchedLog"},
                           {"Varn_startd", "StartLog"},
                           {"Varn_negotiator", "NegotiatorLog"},
                           {"Varn_resource_mgr", "ResourceMgrLog"}};

class ClusterThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (daemons run as root, jobs as varnuser1)";
    std::string why;
    ASSERT_TRUE(cluster.ok());
    ASSERT_TRUE(cluster.start(why)) << why;
  }
  RunningCluster cluster;
};

// A job that runs a while: its starter is there while the names are read.
TEST_F(ClusterThreads, EveryThreadOfEveryDaemonHasAName) {
  const std::string file = cluster.writeJob("long.cmd",
                                            "#!/bin/sh\n#VNR job_name = long\n#VNR output = long.out\n"
                                            "#VNR error = long.err\n#VNR notification = never\nsleep 600\n");
  ASSERT_NE(cluster.submit(file), "");
  // A starter with a task below it: the job's.
  int starter = -1;
  ASSERT_TRUE(harness::waitFor(
      [&] {
        for (int s : cluster.pidsOf("Varn_starter"))
          for (const harness::Proc& q : harness::allProcesses())
            if (q.ppid == s) starter = s;
        return starter > 0;
      },
      120000))
      << "no starter runs the job";
  std::map<std::string, std::vector<int>> pids;
  for (const char* exe : {"Varn_schedd", "Varn_startd", "Varn_negotiator", "Varn_resource_mgr"})
    pids[exe] = cluster.pidsOf(exe);
  pids["Varn_master"] = {cluster.master()};
  pids["Varn_starter"] = {starter};
  for (const auto& [exe, list] : pids) {
    ASSERT_FALSE(list.empty()) << exe << " does not run";
    for (int pid : list) {
      std::map<int, std::string> names = threadNames(pid);
      EXPECT_FALSE(names.empty()) << exe << " has no thread but main";
      for (const auto& [tid, name] : names) {
#if defined(__SANITIZE_THREAD__)
        // The thread sanitizer's own threads keep the program's name.
        if (name == defaultName(exe)) continue;
#endif
        EXPECT_NE(name, defaultName(exe)) << exe << " (" << pid << ") thread " << tid << " has no name";
      }
    }
  }
}

// Each daemon in turn takes a SIGTERM (its master starts it again); the
// master takes the last one and stops the rest.
TEST_F(ClusterThreads, SigtermEndsEachDaemonWithEveryThreadJoined) {
  for (const Daemon& d : kDaemons) {
    std::vector<int> pids = cluster.pidsOf(d.exe);
    ASSERT_EQ(pids.size(), 1u) << d.exe;
    const int pid = pids.front();
    const std::string before = harness::readFile(cluster.log("MasterLog"));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ASSERT_TRUE(harness::waitFor([&] { return !harness::alive(pid); }, 120000)) << d.exe << " did not end";
    // The master saw it end with its usual code, and it logged the join.
    ASSERT_TRUE(harness::waitFor(
        [&] {
          std::string now = harness::readFile(cluster.log("MasterLog"));
          return now.size() > before.size() && contains(now.substr(before.size()), "exited with status");
        },
        60000))
        << d.exe << ": " << harness::readFile(cluster.log("MasterLog")).substr(before.size()) << "\n--- "
        << d.log << ":\n"
        << harness::readFile(cluster.log(d.log));
    const std::string tail = harness::readFile(cluster.log("MasterLog")).substr(before.size());
    EXPECT_TRUE(contains(tail, std::string(d.exe) + ")\" on \"") && contains(tail, "exited with status 0"))
        << d.exe << ": " << tail;
    const std::string log = harness::readFile(cluster.log(d.log));
    EXPECT_TRUE(contains(log, "every thread joined")) << d.exe << " logged no join";
    EXPECT_FALSE(contains(log, "did not end within")) << d.exe << ": " << log;
    // Started again by the master before the next one.
    ASSERT_TRUE(harness::waitFor(
        [&] {
          std::vector<int> p = cluster.pidsOf(d.exe);
          return p.size() == 1 && p.front() != pid;
        },
        120000))
        << d.exe << " was not started again";
  }
  const int master = cluster.master();
  ASSERT_EQ(::kill(master, SIGTERM), 0);
  ASSERT_TRUE(harness::waitFor([&] { return !harness::alive(master); }, 180000)) << "the master did not end";
  const std::string log = harness::readFile(cluster.log("MasterLog"));
  EXPECT_TRUE(contains(log, "every thread joined")) << log;
  EXPECT_FALSE(contains(log, "did not end within")) << log;
  for (const Daemon& d : kDaemons) EXPECT_TRUE(cluster.pidsOf(d.exe).empty()) << d.exe;
}

}  // namespace
