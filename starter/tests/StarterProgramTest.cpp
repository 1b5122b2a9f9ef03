// The real Varn_starter: its command line and exit codes, its requests to a
// node daemon that is not there (the attempts its budget allows on each
// route), and, with a real Varn_startd, a step starter fetching its step, a
// prestarted starter announcing itself and taking a step pushed to it, and
// bad input on the starter's command socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/model/Credential.h"
#include "lib/model/Element.h"
#include "lib/model/Job.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/VnSocket.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/CommandRow.h"
#include "tests/harness/StartdProgramFixture.h"
#include "tests/harness/SenderTable.h"
#include "tests/harness/StartOrder.h"

namespace fs = std::filesystem;
using namespace startd_program;

namespace {

const std::string kStarter = std::string(VARN_BUILD_DIR) + "/starter/Varn_starter";

struct StarterRun {
  int code = -1;
  std::string out, log;
};

// Runs the starter to its end with `args`; its exit code, its standard
// output and its own log.
StarterRun runStarter(const Cluster& c, const std::vector<std::string>& args, const std::string& as_user = "") {
  StarterRun r;
  std::vector<std::string> argv = {kStarter};
  if (!as_user.empty()) argv = {"/usr/sbin/runuser", "-u", as_user, "--", kStarter};
  argv.insert(argv.end(), args.begin(), args.end());
  static int runs = 0;
  std::string out = c.dir + "/starter." + std::to_string(++runs) + ".out";
  setenv("VARN_CONFIG_FILE", c.v.at("VARN_CONFIG_FILE").c_str(), 1);
  std::set<std::string> before;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(c.v.at("LOG"), ec)) before.insert(e.path());
  harness::Process p(argv, out);
  int st = p.wait(60000);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = slurp(out);
  // The starter's own log: the one StarterLog.<pid> this run made.
  for (auto& e : fs::directory_iterator(c.v.at("LOG"), ec))
    if (!before.count(e.path()) && e.path().filename().string().rfind("StarterLog.", 0) == 0) r.log += slurp(e.path());
  return r;
}

TEST(StarterProgram, CommandLineTable) {
  Cluster c({});
  const std::string comm = c.v.at("COMM");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string text;  // in the log, or on standard output for -v and usage
  };
  const Case cases[] = {
      {{}, 2, "Startd protocol version was not passed. Exiting"},
      {{"-c", comm, "-p"}, 2, "Startd protocol version was not passed. Exiting"},  // -p without its value
      {{"-p", "abc"}, 3, "Non-numeric startd protocol version\"abc\" was passed. Exiting"},
      {{"-p", "231", "-c", "/nowhere"}, 4,
       "Startd protocol version \"231\" does not match starter protocol version \"232\". Exiting"},
      {{"-pp", "232"}, 5, "Usage: Varn_starter [-p int] [-v] [-c <directory>]"},
      {{"-x"}, 5, "Usage: Varn_starter [-p int] [-v] [-c <directory>]"},
      {{"-p", "232", "-v"}, 1, "Varn_starter"},
      {{"-p", "232", "-c", "/nowhere"}, 9, "Starter processes cannot run on"},
      {{"words", "-p", "232", "-c", "/nowhere"}, 9, "Starter exiting"},
  };
  for (const Case& k : cases) {
    std::string line;
    for (const auto& a : k.args) line += a + " ";
    SCOPED_TRACE(line);
    StarterRun r = runStarter(c, k.args);
    EXPECT_EQ(r.code, k.code) << r.out << r.log;
    EXPECT_TRUE(contains(r.log + r.out, k.text)) << r.out << r.log;
    if (k.code == 1) {
      EXPECT_TRUE(std::regex_search(r.out, std::regex("^Varn_starter +.* 231\n$"))) << r.out;
    }
  }
  // The wrong communication folder is mailed to the administrators.
  int mailed = 0;
  for (const std::string& m : c.mails())
    if (contains(m, "Subject: Varnock Problem") &&
        contains(m, "The communication directory, \"/nowhere\",  in use by startd on") &&
        contains(m, "specified by the \"COMM\" keyword in the configuration file."))
      ++mailed;
  EXPECT_EQ(mailed, 2);
}

// Without a node daemon: four attempts on the node daemon's Unix socket,
// four more on its port, then the starter ends with the code of what it
// could not do.
TEST(StarterProgram, RequestsToAMissingNodeDaemonMakeTheirAttemptsThenEnd) {
  Cluster c({});
  const std::string comm = c.v.at("COMM");
  StarterRun pre = runStarter(c, {"-p", "232", "-c", comm});
  EXPECT_EQ(pre.code, 8) << pre.log;
  EXPECT_TRUE(contains(pre.log, "Cannot send starter available to Startd. Exiting"));
  EXPECT_EQ(count(pre.log, "AvailableStarterCmd outbound transaction failed, retry_count="), 8) << pre.log;
  EXPECT_EQ(count(pre.log, "Failed to transmit AvailableStarterCmd outbound transaction to path " + comm +
                               "/Varn_startd_unix_stream."),
            1);
  EXPECT_EQ(count(pre.log, "Failed to transmit AvailableStarterCmd outbound transaction to port "), 1);
  StarterRun step = runStarter(c, {"-p", "232", "-s", c.v.at("HOST") + ".1.0", "-c", comm});
  EXPECT_EQ(step.code, 7) << step.log;
  EXPECT_TRUE(contains(step.log, "Cannot receive job data from Startd. Exiting"));
  EXPECT_EQ(count(step.log, "SendJobStepCmd outbound transaction failed, retry_count="), 8) << step.log;
  // The starter's socket is gone with it.
  std::error_code ec;
  for (auto& e : fs::directory_iterator(comm, ec))
    EXPECT_EQ(e.path().filename().string().find("_startd_sun"), std::string::npos) << e.path();
}

// ---------------------------------------------------------------- with a node daemon

struct NodeWithStarter : Cluster {
  explicit NodeWithStarter(int prestarted) : Cluster({"STARTER=" + kStarter, "STARTD_DEBUG=D_DAEMON D_FULLDEBUG D_TRACE",
                                                      "STARTER_DEBUG=D_DAEMON D_FULLDEBUG D_TRACE"}) {
    std::string cfg = slurp(v.at("CONFIG"));
    std::string anchor = "    max_starters = 4\n";
    size_t at = cfg.find(anchor);
    if (at != std::string::npos)
      cfg.insert(at + anchor.size(), "    prestarted_starters = " + std::to_string(prestarted) + "\n");
    std::ofstream(v.at("CONFIG")) << cfg;
    std::string script = dir + "/schedd.script";
    std::ofstream(script) << "63: ?raw i:1 eor\n";
    for (const char* p : {"SCHEDD_PORT", "SCHEDD_STATUS_PORT"})
      peers.emplace_back(std::vector<std::string>{harness::program("vnpeer"), "listen", "-p", v.at(p), "-l",
                                                  dir + "/" + p + ".log", "-s", script},
                         dir + "/" + p + ".out");
  }
  bool up() const {
    return waitFor([&] { return started(); }) &&
           harness::waitForPort("127.0.0.1", std::atoi(v.at("STARTD_PORT").c_str()), 20000);
  }
  std::string starterLog(int pid) const { return slurp(v.at("LOG") + "/StarterLog." + std::to_string(pid)); }
  std::string everything() const { return "--- StartLog\n" + slurp(log()); }
  std::vector<harness::Process> peers;
};

// The step's task waits: it ends when the node daemon vacates the step.
int sendStartOrder(const Cluster& c, int number) {
  return harness::startOrder(std::atoi(c.v.at("STARTD_PORT").c_str()),
                             {.host = c.v.at("HOST"), .number = number, .program = "/bin/sleep", .args = "600"});
}

int startedPid(const Cluster& c, const std::string& sid) {
  std::smatch m;
  std::string text = slurp(c.log());
  std::regex re("JOB_START: Step " + std::regex_replace(sid, std::regex("\\."), "\\.") +
                ": Starting\\. Starter process id = ([0-9]+)");
  return std::regex_search(text, m, re) ? std::atoi(m[1].str().c_str()) : 0;
}

// The starter table shows the step with its starter started (0x4) and the
// step received by it (0x2000), whatever the step's node state is by then.
bool handedOver(const Cluster& c, int pid, const std::string& sid) {
  std::string t = slurp(c.log());
  std::regex re("StarterPid = " + std::to_string(pid) + ", ClientMachine = " +
                std::regex_replace(c.v.at("HOST"), std::regex("\\."), "\\.") +
                ", user = varnuser1, State = [0-9]+, Flags = ([0-9]+), sid = " +
                std::regex_replace(sid, std::regex("\\."), "\\."));
  for (std::sregex_iterator it(t.begin(), t.end(), re), end; it != end; ++it) {
    int flags = std::atoi((*it)[1].str().c_str());
    if ((flags & 0x2004) == 0x2004) return true;
  }
  return false;
}

// The ids of /proc/<pid>/status's line `key` ("Uid:", "Gid:"): real,
// effective, saved, file system; empty when the process is gone.
std::vector<long> procIds(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::vector<long> out;
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) {
      std::istringstream ids(line.substr(key.size()));
      for (long v; ids >> v;) out.push_back(v);
    }
  return out;
}

// A starter whose real user is not root cannot take the administrator's
// group and user: it says so for each and goes on (here to the missing
// protocol version).
TEST(StarterProgram, AStarterThatCannotTakeTheAdministratorsIdsSaysSoAndGoesOn) {
  if (geteuid() != 0 || !getpwnam("varnuser2")) GTEST_SKIP() << "needs root and varnuser2";
  Cluster c({});
  // The administrator (VarnUserid) of the cluster the test writes.
  std::smatch m;
  const std::string master = slurp(c.v.at("VARN_CONFIG_FILE"));
  ASSERT_TRUE(std::regex_search(master, m, std::regex("VarnUserid = ([^\n]*)"))) << master;
  const std::string admin_name = m[1].str();
  struct passwd* admin = getpwnam(admin_name.c_str());
  ASSERT_NE(admin, nullptr);
  const uid_t admin_uid = admin->pw_uid;
  const gid_t admin_gid = admin->pw_gid;
  struct group* g = getgrgid(admin_gid);
  const std::string group = g ? g->gr_name : "";
  // The ordinary user reads the configuration and writes its log.
  for (fs::path p = c.v.at("LOG"); !p.empty() && p != "/" && p != "/tmp"; p = p.parent_path())
    ::chmod(p.c_str(), 0755);
  ::chmod(c.v.at("LOG").c_str(), 0777);
  StarterRun r = runStarter(c, {}, "varnuser2");
  EXPECT_EQ(r.code, 2) << r.out << r.log;
  const std::string gid_line = "Varn_starter: 6317-442 Attention: Cannot set groupid to " + std::to_string(admin_gid) +
                               "(" + group + "). Attempting to continue...";
  const std::string uid_line = "Varn_starter: 6317-441 Attention: Cannot set userid to " + std::to_string(admin_uid) +
                               "(" + admin_name + "). Attempting to continue...";
  EXPECT_TRUE(contains(r.log, gid_line)) << r.log;
  EXPECT_TRUE(contains(r.log, uid_line)) << r.log;
  EXPECT_LT(r.log.find(gid_line), r.log.find(uid_line)) << r.log;
  EXPECT_LT(r.log.find(uid_line), r.log.find("Startd protocol version was not passed. Exiting")) << r.log;
}

TEST(StarterProgram, StepStarterFetchesItsStepFromTheNodeDaemon) {
  NodeWithStarter c(0);
  Daemon d(c, "varn_test_starter_fetch_" + std::to_string(getpid()));
  ASSERT_TRUE(c.up()) << c.everything();
  const std::string sid = c.v.at("HOST") + ".1.0";
  ASSERT_EQ(sendStartOrder(c, 1), 1) << c.everything();
  ASSERT_TRUE(waitFor([&] { return startedPid(c, sid) > 0; })) << c.everything();
  int pid = startedPid(c, sid);
  EXPECT_TRUE(waitFor([&] { return handedOver(c, pid, sid); }, 30000ms)) << c.everything() << c.starterLog(pid);
  EXPECT_TRUE(contains(c.starterLog(pid), "Sending request for job step, " + sid + "."));
  EXPECT_TRUE(d.stop());
  EXPECT_TRUE(waitFor([&] { return kill(pid, 0) != 0; })) << c.starterLog(pid);
}

// With varn as the administrator (VarnUserid), a running step's starter
// works as varn between its actions, over a real and saved root that it
// takes back for each of them; its task runs as the step's owner.
TEST(StarterProgram, ARunningStepsStarterWorksAsTheAdministratorOverARealAndSavedRoot) {
  long au = -1, ag = -1, ou = -1;  // (getpwnam's answers share one buffer)
  if (struct passwd* admin = getpwnam("varn")) au = long(admin->pw_uid), ag = long(admin->pw_gid);
  if (struct passwd* owner = getpwnam("varnuser1")) ou = long(owner->pw_uid);
  if (geteuid() != 0 || au < 0 || ou < 0) GTEST_SKIP() << "needs root, varn and varnuser1";
  NodeWithStarter c(0);
  ASSERT_TRUE(c.administeredBy("varn"));
  Daemon d(c, "varn_test_starter_admin_" + std::to_string(getpid()));
  ASSERT_TRUE(c.up()) << c.everything();
  const std::string sid = c.v.at("HOST") + ".1.0";
  ASSERT_EQ(sendStartOrder(c, 1), 1) << c.everything();
  ASSERT_TRUE(waitFor([&] { return startedPid(c, sid) > 0; })) << c.everything();
  const int pid = startedPid(c, sid);
  ASSERT_TRUE(waitFor([&] { return contains(c.starterLog(pid), "Main task program started"); }, 60000ms))
      << c.everything() << c.starterLog(pid);
  EXPECT_TRUE(waitFor([&] {
    return procIds(pid, "Uid:") == std::vector<long>{0, au, 0, au} &&
           procIds(pid, "Gid:") == std::vector<long>{0, ag, 0, ag};
  }, 30000ms)) << "starter Uid " << ::testing::PrintToString(procIds(pid, "Uid:")) << " Gid "
               << ::testing::PrintToString(procIds(pid, "Gid:")) << "\n" << c.starterLog(pid);
  // The task: the starter's child (forked by any of its threads) once its
  // check of the owner has ended.
  int task = 0;
  EXPECT_TRUE(waitFor([&] {
    std::error_code ec;
    for (auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::ifstream in(t.path() / "children");
      for (int child; in >> child;)
        if (procIds(child, "Uid:") == std::vector<long>{ou, ou, ou, ou}) {
          task = child;
          return true;
        }
    }
    return false;
  }, 30000ms)) << "task " << task << " Uid " << ::testing::PrintToString(procIds(task, "Uid:")) << "\n"
               << c.starterLog(pid);
  EXPECT_FALSE(contains(c.starterLog(pid), "6317-44")) << c.starterLog(pid);
  EXPECT_TRUE(d.stop());
  EXPECT_TRUE(waitFor([&] { return kill(pid, 0) != 0; })) << c.starterLog(pid);
}

TEST(StarterProgram, PrestartedStarterAnnouncesItselfAndTakesAPushedStep) {
  NodeWithStarter c(1);
  Daemon d(c, "varn_test_starter_pool_" + std::to_string(getpid()));
  ASSERT_TRUE(c.up()) << c.everything();
  int pre = 0;
  ASSERT_TRUE(waitFor([&] {
    std::string t = slurp(c.log());
    std::smatch m;  // refers into t: read it before t goes
    if (!std::regex_search(t, m, std::regex("@@@ AvailableStarterCmd starterpid ([0-9]+)"))) return false;
    pre = std::atoi(m[1].str().c_str());
    return true;
  })) << c.everything();
  EXPECT_TRUE(contains(c.starterLog(pre), "Sending starter pid " + std::to_string(pre) + "."));

  // Bad input on its command socket is refused and the next connection is
  // served: bytes that are no connection start, a command it has no entry
  // for, then a Ping.
  const std::string sock = c.v.at("COMM") + "/." + std::to_string(pre) + "_startd_sun";
  {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const char junk[] = "\x80\x00\x00\x10garbage-garbage-garbage";
    ASSERT_GT(write(fd, junk, sizeof junk), 0);
    char buf[64];
    EXPECT_LE(read(fd, buf, sizeof buf), 0);  // closed unanswered
    close(fd);
  }
  std::string out;
  EXPECT_NE(harness::run({harness::program("vnpeer"), "send", "-u", sock, "165", "i:1", "eor", "?i"}, out), 0) << out;
  EXPECT_EQ(harness::run({harness::program("vnpeer"), "send", "-u", sock, "75", "?i"}, out), 0) << out;
  EXPECT_EQ(out, "int 1\n") << c.starterLog(pre);

  const std::string sid = c.v.at("HOST") + ".2.0";
  ASSERT_EQ(sendStartOrder(c, 2), 1) << c.everything();
  ASSERT_TRUE(waitFor([&] { return startedPid(c, sid) > 0; })) << c.everything();
  EXPECT_EQ(startedPid(c, sid), pre);
  EXPECT_TRUE(waitFor([&] { return handedOver(c, pre, sid); }, 30000ms)) << c.everything() << c.starterLog(pre);
  EXPECT_TRUE(contains(c.starterLog(pre), "Received JOB STEP command."));
  EXPECT_TRUE(d.stop());
}

// Pushes JobStep (128) with `job` to the starter's socket `sock` as this
// process's user: the starter's answer, or a negative step that failed
// (-1 connect, -2 start, -3 send, -4 answer).
int pushJobStep(const std::string& sock, Job* job) {
  std::string why;
  int fd = VnSocket::connectUnix(sock, SockStream, why);
  if (fd < 0) return -1;
  VnStream s(fd, true);
  s.setTimeout(10000);
  if (!connstart::send(s, JobStepCmd, why)) return -2;
  s.routeFlag(0x45000080u);
  s.encode();
  int level = 0;
  Element* e = job;
  if (!s.route(level) || !Element::route_encode(s, e) || !s.endofrecord(1)) return -3;
  s.decode();
  int ack = 0;
  if (!s.route(ack)) return -4;
  return ack;
}

// pushJobStep from a child that runs as `user` (empty: as root); its result.
int pushJobStepAs(const std::string& user, const std::string& sock, Job* job) {
  pid_t child = fork();
  if (child == 0) {
    if (!user.empty()) {
      struct passwd* pw = getpwnam(user.c_str());
      if (!pw || setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) _exit(100);
    }
    _exit(pushJobStep(sock, job) + 10);
  }
  int st = 0;
  if (waitpid(child, &st, 0) != child || !WIFEXITED(st)) return -99;
  return WEXITSTATUS(st) - 10;
}

// A prestarted starter idle as root takes its step only from its node
// daemon: a step pushed by another user (naming varnuser1, whose task would
// leave a file) is refused at the socket, one pushed past the socket for a
// step its node daemon does not hold is refused by the starter, and neither
// task runs; the node daemon's own order still finds the starter.
TEST(StarterProgram, PrestartedStarterRunsOnlyWhatItsNodeDaemonGave) {
  NodeWithStarter c(1);
  Daemon d(c, "varn_test_starter_push_" + std::to_string(getpid()));
  ASSERT_TRUE(c.up()) << c.everything();
  int pre = 0;
  ASSERT_TRUE(waitFor([&] {
    std::string t = slurp(c.log());
    std::smatch m;
    if (!std::regex_search(t, m, std::regex("@@@ AvailableStarterCmd starterpid ([0-9]+)"))) return false;
    pre = std::atoi(m[1].str().c_str());
    return true;
  })) << c.everything();
  const std::string sock = c.v.at("COMM") + "/." + std::to_string(pre) + "_startd_sun";
  struct stat st{};
  ASSERT_EQ(stat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A folder varnuser1's task could write its mark into.
  ASSERT_EQ(chmod(c.dir.c_str(), 0755), 0);
  const std::string marks = c.dir + "/marks";
  fs::create_directories(marks);
  ASSERT_EQ(chmod(marks.c_str(), 0777), 0);
  struct Case {
    const char* what;
    std::string pusher;  // "" = root
    int number;
    bool connects;  // the push reaches the starter
    std::string refusal;  // in the starter's log
  } cases[] = {
      {"another user", "varnuser2", 71, false, ""},
      {"root, for a step the node daemon does not hold", "", 72, true,
       "pushed to this starter is refused: its owner varnuser1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string mark = marks + "/" + std::to_string(k.number);
    Job* job = harness::makeStartJob({.host = c.v.at("HOST"), .number = k.number, .program = "/bin/touch",
                                      .args = mark});
    int got = pushJobStepAs(k.pusher, sock, job);
    job->rel_ref("makeJob");
    if (k.connects) {
      EXPECT_EQ(got, 1);
      EXPECT_TRUE(waitFor([&] { return contains(c.starterLog(pre), k.refusal); })) << c.starterLog(pre);
    } else {
      EXPECT_TRUE(got == -1 || got == -4) << got;  // refused by the socket's mode or by its peer check
    }
    EXPECT_FALSE(contains(c.starterLog(pre), "@@@ JobStepCmd jobid") && !k.connects) << c.starterLog(pre);
  }

  // The node daemon's own order runs on the same starter; by then neither
  // refused task has left its mark.
  const std::string sid = c.v.at("HOST") + ".3.0";
  ASSERT_EQ(sendStartOrder(c, 3), 1) << c.everything();
  ASSERT_TRUE(waitFor([&] { return startedPid(c, sid) > 0; })) << c.everything();
  EXPECT_EQ(startedPid(c, sid), pre);
  EXPECT_TRUE(waitFor([&] { return handedOver(c, pre, sid); }, 30000ms)) << c.everything() << c.starterLog(pre);
  for (const Case& k : cases) EXPECT_FALSE(fs::exists(marks + "/" + std::to_string(k.number))) << k.what;
  EXPECT_TRUE(d.stop());
}

// A removal order (53) to the node daemon for `sid`; its answer.
std::string removeOrder(const Cluster& c, const std::string& sid) {
  std::string out;
  harness::run({harness::program("vnpeer"), "send", "-h", "127.0.0.1", "-p", c.v.at("STARTD_PORT"), "53", "s:" + sid,
                "eor", "?i"},
               out, 20000);
  return out;
}

// A removal that crosses a start order never leaves the step's task
// running: a start order that comes after the step's removal is refused,
// and one accepted while the removal comes (held between its answer and
// the step's entry) does not start the step.  The node starts the next
// step as before, whose task leaves the mark the removed ones never do.
TEST(StarterProgram, ARemovalThatCrossesAStartOrderLeavesNoTask) {
  NodeWithStarter c(0);
  const std::string hold = c.dir + "/hold";
  Daemon d(c, "varn_test_starter_race_" + std::to_string(getpid()), {}, {{"VARN_TEST_START_HOLD_FILE", hold}});
  ASSERT_TRUE(c.up()) << c.everything();
  ASSERT_EQ(chmod(c.dir.c_str(), 0755), 0);
  const std::string marks = c.dir + "/marks";
  fs::create_directories(marks);
  ASSERT_EQ(chmod(marks.c_str(), 0777), 0);
  auto order = [&](int number) {
    return harness::startOrder(std::atoi(c.v.at("STARTD_PORT").c_str()),
                               {.host = c.v.at("HOST"), .number = number, .program = "/bin/touch",
                                .args = marks + "/" + std::to_string(number)});
  };
  auto sidOf = [&](int number) { return c.v.at("HOST") + "." + std::to_string(number) + ".0"; };

  // The removal first, then the start order.
  removeOrder(c, sidOf(81));
  EXPECT_NE(order(81), 1) << c.everything();
  EXPECT_TRUE(contains(slurp(c.log()), "JOB_START: Step " + sidOf(81) +
                                           " was removed before its start order arrived; the order is refused."))
      << c.everything();

  // The start order accepted, the removal while it is held.
  std::ofstream(hold) << "held\n";
  EXPECT_EQ(order(82), 1) << c.everything();
  ASSERT_TRUE(waitFor([&] { return contains(slurp(c.log()), "JOB_START: Step " + sidOf(82) + " is held"); }))
      << c.everything();
  removeOrder(c, sidOf(82));
  ASSERT_TRUE(waitFor([&] {
    return contains(slurp(c.log()), "TERMINATE_JOB: Job " + sidOf(82) + " can not be found in the Starters table");
  })) << c.everything();
  fs::remove(hold);
  EXPECT_TRUE(waitFor([&] {
    return contains(slurp(c.log()),
                    "JOB_START: Step " + sidOf(82) + " was removed before it could start here; it is not started.");
  })) << c.everything();

  // The next step runs and leaves its mark; the removed ones started
  // nothing.
  ASSERT_EQ(order(83), 1) << c.everything();
  EXPECT_TRUE(waitFor([&] { return fs::exists(marks + "/83"); }, 60000ms)) << c.everything();
  for (int n : {81, 82}) {
    EXPECT_EQ(startedPid(c, sidOf(n)), 0) << n;
    EXPECT_FALSE(fs::exists(marks + "/" + std::to_string(n))) << n;
  }
  EXPECT_TRUE(d.stop());
}

// An ordinary user pushes a step of its own making to a starter idle as
// root: JobStep (128) is the node daemon's alone, so the starter refuses it
// unread and stays idle for the node daemon's own step.  Its Ping stays
// open to any user.
TEST(StarterProgram, PrestartedStarterTakesJobStepOnlyFromTheNodeDaemon) {
  NodeWithStarter c(1);
  Daemon d(c, "varn_test_starter_jobstep_" + std::to_string(getpid()));
  ASSERT_TRUE(c.up()) << c.everything();
  int pre = 0;
  ASSERT_TRUE(waitFor([&] {
    std::string t = slurp(c.log());
    std::smatch m;
    if (!std::regex_search(t, m, std::regex("@@@ AvailableStarterCmd starterpid ([0-9]+)"))) return false;
    pre = std::atoi(m[1].str().c_str());
    return true;
  })) << c.everything();
  const std::string sock = c.v.at("COMM") + "/." + std::to_string(pre) + "_startd_sun";
  // The user reaches the folders a cluster's sockets are in.
  ::chmod(c.dir.c_str(), 0755);
  ::chmod(c.v.at("COMM").c_str(), 0755);
  const std::vector<std::string> as_user = {"/usr/sbin/runuser", "-u", "varnuser2", "--", harness::program("vnpeer"),
                                            "send", "-u", sock};
  std::string out;
  std::vector<std::string> forged = as_user;
  // A level, then what would be the job: the starter reads none of it.
  forged.insert(forged.end(), {"128", "i:0", "s:forged", "eor", "?i"});
  const int rc = harness::run(forged, out);
  EXPECT_FALSE(rc == 0 && out == "int 1\n") << out;
  // Where the user reaches the socket at all, the refusal is the driver's.
  std::string ignored;
  const bool reachable =
      harness::run({"/usr/sbin/runuser", "-u", "varnuser2", "--", "/usr/bin/test", "-w", sock}, ignored) == 0;
  if (reachable) {
    EXPECT_TRUE(waitFor([&] {
      return contains(c.starterLog(pre), "(JobStepCmd) from user varnuser2") &&
             contains(c.starterLog(pre), "refused: the sender is not daemon user");
    })) << c.starterLog(pre);
  }
  EXPECT_FALSE(contains(c.starterLog(pre), "Received JOB STEP command.")) << c.starterLog(pre);

  // Still idle: the node daemon's step goes to it.
  const std::string sid = c.v.at("HOST") + ".3.0";
  ASSERT_EQ(sendStartOrder(c, 3), 1) << c.everything();
  ASSERT_TRUE(waitFor([&] { return startedPid(c, sid) > 0; })) << c.everything();
  EXPECT_EQ(startedPid(c, sid), pre);
  EXPECT_TRUE(waitFor([&] { return handedOver(c, pre, sid); }, 30000ms)) << c.everything() << c.starterLog(pre);
  EXPECT_TRUE(contains(c.starterLog(pre), "Received JOB STEP command."));
  EXPECT_TRUE(d.stop());
}

const harness::SenderRow kStarterRows[] = {
#define VN_COMMAND(command, name, cls, rule, lock) VN_SENDER_ROW(command, name, rule)
#define VN_COMMAND_NAMED(command, name)
#include "starter/StarterCommands.def"
#undef VN_COMMAND_NAMED
#undef VN_COMMAND
};

// Every command of an idle starter's list from an ordinary user and from an
// administrator: the socket's mode keeps an ordinary user out altogether;
// whoever reaches the socket is checked against each row (only the ping and
// a startup failure, the task pids and the query client's questions, whose
// classes then want the step's owner, pass).  The
// node daemon's own orders are the test above's and the step starts'.
TEST(StarterProgram, EveryCommandFromAUserAgainstItsRow) {
  NodeWithStarter c(1);
  Daemon d(c, "varn_test_starter_senders_" + std::to_string(getpid()));
  ASSERT_TRUE(c.up()) << c.everything();
  int pre = 0;
  ASSERT_TRUE(waitFor([&] {
    std::string t = slurp(c.log());
    std::smatch m;
    if (!std::regex_search(t, m, std::regex("@@@ AvailableStarterCmd starterpid ([0-9]+)"))) return false;
    pre = std::atoi(m[1].str().c_str());
    return true;
  })) << c.everything();
  ::chmod(c.dir.c_str(), 0755);
  ::chmod(c.v.at("COMM").c_str(), 0755);
  const std::string sock = c.v.at("COMM") + "/." + std::to_string(pre) + "_startd_sun";
  std::string ignored;
  auto reaches = [&](const char* user) {
    return harness::run({"/usr/sbin/runuser", "-u", user, "--", "/usr/bin/test", "-w", sock}, ignored) == 0;
  };
  // The socket's mode keeps an ordinary user out before any row is read;
  // the rows are checked for whoever reaches it.
  EXPECT_FALSE(reaches("varnuser1")) << "the starter's socket lets an ordinary user connect";
  std::vector<harness::Sender> senders;
  if (reaches("varnuser1")) senders.push_back({"an ordinary user", "varnuser1", "", sender::AnyUser});
  if (reaches("varn")) senders.push_back({"an administrator", "varn", "", sender::AnyUser | sender::Administrator});
  EXPECT_EQ(sizeof kStarterRows / sizeof kStarterRows[0], 19u);
  harness::SenderTable table({"-u", sock}, c.v.at("LOG") + "/StarterLog." + std::to_string(pre));
  for (const harness::SenderRow& r : kStarterRows) {
    for (const harness::Sender& s : senders) {
      SCOPED_TRACE(std::string(r.name) + " from " + s.what);
      bool passed = false;
      ASSERT_TRUE(table.check(r, s, passed)) << c.starterLog(pre);
      EXPECT_EQ(passed, (r.rule & s.passes) != 0);
    }
  }
  EXPECT_FALSE(contains(c.starterLog(pre), "Received JOB STEP command.")) << c.starterLog(pre);
  EXPECT_TRUE(d.stop());
}

}  // namespace
