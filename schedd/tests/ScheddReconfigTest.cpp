// End-to-end tests of the job-queue daemon's configuration step and its
// reconfiguration: the values come from the cluster object the framework
// reads, SIGHUP reads the files again (a new SCHEDD_INTERVAL takes effect),
// writes the diagnostic dumps (never through a symbolic link) and keeps the
// old values when the new file is bad; the reliability log is made.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "schedd/tests/ScheddTestCluster.h"
#include "tests/harness/Harness.h"

using namespace schedd;

using harness::fileContains;
using harness::waitFor;
using testutil::ScheddTestCluster;

namespace {

const char* kStepDump = "/tmp/SCHEDD.VnStep";

void appendLine(const std::string& path, const std::string& line) {
  std::ofstream(path, std::ios::app) << line << "\n";
}

TEST(ScheddReconfig, SighupRereadsTheIntervalAndWritesTheDumps) {
  ::unlink(kStepDump);
  ScheddTestCluster c({"SCHEDD_DEBUG=D_DUMPS"});
  ASSERT_TRUE(c.storeJobs(1, {{"running", 3}}));
  ASSERT_TRUE(c.startSchedd()) << c.output();
  EXPECT_TRUE(waitFor([&] { return fileContains(c.log(), "init_wakeup_timers: Set SCHEDD_INTERVAL to 5."); }));
  // The reliability log of the daemon, in the log directory.
  struct stat st;
  EXPECT_EQ(::stat((c.var("LOG") + "/SCHEDD.RAS").c_str(), &st), 0);

  // A symbolic link in place of the dump is not followed.
  std::string target = c.var("LOG") + "/not-a-dump";
  { std::ofstream(target) << "keep\n"; }
  ASSERT_EQ(::symlink(target.c_str(), kStepDump), 0);
  appendLine(c.var("CONFIG"), "SCHEDD_INTERVAL = 2");
  c.schedd().signal(SIGHUP);
  ASSERT_TRUE(waitFor([&] { return fileContains(c.log(), "init_wakeup_timers: Set SCHEDD_INTERVAL to 2."); }))
      << c.output();
  EXPECT_EQ(harness::readFile(target), "keep\n");
  ::unlink(kStepDump);

  // The next reconfiguration writes the step dump, for this process only.
  appendLine(c.var("CONFIG"), "SCHEDD_INTERVAL = 0");
  c.schedd().signal(SIGHUP);
  ASSERT_TRUE(waitFor([&] { return fileContains(c.log(), "init_wakeup_timers: Using default SCHEDD_INTERVAL 120."); }))
      << c.output();
  ASSERT_TRUE(waitFor([&] { return fileContains(kStepDump, c.stepId(1, 0)); }));
  ASSERT_EQ(::lstat(kStepDump, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::unlink(kStepDump);
}

// A configuration that has become unreadable leaves the daemon running on
// the values it read before; the next good file is taken.
TEST(ScheddReconfig, BadFileKeepsTheOldValues) {
  ScheddTestCluster c;
  ASSERT_TRUE(c.startSchedd()) << c.output();
  appendLine(c.var("CONFIG"), "SCHEDD_INTERVAL = often");
  c.schedd().signal(SIGHUP);
  ASSERT_TRUE(waitFor([&] {
    return fileContains(c.log(), "The configuration could not be read again; the old values stay.");
  })) << c.output();
  EXPECT_EQ(harness::countLines(c.log(), "init_wakeup_timers: Set SCHEDD_INTERVAL to 5."), 2);
  std::string out;
  EXPECT_EQ(c.send(30, {"?s", "?i"}, out), 0) << out;
  EXPECT_NE(out.find("int "), std::string::npos) << out;
  EXPECT_TRUE(c.schedd().running());
}

}  // namespace

namespace {

// Simulator mode comes only from VN_SIMULATOR=1; in it no hostname
// resolution thread is started.
TEST(ScheddReconfig, SimulatorModeOnlyForOne) {
  for (const char* value : {"2", "1"}) {
    setenv("VN_SIMULATOR", value, 1);
    ScheddTestCluster c({"SCHEDD_DEBUG=D_TRACE"});
    ASSERT_TRUE(c.startSchedd()) << c.output();
    ASSERT_TRUE(waitFor([&] { return fileContains(c.log(), "init_wakeup_timers:"); }));
    bool on = std::string(value) == "1";
    EXPECT_EQ(fileContains(c.log(), "VN_SIMULATOR=1; running in simulator mode."), on) << value;
    if (on)
      EXPECT_FALSE(fileContains(c.log(), "static void VxDaemon::hostnameResolutionThread(): Entered")) << value;
    else
      EXPECT_TRUE(waitFor([&] {
        return fileContains(c.log(), "static void VxDaemon::hostnameResolutionThread(): Entered");
      })) << value;
  }
  unsetenv("VN_SIMULATOR");
}

}  // namespace
