// Credentials: look-up from a user name, and the child's identity.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/process/ProcessIdentity.h"
#include "lib/process/Process.h"

namespace {

constexpr int kWait = 20000;

// Returns the child's standard output followed by its standard error. When the child cannot be
// started, *status is left as the caller set it. A null c starts the child without setting a
// credential.
std::string runAs(const ProcessIdentity* c, const char* cmdline, int* status) {
  Process p;
  if (c) p.setCredential(*c);
  int fds[3];
  if (p.open(nullptr, fds, "/usr/bin/id", cmdline) <= 0) return "spawn failed";
  close(fds[0]);
  // Both pipes are read to their end before the wait, so the child is not stuck on a full pipe
  // while the parent waits for it. Output is drained before errors, which suits commands that
  // write little to standard error.
  std::string out = Process::readAll(fds[1], kWait);
  std::string err = Process::readAll(fds[2], kWait);
  close(fds[1]);
  close(fds[2]);
  *status = p.wait(kWait);
  return out + err;
}

TEST(ProcessIdentity, LooksUpUserGroupsAndHome) {
  ProcessIdentity c;
  ASSERT_EQ(c.getCredentials("root"), ProcessIdentity::CRED_OK);
  EXPECT_EQ(c.uid, 0u);
  EXPECT_EQ(c.gid, 0u);
  EXPECT_TRUE(c.isPrivileged());
  EXPECT_FALSE(c.groups.empty());
  EXPECT_EQ(c.home_dir, "/root");

  ProcessIdentity none;
  EXPECT_EQ(none.getCredentials("no-such-user-varn"), ProcessIdentity::USER_NOT_FOUND);
  EXPECT_EQ(none.return_code, ProcessIdentity::USER_NOT_FOUND);
  EXPECT_FALSE(none.known());
  EXPECT_EQ(none.getCredentials(""), ProcessIdentity::USER_NOT_FOUND);

  ProcessIdentity byUid;
  // The cast selects the look-up by uid; a bare 0 could also be taken as a null pointer for the
  // name.
  ASSERT_EQ(byUid.getCredentials(static_cast<uid_t>(0)), ProcessIdentity::CRED_OK);
  EXPECT_EQ(byUid.user_name, "root");
}

TEST(ProcessIdentity, ChildRunsWithTheUsersIdsAndGroups) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  // The expected ids come from the same look-up, so either account will do.
  const char* user = getpwnam("varnuser1") ? "varnuser1" : "nobody";
  ProcessIdentity c;
  ASSERT_EQ(c.getCredentials(user), ProcessIdentity::CRED_OK);
  int st = 0;
  std::string out = runAs(&c, "id -u", &st);
  EXPECT_EQ(out, std::to_string(c.uid) + "\n");
  out = runAs(&c, "id -g", &st);
  EXPECT_EQ(out, std::to_string(c.gid) + "\n");
  // Supplementary groups are the user's, not root's.
  out = runAs(&c, "id -G", &st);
  std::string want;
  for (gid_t g : c.groups) want += (want.empty() ? "" : " ") + std::to_string(g);
  std::vector<std::string> got_words = Process::splitWords(out.c_str());
  std::vector<std::string> want_words = Process::splitWords(want.c_str());
  std::sort(got_words.begin(), got_words.end());
  std::sort(want_words.begin(), want_words.end());
  // The look-up may list a group twice and in another order than id prints, so both lists are
  // sorted and repeats are dropped from the expected one.
  want_words.erase(std::unique(want_words.begin(), want_words.end()), want_words.end());
  EXPECT_EQ(got_words, want_words) << out;
  // Group 0 would show up here if the child had kept the groups of the root process that started
  // it.
  for (const auto& g : got_words) EXPECT_NE(g, "0") << out;
}

TEST(ProcessIdentity, UnknownIdentityIsRefusedNotRoot) {
  ProcessIdentity unknown;  // uid and gid -1: the child must not run as root
  int st = 0;
  std::string out = runAs(&unknown, "id -u", &st);
  ASSERT_TRUE(WIFEXITED(st));
  // This exit status shows that the child gave up during its set-up, before id could print a uid.
  EXPECT_EQ(WEXITSTATUS(st), Process::INIT_FAILURE_EXIT);
  EXPECT_EQ(out.find("0\n"), std::string::npos);
  EXPECT_NE(out.find("unknown"), std::string::npos) << out;
}

TEST(ProcessIdentity, DroppedIdentityCannotReturnToRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ProcessIdentity c;
  ASSERT_EQ(c.getCredentials("nobody"), ProcessIdentity::CRED_OK);
  // The identity is dropped for good, so it happens in a child and the test process keeps its root
  // rights for other tests.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Each exit code names the step that failed: 2 for the drop, 3 for a way back to root, 4 for
    // wrong ids. _exit leaves without running the exit handlers copied from the parent.
    if (c.setProcessCredentials() != ProcessIdentity::CRED_OK) _exit(2);
    if (setuid(0) == 0 || seteuid(0) == 0) _exit(3);
    if (getuid() != c.uid || geteuid() != c.uid || getgid() != c.gid) _exit(4);
    _exit(0);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

}  // namespace
