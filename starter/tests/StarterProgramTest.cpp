// The real Varn_starter: its command line and exit codes, its requests to a
// node daemon that is not there (the attempts its budget allows on each
// route), and, with a real Varn_startd, a step starter fetching its step, a
// prestarted starter announcing itself and taking a step pushed to it, and
// bad input on the starter's command socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "lib/model/Credential.h"
#include "lib/model/Element.h"
#include "lib/model/Job.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/VnSocket.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"
#include "tests/harness/StartdProgramFixture.h"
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
StarterRun runStarter(const Cluster& c, const std::vector<std::string>& args) {
  StarterRun r;
  std::vector<std::string> argv = {kStarter};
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

}  // namespace
