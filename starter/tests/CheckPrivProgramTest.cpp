// The real vncheckpriv, run as the starter runs it: in a child that has
// become a test user (groups, gid, uid), in a folder of the test's own.
// Its cases: good files (output and error created, owned by the user, not
// truncated), a missing initial folder, an unreadable input, output and
// error that cannot be opened, absolute names, links into files the user
// may not touch, a FIFO that must not hang it, its version line, and its
// refusal to answer for root.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/harness/Harness.h"

namespace {

const std::string kCheckPriv = std::string(VARN_BUILD_DIR) + "/starter/vncheckpriv";

struct Result {
  int code = -999;  // the exit code as a signed byte, as the starter reads it
  std::string out;
};

// Runs vncheckpriv with `args`, as `user` (empty: as this process); its exit
// code and standard output.
Result runCheck(const std::string& user, const std::vector<std::string>& args) {
  Result r;
  uid_t uid = 0;
  gid_t gid = 0;
  if (!user.empty()) {
    struct passwd* pw = ::getpwnam(user.c_str());
    if (!pw) return r;
    uid = pw->pw_uid;
    gid = pw->pw_gid;
  }
  int fds[2];
  if (::pipe(fds) != 0) return r;
  std::vector<std::string> argv = {kCheckPriv};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    if (!user.empty()) {
      if (::setgroups(1, &gid) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) _exit(120);
    }
    ::umask(022);
    ::execv(cargv[0], cargv.data());
    _exit(121);
  }
  ::close(fds[1]);
  // Read to the end, bounded.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char buf[512];
  for (;;) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) break;
    struct pollfd p {fds[0], POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) break;
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    r.out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int st = 0;
  if (!harness::waitFor([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, 10000)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
    return r;
  }
  if (WIFEXITED(st)) r.code = static_cast<signed char>(WEXITSTATUS(st));
  return r;
}

class CheckPrivProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become the test user";
    struct passwd* pw = ::getpwnam("varnuser1");
    if (!pw) GTEST_SKIP() << "no test user varnuser1 (scripts/env-setup makes it)";
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    // The user's initial folder, with an input file of its own.
    work = tmp.file("work");
    ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
    ASSERT_EQ(::chown(work.c_str(), uid, gid), 0);
    write(work + "/in", "input\n", uid, 0644);
    // A file only root may read or write.
    secret = tmp.file("secret");
    write(secret, "root only\n", 0, 0600);
  }
  static void write(const std::string& path, const std::string& text, uid_t owner, mode_t mode) {
    std::ofstream(path) << text;
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  static uid_t ownerOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  }

  harness::TempDir tmp;
  std::string work, secret;
  uid_t uid = 0;
  gid_t gid = 0;
};

TEST_F(CheckPrivProgramTest, GoodFilesAnswerZeroAndTheOutputsAreTheUsers) {
  write(work + "/old.out", "keep me\n", uid, 0644);
  Result r = runCheck("varnuser1", {work, "in", "old.out", "new.err"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ownerOf(work + "/new.err"), uid) << "created with the user's identity";
  EXPECT_EQ(harness::readFile(work + "/old.out"), "keep me\n") << "an existing output is not truncated";
  // The same name for output and error is opened twice.
  r = runCheck("varnuser1", {work, "in", "same", "same"});
  EXPECT_EQ(r.code, 0) << r.out;
  // An absolute name ignores the initial folder.
  r = runCheck("varnuser1", {tmp.file("nowhere"), work + "/in", work + "/abs.out", "/dev/null"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(ownerOf(work + "/abs.out"), uid);
}

TEST_F(CheckPrivProgramTest, EachFailingFileHasItsCodeAndOneLine) {
  const std::string missing = tmp.file("missing");
  struct {
    const char* what;
    std::vector<std::string> args;
    int code;
    std::string line;
  } cases[] = {
      {"missing initial folder", {missing, "in", "out", "err"}, -1,
       missing + "/in: No such file or directory (2)\n"},
      {"missing input", {work, "nothere", "out", "err"}, -1, work + "/nothere: No such file or directory (2)\n"},
      {"unreadable input", {work, secret, "out", "err"}, -1, secret + ": Permission denied (13)\n"},
      {"output in a missing folder", {work, "in", missing + "/out", "err"}, -2,
       missing + "/out: No such file or directory (2)\n"},
      {"output the user may not write", {work, "in", secret, "err"}, -2, secret + ": Permission denied (13)\n"},
      {"error in a folder the user may not write", {work, "in", "out", tmp.path() + "/err"}, -3,
       tmp.path() + "/err: Permission denied (13)\n"},
  };
  for (auto& c : cases) {
    Result r = runCheck("varnuser1", c.args);
    EXPECT_EQ(r.code, c.code) << c.what;
    EXPECT_EQ(r.out, c.line) << c.what;
  }
  EXPECT_EQ(harness::readFile(secret), "root only\n");
}

TEST_F(CheckPrivProgramTest, LinksInTheUsersFolderAreCheckedAsTheUser) {
  // Links the user could have made in the folder, to root's files.
  ASSERT_EQ(::symlink(secret.c_str(), (work + "/in.link").c_str()), 0);
  ASSERT_EQ(::symlink(secret.c_str(), (work + "/out.link").c_str()), 0);
  ASSERT_EQ(::symlink("/etc/varn-checkpriv-never-there", (work + "/err.link").c_str()), 0);
  Result r = runCheck("varnuser1", {work, "in.link", "out", "err"});
  EXPECT_EQ(r.code, -1) << r.out;
  r = runCheck("varnuser1", {work, "in", "out.link", "err"});
  EXPECT_EQ(r.code, -2) << r.out;
  r = runCheck("varnuser1", {work, "in", "out", "err.link"});
  EXPECT_EQ(r.code, -3) << r.out;
  EXPECT_EQ(::access("/etc/varn-checkpriv-never-there", F_OK), -1) << "nothing created through the link";
  EXPECT_EQ(harness::readFile(secret), "root only\n");
  // A path through "..": still the user's rights that count.
  r = runCheck("varnuser1", {work, "../secret", "out", "err"});
  EXPECT_EQ(r.code, -1) << r.out;
}

TEST_F(CheckPrivProgramTest, AFifoDoesNotHangTheCheck) {
  ASSERT_EQ(::mkfifo((work + "/fifo").c_str(), 0666), 0);
  ASSERT_EQ(::chown((work + "/fifo").c_str(), uid, gid), 0);
  Result r = runCheck("varnuser1", {work, "fifo", "out", "err"});
  EXPECT_EQ(r.code, 0) << r.out;
  r = runCheck("varnuser1", {work, "in", "fifo", "err"});
  EXPECT_EQ(r.code, -2);
  EXPECT_EQ(r.out, work + "/fifo: No such device or address (6)\n");
}

TEST_F(CheckPrivProgramTest, VersionUsageAndRoot) {
  Result r = runCheck("varnuser1", {"-v"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.rfind("vncheckpriv      1.0.0  varnock  ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("  231\n"), std::string::npos) << r.out;
  r = runCheck("varnuser1", {work, "in", "-verbose", "x"});
  EXPECT_EQ(r.code, 0) << "-v is looked for among all arguments first";
  r = runCheck("varnuser1", {work, "in"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.out.find("Usage"), std::string::npos);
  // Root's answer would say nothing about the user: no file is touched.
  r = runCheck("", {work, "in", "root.out", "root.err"});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("Not running as the job's user"), std::string::npos);
  EXPECT_EQ(::access((work + "/root.out").c_str(), F_OK), -1);
}

TEST_F(CheckPrivProgramTest, AnOverlongPathFailsAtOnce) {
  std::string name(4100, 'x');
  Result r = runCheck("varnuser1", {work, "in", "out", name});
  EXPECT_EQ(r.code, -3);
  EXPECT_EQ(r.out, work + "/" + name + ": File name too long (36)\n");
}

}  // namespace
