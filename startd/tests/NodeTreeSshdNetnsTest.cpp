// An SSH daemon bound to a running MPICH step, on three machines (network
// namespaces, harness::NodeTreeCluster with the real starters): from inside
// the step, vnspawn.sshd asks the second machine's node daemon for one and
// prints its port, the first free one of SSHD_PORTS (the second where a
// daemon already serves the first); ssh to it with the
// owner's key logs in as the owner, another user with the same key is not
// let in; the machine's one task instance is
// then taken, so a second request gets -7; another user's request is
// refused by the node daemon; the daemon ends with the step.  Skipped
// where /usr/sbin/sshd or ssh is missing.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/harness/NetNamespaces.h"
#include "tests/harness/NodeTreeCluster.h"
#include "tests/harness/StartdProgramFixture.h"

namespace fs = std::filesystem;
using namespace startd_program;

namespace {

// A public key line added to a user's authorized keys for the life of the
// object; only that line is removed again.
class AuthorizedKey {
 public:
  AuthorizedKey(const std::string& home, uid_t uid, gid_t gid, const std::string& line) : line_(line) {
    const std::string ssh = home + "/.ssh";
    file_ = ssh + "/authorized_keys";
    if (!fs::exists(ssh)) {
      made_ = ssh;
      fs::create_directories(ssh);
      ::chmod(ssh.c_str(), 0700);
      ok_ = ::chown(ssh.c_str(), uid, gid) == 0;
    }
    std::ofstream(file_, std::ios::app) << line_ << "\n";
    ::chmod(file_.c_str(), 0600);
    ok_ = ::chown(file_.c_str(), uid, gid) == 0 && ok_;
  }
  ~AuthorizedKey() {
    std::string kept, l;
    std::ifstream in(file_);
    while (std::getline(in, l))
      if (l != line_) kept += l + "\n";
    in.close();
    std::ofstream(file_, std::ios::trunc) << kept;
    // A folder made here goes again when nothing else came into it.
    std::error_code ec;
    if (!made_.empty() && kept.empty()) fs::remove_all(made_, ec);
  }
  bool ok() const { return ok_; }

 private:
  std::string line_, file_, made_;
  bool ok_ = true;
};

}  // namespace

TEST(NodeTreeNetns, MpichStepsSshDaemonServesItsOwnerAndEndsWithTheStep) {
  std::string why;
  if (!harness::NetNamespaces::available(why)) GTEST_SKIP() << why;
  if (::access("/usr/sbin/sshd", X_OK) != 0 || ::access("/usr/bin/ssh", X_OK) != 0 ||
      ::access("/usr/bin/ssh-keygen", X_OK) != 0)
    GTEST_SKIP() << "no /usr/sbin/sshd, ssh or ssh-keygen here (openssh-server, openssh-client): the step's SSH "
                    "daemon is not tried";
  ASSERT_TRUE(harness::mungeRunning());
  const passwd* other = getpwnam("varnuser2");
  if (!other) GTEST_SKIP() << "no user varnuser2";
  const std::string other_home = other->pw_dir;
  const uid_t other_uid = other->pw_uid;
  const gid_t other_gid = other->pw_gid;
  const passwd* pw = getpwnam("varnuser1");
  if (!pw) GTEST_SKIP() << "no user varnuser1";
  const std::string owner_home = pw->pw_dir;
  const uid_t owner_uid = pw->pw_uid;
  const gid_t owner_gid = pw->pw_gid;
  // The daemon's privilege separation folder (its service would make it).
  fs::create_directories("/run/sshd");
  ::chmod("/run/sshd", 0755);

  harness::NodeTreeCluster t;
  t.real_starter = true;
  // The first port is taken on no machine: the daemon gets it.
  t.edit_config = [](const std::string& cfg) { return "SSHD_PORTS = 2022 2023\n" + cfg; };
  ASSERT_TRUE(t.net.ok()) << t.net.error();
  ASSERT_TRUE(t.start()) << t.everything();
  const std::string dir = t.sharedFolder("sshd");
  // The owner's key pair, root's to use.
  const std::string key = dir + "/key";
  std::string out;
  ASSERT_EQ(harness::run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "varn-test-" + t.work, "-f", key},
                         out),
            0)
      << out;
  std::string pub = slurp(key + ".pub");
  while (!pub.empty() && pub.back() == '\n') pub.pop_back();
  AuthorizedKey authorized(owner_home, owner_uid, owner_gid, pub);
  ASSERT_TRUE(authorized.ok());
  // Another user who has the key as well.
  AuthorizedKey authorized_other(other_home, other_uid, other_gid, pub);
  ASSERT_TRUE(authorized_other.ok());

  const std::string launcher = harness::NodeTreeCluster::waitingLauncher(dir);
  const std::string sid = t.submit("mpich", 3, 1, launcher);
  ASSERT_FALSE(sid.empty()) << t.everything();
  ASSERT_TRUE(waitFor([&] { return contains(t.starterLogs(2), "Mpich Master Host Name is " + t.host(1)); }, 120000ms))
      << t.everything();

  const std::string sshd_cmd = dir + "/vnspawn.sshd";
  fs::create_symlink(std::string(VARN_BUILD_DIR) + "/commands/vnspawn", sshd_cmd);
  auto askSshd = [&](const char* user) {
    std::string printed;
    int rc = harness::run(t.on(1, t.nodeDir(1) + "/Varn.cfg",
                               {"/usr/sbin/runuser", "-u", user, "--", "/usr/bin/env", "VARN_STEP_ID=" + sid, sshd_cmd,
                                t.host(2)}),
                          printed, 60000);
    return std::to_string(rc) + ":" + printed;
  };
  // Another user's request is refused before it reaches the starter.
  EXPECT_EQ(askSshd("varnuser2"), "0:-14") << t.everything();
  EXPECT_EQ(askSshd("varnuser1"), "0:2022") << t.everything();
  const std::string log2 = t.starterLogs(2);
  EXPECT_TRUE(contains(log2, sid + " sshd process started, command = /usr/sbin/sshd -p 2022 -o PidFile=/var/run/sshd.Varn." +
                                 sid + ".pid -o AllowUsers=varnuser1 -D"))
      << log2;
  // The machine's one task instance runs the daemon.
  EXPECT_EQ(askSshd("varnuser1"), "0:-7") << t.everything();
  EXPECT_TRUE(contains(t.starterLogs(2), sid + " Request to start task failed, no tasks are in ready state."));

  const std::string pid_file = "/var/run/sshd.Varn." + sid + ".pid";
  const int sshd_pid = std::atoi(slurp(pid_file).c_str());
  ASSERT_GT(sshd_pid, 1);
  // The daemon runs as root, the starter's child in a process group of its
  // own.
  const std::string status = slurp("/proc/" + std::to_string(sshd_pid) + "/status");
  EXPECT_TRUE(contains(status, "\nUid:\t0\t0\t0\t0\n")) << status;
  EXPECT_EQ(::getpgid(sshd_pid), sshd_pid);
  // The owner logs in with the key.
  std::string login;
  EXPECT_EQ(harness::run(t.on(1, t.nodeDir(1) + "/Varn.cfg",
                              {"/usr/bin/ssh", "-F", "/dev/null", "-i", key, "-o", "BatchMode=yes", "-o",
                               "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
                               "-p", "2022", "-l", "varnuser1", t.net[2].address, "id -un"}),
                         login, 60000),
            0)
      << login;
  EXPECT_EQ(login, "varnuser1\n");
  // Another user, though the key would let them in: no login through the
  // step's daemon.
  EXPECT_NE(harness::run(t.on(1, t.nodeDir(1) + "/Varn.cfg",
                              {"/usr/bin/ssh", "-F", "/dev/null", "-i", key, "-o", "BatchMode=yes", "-o",
                               "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
                               "-p", "2022", "-l", "varnuser2", t.net[2].address, "id -un"}),
                         login, 60000),
            0);
  EXPECT_FALSE(contains(login, "varnuser2\n")) << login;

  // On the third machine a daemon already serves the first port: the
  // step's takes the second.
  harness::Process blocker(t.on(3, t.nodeDir(3) + "/Varn.cfg",
                                {"/usr/sbin/sshd", "-D", "-p", "2022", "-o", "PidFile=" + dir + "/blocker.pid"}),
                           dir + "/blocker.out");
  ASSERT_TRUE(waitFor([&] { return fs::exists(dir + "/blocker.pid"); }, 30000ms)) << slurp(dir + "/blocker.out");
  auto askSshdOn3 = [&] {
    std::string printed;
    harness::run(t.on(1, t.nodeDir(1) + "/Varn.cfg",
                      {"/usr/sbin/runuser", "-u", "varnuser1", "--", "/usr/bin/env", "VARN_STEP_ID=" + sid, sshd_cmd,
                       t.host(3)}),
                 printed, 60000);
    return printed;
  };
  EXPECT_EQ(askSshdOn3(), "2023") << t.everything();
  const int sshd3_pid = std::atoi(slurp(pid_file).c_str());
  EXPECT_GT(sshd3_pid, 1);
  EXPECT_NE(sshd3_pid, sshd_pid);

  // The daemons end with the step.
  ASSERT_EQ(t.cancelAsOwner(sid, out), 0) << out;
  EXPECT_TRUE(waitFor([&] { return t.stepEnded(sid, "REMOVED"); }, 60000ms)) << t.everything();
  EXPECT_TRUE(waitFor([&] { return ::kill(sshd_pid, 0) != 0; }, 30000ms)) << t.everything();
  EXPECT_TRUE(waitFor([&] { return ::kill(sshd3_pid, 0) != 0; }, 30000ms)) << t.everything();
  EXPECT_TRUE(blocker.running());
  blocker.stop();
  std::ofstream(dir + "/done") << "";
  fs::remove(pid_file);
}
