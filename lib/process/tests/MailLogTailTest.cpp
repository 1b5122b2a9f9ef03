// The end of the daemon's log in a mail to the administrators: only the last
// lines, taken from a bounded end of the file, a line begun before that end
// left out, long lines cut, and bytes that are not text escaped; nothing
// while the log is standard error.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "lib/log/dprintfx.h"
#include "lib/process/Mailer.h"
#include "lib/process/VnNetProcess.h"
#include "tests/harness/Harness.h"

namespace {

class KeptMail : public Mailer {
 public:
  int send() override { return 0; }
};

class TailDaemon : public VnNetProcess {
 public:
  TailDaemon() : VnNetProcess(1) {}
};

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(MailLogTail, TheLastLinesOfTheLogEscapedAndBounded) {
  harness::TempDir dir;
  const std::string log = dir.file("StartLog");
  TailDaemon d;
  {
    KeptMail m;
    d.tailLogIntoMail(&m);
    EXPECT_EQ(m.body(), "") << "the log is standard error";
  }
  ASSERT_EQ(dprintf_open_log(log.c_str(), 0, 1), 0);
  dprintf_close_log();
  {
    // Lines written straight into the file: a long one first, then more
    // lines than the mail takes, a peer's text with control bytes last.
    std::ofstream out(log, std::ios::trunc);
    out << std::string(VnNetProcess::kMailLogBytes + 100, 'x') << "\n";
    for (int i = 0; i < 30; ++i) out << "line " << i << "\n";
    out << std::string(2000, 'y') << "\n";
    out << "peer said \x1b[2J\r\nSubject: x\\y\t.\n";
  }
  ASSERT_EQ(dprintf_open_log(log.c_str(), 0, 0), 0);
  KeptMail m;
  d.tailLogIntoMail(&m);
  dprintf_close_log();
  const std::string& b = m.body();
  EXPECT_NE(b.find("***** The last 20 lines of the \"" + log + "\" logfile follow: *****\n\n"), std::string::npos)
      << b;
  EXPECT_NE(b.find("***** End of the last 20 lines of the \"" + log + "\" logfile *****\n"), std::string::npos);
  // The last 20 lines: "line 13" to "line 29", the long line, the peer's
  // text as two lines.
  EXPECT_EQ(b.find("line 12\n"), std::string::npos) << "only the last lines";
  EXPECT_NE(b.find("line 13\n"), std::string::npos) << b;
  EXPECT_NE(b.find("line 29\n"), std::string::npos);
  EXPECT_EQ(count(b, "xxxx"), 0u) << "the line begun before the end that is read is left out";
  EXPECT_NE(b.find(std::string(VnNetProcess::kMailLogLineBytes, 'y') + "...\n"), std::string::npos);
  EXPECT_EQ(b.find(std::string(VnNetProcess::kMailLogLineBytes + 1, 'y')), std::string::npos);
  EXPECT_NE(b.find("peer said \\x1b[2J\\x0d\n"), std::string::npos) << b;
  EXPECT_NE(b.find("Subject: x\\x5cy\t.\n"), std::string::npos);
  EXPECT_EQ(b.find('\x1b'), std::string::npos);
  EXPECT_EQ(b.find('\r'), std::string::npos);
}

}  // namespace
