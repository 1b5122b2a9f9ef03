// The starters' logs merged into the starter log keep to MAX_STARTER_LOG:
// each prestarted starter that ends has its own log appended to the
// starter log, which moves to ".old" when it would grow past the limit.
// The real Varn_startd and Varn_starter; the test ends the prestarted
// starters one after the other.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/harness/StartdProgramFixture.h"
#include "tests/harness/RunningCluster.h"

using namespace startd_program;
namespace fs = std::filesystem;

namespace {

// The starters the node daemon `parent` runs now.
std::vector<int> startersOf(int parent) {
  std::vector<int> out;
  for (const harness::Proc& p : harness::allProcesses())
    if (p.ppid == parent && p.exe == "Varn_starter") out.push_back(p.pid);
  return out;
}

}  // namespace

TEST(StarterLogProgram, MergedStarterLogsKeepToTheirConfiguredSize) {
  ASSERT_TRUE(harness::mungeRunning());
  Cluster c({"STARTER=" + std::string(VARN_BUILD_DIR) + "/starter/Varn_starter", "MAX_STARTER_LOG=2K",
             "STARTER_DEBUG=D_DAEMON D_FULLDEBUG", "STARTD_DEBUG=D_DAEMON D_TRACE", "POLLING_FREQUENCY=1"});
  Daemon d(c, "varn_test_starterlog_" + std::to_string(getpid()));
  ASSERT_TRUE(waitFor([&] { return c.started(); })) << slurp(c.log());
  const std::string starter_log = c.v.at("LOG") + "/StarterLog";
  const std::string old = starter_log + ".old";
  int ended = 0;
  for (int round = 0; round < 40 && !fs::exists(old); ++round) {
    std::vector<int> pids;
    ASSERT_TRUE(waitFor([&] { return !(pids = startersOf(d.pid)).empty(); }, 60000ms)) << slurp(c.log());
    // Once it has told the node daemon it is ready (a starter ended before
    // that is not replaced) and the next tick of the node daemon has come.
    const std::string ready = "@@@ AvailableStarterCmd starterpid " + std::to_string(pids.front()) + "\n";
    ASSERT_TRUE(waitFor([&] { return contains(slurp(c.log()), ready); })) << slurp(c.log());
    const std::string after = slurp(c.log()).substr(slurp(c.log()).find(ready));
    int ticks = count(after, "Starter Table: ");
    ASSERT_TRUE(waitFor([&] {
      std::string t = slurp(c.log());
      return count(t.substr(t.find(ready)), "Starter Table: ") > ticks;
    })) << slurp(c.log());
    ::kill(pids.front(), SIGKILL);
    ++ended;
    // The ended starter's log is merged before the next round looks.
    const std::string gone = "Prestarted Starter pid " + std::to_string(pids.front()) + " is deleted from starter table";
    ASSERT_TRUE(waitFor([&] { return contains(slurp(c.log()), gone); })) << slurp(c.log());
  }
  ASSERT_TRUE(fs::exists(old)) << ended << " starters ended; " << fs::file_size(starter_log);
  EXPECT_LE(fs::file_size(starter_log), 2048u);
  EXPECT_LE(fs::file_size(old), 2048u);
  EXPECT_TRUE(contains(slurp(starter_log) + slurp(old), "STARTER starting up")) << slurp(starter_log);
  EXPECT_TRUE(d.stop());
}
