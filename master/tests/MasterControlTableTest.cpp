// The control request's table (type, log word, action), the recipients of
// a drain or resume, the thresholds' crossings at and beyond their marks,
// and the monitors grouped by file system on small tmpfs mounts.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lib/log/Printer.h"
#include "lib/model/CtlParms.h"
#include "master/FileSystemMonitor.h"
#include "master/Master.h"
#include "master/MasterControl.h"
#include "master/tests/MasterFixture.h"

using namespace master;

namespace {

// DRAIN shares DrainStartd with DRAINSTARTD, and RESUME shares ResumeStartd with RESUMESTARTD, yet
// each type keeps its own log word. REREAD_CONFIG is the row whose word, RECONFIG, differs from
// the type's name. Types without an action here, and numbers such as 23 and -1, must come back as
// "unknown" with Unknown, never as another type's row.
TEST(ControlTable, EveryTypeHasItsWordAndAction) {
  struct Case {
    int type;
    std::string word;
    ControlAction action;
  } cases[] = {
      {CtlParms::SHUTDOWN, "SHUTDOWN", ControlAction::Shutdown},
      {CtlParms::RECYCLE, "RECYCLE", ControlAction::Recycle},
      {CtlParms::REREAD_CONFIG, "RECONFIG", ControlAction::Reconfig},
      {CtlParms::DRAIN, "DRAIN", ControlAction::DrainStartd},
      {CtlParms::DRAINSTARTD, "DRAINSTARTD", ControlAction::DrainStartd},
      {CtlParms::DRAINSCHEDD, "DRAINSCHEDD", ControlAction::DrainSchedd},
      {CtlParms::DRAINCLASS, "DRAINCLASS", ControlAction::DrainClass},
      {CtlParms::FLUSH, "FLUSH", ControlAction::Flush},
      {CtlParms::SUSPEND, "SUSPEND", ControlAction::Suspend},
      {CtlParms::RESUME, "RESUME", ControlAction::ResumeStartd},
      {CtlParms::RESUMESTARTD, "RESUMESTARTD", ControlAction::ResumeStartd},
      {CtlParms::RESUMESCHEDD, "RESUMESCHEDD", ControlAction::ResumeSchedd},
      {CtlParms::RESUMECLASS, "RESUMECLASS", ControlAction::ResumeClass},
      {CtlParms::CAPTURE, "CAPTURE", ControlAction::Capture},
      {CtlParms::DUMPLOGS, "DUMPLOGS", ControlAction::Dumplogs},
      {CtlParms::DUMPLOCKS, "DUMPLOCKS", ControlAction::Dumplocks},
      {CtlParms::BOOT, "unknown", ControlAction::Unknown},
      {CtlParms::PURGE, "unknown", ControlAction::Unknown},
      {CtlParms::VERSION, "unknown", ControlAction::Unknown},
      {CtlParms::PURGESCHEDD, "unknown", ControlAction::Unknown},
      {CtlParms::BOOTDRAINED, "unknown", ControlAction::Unknown},
      {CtlParms::CKCONFIG, "unknown", ControlAction::Unknown},
      {CtlParms::RMSHM, "unknown", ControlAction::Unknown},
      {23, "unknown", ControlAction::Unknown},
      {-1, "unknown", ControlAction::Unknown},
  };
  for (const Case& c : cases) {
    ControlRow r = controlRow(c.type);
    EXPECT_EQ(r.word, c.word) << c.type;
    EXPECT_EQ(r.action, c.action) << c.type;
  }
}

TEST(ControlTable, DrainAndResumeRecipients) {
  EXPECT_EQ(drainRecipients(4), (std::vector<int>{Master::STARTD}));
  EXPECT_EQ(drainRecipients(1), (std::vector<int>{Master::SCHEDD}));
  // The vectors compare order too, so the node daemon has to come before the job-queue daemon.
  EXPECT_EQ(drainRecipients(5), (std::vector<int>{Master::STARTD, Master::SCHEDD}));
  // The argument is matched as a whole value, not bit by bit: 5 names both daemons, but 6 yields
  // nobody although it contains the 4 that alone selects STARTD.
  for (int other : {0, 2, 3, 6, -1}) EXPECT_TRUE(drainRecipients(other).empty()) << other;
}

// A threshold that records its actions.
struct Recording : Threshhold {
  // The log vector is borrowed, so it must outlive the threshold; several thresholds may share
  // one, and the tag then tells whose action ran and in which order.
  Recording(long long lower, long long upper, std::vector<std::string>* log, std::string tag)
      : Threshhold("File System Size", "B", lower, upper, nullptr), log(log), tag(std::move(tag)) {}
  void lowAction(const std::string&) override { log->push_back(tag + " low"); }
  void highAction(const std::string&) override { log->push_back(tag + " high"); }
  std::vector<std::string>* log;
  std::string tag;
};

TEST(Thresholds, CrossingsAreStrictAtTheMarks) {
  const long long big = 5LL << 32;  // beyond 32 bits
  struct Step {
    long long value;
    const char* fired;  // "" for nothing
  } steps[] = {
      {big + 100, ""},   {big, ""},           // equal to the lower mark: nothing
      {big - 1, "low"},  {big - 50, ""},      // already low: nothing more
      {big + 150, ""},   {big + 200, ""},     // between, then equal to the upper mark
      {big + 201, "high"}, {big + 500, ""},   // re-armed
      {big, ""},         {big - 1, "low"},
  };
  std::vector<std::string> log;
  // One object takes all the steps, because whether a mark fires depends on the values before it:
  // the rows cannot be reordered or run alone. For example, big + 201 fires "high" only because
  // big - 1 had made the threshold low.
  Recording t(big, big + 200, &log, "t");
  for (const Step& s : steps) {
    // Emptied before each step, so the log holds just what this value fired.
    log.clear();
    t.check(s.value, "");
    if (*s.fired)
      EXPECT_EQ(log, (std::vector<std::string>{std::string("t ") + s.fired})) << s.value;
    else
      EXPECT_TRUE(log.empty()) << s.value;
    // The low 32 bits of big are zero, so marks and values cut to a signed 32-bit number would
    // still cross in the same places (0 and 200, with -1 firing "low"). This comparison is what
    // notices such a loss.
    EXPECT_EQ(t._current_value, s.value);
  }
}

TEST(Thresholds, BelowAtTheFirstCheckAndALowerMarkOfZero) {
  std::vector<std::string> log;
  // No earlier value above the mark is needed: a threshold that starts out below its lower mark
  // fires at its first check.
  Recording already(100, 200, &log, "a");
  already.check(10, "");
  EXPECT_EQ(log, (std::vector<std::string>{"a low"}));
  log.clear();
  // Because the comparison is strict, a lower mark of 0 can't be undercut by a size or a count,
  // which turns the low action off; without a low state there is no high action either.
  Recording zero(0, 10, &log, "z");
  for (long long v : {5LL, 0LL, 0LL}) zero.check(v, "");
  EXPECT_TRUE(log.empty());
}

// A monitor whose value the test gives.
struct FixedMonitor : FileSystemMonitor {
  FixedMonitor() : FileSystemMonitor("/x", {}) {}
  // Passes the chosen value straight to the thresholds, in place of a measurement.
  void check() override { checkThreshholds(value); }
  const char* kindName() const override { return "FixedMonitor"; }
  long long value = 0;
};

TEST(Thresholds, OneCheckPastSeveralMarksRunsEachActionInOrder) {
  std::vector<std::string> log;
  FixedMonitor m;
  // Actions run in the order the thresholds were added, not sorted by their marks, so this order
  // is what the expected lists below rely on.
  m.addThreshhold(std::make_unique<Recording>(10, 20, &log, "terminate"));
  m.addThreshhold(std::make_unique<Recording>(100, 200, &log, "suspend"));
  m.addThreshhold(std::make_unique<Recording>(1000, 2000, &log, "notify"));
  m.value = 5000;
  m.check();
  // 5000 is above every upper mark, but no threshold has been low yet, so there is nothing to
  // announce as recovered.
  EXPECT_TRUE(log.empty());
  m.value = 5;
  m.check();
  EXPECT_EQ(log, (std::vector<std::string>{"terminate low", "suspend low", "notify low"}));
  log.clear();
  m.value = 1500;  // above the two lower thresholds' upper marks only
  m.check();
  // The notify threshold stays low at 1500, since its upper mark is 2000.
  EXPECT_EQ(log, (std::vector<std::string>{"terminate high", "suspend high"}));
}

TEST(Thresholds, SuspendMailLinesFollowItsFlags) {
  Printer* p = Printer::defPrinterOrNew();
  SuspendThreshhold s("File System Size", "B", 100, 200, nullptr);
  s.setLogs(1);
  s.setSchedd(1);
  s.setStartd(3);  // the low bit only
  // 2 has its low bit clear, so accounting counts as not selected although the value isn't zero.
  s.setHistory(2);
  p->captureBegin();
  s.check(50, "Filesystem ID = 1 2\nDirectory(ies) =/a, /b");
  // This has to follow the check with 50: the upper mark of 200 produces a mail only after the
  // threshold has been low.
  s.check(500, "Filesystem ID = 1 2\nDirectory(ies) =/a, /b");
  std::string out = p->captureEnd();
  // The log writes the body's line breaks as "\n".
  EXPECT_NE(out.find("Filesystem ID = 1 2\\nDirectory(ies) =/a, /b\\nFile System Size has fallen below the specified "
                     "lower Suspend threshhold of 100 B\\nit is currently at 50 B"),
            std::string::npos)
      << out;
  // The final "\n" is a real line break, unlike the escaped ones before it, so it also proves that
  // nothing follows the Startd line in the message.
  EXPECT_NE(out.find("\\nVarnock logs are being stopped\\nSchedd is being drained\\nStartd is being drained\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("has risen above the upper Suspend threshhold of "), std::string::npos) << out;
  EXPECT_NE(out.find("\\nVarnock logs are being resumed\\nSchedd is being resumed\\nStartd is being resumed\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Accounting is being"), std::string::npos) << out;
}

TEST(FileSystemMonitors, GroupedByFileSystemIdWithEachDirectoryOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (tmpfs mounts)";
  mastertest::Tmpfs a("size=16m,nr_inodes=64"), b("size=16m,nr_inodes=64");
  ASSERT_TRUE(a.ok() && b.ok());
  // The list owns the monitors and create() returns a borrowed pointer: a new monitor for a file
  // system not yet in the list, otherwise the one already there. Four calls over two mounts
  // therefore leave two entries.
  std::vector<std::unique_ptr<FileSystemMonitor>> list;
  std::string log = a.sub("log"), spool = a.sub("spool"), exec = b.sub("execute");
  FileSystemMonitor* m1 = FileSystemSizeMonitor::create(log, list);
  FileSystemMonitor* m2 = FileSystemSizeMonitor::create(spool, list);
  FileSystemMonitor* m3 = FileSystemSizeMonitor::create(exec, list);
  FileSystemMonitor* m4 = FileSystemSizeMonitor::create(log, list);  // the same directory again
  ASSERT_NE(m1, nullptr);
  EXPECT_EQ(m1, m2);
  EXPECT_EQ(m1, m4);
  EXPECT_NE(m1, m3);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(m1->_directories, (std::vector<std::string>{log, spool}));
  EXPECT_EQ(m3->_directories, (std::vector<std::string>{exec}));
  // A directory that doesn't exist gets a null pointer, which callers have to expect.
  EXPECT_EQ(FileSystemSizeMonitor::create(a.sub("missing") + "/none", list), nullptr);

  // The description and the values of a check.
  std::vector<std::string> seen;
  struct Seen : Threshhold {
    // Both marks are 0, so the threshold stays quiet and serves only to expose the value a check
    // hands it.
    Seen(std::vector<std::string>* s) : Threshhold("Available Inodes", "", 0, 0, nullptr), s(s) {}
    void lowAction(const std::string&) override {}
    std::vector<std::string>* s;
  };
  std::vector<std::unique_ptr<FileSystemMonitor>> inodes;
  FileSystemMonitor* i1 = FileSystemInodeMonitor::create(log, inodes);
  ASSERT_NE(i1, nullptr);
  // Adds a second directory to the monitor i1 already points to, which is why its message lists
  // both.
  FileSystemInodeMonitor::create(spool, inodes);
  // The plain pointer is kept because ownership moves to the monitor on the next line; it stays
  // valid while inodes holds that monitor.
  auto* t = new Seen(&seen);
  i1->addThreshhold(std::unique_ptr<Threshhold>(t));
  i1->check();
  EXPECT_EQ(i1->_msg, "Filesystem ID = " + [&] {
    char b[64];
    std::snprintf(b, sizeof b, "%x %x", i1->fsidWord(0), i1->fsidWord(1));
    return std::string(b);
  }() + "\nDirectory(ies) =" + log + ", " + spool);
  EXPECT_GT(t->_current_value, 0);
  // The mount allows 64 inodes, so the available count can't exceed that.
  EXPECT_LE(t->_current_value, 64);
}

TEST(FileSystemMonitors, NoInodeMonitorWhereTheFileSystemHasNoInodeLimit) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (tmpfs mounts)";
  mastertest::Tmpfs unlimited("size=16m,nr_inodes=0");
  ASSERT_TRUE(unlimited.ok());
  std::vector<std::unique_ptr<FileSystemMonitor>> list;
  // For tmpfs, nr_inodes=0 means no limit, so there is no count to watch: create() returns null
  // and must leave the list untouched.
  EXPECT_EQ(FileSystemInodeMonitor::create(unlimited.sub("log"), list), nullptr);
  EXPECT_TRUE(list.empty());
  // The size monitor for the same directory is still made; it comes after the check for emptiness
  // because it fills the same list.
  EXPECT_NE(FileSystemSizeMonitor::create(unlimited.sub("log"), list), nullptr);
}

TEST(FileSystemMonitors, ScaledNumbers) {
  EXPECT_EQ(scaledNumber(512, "B"), "512 B");
  // 16 << 20 is 16777216, shown scaled to three decimals with the exact number in brackets, while
  // 512 is too small to be scaled.
  EXPECT_EQ(scaledNumber(16LL << 20, "B"), "16.000 MB (16777216 B)");
  // An empty unit must not leave a trailing space.
  EXPECT_EQ(scaledNumber(64, ""), "64");
}

}  // namespace
