// The program's log file: time prefix, size limit with "<file>.old",
// truncate-on-open, concurrent writers, and the printer outputs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "lib/log/DebugFlags.h"
#include "lib/log/Printer.h"
#include "lib/log/dprintfx.h"

using namespace debugflags;

namespace {

// Gives each test a fresh directory of its own. The log itself is shared by the whole process, so
// a test that opens it depends on TearDown to detach it again.
class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/varn-log-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/SchedLog";
  }
  void TearDown() override {
    // The log goes back to standard error before its directory is removed, so later tests don't
    // keep writing to a deleted file.
    dprintf_close_log();
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  // Reopens the file on each call, so a caller sees only what has already reached the file; a file
  // that can't be opened reads as "".
  static std::string read(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Drops the newlines; a last line without one still counts, and empty text gives no lines.
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string l;
    while (std::getline(ss, l)) out.push_back(l);
    return out;
  }
  std::string dir_, path_;
};

// Group 1 is the text after the time prefix. A second prefix inside a line would end up in that
// group and fail the comparison with the expected text.
const std::regex kLine(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3} (.*))");

TEST_F(LogFile, LinesCarryATimePrefixAndGoToTheFile) {
  ASSERT_EQ(dprintf_open_log(path_.c_str(), 0, 0), 0);
  EXPECT_EQ(dprintf_log_path(), path_);
  dprintfx(D_ALWAYS, "first %s\n", "line");
  dprintfx(D_ALWAYS, "part one, ");  // a line written in two calls gets one prefix
  dprintfx(D_ALWAYS, "part two\n");
  dprintfx(D_LOCKS, "not enabled\n");
  auto ls = lines(read(path_));
  ASSERT_EQ(ls.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(ls[0], m, kLine)) << ls[0];
  EXPECT_EQ(m[1], "first line");
  ASSERT_TRUE(std::regex_match(ls[1], m, kLine)) << ls[1];
  EXPECT_EQ(m[1], "part one, part two");
}

TEST_F(LogFile, SizeLimitRotatesToOld) {
  const long long max = 1000;
  ASSERT_EQ(dprintf_open_log(path_.c_str(), max, 0), 0);
  // An entry takes 75 bytes: 24 of prefix, 50 of text and the newline. Thirteen fit (975) and a
  // fourteenth would make 1050, so after seven rotations ".old" ends at entry 090 and the current
  // file starts at 091.
  for (int i = 0; i < 100; ++i) dprintfx(D_ALWAYS, "entry %03d %s\n", i, std::string(40, 'a').c_str());
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_LE(st.st_size, max);
  ASSERT_EQ(stat((path_ + ".old").c_str(), &st), 0);
  EXPECT_LE(st.st_size, max);
  // The newest entries are in the file, the ones before them in ".old",
  // with nothing lost at the seam.
  auto cur = lines(read(path_));
  auto old = lines(read(path_ + ".old"));
  ASSERT_FALSE(cur.empty());
  ASSERT_FALSE(old.empty());
  EXPECT_NE(cur.back().find("entry 099"), std::string::npos);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(cur.front(), m, kLine));
  // "entry " is six characters and %03d keeps the number at three digits, so "091" gives 91.
  int first_cur = std::stoi(m[1].str().substr(6, 3));
  ASSERT_TRUE(std::regex_match(old.back(), m, kLine));
  int last_old = std::stoi(m[1].str().substr(6, 3));
  EXPECT_EQ(last_old + 1, first_cur);
}

TEST_F(LogFile, AppendsUnlessTruncateOnOpen) {
  {
    // The unnamed stream closes at the end of the statement, so the text is in the file before the
    // log opens it.
    std::ofstream(path_) << "before\n";
  }
  ASSERT_EQ(dprintf_open_log(path_.c_str(), 0, 0), 0);
  dprintfx(D_ALWAYS, "appended\n");
  auto ls = lines(read(path_));
  ASSERT_EQ(ls.size(), 2u);
  EXPECT_EQ(ls[0], "before");
  ASSERT_EQ(dprintf_open_log(path_.c_str(), 0, 1), 0);
  dprintfx(D_ALWAYS, "fresh\n");
  ls = lines(read(path_));
  ASSERT_EQ(ls.size(), 1u);
  EXPECT_NE(ls[0].find("fresh"), std::string::npos);
}

TEST_F(LogFile, OpenFailureKeepsTheOldOutput) {
  ASSERT_EQ(dprintf_open_log(path_.c_str(), 0, 0), 0);
  EXPECT_LT(dprintf_open_log((dir_ + "/no/such/dir/log").c_str(), 0, 0), 0);
  dprintfx(D_ALWAYS, "still here\n");
  EXPECT_NE(read(path_).find("still here"), std::string::npos);
  EXPECT_EQ(dprintf_log_path(), path_);
}

TEST_F(LogFile, ConcurrentWritersNeverMixLines) {
  // The 2400 lines come to about 138000 bytes, so the file rotates several times while the threads
  // are writing.
  ASSERT_EQ(dprintf_open_log(path_.c_str(), 20000, 0), 0);
  const int kThreads = 8, kLines = 300;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is copied because the loop changes it while the threads run.
    ts.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) dprintfx(D_ALWAYS, "thread %d line %d %s\n", t, i, "payload-payload");
    });
  }
  for (auto& t : ts) t.join();
  auto all = lines(read(path_ + ".old"));
  auto cur = lines(read(path_));
  all.insert(all.end(), cur.begin(), cur.end());
  // A single \d for the thread number holds only up to ten threads.
  const std::regex body(R"(thread \d line \d+ payload-payload)");
  int good = 0;
  for (const auto& l : all) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, kLine)) << l;
    ASSERT_TRUE(std::regex_match(m[1].str(), body)) << l;
    ++good;
  }
  // Rotation keeps just the last two files, so the total can't be compared with 2400.
  EXPECT_GT(good, 0);
}

TEST_F(LogFile, LogBufferKeepsTheNewestHiddenLinesForADump) {
  ASSERT_EQ(dprintf_open_log(path_.c_str(), 0, 0), 0);
  dprintf_set_debug("");
  EXPECT_EQ(dprintf_dump_log_buffer(), -3);  // no buffer
  dprintf_set_log_buffer(300);
  EXPECT_EQ(dprintf_dump_log_buffer(), -4);  // empty
  // Fifty lines of 10 bytes are 500, more than the 300 kept, so the oldest must go.
  for (int i = 0; i < 50; ++i) dprintfx(D_LOCKS, "hidden %02d\n", i);
  dprintfx(D_ALWAYS, "visible\n");
  std::string before = read(path_);
  EXPECT_EQ(before.find("hidden"), std::string::npos);
  ASSERT_EQ(dprintf_dump_log_buffer(), 0);
  std::string after = read(path_);
  EXPECT_NE(after.find("hidden 49"), std::string::npos);  // the newest are kept
  EXPECT_EQ(after.find("hidden 00"), std::string::npos);  // the oldest dropped
  EXPECT_LT(after.size() - before.size(), 300u + 100u);
  EXPECT_EQ(dprintf_dump_log_buffer(), -4);  // emptied by the dump
  // TearDown doesn't switch the buffer off, so the test does.
  dprintf_set_log_buffer(0);
}

TEST_F(LogFile, DaemonLogSetsFileAndCategories) {
  Printer* p = new Printer();
  p->get_ref();
  DaemonLog dl;
  dl._file_name = path_.c_str();
  dl._debug_flags = "D_LOCKS";
  dl._max = 0;
  dl._truncate = 1;
  ASSERT_EQ(p->init(dl), 0);
  EXPECT_TRUE(p->isWritten(D_LOCKS));
  EXPECT_FALSE(p->isWritten(D_STREAM));
  p->print("via printer\n");
  EXPECT_NE(read(path_).find("via printer"), std::string::npos);
  // Drops the only reference, which deletes the printer.
  p->rel_ref();
}

TEST_F(LogFile, PrinterToFileOwnsAndWritesTheText) {
  auto* f = new PrinterToFile(path_.c_str(), "w", false);
  ASSERT_EQ(f->open(nullptr), 0);
  // The printer takes over the string, so the caller must not delete it.
  EXPECT_EQ(f->dprintfx(new string("")), 0);  // empty: nothing written, text freed
  EXPECT_EQ(f->dprintfx(new string("abc")), 3);
  EXPECT_EQ(f->dcopy(nullptr), -1);
  EXPECT_EQ(std::string(f->getName()), path_);
  ASSERT_NE(f->get_fp(), nullptr);
  int fd = fileno(f->get_fp());
  // Close-on-exec keeps the descriptor out of programs started by exec.
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  delete f;
  // Compared after the delete, so the check doesn't depend on when the stream is flushed.
  EXPECT_EQ(read(path_), "abc");
  PrinterToStdout out;
  EXPECT_EQ(out.open(nullptr), 0);
  EXPECT_EQ(out.get_fp(), stdout);
}

}  // namespace
