// vnrcancel of a running job through the whole road: a one-machine cluster
// under its master (the real Varn_schedd, Varn_startd, Varn_starter, the
// stand-in central manager and Varn_resource_mgr).  Another user's cancel is
// refused and the job runs on; its owner's cancel reaches the central
// manager, whose order makes the job-queue daemon remove the step through
// the node daemon and the starter: its task ends, the step is REMOVED in its
// history record and vnrq no longer lists it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/harness/Harness.h"
#include "tests/harness/RunningCluster.h"

using harness::RunningCluster;
using harness::waitFor;

namespace {

int runAs(const RunningCluster& c, const std::string& user, const std::string& program,
          const std::vector<std::string>& args, std::string& out) {
  std::vector<std::string> argv = {"/usr/sbin/runuser", "-u", user, "--", "/usr/bin/env",
                                   "VARN_CONFIG_FILE=" + c.var("VARN_CONFIG_FILE"),
                                   harness::built("platform/submit/" + program)};
  argv.insert(argv.end(), args.begin(), args.end());
  return harness::run(argv, out, 60000);
}

// Whether vnrq lists the step.
bool listed(const RunningCluster& c, const std::string& sid) {
  for (const auto& [id, st] : c.queued())
    if (id.rfind(sid, 0) == 0) return true;
  return false;
}

std::string everything(const RunningCluster& c) {
  std::string t;
  for (const char* f : {"SchedLog", "StartLog", "NegotiatorLog", "MasterLog"})
    t += std::string("--- ") + f + "\n" + harness::readFile(c.log(f)) + "\n";
  return t;
}

}  // namespace

TEST(UserCancel, RunningJobEndsThroughTheCentralManagersOrder) {
  RunningCluster c({"SCHEDD_DEBUG=D_DAEMON", "STARTD_DEBUG=D_DAEMON"});
  ASSERT_TRUE(c.ok());
  std::string why;
  ASSERT_TRUE(c.start(why)) << why;
  std::string file = c.writeJob("long.cmd",
                                "#!/bin/sh\n"
                                "#VNR job_name = long\n"
                                "#VNR output = long.out\n"
                                "#VNR error = long.err\n"
                                "#VNR notification = never\n"
                                "echo $$ > long.pid\n"
                                "exec sleep 600\n");
  std::string err;
  std::string jid = c.submit(file, &err);
  ASSERT_FALSE(jid.empty()) << err;
  std::string sid = jid + ".0", pidfile = c.jobs() + "/long.pid";
  ASSERT_TRUE(waitFor([&] { return !harness::readFile(pidfile).empty(); }, 120000)) << everything(c);
  int task = std::atoi(harness::readFile(pidfile).c_str());
  ASSERT_GT(task, 0);
  ASSERT_TRUE(waitFor([&] { return listed(c, sid); }, 60000)) << everything(c);

  std::string out;
  EXPECT_EQ(runAs(c, "varnuser2", "vnrcancel", {jid}, out), 1) << out;
  EXPECT_NE(out.find("you may not cancel"), std::string::npos) << out;
  EXPECT_TRUE(harness::alive(task));

  ASSERT_EQ(runAs(c, "varnuser1", "vnrcancel", {jid}, out), 0) << out << everything(c);
  EXPECT_TRUE(waitFor([&] { return !harness::alive(task); }, 120000)) << everything(c);
  EXPECT_TRUE(waitFor([&] { return !listed(c, sid); }, 120000)) << everything(c);
  EXPECT_TRUE(waitFor([&] {
    auto h = c.history();
    return h.count(sid) && h[sid].back().rfind("REMOVED", 0) == 0;
  }, 60000)) << everything(c);
  EXPECT_TRUE(harness::fileContains(c.log("SchedLog"),
                                    "TERMINATE_STEP: Step " + sid + " will be terminated by TERMINATE_BY_REMOVE."));
}
