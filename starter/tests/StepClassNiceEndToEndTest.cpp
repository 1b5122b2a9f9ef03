// A step of a class with a nice value, through the real programs on
// loopback: its task runs at the class's nice value, the node daemon logs
// each status it sends on, and a SIGHUP sent to the starter while it holds
// the step gives the step up as rejected.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness/NodeRoad.h"

using namespace startd_program;

namespace {

constexpr int kClassNice = 7;

// The one-machine road whose class "small" has a nice value.
struct NiceRoad : NodeRoad {
  NiceRoad() : NodeRoad({}, "varn_test_nice_" + std::to_string(getpid()), {.own_starters = true}) {
    std::string cfg = slurp(v.at("CONFIG"));
    const std::string anchor = "small: type = class\n";
    size_t at = cfg.find(anchor);
    if (at != std::string::npos) cfg.insert(at + anchor.size(), "    nice = " + std::to_string(kClassNice) + "\n");
    std::ofstream(v.at("CONFIG")) << cfg;
  }
};

// Fields 3 onwards of /proc/<pid>/stat (the state first).
std::vector<std::string> statFields(int pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  std::vector<std::string> out;
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return out;
  std::istringstream in(stat.substr(close + 2));
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

}  // namespace

TEST(StepClassNice, TaskRunsAtItsClassNiceAndSighupRejectsTheHeldStep) {
  ASSERT_TRUE(harness::mungeRunning());
  ASSERT_NE(uidOf("varnuser1"), static_cast<uid_t>(-1));
  NiceRoad c;
  ASSERT_TRUE(c.start()) << c.everything();
  const std::string jcf =
      "#!/bin/sh\n#VNR job_name = nice\n#VNR output = nice.out\n#VNR error = nice.err\n#VNR class = small\n"
      "echo $$ > nice.pid\nexec sleep 600\n";
  std::string jid = c.submitFile("nice.cmd", jcf);
  ASSERT_FALSE(jid.empty()) << c.everything();
  const std::string sid = jid + ".0", pidf = c.work + "/nice.pid";
  ASSERT_TRUE(waitFor([&] { return std::atoi(slurp(pidf).c_str()) > 0; }, 60000ms)) << c.everything();
  const int task = std::atoi(slurp(pidf).c_str());
  // The shell replaced itself with sleep once it wrote its pid.
  ASSERT_TRUE(waitFor([&] { return contains(slurp("/proc/" + std::to_string(task) + "/cmdline"), "sleep"); }));
  std::vector<std::string> f = statFields(task);
  ASSERT_GT(f.size(), 16u);
  EXPECT_EQ(f[16], std::to_string(kClassNice)) << "nice field of /proc/" << task << "/stat";
  EXPECT_TRUE(contains(c.starterLog(sid), "Incrementing nice value by " + std::to_string(kClassNice)))
      << c.starterLog(sid);

  // The task's parent is the starter that holds the step.
  const int starter = std::atoi(f[1].c_str());
  ASSERT_GT(starter, 1);
  ASSERT_TRUE(contains(slurp("/proc/" + std::to_string(starter) + "/cmdline"), "Varn_starter"));
  ASSERT_TRUE(waitFor([&] {
    auto s = c.scheddStates(sid);
    return !s.empty() && s.back() == "RUNNING";
  })) << c.everything();
  // The node daemon writes every status it sends on, and where.
  EXPECT_TRUE(waitFor([&] { return contains(slurp(c.log()), "JOB_STATUS: Job " + sid + " Status = RUNNING\n"); }))
      << slurp(c.log());
  EXPECT_TRUE(contains(slurp(c.log()), "QUEUED_STATUS: Step " + sid + " queueing status to schedd at "))
      << slurp(c.log());
  ASSERT_EQ(::kill(starter, SIGHUP), 0);
  EXPECT_TRUE(waitFor([&] { return gone(task); }, 60000ms)) << c.everything();
  EXPECT_TRUE(waitFor([&] {
    return contains(c.starterLog(sid),
                    "Received reject order, step will be terminated. Starter::handleSighup: Job is assigned to "
                    "starter.");
  })) << c.starterLog(sid);
  EXPECT_FALSE(contains(c.starterLog(sid), "STARTER reconfig")) << c.starterLog(sid);
}
