// The user proxy end to end: the daemon's side (UserProxyProcess) drives the
// real vnuserproxy as root with the test user varnuser1, on files of a
// folder the test makes for that user; relayed files travel over a loopback
// connection to a second process (userproxy_peer) playing the other
// job-queue daemon.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/config/VnConfig.h"
#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/model/StepVars.h"
#include "lib/net/NetRecordStream.h"
#include "lib/net/VnSocket.h"
#include "lib/net/VnStream.h"
#include "lib/process/UserProxyPipe.h"
#include "lib/process/UserIds.h"
#include "schedd/core/VxJob.h"
#include "schedd/userproxy/UserProxyProcess.h"
#include "tests/harness/ArrivalClient.h"
#include "tests/harness/Harness.h"

using namespace schedd;

namespace {

// The account whose rights the proxy's child must take on. SetUp looks it up and skips the tests
// of the fixture when it does not exist.
const char* kOwner = "varnuser1";

std::string slurp(const std::string& path) { return harness::readFile(path); }

// Mode and owner are set after the text is written, so the umask has no say in the final mode. The
// chmod comes last because a chown may clear set-id bits. The assertions end just this helper on
// failure, not the test that called it.
void put(const std::string& path, const std::string& text, mode_t mode, uid_t uid, gid_t gid) {
  { std::ofstream(path) << text; }
  ASSERT_EQ(chown(path.c_str(), uid, gid), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a link whose target is gone still counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

// Entries of a folder whose names are not in `known`.
std::vector<std::string> strangers(const std::string& dir, const std::vector<std::string>& known) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  // A folder that cannot be opened gives the same empty list as one without strangers. With an
  // empty `known` the result is the folder's whole content.
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    bool k = false;
    for (const std::string& x : known) k = k || x == n;
    if (!k) out.push_back(n);
  }
  closedir(d);
  return out;
}

// Gives each test its own cluster folder, a folder of the owner, a folder where just root may
// write, and a job carrying the owner's credential. Proxies made by proxy() are kept in `held` and
// report into the one `message`, so a test clears that text before a second run whose reasons it
// checks.
class UserProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Files are given to another user and children take on that user's identity, which needs root.
    // After a skip the test body is not run but TearDown still is, so `job` may be null there.
    if (geteuid() != 0) GTEST_SKIP() << "the user proxy starts as root";
    // A child that ended shows as a failed write on its pipe.
    signal(SIGPIPE, SIG_IGN);
    struct passwd* pw = getpwnam(kOwner);
    if (!pw) GTEST_SKIP() << "no user " << kOwner << " (scripts/env-setup)";
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    // BIN points at the build's own folder, where the child finds the vnuserproxy it is to
    // execute.
    cluster = std::make_unique<harness::Cluster>(
        std::vector<std::string>{"BIN=" + std::string(VARN_BUILD_DIR) + "/userproxy", "CLIENT_TIMEOUT=120"});
    // The owner's stage reads the configuration too.
    std::string out;
    // The capital X adds search permission to folders without making plain files executable. This
    // runs before any test file exists, so files later made with mode 0600 stay closed to the
    // owner.
    ASSERT_EQ(harness::run({"/bin/chmod", "-R", "a+rX", cluster->dir}, out), 0) << out;
    // Set before config.read() and inherited by the children, so the test and the processes it
    // starts use the same configuration.
    setenv("VARN_CONFIG_FILE", cluster->var("VARN_CONFIG_FILE").c_str(), 1);
    ASSERT_EQ(config.read(), nullptr);
    // The blank and the percent sign are deliberate: the folder's path travels inside a
    // blank-separated argument with percent escapes, so the tests using it also exercise that
    // encoding.
    home = cluster->file("home of " + std::string(kOwner) + " %x");
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(chown(home.c_str(), uid, gid), 0);
    // Root owns this folder with mode 0755: the owner may enter and list it but can neither create
    // nor remove an entry in it.
    locked = cluster->file("root only");
    ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
    job = new VxJob();
    job->get_ref("UserProxyTest");
    auto* cred = new Credential();
    cred->user_name = kOwner;
    job->credential(*cred);
  }

  void TearDown() override {
    // Covers proxies a test left behind, for instance when an assertion ended it early. Each is
    // told to end its child before its reference is dropped.
    for (UserProxyProcess* p : held) p->childTermination();
    releaseAll();
    if (job) job->rel_ref("UserProxyTest");
  }

  // A proxy with one reference, released at the end of the test.
  UserProxyProcess* proxy(const std::string& mode, VnStream* tx = nullptr, int filter = -1, Job* for_job = nullptr) {
    Job* j = for_job ? for_job : job;
    // The stream decides which constructor is used; without one, `filter` is not passed on.
    // `message` is the fixture's own string, which the proxy fills with its reasons.
    auto* p = tx ? new UserProxyProcess(tx, mode, j, message, filter) : new UserProxyProcess(mode, j, message);
    p->get_ref("UserProxyTest");
    held.push_back(p);
    return p;
  }
  void releaseAll() {
    for (UserProxyProcess* p : held) p->rel_ref("UserProxyTest");
    // Emptying the list keeps TearDown from releasing the same references again. Pointers obtained
    // from proxy() must not be used after this call unless the test holds another reference.
    held.clear();
  }

  std::string owned(const std::string& name, const std::string& text, mode_t mode = 0644) {
    std::string path = home + "/" + name;
    put(path, text, mode, uid, gid);
    return path;
  }

  // A listening loopback socket and a peer process connected to it: the
  // accepted transaction stream.
  std::unique_ptr<VnStream> connectPeer(const std::vector<std::string>& args) {
    // Close-on-exec here and on the accepted socket keeps executed children from inheriting the
    // connection. An inherited copy would hold it open after this process closed its own.
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (ls < 0 || bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 1) != 0) return nullptr;
    socklen_t len = sizeof a;
    // The address was bound with port 0, so the kernel chose a free port; it is read back here to
    // be handed to the peer.
    getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
    // args[0] is the peer's mode and must be present. The port goes between it and the remaining
    // arguments: {"send", f} becomes "userproxy_peer send <port> f".
    std::vector<std::string> argv = {std::string(VARN_BUILD_DIR) + "/userproxy/userproxy_peer", args[0], std::to_string(ntohs(a.sin_port))};
    argv.insert(argv.end(), args.begin() + 1, args.end());
    peer_out = cluster->file("peer.out");
    peer = std::make_unique<harness::Process>(argv, peer_out);
    // The children's ends (SIGCHLD) interrupt the wait: it is bounded in all.
    int fd = -1;
    bool came = harness::waitFor(
        [&] {
          pollfd p{ls, POLLIN, 0};
          // A poll that is interrupted or times out after 100 ms counts as not yet, and waitFor
          // tries again until its own limit.
          if (poll(&p, 1, 100) != 1) return false;
          fd = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
          return fd >= 0;
        },
        60000);
    close(ls);
    if (!came) return nullptr;
    if (fd < 0) return nullptr;
    std::unique_ptr<VnStream> s(VnStream::connected(fd));
    s->setTimeout(120000);
    return s;
  }

  // Gives the peer's wait status, so 0 means that it ended normally with exit code 0. Without a
  // peer the answer is -1, which no test takes for success.
  int peerExit() { return peer ? peer->wait(120000) : -1; }

  uid_t uid = 0;
  gid_t gid = 0;
  std::unique_ptr<harness::Cluster> cluster;
  VnConfig config;
  std::string home, locked, message, peer_out;
  VxJob* job = nullptr;
  std::vector<UserProxyProcess*> held;
  // Declared after `cluster` and therefore destroyed before it, so the peer's handle goes while
  // the folder's object that named its output file still exists.
  std::unique_ptr<harness::Process> peer;
};

TEST(UserProxyPipeTest, ParseLineFieldsKeepBlanksAndPercent) {
  // The fields are the submit folder, job id, host, step count, executable, filter and copy
  // option. The blanks and the percent sign must survive the round trip, and so must the empty
  // executable.
  userproxy::ParseLine l{"/home/a b/100% sure", 42, "host.example", 3, "", 140, "-rw"};
  std::string a = userproxy::parseArgument(l);
  EXPECT_EQ(a.find("a b"), std::string::npos) << a;
  userproxy::ParseLine back;
  ASSERT_TRUE(userproxy::readParseArgument(a, back)) << a;
  EXPECT_EQ(back.submit_cwd, l.submit_cwd);
  EXPECT_EQ(back.jobid, 42);
  EXPECT_EQ(back.schedd_host, "host.example");
  EXPECT_EQ(back.step_count, 3);
  EXPECT_EQ(back.executable, "");
  EXPECT_EQ(back.filter, 140);
  EXPECT_EQ(back.copy_option, "-rw");
  // Each line breaks one rule: a missing filter, a job id that is no number, a step count of 0, -d
  // as copy option, a cut-off escape, an escaped NUL, and an empty submit folder. The submit
  // folder may not be empty although the executable may.
  for (const char* bad : {"-p a 1 h 1 e", "-p a x h 1 e 140", "-p a 1 h 0 e 140", "-p a 1 h 1 e 140 -d",
                          "-p a%2 1 h 1 e 140", "-p a%00b 1 h 1 e 140", "-p  1 h 1 e 140"})
    EXPECT_FALSE(userproxy::readParseArgument(bad, back)) << bad;
  // The filter sits in the low bits under a fixed 0x82000000: 140 is 0x8C, giving 0x8200008C, and
  // 100 is 0x64, giving 0x82000064.
  EXPECT_EQ(userproxy::jobStreamWord(140), 0x8200008Cu);
  EXPECT_EQ(userproxy::jobStreamWord(100), 0x82000064u);
}

TEST(UserProxyPipeTest, BlockSizesFromTheEnvironment) {
  struct Case {
    const char* value;
    int expect;
  } cases[] = {{"1000", 4096}, {"", 4096}, {"abc", 4096}, {"65536", 65536}, {nullptr, 4096}};
  // 1000 is too small and falls back to 4096, as do an empty value, text and an unset variable;
  // 65536 is taken as it stands.
  for (const Case& c : cases) {
    if (c.value) setenv("VN_XDR_SEND_BLOCKSIZE", c.value, 1);
    else unsetenv("VN_XDR_SEND_BLOCKSIZE");
    EXPECT_EQ(NetRecordStream::blockSizeFromEnv("VN_XDR_SEND_BLOCKSIZE"), c.expect) << (c.value ? c.value : "unset");
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    auto s = userproxy::pipeStream(p[1], true);
    // No size is passed to pipeStream, so this shows that the stream itself picked up the
    // environment's value.
    EXPECT_EQ(s->sendBlockSize(), c.expect);
    EXPECT_EQ(s->peerVersion(), 231);
    close(p[0]);
  }
  // The environment belongs to the whole test process; a value left here would change the block
  // size of later tests and of their children.
  unsetenv("VN_XDR_SEND_BLOCKSIZE");
}

TEST_F(UserProxyTest, CommandLineTable) {
  // Exit code 2 marks a refused command line. The two directions as separate options are refused
  // in either order, while the single option -rw is accepted. A -w inside the quoted -p argument
  // is accepted too, but a separate -d after it is not.
  struct Case {
    std::vector<std::string> args;
    int exit_code;
  } cases[] = {
      {{}, 2},
      {{"-i", "-f", "-r"}, 2},
      {{"-f", "-r", "-w"}, 2},
      {{"-f", "-w", "-r"}, 2},
      {{"-f", "-d", "-w"}, 2},
      {{"-f", "-x"}, 2},
      {{"-f"}, 2},
      {{"-f", "-p a 1 h"}, 2},
      {{"-f", "-p a 1 h 1 e 140", "-d"}, 2},
      {{"-v"}, 0},
      // Accepted lines; stage two refuses to run as root.
      {{"-f", "-rw"}, 1},
      {{"-f", "ignored", "-d"}, 1},
      {{"-f", "-p a 1 h 1 e 140 -w"}, 1},
  };
  std::string prog = std::string(VARN_BUILD_DIR) + "/userproxy/vnuserproxy";
  for (const Case& c : cases) {
    std::vector<std::string> argv = {prog};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string out;
    std::string line;
    // The quotes show in a failure where one argument ends and the next begins, which matters as a
    // -p argument holds blanks itself.
    for (const std::string& a : c.args) line += "'" + a + "' ";
    EXPECT_EQ(harness::run(argv, out), c.exit_code) << line << out;
    if (c.exit_code == 0) {
      EXPECT_NE(out.find("vnuserproxy"), std::string::npos) << out;
    }
  }
}

TEST_F(UserProxyTest, OwnersWhoCannotBeBecomeAreRefusedInStageOne) {
  for (const char* who : {"no_such_user_h65", "root"}) {
    message.clear();
    // The name must be changed before the child starts, since the child takes on the identity
    // found in the job's credential. One name has no account, the other is root, which is refused
    // as an owner.
    job->credential()->user_name = who;
    UserProxyProcess* p = proxy("-d");
    // Starting succeeds even for a refused owner: the refusal happens in the child, and the
    // daemon's side learns of it at the first exchange, here doDeleteFiles.
    ASSERT_EQ(p->spawnChild(), 0) << message;
    EXPECT_EQ(p->doDeleteFiles({owned("keep", "x")}), -2);
    EXPECT_NE(message.find("6317-887 The vnuserproxy child process cannot continue on"), std::string::npos) << message;
    EXPECT_NE(message.find("6317-871 Cannot set the uid for the specified user on"), std::string::npos) << message;
    EXPECT_NE(message.find(who), std::string::npos) << message;
    // The file's survival shows that nothing was deleted with root's rights after the change of
    // user failed.
    EXPECT_TRUE(exists(home + "/keep"));
    p->childTermination();
    EXPECT_TRUE(harness::waitFor([&] { return p->ended(); }, 60000));
  }
  releaseAll();
}

TEST_F(UserProxyTest, AStageTwoThatCannotBeExecutedIsReportedByStageOne) {
  // The child reads a configuration whose BIN holds no vnuserproxy.
  harness::Cluster other({"BIN=" + cluster->file("no bin")});
  std::string out;
  ASSERT_EQ(harness::run({"/bin/chmod", "-R", "a+rX", other.dir}, out), 0) << out;
  // Replaces the setting made by SetUp, so the child started below reads the other cluster. SetUp
  // sets the variable anew for each test, so it is not restored here.
  setenv("VARN_CONFIG_FILE", other.var("VARN_CONFIG_FILE").c_str(), 1);
  UserProxyProcess* p = proxy("-d");
  ASSERT_EQ(p->spawnChild(), 0) << message;
  EXPECT_EQ(p->doDeleteFiles({owned("keep", "x")}), -2);
  EXPECT_NE(message.find("6317-887"), std::string::npos) << message;
  // errno 2 is ENOENT: the folder named by BIN was never made.
  EXPECT_NE(message.find("6317-875 The exec of " + cluster->file("no bin") + "/vnuserproxy failed, errno = 2"),
            std::string::npos)
      << message;
  EXPECT_TRUE(exists(home + "/keep"));
  releaseAll();
}

TEST_F(UserProxyTest, AChildThatDiesBeforeReadyGives886) {
  std::string fake = cluster->file("fake-proxy");
  // It takes the credential first, so that the daemon's write is not what fails.
  put(fake, "#!/bin/sh\nhead -c 1 >/dev/null\nexit 3\n", 0755, 0, 0);
  UserProxyProcess* p = proxy("-d");
  // Puts the script in place of the usual program. It must be set before spawnChild, which starts
  // what the command line names.
  p->commandLine(fake);
  ASSERT_EQ(p->spawnChild(), 0) << message;
  EXPECT_EQ(p->giveChildIdentity(), -2);
  EXPECT_NE(message.find("6317-886 The Schedd on"), std::string::npos) << message;
  p->childTermination();
  releaseAll();

  // A child that cannot make its temporary job command file answers JCF
  // ready 0 (a fake child here: ready 1, then JCF ready 0): the daemon
  // stops at once and sends no file.
  message.clear();
  std::string no_jcf = cluster->file("fake-no-jcf");
  // The script turns into a sleep after its two answers and its pipes stay open, so the failure
  // below comes from the second answer and not from an end of file.
  put(no_jcf,
      "#!/bin/sh\nprintf '\\200\\000\\000\\004\\000\\000\\000\\001\\200\\000\\000\\004\\000\\000\\000\\000'\n"
      "exec sleep 60\n",
      0755, 0, 0);
  std::string jcf = cluster->file("some.jcf");
  put(jcf, "#!/bin/sh\n", 0600, 0, 0);
  UserProxyProcess* r = proxy(userproxy::parseArgument({home, 1, "h", 1, "e", 140, ""}));
  r->commandLine(no_jcf);
  ASSERT_EQ(r->spawnChild(), 0) << message;
  EXPECT_EQ(r->mergeJobObjects(jcf, false), -1);
  EXPECT_NE(message.find("6317-876 The Schedd on"), std::string::npos) << message;
  EXPECT_TRUE(harness::waitFor([&] { return r->ended(); }, 60000));
  releaseAll();

  // A program that cannot be executed: the child's reason follows.
  message.clear();
  UserProxyProcess* q = proxy("-d");
  q->commandLine(cluster->file("no such program"));
  // deleteFiles starts the child itself, whereas doDeleteFiles above works with one already
  // spawned. The empty list shows that the failure does not depend on any file.
  EXPECT_EQ(q->deleteFiles({}), -2);
  // The credential's write may already meet the ended child.
  EXPECT_TRUE(message.find("6317-886") != std::string::npos || message.find("6317-885") != std::string::npos)
      << message;
  EXPECT_NE(message.find("Error: exec of " + cluster->file("no such program") + " process failed, errno = 2."),
            std::string::npos)
      << message;
  releaseAll();
}

TEST_F(UserProxyTest, LocalCopyKeepsModesAsTheOwner) {
  std::string a = owned("a", "first\n", 0750), b = owned("b", "second\n", 0640);
  UserProxyProcess* p = proxy("-rw");
  // The third pair names the same file as source and destination; it is accepted and the whole
  // call still succeeds.
  ASSERT_EQ(p->copyLocalFiles({a, b, a}, {home + "/a.copy", home + "/b.copy", a}, true), 0) << message;
  struct stat st;
  ASSERT_EQ(stat((home + "/a.copy").c_str(), &st), 0);
  // The mask drops the file type bits. 0750 and 0640 both differ from the 0644 that a plain create
  // under the usual umask gives, so a match means the mode was carried over.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_uid, uid);
  ASSERT_EQ(stat((home + "/b.copy").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(slurp(home + "/b.copy"), "second\n");
  // Anything beyond the four expected names would be a temporary file left by the child.
  EXPECT_EQ(strangers(home, {"a", "b", "a.copy", "b.copy"}), std::vector<std::string>{});
  releaseAll();

  // An empty list copies nothing and is acknowledged.
  message.clear();
  EXPECT_EQ(proxy("-rw")->copyLocalFiles({}, {}, true), 0) << message;
  releaseAll();
}

TEST_F(UserProxyTest, ADestinationTheOwnerMayNotWriteIsRefused) {
  std::string a = owned("a", "first\n");
  UserProxyProcess* p = proxy("-rw");
  EXPECT_EQ(p->copyLocalFiles({a}, {locked + "/a"}, true), -2);
  EXPECT_NE(message.find("6317-890 The vnuserproxy child process of the Schedd on"), std::string::npos) << message;
  // The expected text stops after the folder, so it fits whichever name the child opens inside it.
  EXPECT_NE(message.find("is unable to open output file " + locked + "/"), std::string::npos) << message;
  EXPECT_NE(message.find("Permission denied"), std::string::npos) << message;
  EXPECT_FALSE(exists(locked + "/a"));
  EXPECT_EQ(strangers(locked, {}), std::vector<std::string>{});
  releaseAll();
}

TEST_F(UserProxyTest, ThreePairsWhoseSecondFailsTakeBackOnlyWhatThisRunMade) {
  std::string a = owned("a", "A\n"), c = owned("c", "C\n");
  // The second pair's destination is the owner's own file: it was never
  // written by this run and stays.
  std::string b_dest = owned("b.copy", "the owner's own\n");
  UserProxyProcess* p = proxy("-rw");
  // Pair one is copied and then taken back, pair two fails at its missing source before its
  // destination is touched, and pair three is still copied and stays. The result is -2 although
  // one copy remains.
  EXPECT_EQ(p->copyLocalFiles({a, home + "/missing", c}, {home + "/a.copy", b_dest, home + "/c.copy"}, true), -2);
  EXPECT_NE(message.find("is unable to open input file " + home + "/missing"), std::string::npos) << message;
  EXPECT_FALSE(exists(home + "/a.copy"));
  EXPECT_EQ(slurp(b_dest), "the owner's own\n");
  EXPECT_EQ(slurp(home + "/c.copy"), "C\n");
  EXPECT_EQ(strangers(home, {"a", "c", "b.copy", "c.copy"}), std::vector<std::string>{});
  releaseAll();

  message.clear();
  UserProxyProcess* q = proxy("-rw");
  EXPECT_EQ(q->copyLocalFiles({a, c}, {home + "/x"}, true), -2);
  EXPECT_NE(message.find("6317-864 The number of source files 2 does not match the number of destination files 1"),
            std::string::npos)
      << message;
  releaseAll();
}

TEST_F(UserProxyTest, DeleteRemovesOnlyTheOwnersFiles) {
  std::string mine = owned("mine", "x"), also = owned("also", "y");
  std::string roots = locked + "/roots";
  // Mode 0666 lets the owner write the file, but removing it needs write permission on the folder,
  // which belongs to root. So the unlink is refused whatever the file's own mode says.
  put(roots, "root's\n", 0666, 0, 0);
  UserProxyProcess* p = proxy("-d");
  // The refused file stands between two that can be removed: the failure in the middle must not
  // keep the last one from being deleted, and it still shows in the result.
  EXPECT_EQ(p->deleteFiles({mine, roots, also}), -2);
  EXPECT_FALSE(exists(mine));
  EXPECT_FALSE(exists(also));
  EXPECT_TRUE(exists(roots));
  EXPECT_NE(message.find("6317-894 The vnuserproxy child process of the Schedd on"), std::string::npos) << message;
  EXPECT_NE(message.find("6317-865 The unlink of file " + roots + " failed"), std::string::npos) << message;
  releaseAll();

  message.clear();
  EXPECT_EQ(proxy("-d")->deleteFiles({}), 0) << message;
  releaseAll();
}

TEST_F(UserProxyTest, WriteRelayCarriesFilesFromAnotherProcessIntoTheOwnersFolder) {
  std::string src1 = cluster->file("in one"), src2 = cluster->file("in two");
  // 200004 bytes span many blocks of the default 4096, and the different ending would reveal a
  // lost tail. Mode 0600 means that just the peer, running as root, can read the source.
  put(src1, std::string(200000, 'a') + "end\n", 0600, 0, 0);
  put(src2, "second\n", 0600, 0, 0);
  std::unique_ptr<VnStream> tx = connectPeer({"send", src1, src2});
  ASSERT_TRUE(tx);
  UserProxyProcess* p = proxy("-w", tx.get());
  EXPECT_EQ(p->receiveFiles({home + "/out 1%", home + "/out2"}, true), 0) << message;
  EXPECT_EQ(peerExit(), 0) << slurp(peer_out);
  EXPECT_EQ(slurp(home + "/out 1%"), slurp(src1));
  EXPECT_EQ(slurp(home + "/out2"), "second\n");
  struct stat st;
  ASSERT_EQ(stat((home + "/out2").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(strangers(home, {"out 1%", "out2"}), std::vector<std::string>{});
  releaseAll();
}

TEST_F(UserProxyTest, WriteRelayIntoAFolderTheOwnerMayNotWrite) {
  std::string src = cluster->file("in");
  put(src, "x\n", 0600, 0, 0);
  std::unique_ptr<VnStream> tx = connectPeer({"send", src, src});
  ASSERT_TRUE(tx);
  UserProxyProcess* p = proxy("-w", tx.get());
  // The first destination is refused and the second would be writable, yet it is not created
  // either: unlike a delete, a relay stops at its first refused file.
  EXPECT_EQ(p->receiveFiles({locked + "/x", home + "/y"}, true), -2);
  EXPECT_NE(message.find("6317-866 Cannot open output file " + locked + "/"), std::string::npos) << message;
  EXPECT_EQ(peerExit(), 0);
  EXPECT_TRUE(harness::fileContains(peer_out, "refused")) << slurp(peer_out);
  EXPECT_FALSE(exists(home + "/y"));
  EXPECT_EQ(strangers(locked, {}), std::vector<std::string>{});
  releaseAll();

  // An empty list: the lists, then only the final acknowledgement.
  message.clear();
  std::unique_ptr<VnStream> tx3 = connectPeer({"send"});
  ASSERT_TRUE(tx3);
  EXPECT_EQ(proxy("-w", tx3.get())->receiveFiles({}, true), 0) << message;
  EXPECT_EQ(peerExit(), 0);
  releaseAll();
  std::unique_ptr<VnStream> tx4 = connectPeer({"receive"});
  ASSERT_TRUE(tx4);
  EXPECT_EQ(proxy("-r", tx4.get())->sendFiles({}), 0) << message;
  EXPECT_EQ(peerExit(), 0);
  releaseAll();

  // A sender that is not ready for the first file touches nothing.
  message.clear();
  std::unique_ptr<VnStream> tx2 = connectPeer({"notready"});
  ASSERT_TRUE(tx2);
  // The result is -1 here, against -2 for the output file that the child could not open.
  EXPECT_EQ(proxy("-w", tx2.get())->receiveFiles({home + "/z"}, true), -1) << message;
  EXPECT_FALSE(exists(home + "/z"));
  releaseAll();
}

TEST_F(UserProxyTest, ReadRelayCarriesTheOwnersFilesToAnotherProcess) {
  std::string a = owned("a", std::string(100000, 'q')), b = owned("b b", "bee\n");
  std::string out1 = cluster->file("got1"), out2 = cluster->file("got2");
  std::unique_ptr<VnStream> tx = connectPeer({"receive", out1, out2});
  ASSERT_TRUE(tx);
  UserProxyProcess* p = proxy("-r", tx.get());
  EXPECT_EQ(p->sendFiles({a, b}), 0) << message;
  EXPECT_EQ(peerExit(), 0) << slurp(peer_out);
  EXPECT_EQ(slurp(out1), slurp(a));
  EXPECT_EQ(slurp(out2), "bee\n");
  releaseAll();

  // A link the owner planted to a file only root may read is read as the
  // owner: refused.
  std::string secret = locked + "/secret";
  // The folder may be entered by anyone, so the file's own mode 0600 is what refuses the owner.
  // Had the relay opened the link with root's rights, the text would have reached the peer.
  put(secret, "root's secret\n", 0600, 0, 0);
  std::string link = home + "/link";
  ASSERT_EQ(symlink(secret.c_str(), link.c_str()), 0);
  message.clear();
  std::string out3 = cluster->file("got3");
  std::unique_ptr<VnStream> tx2 = connectPeer({"receive", out3});
  ASSERT_TRUE(tx2);
  EXPECT_EQ(proxy("-r", tx2.get())->sendFiles({link}), -2);
  EXPECT_NE(message.find("6317-868 Cannot open the input file " + link), std::string::npos) << message;
  EXPECT_EQ(peerExit(), 0);
  // The peer creates no output for a refused file, so not even an empty one may be there.
  EXPECT_FALSE(exists(out3));
  releaseAll();
}

TEST_F(UserProxyTest, SigtermDuringWriteLeavesNoTemporaryFile) {
  std::unique_ptr<VnStream> tx = connectPeer({"stall"});
  ASSERT_TRUE(tx);
  UserProxyProcess* p = proxy("-w", tx.get());
  ASSERT_EQ(p->spawnChild(), 0) << message;
  int rc = 0;
  // The relay blocks while the peer stalls, so it runs in a thread of its own and leaves this one
  // free to send the signal. `rc` is read after the join, when the thread can no longer write it.
  std::thread relay([&] { rc = p->transmitFilesToChild({home + "/big"}, true); });
  // The child's temporary file appears next to the destination.
  EXPECT_TRUE(harness::waitFor([&] { return !strangers(home, {}).empty(); }, 60000));
  EXPECT_TRUE(harness::fileContains(peer_out, "stalled") ||
              harness::waitFor([&] { return harness::fileContains(peer_out, "stalled"); }, 60000));
  EXPECT_EQ(p->kill(SIGTERM), 0);
  // The code stands in the high byte of the wait status, so the child caught the signal, cleaned
  // up and exited with 15. A child killed outright by SIGTERM would give 0 here.
  EXPECT_EQ(p->wait(60000) >> 8, 15);
  EXPECT_EQ(strangers(home, {}), std::vector<std::string>{});
  // Ends the connection the relay may still be reading from. Joined first, the thread could hang
  // until the stream's timeout of 120 seconds.
  peer->stop();
  relay.join();
  EXPECT_NE(rc, 0);
  p->childTermination();
  releaseAll();
}

// The sending daemon stops in the middle of a file (its connection goes):
// the relay fails, the child ends, and no part of the file stays.
TEST_F(UserProxyTest, ASenderThatStopsInTheMiddleOfAFileLeavesNoPartOfIt) {
  std::unique_ptr<VnStream> tx = connectPeer({"stall"});
  ASSERT_TRUE(tx);
  UserProxyProcess* p = proxy("-w", tx.get());
  int rc = 0;
  std::thread relay([&] { rc = p->receiveFiles({home + "/big"}, true); });
  EXPECT_TRUE(harness::waitFor([&] { return harness::fileContains(peer_out, "stalled"); }, 60000));
  peer->stop();
  relay.join();
  EXPECT_NE(rc, 0);
  // The child removes its file in its own process, possibly after receiveFiles has returned here,
  // so the check waits instead of looking once.
  EXPECT_TRUE(harness::waitFor([&] { return strangers(home, {}).empty(); }, 60000)) << "a part of the file stayed";
  EXPECT_FALSE(exists(home + "/big"));
  releaseAll();
}

// The job command file of the tests' job, in the owner's folder.
const char* kJcf =
    "#!/bin/sh\n"
    "#VNR job_name = reparse\n"
    "#VNR output = out.$(jobid)\n"
    "#VNR step\n"
    "#VNR output = second.out\n"
    "#VNR step\n"
    "echo hello\n";

TEST_F(UserProxyTest, ReparseAsTheOwnerGivesTheSubmittedJob) {
  Job::AllocFcn before = Job::_allocFcn;
  // Makes the builder create VxJob objects, which the dynamic_cast below relies on. The former
  // function is put back straight after the build, as the pointer is shared by the whole process.
  Job::_allocFcn = VxJob::createVxJob;
  Job* built = arrivaltest::makeJob(home, kJcf, VnSocket::localHostName(), 7, kOwner, nullptr, &config);
  Job::_allocFcn = before;
  ASSERT_NE(built, nullptr);
  auto* submitted = dynamic_cast<VxJob*>(built);
  ASSERT_NE(submitted, nullptr);
  // The number ties the job to its spooled file: 7 is padded to six digits in job000007.jcf. That
  // file is root's with mode 0600, so the owner's child cannot open it and must be sent its
  // content.
  submitted->spool_number = 7;
  put(cluster->var("SPOOL") + "/job000007.jcf", kJcf, 0600, 0, 0);

  // Encodes a job into memory and returns the bytes, so two states of a job can be compared as a
  // whole. The bytes are copied into a string before the stream goes out of scope.
  auto encode = [](Job* j) {
    datum d{};
    VnStream s(d, XDR_ENCODE);
    Element* e = j;
    EXPECT_TRUE(routeElement(s, e));
    return std::string(s.written());
  };
  const std::string want = encode(submitted);
  // The daemon's copy lost its steps' variables but the initial folder.
  for (int i = 0; i < submitted->steps.size(); ++i) {
    auto* blank = new StepVars();
    blank->iwd = submitted->steps[i]->step_vars->iwd;
    submitted->steps[i]->setStepVars(blank);
  }
  // Guards the comparison after the merge: if blanking the variables changed nothing, the jobs
  // would be equal there even without any merge.
  ASSERT_TRUE(encode(submitted) != want);

  std::string line = submitted->userProxyParseLine("-w");
  userproxy::ParseLine parsed;
  ASSERT_TRUE(userproxy::readParseArgument(line, parsed)) << line;
  EXPECT_EQ(parsed.submit_cwd, home);
  // The job command file has two step statements, hence two steps.
  EXPECT_EQ(parsed.step_count, 2);
  EXPECT_EQ(parsed.copy_option, "");  // no cluster input files

  UserProxyProcess* p = nullptr;
  // No stream is passed because nothing is to be relayed. The proxy comes back through `p` with a
  // reference that the test must release itself, since `held` does not know it.
  EXPECT_EQ(submitted->startUserProxy(nullptr, message, p, "-w"), 0) << message;
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(encode(submitted) == want) << "the merged job differs from the submitted one";
  EXPECT_TRUE(harness::waitFor([&] { return p->ended(); }, 60000));

  // The same child, kept after the parse, receives the job's files.
  message.clear();
  {
    std::string src = cluster->file("input");
    put(src, "input file\n", 0600, 0, 0);
    std::unique_ptr<VnStream> tx = connectPeer({"send", src});
    ASSERT_TRUE(tx);
    UserProxyProcess* k = proxy(line + " -w", tx.get(), userproxy::kFilterRemoteJob, submitted);
    ASSERT_EQ(k->spawnChild(), 0) << message;
    // With true as last argument the child is still running after the merge, ready for the files
    // that follow.
    EXPECT_EQ(k->mergeJobObjects(cluster->var("SPOOL") + "/job000007.jcf", true), 0) << message;
    EXPECT_FALSE(k->ended());
    EXPECT_EQ(k->receiveFiles({home + "/input.copy"}, false), 0) << message;
    EXPECT_EQ(peerExit(), 0) << slurp(peer_out);
    EXPECT_EQ(slurp(home + "/input.copy"), "input file\n");
    // The job had already been merged once; merging again must leave the same bytes, without
    // doubled steps or variables.
    EXPECT_TRUE(encode(submitted) == want);
    releaseAll();
  }

  // A job command file the owner's parse refuses: the parser's reason.
  message.clear();
  // Overwrites the spooled file under the same name, so the next proxy reads a text whose keyword
  // the parser does not know.
  put(cluster->var("SPOOL") + "/job000007.jcf", "#VNR no_such_keyword = 1\n", 0600, 0, 0);
  UserProxyProcess* q = nullptr;
  EXPECT_EQ(submitted->startUserProxy(nullptr, message, q, ""), -3);
  EXPECT_NE(message.find("no_such_keyword"), std::string::npos) << message;
  if (q) {
    EXPECT_TRUE(harness::waitFor([&] { return q->ended(); }, 60000));
  }
  // No temporary job command file outlives the runs.
  for (UserProxyProcess* r : {p, q}) {
    if (!r) continue;
    std::string mark = "vn_proxy_UJCF." + std::to_string(r->getpid()) + ".";
    // rfind with position 0 gives 0 just when the name begins with the mark. The child's process
    // id in the mark leaves out files that other processes keep in /tmp.
    for (const std::string& n : strangers("/tmp", {})) EXPECT_NE(n.rfind(mark, 0), 0u) << n;
  }
  p->rel_ref("UserProxyTest");
  if (q) q->rel_ref("UserProxyTest");
  // The test took no reference of its own on this job, so it gives back the one from the build,
  // under that label.
  submitted->rel_ref("JcfJobBuilder::build");
}

}  // namespace
