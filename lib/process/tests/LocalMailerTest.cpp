// Mail delivery: one file per mail in the mail folder, or the configured
// mail program run with an explicit argument vector; recipients and
// subjects that could change the command or the headers are refused.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lib/log/dprintfx.h"
#include "lib/process/ClusterMailer.h"
#include "lib/process/LocalMailer.h"

namespace {

// The mail program and folder are static settings shared by all tests of the process, so they are
// cleared both before and after each test. Each test works in a new directory of its own.
class Mail : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/varn-mail-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    LocalMailer::setMailProgram("");
    LocalMailer::setMailFolder("");
  }
  void TearDown() override {
    LocalMailer::setMailProgram("");
    LocalMailer::setMailFolder("");
    // A test may have opened its log inside dir_, so the log is closed before the directory is
    // removed.
    dprintf_close_log();
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  // A file that cannot be opened reads as an empty string, so a comparison with expected text
  // fails instead of the helper.
  static std::string read(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // A folder that does not exist gives the same empty list as an empty one. The names are sorted
  // because readdir promises no order.
  static std::vector<std::string> files(const std::string& d) {
    std::vector<std::string> out;
    DIR* dp = opendir(d.c_str());
    if (!dp) return out;
    while (dirent* e = readdir(dp)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(dp);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Headers and body of a delivered mail, the Date line left out.
  static std::string withoutDate(const std::string& m) {
    // Every kept line is written back with a line end, so a last line without one gains it. A body
    // line that begins with "Date: " would be dropped too.
    std::stringstream in(m), out;
    std::string l;
    while (std::getline(in, l)) {
      if (l.rfind("Date: ", 0) == 0) continue;
      out << l << "\n";
    }
    return out.str();
  }
  std::string dir_;
};

TEST_F(Mail, FolderGetsOneCompleteFilePerMail) {
  // Neither "log" nor "mail" exists under dir_ yet, so the delivery has to create both levels.
  std::string folder = dir_ + "/log/mail";
  LocalMailer::setMailFolder(folder.c_str());
  for (int i = 0; i < 2; ++i) {
    LocalMailer m;
    // The space at the end must not yield an empty recipient: the To line below names just two.
    m.initialize("varn varnuser1 ", "", MAIL_SUBJECT_PROBLEM);
    m.append_line("%s", "Varn_master: daemon Varn_schedd ended.\n");
    m.append_line("restart %d of %d\n", i + 1, 120);
    ASSERT_EQ(m.send(), 0);
    EXPECT_EQ(m.sent, 1);
    EXPECT_EQ(m.deliveredFile().rfind(folder + "/mail.", 0), 0u);
  }
  auto names = files(folder);
  ASSERT_EQ(names.size(), 2u);  // unique names, no temporary file left
  for (const auto& n : names) ASSERT_EQ(n.rfind("mail.", 0), 0u) << n;
  // The first name in sorted order is expected to hold the first mail ("restart 1 of 120"), so
  // file names must sort in the order of sending.
  std::string text = read(folder + "/" + names[0]);
  EXPECT_NE(text.find("\nDate: "), std::string::npos);
  EXPECT_EQ(withoutDate(text),
            "To: varn, varnuser1\n"
            "Subject: Varnock Problem\n"
            "\n"
            "Varn_master: daemon Varn_schedd ended.\n"
            "restart 1 of 120\n");
}

TEST_F(Mail, DefaultFolderIsBesideTheLog) {
  // SetUp left the folder unset, so it is derived from the open log: dir_/MasterLog gives
  // dir_/mail. The log must therefore be opened before the folder is asked for.
  std::string log = dir_ + "/MasterLog";
  ASSERT_EQ(dprintf_open_log(log.c_str(), 0, 0), 0);
  EXPECT_EQ(LocalMailer::mailFolder(), dir_ + "/mail");
  LocalMailer m;
  m.initialize("varn", "", MAIL_SUBJECT_INFORMATION);
  m.append_line("hand-back done\n");
  ASSERT_EQ(m.send(), 0);
  ASSERT_EQ(files(dir_ + "/mail").size(), 1u);
  EXPECT_NE(read(m.deliveredFile()).find("Subject: Varnock Information\n"), std::string::npos);
}

// Refusal works word by word: "-oQ/tmp/x varn" loses its first word and keeps "varn". A host is
// joined to a plain name with "@", and an unfit host leaves no recipient at all, even though
// "varn" alone would pass.
TEST_F(Mail, RecipientsThatCouldBeOptionsOrCommandsAreRefused) {
  struct Case {
    const char* to;
    const char* host;
    std::vector<std::string> kept;
  } cases[] = {
      {"varn", "", {"varn"}},
      {"varn,varnuser1", "", {"varn", "varnuser1"}},
      {"user@example.org", "", {"user@example.org"}},
      {"varn", "submit.host", {"varn@submit.host"}},
      {"-oQ/tmp/x varn", "", {"varn"}},
      {"|/bin/sh", "", {}},
      {"a;rm", "", {}},
      {"$(id)", "", {}},
      {"a@b@c", "", {}},
      {"x\ny", "", {"x", "y"}},  // a line end only separates
      {"varn", "bad host;", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    LocalMailer m;
    m.initialize(c.to, c.host, "s");
    EXPECT_EQ(m.recipients(), c.kept);
  }
  LocalMailer none;
  none.initialize("-bad", "", "s");
  // The folder is set to dir_ itself, so the -1 comes from the empty recipient list and not from a
  // missing destination, and any file written would show up in the listing.
  LocalMailer::setMailFolder(dir_.c_str());
  EXPECT_EQ(none.send(), -1);
  EXPECT_EQ(none.sent, 0);
  EXPECT_TRUE(files(dir_).empty());
}

TEST_F(Mail, SubjectStaysOneHeaderLine) {
  LocalMailer m;
  // The line ends are removed with nothing put in their place, hence "Job 1Bcc:" without a space.
  m.initialize("varn", "", "Job 1\r\nBcc: victim@example.org\n");
  EXPECT_EQ(m.subject(), "Job 1Bcc: victim@example.org");
  std::stringstream in(m.message());
  std::string l;
  int headers = 0;
  // The loop stops at the empty line that ends the headers, so text in the body is not counted.
  while (std::getline(in, l) && !l.empty()) {
    ++headers;
    EXPECT_NE(l.rfind("Bcc:", 0), 0u);
  }
  EXPECT_EQ(headers, 3);  // To, Subject, Date
}

// A mail handed on to another cluster keeps its texts as given; what would
// break the headers there is found before it leaves, a single line end
// that closes the subject aside.
TEST(ClusterMail, TextsTravelAsGivenAndHeaderBreaksAreFound) {
  // ClusterMailer is used through a subclass whose send() does nothing, so no mail leaves the
  // test.
  struct HandedOn : ClusterMailer {
    using ClusterMailer::ClusterMailer;
    int send() override { return 0; }
  };
  struct Row {
    const char *to, *host, *subject;
    const char* fault;          // "" when the texts may go on
    const char* subject_after;  // the subject once checked
  };
  // One "\n" at the end is taken off before the search for line ends: "Varnock Problem\n" passes
  // as "Varnock Problem", while "Job 1\n\n" becomes "Job 1\n" and is still a fault. A lone "\r" at
  // the end is not taken off, so it is a fault as well.
  const Row rows[] = {
      {"varnuser1", "sub01", "Job 1", "", "Job 1"},
      {"varnuser1", "", "Varnock Problem\n", "", "Varnock Problem"},
      {"varnuser1", "sub01", "Job 1\n\n", "the subject holds a line end", "Job 1\n"},
      {"varnuser1", "sub01", "Job 1\nBcc: root", "the subject holds a line end", "Job 1\nBcc: root"},
      {"varnuser1", "sub01", "Job 1\r", "the subject holds a line end", "Job 1\r"},
      {"varnuser1\nroot", "sub01", "Job 1", "the user holds a line end", "Job 1"},
      {"varnuser1", "sub01\r\nBcc: root", "Job 1", "the submit host holds a line end", "Job 1"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.subject);
    HandedOn m("alpha");
    m.initialize(r.to, r.host, r.subject);
    EXPECT_EQ(m.toLine(), r.to);
    EXPECT_EQ(m.host(), r.host);
    EXPECT_EQ(m.subject(), r.subject);
    EXPECT_EQ(m.cluster(), "alpha");
    // headerFault may shorten the subject it is given, so it works on a copy.
    std::string subject = m.subject();
    EXPECT_EQ(Mailer::headerFault(m.toLine(), m.host(), subject), r.fault);
    EXPECT_EQ(subject, r.subject_after);
  }
}

// A shell script stands for the mail program. It writes its arguments to dir_/args, one per line,
// and its input to dir_/stdin, then exits with FAKE_SENDMAIL_EXIT, or 0 when that is unset.
class MailProgram : public Mail {
 protected:
  void SetUp() override {
    // The base must run first: it creates dir_, which the script's path needs, and it clears the
    // mail program that is set at the end here.
    Mail::SetUp();
    prog_ = dir_ + "/sendmail";
    std::ofstream s(prog_);
    s << "#!/bin/sh\n"
         "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << dir_ << "/args'\n"
         "cat > '" << dir_ << "/stdin'\n"
         "exit ${FAKE_SENDMAIL_EXIT:-0}\n";
    // Closing flushes the script to the file, and the system can refuse to run a file that is
    // still open for writing.
    s.close();
    ASSERT_EQ(chmod(prog_.c_str(), 0755), 0);
    LocalMailer::setMailProgram(prog_.c_str());
  }
  std::string prog_;
};

TEST_F(MailProgram, ProgramGetsExplicitArgumentsAndTheMessage) {
  LocalMailer m;
  // Split at the spaces, the text in backquotes becomes two words, and both are refused, as is the
  // word that starts with "-".
  m.initialize("varn -oQ/tmp/evil varnuser2 `touch /tmp/varn-mail-evil`", "", MAIL_SUBJECT_RECOVERY);
  m.append_line("%s: recovered.\n", "Varn_master");
  ASSERT_EQ(m.send(), 0);
  // The recipients come after "--", which ends the options, so none of them can be read as one.
  EXPECT_EQ(read(dir_ + "/args"), "-oi\n--\nvarn\nvarnuser2\n");
  EXPECT_EQ(withoutDate(read(dir_ + "/stdin")),
            "To: varn, varnuser2\n"
            "Subject: Varnock Recovery\n"
            "\n"
            "Varn_master: recovered.\n");
  // This file would appear only if a shell had run the text in backquotes.
  EXPECT_NE(access("/tmp/varn-mail-evil", F_OK), 0);
  EXPECT_TRUE(files(dir_ + "/mail").empty());
}

TEST_F(MailProgram, FailingProgramIsReported) {
  // The script inherits the variable from the test process. It is removed again below so that
  // later tests see the script succeed.
  setenv("FAKE_SENDMAIL_EXIT", "75", 1);
  LocalMailer m;
  m.initialize("varn", "", "s");
  dprintf_capture_begin();
  EXPECT_EQ(m.send(), -1);
  std::string log = dprintf_capture_end();
  unsetenv("FAKE_SENDMAIL_EXIT");
  EXPECT_EQ(m.sent, 0);
  EXPECT_NE(log.find("mail program"), std::string::npos) << log;

  // This path was never created, so here the program cannot be started at all, whereas above it
  // ran and returned a nonzero status.
  LocalMailer::setMailProgram((dir_ + "/missing-sendmail").c_str());
  LocalMailer m2;
  m2.initialize("varn", "", "s");
  EXPECT_EQ(m2.send(), -1);
}

// No log file is open either, so there is no folder to derive from one. The send still counts as
// failed, although the text is kept in the log.
TEST_F(Mail, WithoutProgramOrFolderTheMailGoesToTheLog) {
  LocalMailer m;
  m.initialize("varn", "", MAIL_SUBJECT_PROBLEM);
  m.append_line("the body line\n");
  dprintf_capture_begin();
  EXPECT_EQ(m.send(), -1);
  std::string log = dprintf_capture_end();
  EXPECT_NE(log.find("the body line"), std::string::npos) << log;
}

}  // namespace
