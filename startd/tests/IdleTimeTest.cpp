// Keyboard idle time from login records and device access times, and the
// free disk space figures.
#include "startd/machine/IdleTime.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmp.h>

#include <climits>
#include <cstring>

#include "lib/log/dprintfx.h"
#include "startd/machine/DiskSpace.h"
#include "startd/tests/MetricsFixture.h"

using namespace startd;

namespace {

// Creates the file under the tree's root and sets its access and modification times to `atime`. A
// failed assertion here leaves only this helper, and the calling test goes on.
void touch(KernelTree& t, const std::string& kernel_path, time_t atime) {
  t.write(kernel_path, "");
  struct timespec ts[2] = {{atime, 0}, {atime, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (t.root() + kernel_path).c_str(), ts, 0), 0);
}

// Builds one login record as raw bytes. The explicit size keeps the zero bytes in the string, so
// records can be joined with + into a whole utmp file.
std::string record(short type, const char* line) {
  struct utmp u;
  std::memset(&u, 0, sizeof u);
  u.ut_type = type;
  std::strncpy(u.ut_line, line, sizeof u.ut_line);
  std::strncpy(u.ut_user, "alice", sizeof u.ut_user);
  return std::string(reinterpret_cast<const char*>(&u), sizeof u);
}

TEST(IdleTime, LeastIdleTerminalOrDevice) {
  KernelTree t;
  time_t now = time(nullptr);
  touch(t, "/dev/pts/3", now - 300);
  touch(t, "/dev/pts/4", now - 10);  // a dead login's terminal does not count
  touch(t, "/dev/kbd0", now - 120);
  t.write("/var/run/utmp", record(USER_PROCESS, "pts/3") + record(DEAD_PROCESS, "pts/4") +
                               record(USER_PROCESS, "pts/9"));  // pts/9 cannot be examined
  IdleTime idle;
  idle.reset(now);
  // Had the dead login counted, pts/4 would give 10; the live pts/3 gives 300.
  EXPECT_EQ(idle.userIdleTime(now), 300);
  idle.kbd_device = "kbd0";
  // The smaller of terminal and keyboard wins: min(300, 120) = 120.
  EXPECT_EQ(idle.userIdleTime(now), 120);
  idle.mouse_device = "missing-mouse";
  EXPECT_EQ(idle.userIdleTime(now), 120) << "an unreadable device does not lower the idle time";
  // A device that cannot be examined gives back the whole time passed in, so it cannot win the
  // minimum.
  EXPECT_EQ(IdleTime::ttyIdleTime("missing-mouse", 1000), 1000);
  // The access at now - 120 is later than now - 500; the difference of -380 becomes 0.
  EXPECT_EQ(IdleTime::ttyIdleTime("kbd0", now - 500), 0) << "an access in the future counts as now";
}

TEST(IdleTime, GrowsWithTheClockAndDropsAtAnXEvent) {
  KernelTree t;
  t.write("/var/run/utmp", "");
  IdleTime idle;
  idle.reset(1000000);
  // With an empty login file and no device, the first answer after the reset is one day, 86400
  // seconds. Later answers add the time passed: 100 seconds more give 86500, another 60 give
  // 86560.
  EXPECT_EQ(idle.userIdleTime(1000000), 86400);
  EXPECT_EQ(idle.userIdleTime(1000100), 86500);
  EXPECT_EQ(idle.userIdleTime(1000160), 86560);
  idle.last_x_event = 1000150;
  // 1000160 - 1000150 = 10, far below the 86560 reached before the event.
  EXPECT_EQ(idle.userIdleTime(1000160), 10);
  EXPECT_EQ(idle.userIdleTime(1000200), 50) << "then grows again from the event";
}

TEST(IdleTime, NoLoginRecordsGivesTheLargestIdleTime) {
  KernelTree t;
  IdleTime idle;
  idle.reset(5000);
  EXPECT_EQ(idle.userIdleTime(6000), INT_MAX);
  EXPECT_EQ(idle.last_idle_update, 5000) << "state is left alone";
}

// A machine without login records says so once, not at every poll; once
// the records are back and then gone again, it says so again.
TEST(IdleTime, MissingLoginRecordsAreLoggedOncePerAbsence) {
  KernelTree t;
  IdleTime idle;
  idle.reset(5000);
  // Every call polls the same IdleTime object, so what it remembers about the missing file carries
  // over from one call to the next.
  auto polls = [&](int n) {
    dprintf_capture_begin();
    for (int i = 0; i < n; ++i) idle.userIdleTime(6000 + i);
    std::string log = dprintf_capture_end();
    size_t count = 0;
    for (size_t at = log.find("fopen failure of /var/run/utmp"); at != std::string::npos;
         at = log.find("fopen failure of /var/run/utmp", at + 1))
      ++count;
    return count;
  };
  EXPECT_EQ(polls(5), 1u);
  EXPECT_EQ(polls(5), 0u);
  t.write("/var/run/utmp", "");
  // This poll must run while the file exists: it lets the object see the records again, so the
  // next absence is logged anew.
  EXPECT_EQ(polls(1), 0u);
  ASSERT_EQ(::unlink((t.root() + "/var/run/utmp").c_str()), 0);
  EXPECT_EQ(polls(3), 1u);
}

TEST(DiskSpace, FreeSpaceLess512) {
  int64_t free_kb = DiskSpace::free_fs_blocks("/tmp");
  EXPECT_GT(free_kb, 0);
  int64_t disk = DiskSpace::calcDisk("/tmp");
  // Other processes may use /tmp between the two reads, so a difference of up to 65536 KB is
  // accepted.
  EXPECT_LE(std::llabs(disk - (free_kb - 512)), 64 * 1024) << "the two reads see about the same free space";
  EXPECT_EQ(DiskSpace::free_fs_blocks("/nonexistent/dir"), 0);
  // The 512 is taken off even when nothing could be read: 0 - 512 = -512, not raised to 0.
  EXPECT_EQ(DiskSpace::calcDisk("/nonexistent/dir"), -512);
}

}  // namespace
