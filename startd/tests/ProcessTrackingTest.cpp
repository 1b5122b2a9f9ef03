// Process tracking: the freezer mount is found from the mount table, the
// daemon's and the starters' groups are made in the real freezer hierarchy
// (under a test-only group name), a real child is frozen, thawed and killed
// with its group, and the shutdown sweep leaves nothing behind.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "lib/util/KernelRoot.h"
#include "tests/harness/Harness.h"
#include "startd/core/Startd.h"
#include "tests/harness/Harness.h"

using namespace startd;

namespace fs = std::filesystem;

namespace {

std::string readFirstLine(const std::string& p) {
  std::ifstream in(p);
  std::string l;
  std::getline(in, l);
  return l;
}

// The state letter of the process ("S", "D", ...), from its status file.
std::string procState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string l;
  while (std::getline(in, l))
    if (l.rfind("State:", 0) == 0) {
      size_t at = l.find_first_not_of(" \t", 6);
      return at == std::string::npos ? "" : l.substr(at, 1);
    }
  return "";
}

// The real freezer mount of this machine, "" when it has none.
std::string realFreezer() {
  std::ifstream in("/proc/mounts");
  std::string dev, dir, type, opts, rest;
  std::string found;
  while (in >> dev >> dir >> type >> opts) {
    std::getline(in, rest);
    if (type == "cgroup" && opts.find("freezer") != std::string::npos) found = dir;
  }
  return found;
}

using harness::TempDir;

struct TrackingStartd : Startd {
  TrackingStartd() { process_tracking = true; }
};

}  // namespace

TEST(ProcessTracking, MountTableLastFreezerEntryWinsAndNoneFails) {
  TempDir root;
  fs::create_directories(root.path() + "/proc");
  fs::create_directories(root.path() + "/cg/one");
  fs::create_directories(root.path() + "/cg/two");
  {
    std::ofstream m(root.path() + "/proc/mounts");
    m << "proc /proc proc rw 0 0\n"
      << "cgroup /cg/one cgroup rw,relatime,freezer 0 0\n"
      << "cgroup /cg/cpu cgroup rw,relatime,cpu 0 0\n"
      << "cgroup /cg/two cgroup rw,freezer 0 0\n";
  }
  const std::string saved = KernelRoot::root();
  KernelRoot::setRoot(root.path());
  setenv("VARN_FREEZER_GROUP", "VarnTestMount", 1);
  {
    TrackingStartd sd;
    EXPECT_EQ(sd.process_tracking_freezer_mount(), 0);
    EXPECT_EQ(sd.freezer_dir, root.path() + "/cg/two");
    EXPECT_EQ(sd.vn_freezer_dir, root.path() + "/cg/two/VarnTestMount");
    EXPECT_TRUE(fs::is_directory(sd.vn_freezer_dir));
    // A plain directory lacks the kernel's files: the daemon group is made
    // but reported as unusable.
    sd.the_startd_pid = "77";
    EXPECT_EQ(sd.process_tracking_register_startd(), 1);
  }
  {
    std::ofstream m(root.path() + "/proc/mounts");
    m << "cgroup /cg/cpu cgroup rw,relatime,cpu 0 0\n";
  }
  {
    TrackingStartd sd;
    EXPECT_EQ(sd.process_tracking_freezer_mount(), -1);
  }
  fs::remove(root.path() + "/proc/mounts");
  {
    TrackingStartd sd;
    EXPECT_EQ(sd.process_tracking_freezer_mount(), -1);
  }
  {
    Startd off;  // process tracking off: nothing is looked at
    EXPECT_EQ(off.process_tracking_freezer_mount(), 0);
    EXPECT_EQ(off.process_tracking_start(), 0);
    EXPECT_TRUE(off.freezer_dir.empty());
  }
  KernelRoot::setRoot(saved);
  unsetenv("VARN_FREEZER_GROUP");
}

TEST(ProcessTracking, StateWriterReportsOpenFailureAndChecksFrozen) {
  TempDir dir;
  Startd sd;
  // A directory cannot be opened for writing: one attempt, result -1.
  EXPECT_EQ(sd.send_process_tracking_cmd(dir.path().c_str(), "THAWED", 5), -1);
  // A file that keeps what is written reads back FROZEN.
  std::string f = dir.path() + "/freezer.state";
  std::ofstream(f).close();
  EXPECT_EQ(sd.send_process_tracking_cmd(f.c_str(), "FROZEN", 0), 7);
  EXPECT_EQ(readFirstLine(f), "FROZEN");
}

TEST(ProcessTracking, RealChildIsFrozenThawedAndKilledWithItsGroup) {
  const std::string freezer = realFreezer();
  if (freezer.empty() || geteuid() != 0) GTEST_SKIP() << "no v1 freezer hierarchy or not root";
  const std::string group = "VarnTest_" + std::to_string(getpid());
  setenv("VARN_FREEZER_GROUP", group.c_str(), 1);
  const std::string saved = KernelRoot::root();
  KernelRoot::setRoot("");

  TrackingStartd sd;
  ASSERT_EQ(sd.process_tracking_start(), 0);
  EXPECT_EQ(sd.vn_freezer_dir, freezer + "/" + group);
  const std::string dgroup = sd.vn_freezer_dir + "/" + sd.the_startd_pid;
  ASSERT_TRUE(fs::exists(dgroup + "/tasks"));

  // The "starter": a child that waits.  The daemon registers it; the child's
  // step processes would then be moved into its group, here the child itself.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (;;) pause();
  }
  ASSERT_EQ(sd.process_tracking_register_job(child), 0);
  const std::string sgroup = dgroup + "/" + std::to_string(child);
  EXPECT_EQ(readFirstLine(dgroup + "/tasks"), std::to_string(child));
  {
    std::ofstream t(sgroup + "/tasks");
    t << child << "\n";
  }

  EXPECT_EQ(sd.process_tracking_suspend_job(child, 0), 0);
  EXPECT_EQ(readFirstLine(sgroup + "/freezer.state"), "FROZEN");
  // A frozen task sleeps uninterruptibly; thawed, it is back in its pause.
  EXPECT_TRUE(harness::waitFor([&] { return procState(child) == "D"; })) << procState(child);
  EXPECT_EQ(sd.process_tracking_resume_job(child, 0), 0);
  EXPECT_EQ(readFirstLine(sgroup + "/freezer.state"), "THAWED");
  EXPECT_TRUE(harness::waitFor([&] { return procState(child) == "S"; })) << procState(child);

  // A second start while the starter is registered: the daemon group is not
  // empty, its removal fails, and the groups stay in use.
  EXPECT_NE(sd.process_tracking_register_startd(), 0);
  EXPECT_TRUE(fs::exists(sgroup));

  // The starter ended: its group's processes are killed and the group goes.
  // As in the daemon, a reaper collects the killed child at once.
  int status = 0;
  std::thread reaper([&] { waitpid(child, &status, 0); });
  EXPECT_EQ(sd.handle_terminated_list(child), 0);
  reaper.join();
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_FALSE(fs::exists(sgroup));
  // Already gone: logged, nothing to remove.
  EXPECT_EQ(sd.handle_terminated_list(child), 0);

  EXPECT_EQ(sd.process_tracking_get_starter_list(), 0);
  EXPECT_EQ(sd.process_tracking_freezer_umount(), 0);
  EXPECT_FALSE(fs::exists(sd.vn_freezer_dir));
  KernelRoot::setRoot(saved);
  unsetenv("VARN_FREEZER_GROUP");
}

TEST(ProcessTracking, SweepKillsStartersOfEarlierDaemonsAndKeepsForeignGroups) {
  const std::string freezer = realFreezer();
  if (freezer.empty() || geteuid() != 0) GTEST_SKIP() << "no v1 freezer hierarchy or not root";
  const std::string group = "VarnTestSweep_" + std::to_string(getpid());
  setenv("VARN_FREEZER_GROUP", group.c_str(), 1);
  const std::string saved = KernelRoot::root();
  KernelRoot::setRoot("");

  TrackingStartd sd;
  ASSERT_EQ(sd.process_tracking_start(), 0);
  // The group of a daemon that crashed earlier, with a starter group still
  // holding a live process.
  const std::string old_group = sd.vn_freezer_dir + "/1";
  ASSERT_EQ(mkdir(old_group.c_str(), 0644), 0);
  ASSERT_EQ(mkdir((old_group + "/2").c_str(), 0644), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (;;) pause();
  }
  {
    std::ofstream t(old_group + "/2/tasks");
    t << child << "\n";
  }
  // A group that is no daemon's.
  const std::string foreign = sd.vn_freezer_dir + "/notapid";
  ASSERT_EQ(mkdir(foreign.c_str(), 0644), 0);

  int status = 0;
  std::thread reaper([&] { waitpid(child, &status, 0); });
  EXPECT_NE(sd.process_tracking_freezer_umount(), 0);
  reaper.join();
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(fs::exists(old_group));
  EXPECT_FALSE(fs::exists(sd.vn_freezer_dir + "/" + sd.the_startd_pid));
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_TRUE(fs::exists(sd.vn_freezer_dir));

  // Clean up what the sweep rightly left.
  rmdir(foreign.c_str());
  EXPECT_EQ(sd.process_tracking_freezer_umount(), 0);
  EXPECT_FALSE(fs::exists(sd.vn_freezer_dir));
  KernelRoot::setRoot(saved);
  unsetenv("VARN_FREEZER_GROUP");
}
