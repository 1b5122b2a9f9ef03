// A starter that crashes writes its line to its log and its core into the
// core-dump folder it was given with -C.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/harness/StartdProgramFixture.h"

namespace fs = std::filesystem;
using namespace startd_program;

namespace {

const std::string kStarterProgram = std::string(VARN_BUILD_DIR) + "/starter/Varn_starter";

}  // namespace

TEST(StarterCoreDump, CrashingStarterWritesItsCoreIntoItsCoreFolder) {
  std::string pattern = slurp("/proc/sys/kernel/core_pattern");
  if (pattern.empty() || pattern[0] == '|' || pattern[0] == '/')
    GTEST_SKIP() << "cores do not go to the working folder here: " << pattern;
  struct passwd* admin = getpwnam("varn");
  ASSERT_NE(admin, nullptr);
  Cluster c({});
  ASSERT_EQ(::chmod(c.dir.c_str(), 0755), 0);  // the administrator reaches the folder below
  const std::string cores = c.dir + "/cores";
  ASSERT_EQ(::mkdir(cores.c_str(), 0755), 0);
  ASSERT_EQ(::chown(cores.c_str(), admin->pw_uid, admin->pw_gid), 0);
  // Without a node daemon the prestarted starter keeps trying to announce
  // itself for a while: long enough to crash it.
  setenv("VARN_CONFIG_FILE", c.v.at("VARN_CONFIG_FILE").c_str(), 1);
  harness::Process p({kStarterProgram, "-p", "232", "-c", c.v.at("COMM"), "-C", cores}, c.dir + "/starter.out");
  const std::string log = c.v.at("LOG") + "/StarterLog." + std::to_string(p.pid());
  ASSERT_TRUE(waitFor([&] { return contains(slurp(log), "********** STARTER starting up"); })) << slurp(log);
  ASSERT_EQ(::kill(p.pid(), SIGSEGV), 0);
  int st = p.wait(60000);
  ASSERT_TRUE(WIFSIGNALED(st)) << st;
  EXPECT_EQ(WTERMSIG(st), SIGSEGV);
  EXPECT_TRUE(WCOREDUMP(st));
  EXPECT_TRUE(contains(slurp(log), "SIGNAL 11 .. performing coredump to /tmp.\n")) << slurp(log);
  EXPECT_FALSE(contains(slurp(log), "Unable to chdir")) << slurp(log);
  int found = 0;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(cores, ec)) {
    if (e.path().filename().string().rfind("core", 0) != 0) continue;
    ++found;
    struct stat sb;
    ASSERT_EQ(::stat(e.path().c_str(), &sb), 0);
    EXPECT_GT(sb.st_size, 0);
  }
  EXPECT_EQ(found, 1);
}
