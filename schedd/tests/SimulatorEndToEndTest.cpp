// Simulator mode through the whole road: a one-machine cluster under its
// master whose machine group has two more configured machines that no node
// daemon runs on, every daemon with VN_SIMULATOR=1.  The resource manager
// applies the one node daemon's reports to all three machines and forwards
// them to the central manager; three jobs of a 2-second soft wall-clock
// limit are matched one to each machine, run no starter, and end 2 seconds
// after their start, reported to the central manager and in the history; a
// step cancelled before its end ends once, by the cancel.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness/Harness.h"
#include "tests/harness/RunningCluster.h"

using harness::RunningCluster;
using harness::waitFor;

namespace {

const char* kSimulated[] = {"simnode1.invalid", "simnode2.invalid"};

struct Ended {
  std::string state;
  int start = 0, end = 0;
};

// The history's steps, read with the simulated machines known.
std::map<std::string, Ended> ended(const RunningCluster& c) {
  std::vector<std::string> argv = {harness::built("platform/vnpeer/vnpeer"), "history", "-m", c.var("HOST")};
  for (const char* m : kSimulated) {
    argv.push_back("-m");
    argv.push_back(m);
  }
  argv.push_back(c.var("SPOOL") + "/history");
  std::string text;
  harness::run(argv, text, 60000);
  std::map<std::string, Ended> out;
  std::istringstream lines(text);
  std::string l;
  while (std::getline(lines, l)) {
    std::istringstream w(l);
    std::string word, step;
    Ended e;
    while (w >> word) {
      if (word == "step") w >> step;
      if (word == "state") w >> e.state;
      if (word == "start") w >> e.start;
      if (word == "end") w >> e.end;
    }
    if (!step.empty()) out[step] = e;
  }
  return out;
}

std::string everything(const RunningCluster& c) {
  std::string t;
  for (const char* f : {"SchedLog", "StartLog", "NegotiatorLog", "ResourceMgrLog", "MasterLog"})
    t += std::string("--- ") + f + "\n" + harness::readFile(c.log(f)) + "\n";
  return t;
}

// The machine the central manager matched a step to, or "".
std::string matchedTo(const RunningCluster& c, const std::string& sid) {
  std::istringstream lines(harness::readFile(c.log("NegotiatorLog")));
  std::string l, key = "NEGOTIATOR: Step " + sid + " matched to ";
  while (std::getline(lines, l)) {
    auto at = l.find(key);
    if (at == std::string::npos) continue;
    std::string rest = l.substr(at + key.size());
    return rest.substr(0, rest.find(';'));
  }
  return "";
}

class SimulatorEnv {
 public:
  SimulatorEnv() { ::setenv("VN_SIMULATOR", "1", 1); }
  ~SimulatorEnv() { ::unsetenv("VN_SIMULATOR"); }
};

}  // namespace

TEST(SimulatorMode, OneNodeDaemonStandsForItsGroupAndStepsEndAtTheirSoftLimit) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  SimulatorEnv sim;
  RunningCluster c({"SCHEDD_DEBUG=D_DAEMON", "RESOURCE_MGR_DEBUG=D_FULLDEBUG"});
  ASSERT_TRUE(c.ok());
  // One starter per machine, so that the three jobs take the three machines
  // (each runs for ten seconds: all three are under way at once).
  ASSERT_TRUE(c.replaceInConfig("max_starters = 4", "max_starters = 1"));
  std::string more;
  for (const char* m : kSimulated)
    more += std::string(m) + ": type = machine\n    startd_runs_here = true\n    machine_group = group1\n\n";
  ASSERT_TRUE(c.replaceInConfig("group1: type = machine_group", more + "group1: type = machine_group"));
  std::string why;
  ASSERT_TRUE(c.start(why)) << why;

  // The resource manager holds the three machines from the one node
  // daemon's reports, and the central manager sees them up.
  const std::string host = c.var("HOST");
  std::vector<std::string> machines = {host, kSimulated[0], kSimulated[1]};
  for (const std::string& m : machines) {
    EXPECT_TRUE(waitFor([&] {
      return harness::fileContains(c.log("ResourceMgrLog"), "Marking startd available in machine object for " + m);
    }, 120000)) << m << everything(c);
  }
  EXPECT_TRUE(harness::fileContains(c.log("ResourceMgrLog"), "VN_SIMILUTOR mode - propogate this Startd info"));
  EXPECT_TRUE(harness::fileContains(c.log("SchedLog"), "VN_SIMULATOR=1; running in simulator mode."));

  std::string file = c.writeJob("sim.cmd",
                                "#!/bin/sh\n"
                                "#VNR job_name = sim\n"
                                "#VNR wall_clock_limit = 00:01:00,10\n"
                                "#VNR notification = never\n"
                                "#VNR output = sim.out\n"
                                "touch ran.$$\n");
  std::vector<std::string> sids;
  for (int i = 0; i < 3; ++i) {
    std::string err;
    std::string jid = c.submit(file, &err);
    ASSERT_FALSE(jid.empty()) << err << everything(c);
    sids.push_back(jid + ".0");
  }
  ASSERT_TRUE(waitFor([&] {
    auto h = ended(c);
    for (const std::string& s : sids)
      if (!h.count(s)) return false;
    return true;
  }, 180000)) << everything(c);

  auto h = ended(c);
  std::set<std::string> on;
  for (const std::string& s : sids) {
    SCOPED_TRACE(s);
    EXPECT_EQ(h[s].state, "REMOVED");
    EXPECT_GT(h[s].start, 0);
    // It ends at its soft limit, never at its hard one (the history keeps
    // whole seconds, and a loaded machine ends it a little late).
    EXPECT_GE(h[s].end - h[s].start, 10);
    EXPECT_LT(h[s].end - h[s].start, 60);
    EXPECT_TRUE(harness::fileContains(c.log("SchedLog"),
                                      "JOB_START: Running in simulator mode; queueing step " + s +
                                          " to time delay queue."));
    EXPECT_TRUE(harness::fileContains(c.log("SchedLog"), "Running in simulator mode; removing step " + s + "."));
    // The central manager received the ending report.
    EXPECT_TRUE(waitFor([&] {
      return harness::fileContains(c.log("NegotiatorLog"), "NEGOTIATOR: Step " + s + " removed; its machines are free.");
    }, 60000)) << everything(c);
    // No node ran it.
    EXPECT_FALSE(harness::fileContains(c.log("StartLog"), s));
    on.insert(matchedTo(c, s));
  }
  EXPECT_EQ(on, std::set<std::string>(machines.begin(), machines.end())) << everything(c);
  EXPECT_EQ(system(("ls " + c.jobs() + "/ran.* >/dev/null 2>&1").c_str()) == 0, false);

  // A step its owner cancels long before its simulated end ends once, by
  // the cancel.
  std::string long_file = c.writeJob("long.cmd",
                                     "#!/bin/sh\n"
                                     "#VNR wall_clock_limit = 02:00:00,3600\n"
                                     "#VNR notification = never\n"
                                     "true\n");
  std::string err;
  std::string jid = c.submit(long_file, &err);
  ASSERT_FALSE(jid.empty()) << err;
  const std::string sid = jid + ".0";
  ASSERT_TRUE(waitFor([&] {
    return harness::fileContains(c.log("SchedLog"),
                                 "JOB_START: Running in simulator mode; queueing step " + sid + " to time delay queue.");
  }, 120000)) << everything(c);
  std::string out;
  ASSERT_EQ(harness::run({"/usr/sbin/runuser", "-u", c.user(), "--", "/usr/bin/env",
                          "VARN_CONFIG_FILE=" + c.var("VARN_CONFIG_FILE"), harness::built("platform/submit/vnrcancel"),
                          jid},
                         out, 60000),
            0)
      << out;
  EXPECT_TRUE(waitFor([&] { return ended(c).count(sid) > 0; }, 120000)) << everything(c);
  EXPECT_EQ(ended(c)[sid].state, "REMOVED");
  EXPECT_FALSE(harness::fileContains(c.log("SchedLog"), "Running in simulator mode; removing step " + sid + "."));
}
