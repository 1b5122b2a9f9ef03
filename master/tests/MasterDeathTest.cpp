// The death of the master on a one-machine cluster (the real Varn_master,
// Varn_schedd, Varn_startd, Varn_starter, the stand-in central manager and
// Varn_resource_mgr): after SIGKILL to the master every daemon it started
// notices that its parent has gone and ends by itself, so that its port is
// free again; a master started again starts a whole new set of daemons
// (not "Varnock not started.") and the cluster runs the next job.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/harness/Harness.h"
#include "tests/harness/RunningCluster.h"

using harness::RunningCluster;
using harness::waitFor;

namespace {

std::string writeJob(const RunningCluster& c, const std::string& name) {
  return c.writeJob(name + ".cmd",
                    "#!/bin/sh\n"
                    "#VNR job_name = " + name + "\n"
                    "#VNR output = " + name + ".out\n"
                    "#VNR error = " + name + ".err\n"
                    "#VNR notification = never\n"
                    "echo ran >> " + name + ".runs\n"
                    "exit 0\n");
}

// Submits `name` and waits for its step's history record.
std::string runJob(const RunningCluster& c, const std::string& name, std::string& why) {
  std::string file = writeJob(c, name), err, id;
  if (!waitFor([&] { return !(id = c.submit(file, &err)).empty(); }, 120000)) {
    why = "not submitted: " + err;
    return "";
  }
  std::string step = id + ".0";
  std::string state;
  if (!waitFor([&] {
        auto h = c.history();
        if (!h.count(step)) return false;
        state = h[step].front();
        return true;
      },
      180000))
    why = step + " did not end";
  return state;
}

}  // namespace

TEST(MasterDeath, EveryDaemonEndsAndAMasterStartedAgainServesTheNextJob) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the master and jobs of the test users";
  if (!harness::mungeRunning()) GTEST_SKIP() << "munged does not run";
  // The job-queue daemon's periodic work comes far apart: its master's
  // loss is noticed all the same.
  RunningCluster c({"SCHEDD_INTERVAL=600"});
  ASSERT_TRUE(c.ok());
  std::string why;
  ASSERT_TRUE(c.start(why)) << why;
  EXPECT_EQ(runJob(c, "first", why), "COMPLETED 0") << why << c.logs();

  // The daemons of the master, before it dies (then they are no longer in
  // its tree).
  int master = c.master();
  std::vector<int> daemons;
  for (const harness::Proc& p : harness::processTree(master))
    if (p.pid != master) daemons.push_back(p.pid);
  for (const char* exe : {"Varn_schedd", "Varn_startd", "Varn_negotiator", "Varn_resource_mgr"})
    ASSERT_FALSE(c.pidsOf(exe).empty()) << exe << " does not run under the master";
  ASSERT_EQ(::kill(master, SIGKILL), 0);
  ASSERT_TRUE(waitFor([&] { return !harness::alive(master); }, 60000));

  // Each one ends by itself, in order: nothing here kills it.
  EXPECT_TRUE(waitFor(
      [&] {
        for (int p : daemons)
          if (harness::alive(p)) return false;
        return true;
      },
      180000))
      << "a daemon outlived its master" << c.logs();
  for (const char* f : {"SchedLog", "StartLog", "NegotiatorLog", "ResourceMgrLog"})
    EXPECT_TRUE(harness::fileContains(c.log(f), "has been orphaned!")) << f;

  // A new master brings the machine back.
  ASSERT_TRUE(c.start(why)) << why << c.logs();
  EXPECT_EQ(runJob(c, "second", why), "COMPLETED 0") << why << c.logs();
  EXPECT_EQ(harness::readFile(c.jobs() + "/second.runs"), "ran\n");
}
