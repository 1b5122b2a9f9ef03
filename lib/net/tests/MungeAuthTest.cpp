// MUNGE credentials: accepted with the maker's identity, refused when
// garbage, tampered, replayed, of another user or for another command.
// Needs the machine's munged (scripts/env-setup starts it).
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/net/MungeAuth.h"

namespace {

// Makes credentials through the running munged and checks what the verifying calls report about
// them. Verification has a memory: a credential accepted once is refused as replayed the next
// time, so a check that needs a success or another refusal takes a fresh one. The path given to
// setMungeSocket stays in force between calls, so the test that changes it sets it again before
// its last make. A failure in this helper is recorded but does not stop the calling test.
std::string mustMake(const std::string& payload) {
  std::string cred, err;
  int rc = makeCredential(payload, cred, &err);
  EXPECT_EQ(rc, VN_AUTH_OK) << err << " (is munged running? scripts/env-setup starts it)";
  return cred;
}

TEST(MungeAuth, ValidCredentialCarriesTheMakersIdentityAndPayload) {
  std::string cred = mustMake("hello payload");
  ASSERT_FALSE(cred.empty());
  AuthInfo info;
  std::string err;
  ASSERT_EQ(verifyCredential(cred.c_str(), info, &err), VN_AUTH_OK) << err;
  EXPECT_EQ(info.uid, geteuid());
  EXPECT_EQ(info.gid, getegid());
  struct passwd* pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(info.user_name, pw->pw_name);
  EXPECT_EQ(info.payload, "hello payload");
  EXPECT_FALSE(info.address.empty());
  EXPECT_FALSE(info.host.empty());
  EXPECT_GT(info.ttl, 0);
  EXPECT_GT(info.encode_time, 0);
}

TEST(MungeAuth, GarbageAndTamperedCredentialsAreRefused) {
  std::string cred = mustMake("x");
  ASSERT_GT(cred.size(), 20u);
  std::string tampered = cred;
  // Changes exactly one character in the middle: an 'A' there becomes 'B', anything else becomes
  // 'A', so the text differs from the good one whatever it held.
  tampered[cred.size() / 2] = tampered[cred.size() / 2] == 'A' ? 'B' : 'A';
  const std::string cases[] = {"", "garbage", "MUNGE:garbage:", cred.substr(0, cred.size() / 2), tampered};
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    AuthInfo info;
    int rc = verifyCredential(c.c_str(), info);
    EXPECT_NE(rc, VN_AUTH_OK);
    // These refusals leave no usable uid: the marker is -1 cast to uid_t, since a 0 left here
    // would read as root.
    EXPECT_EQ(info.uid, static_cast<uid_t>(-1));
  }
  AuthInfo info;
  EXPECT_EQ(verifyCredential(nullptr, info), VN_AUTH_BAD_CRED);
}

TEST(MungeAuth, ReplayWithinTheTimeToLiveIsRefused) {
  std::string cred = mustMake("once");
  AuthInfo info;
  ASSERT_EQ(verifyCredential(cred.c_str(), info), VN_AUTH_OK);
  // The text is unchanged, so only the earlier accepted call can make this one fail.
  EXPECT_EQ(verifyCredential(cred.c_str(), info), VN_AUTH_REPLAYED);
}

TEST(MungeAuth, CredentialOfAnotherUserThanClaimedIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as nobody";
  struct passwd* pw = getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  uid_t nobody_uid = pw->pw_uid;
  gid_t nobody_gid = pw->pw_gid;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    // The order matters: groups, then gid, then uid, because once setuid gives up root the process
    // may no longer change the other two. Exit codes 2, 3 and 4 tell the parent whether the
    // identity change, the making or the writing failed.
    if (setgroups(0, nullptr) != 0 || setgid(nobody_gid) != 0 || setuid(nobody_uid) != 0) _exit(2);
    std::string cred;
    if (makeCredential("as nobody", cred) != VN_AUTH_OK) _exit(3);
    ssize_t w = write(fds[1], cred.data(), cred.size());
    _exit(w == static_cast<ssize_t>(cred.size()) ? 0 : 4);
  }
  // The parent drops its copy of the write end; while it stayed open, the read loop below would
  // never see end of file after the child exits.
  close(fds[1]);
  std::string cred;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) cred.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  // Claimed to be root: refused, and the real maker is reported.
  AuthInfo info;
  std::string err;
  EXPECT_EQ(verifyCredentialAs(cred.c_str(), 0, info, &err), VN_AUTH_WRONG_USER);
  EXPECT_EQ(info.uid, nobody_uid);
  EXPECT_EQ(info.user_name, "nobody");
  // The message must carry the maker's real uid, not just the claimed one.
  EXPECT_NE(err.find(std::to_string(nobody_uid)), std::string::npos);
}

TEST(MungeAuth, ConnectionCredentialNamesCommandAndHost) {
  std::string err;
  std::string cred = makeConnectionCredential(34, "inet:127.0.0.1:9", &err);
  ASSERT_FALSE(cred.empty()) << err;
  AuthInfo info;
  ASSERT_EQ(verifyConnectionCredential(cred.c_str(), 34, info, &err), VN_AUTH_OK) << err;
  EXPECT_EQ(info.command, 34);
  char host[256];
  ASSERT_EQ(gethostname(host, sizeof host), 0);
  EXPECT_EQ(info.claimed_host, host);
  EXPECT_EQ(info.uid, geteuid());
  EXPECT_EQ(info.destination, "inet:127.0.0.1:9");

  // The credential is valid and unused, so the refusal comes from its command alone: 35 was named,
  // 34 is expected.
  std::string other = makeConnectionCredential(35, "inet:127.0.0.1:9");
  EXPECT_EQ(verifyConnectionCredential(other.c_str(), 34, info), VN_AUTH_WRONG_PAYLOAD);
  // Two credentials for the same command differ (the nonce).
  EXPECT_NE(makeConnectionCredential(34, "inet:127.0.0.1:9"), makeConnectionCredential(34, "inet:127.0.0.1:9"));
  // A plain credential is no connection credential.
  std::string plain = mustMake("34");
  EXPECT_EQ(verifyConnectionCredential(plain.c_str(), -1, info), VN_AUTH_WRONG_PAYLOAD);
}

TEST(MungeAuth, ConfiguredSocketIsUsed) {
  // Nothing exists at this path, so the make fails even while munged runs, which shows that the
  // setting is used.
  setMungeSocket("/nonexistent/munge/socket");
  std::string cred, err;
  EXPECT_EQ(makeCredential("x", cred, &err), VN_AUTH_NO_DAEMON);
  EXPECT_TRUE(cred.empty());
  EXPECT_FALSE(err.empty());
  setMungeSocket("");
  EXPECT_EQ(makeCredential("x", cred, &err), VN_AUTH_OK) << err;
  EXPECT_STREQ(authResultText(VN_AUTH_REPLAYED), "replayed credential");
}

}  // namespace
