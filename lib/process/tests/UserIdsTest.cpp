// User look-ups, the C identity switch and the login-environment exec.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/process/ArgList.h"
#include "lib/process/Process.h"
#include "lib/process/UserIds.h"

namespace {

// Checks user look-ups, the permanent change of identity, a program started under a user's login
// environment, and the splitting of a command line into words. Tests that change identity do it in
// a child process, since the test runner could not become root again afterwards. The child's
// findings come back as an exit code or as text on its pipes, which the parent then compares with
// the password database. The two tests that need root skip themselves otherwise.
constexpr int kWait = 20000;

// Runs `fn` in a forked child; answers its exit code (or -1).
template <typename Fn>
int inChild(Fn fn) {
  // The answer -1 covers a failed fork, a failed wait and a child ended by a signal; it cannot be
  // mistaken for an exit code, which is 0 to 255.
  pid_t pid = fork();
  // _exit leaves without running the exit handlers and stream flushes inherited from the test
  // runner.
  if (pid == 0) _exit(fn());
  int st = 0;
  if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
  return WEXITSTATUS(st);
}

TEST(UserIds, LookUps) {
  // Starting at 5 shows that the zeros checked below were written by the call.
  int uid = 5, gid = 5;
  EXPECT_EQ(vn_getUserID("root", &uid, &gid), 0);
  EXPECT_EQ(uid, 0);
  EXPECT_EQ(gid, 0);
  EXPECT_EQ(vn_getUserID("no-such-user-varn", &uid, &gid), -1);
  EXPECT_EQ(uid, -1);
  EXPECT_EQ(gid, -1);
  EXPECT_EQ(vn_getUserID("", &uid, &gid), -1);

  struct passwd pw;
  char* buf = nullptr;
  // The same buf is handed to the later look-ups and freed once, after the last of them.
  ASSERT_EQ(getpwnam_vn("root", &pw, &buf, 1), 0);  // the buffer grows as needed
  EXPECT_STREQ(pw.pw_name, "root");
  ASSERT_EQ(getpwuid_vn(0, &pw, &buf, 128), 0);
  EXPECT_STREQ(pw.pw_dir, "/root");
  EXPECT_EQ(getpwuid_vn(static_cast<uid_t>(4000000), &pw, &buf, 128), -1);
  std::free(buf);

  char text[64];
  EXPECT_STREQ(vn_linux_strerror_r(ENOENT, text, sizeof text), "No such file or directory");
}

TEST(UserIds, SetpcredRefusesUnknownIdsAndDropsForGood) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  // -1 is refused and nothing changes: the child is still root.
  EXPECT_EQ(inChild([] {
              int err = 0;
              if (vn_linux_setpcred(-1, -1, &err) != -1 || err != EINVAL) return 1;
              return geteuid() == 0 ? 0 : 2;
            }),
            0);
  int uid, gid;
  ASSERT_EQ(vn_getUserID("nobody", &uid, &gid), 0);
  EXPECT_EQ(inChild([uid, gid] {
              int err = 0;
              // The exit codes 1 to 4 tell which check failed: the call, the ids, the groups, or
              // the attempt to become root again, which has to be refused.
              if (vn_linux_setpcred(uid, gid, &err) != 0) return 1;
              if (static_cast<int>(getuid()) != uid || static_cast<int>(getegid()) != gid) return 2;
              gid_t groups[8];
              int n = getgroups(8, groups);
              if (n != 1 || static_cast<int>(groups[0]) != gid) return 3;  // root's groups are gone
              return (setuid(0) == 0) ? 4 : 0;
            }),
            0);
}

// A process whose program runs through vnsetpenv.
class LoginProcess : public Process {
 public:
  LoginProcess(const char* user, std::vector<std::string> env) : user_(user), env_(std::move(env)) {}
  // This body runs while user_ and env_ still exist; they are destroyed after it.
  ~LoginProcess() override { stopDelivery(); }
  int execIt() override {
    // The pointer arrays borrow the strings of env_ and args, and a null pointer marks the end of
    // each array.
    std::vector<char*> e;
    for (std::string& s : env_) e.push_back(s.data());
    e.push_back(nullptr);
    std::vector<char*> a;
    for (std::string& s : args) a.push_back(s.data());
    a.push_back(nullptr);
    return vnsetpenv(user_.c_str(), VNSETPENV_SETUSER | VNSETPENV_LOGINENV, e.data(), a.data());
  }

 private:
  std::string user_;
  std::vector<std::string> env_;
};

TEST(UserIds, VnsetpenvRunsAsTheUserWithLoginVariables) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const char* user = getpwnam("varnuser1") ? "varnuser1" : "nobody";
  struct passwd* pw = getpwnam(user);
  ASSERT_NE(pw, nullptr);
  // Copied because getpwnam answers with static storage that a later look-up may overwrite.
  std::string home = pw->pw_dir, shell = pw->pw_shell;
  uid_t uid = pw->pw_uid;

  LoginProcess p(user, {"USER=", "HOME=", "SHELL=", "USRENVIRON:", "VARN_STEP_ID=h.1.0"});
  int fds[3];
  // ${IFS} keeps the script free of blanks, so it stays one word of the command line; the shell
  // then expands it and runs id -u.
  ASSERT_GT(p.open(nullptr, fds, "/bin/sh", "/bin/sh -c id${IFS}-u;env"), 0);
  close(fds[0]);
  // Both pipes are read before the wait, because a child blocked on a full pipe would not exit.
  std::string out = Process::readAll(fds[1], kWait);
  std::string err = Process::readAll(fds[2], kWait);
  close(fds[1]);
  close(fds[2]);
  int st = p.wait(kWait);
  ASSERT_TRUE(WIFEXITED(st)) << err;
  EXPECT_EQ(WEXITSTATUS(st), 0) << err;
  std::vector<std::string> lines;
  for (const auto& w : Process::splitWords(out.c_str())) lines.push_back(w);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], std::to_string(uid));
  auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
  EXPECT_TRUE(has(std::string("USER=") + user));
  EXPECT_TRUE(has("HOME=" + home));
  EXPECT_TRUE(has("SHELL=" + shell));
  EXPECT_TRUE(has("VARN_STEP_ID=h.1.0"));
  EXPECT_FALSE(has("USRENVIRON:"));

  // An unknown user: the program never runs.
  LoginProcess bad("no-such-user-varn", {});
  // The start itself succeeds; the unknown user shows only in the child's exit code.
  ASSERT_GT(bad.spawnl(nullptr, -1, nullptr, "/bin/true", "/bin/true", nullptr), 0);
  st = bad.wait(kWait);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), Process::EXEC_FAILURE_EXIT);
}

TEST(UserIds, ArgListWords) {
  ArgList a;
  EXPECT_EQ(a.make("  /bin/mkdir -p -- /tmp/x  "), 4);
  EXPECT_EQ(a[0], "/bin/mkdir");
  EXPECT_EQ(a[3], "/tmp/x");
  char* const* v = a.argv();
  EXPECT_STREQ(v[1], "-p");
  EXPECT_EQ(v[4], nullptr);
  a.add("more");
  EXPECT_EQ(a.count(), 5);
  // argv() is asked for again after add() rather than reusing v.
  EXPECT_STREQ(a.argv()[4], "more");
  EXPECT_EQ(a.make("   "), -1);
}

}  // namespace
