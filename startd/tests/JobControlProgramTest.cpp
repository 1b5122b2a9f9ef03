// Job control on a real Varn_startd with the tests' stand-in starter
// (fixtures/starter/control_starter, which records the signals it gets and
// leaves behind a process that left its process group): the direct job
// commands' answers for known, unknown and ended steps and what each does
// to the step; a removal that reaches every process of the step; a starter
// killed with SIGKILL that gets exactly one recovery starter; the shutdown
// that waits for its starters.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "lib/model/Credential.h"
#include "lib/model/Element.h"
#include "lib/model/Job.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/VnSocket.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"
#include "startd/core/StatusFile.h"
#include "tests/harness/StartdProgramFixture.h"
#include "tests/harness/StartOrder.h"

using namespace startd;

namespace fs = std::filesystem;
using namespace startd_program;

namespace {

const std::string kStarterScript =
    std::string(VARN_SOURCE_DIR) + "/startd/tests/fixtures/starter/control_starter";
constexpr int kDispatch = 1700000000;

// Whether the process has ended (gone, or a zombie nobody reaped yet).
bool gone(int pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

struct NodeCluster : Cluster {
  explicit NodeCluster(const std::vector<std::string>& more = {}) : Cluster(sets(more)) {
    starters = dir + "/starters";
    fs::create_directories(starters);
  }
  ~NodeCluster() {
    for (const char* suffix : {".args", ".escaped"})
      for (int pid : pids(suffix)) {
        int p = suffix == std::string(".args") ? pid : std::atoi(slurp(file(pid, suffix)).c_str());
        if (p > 1) kill(p, SIGKILL);
      }
  }
  static std::vector<std::string> sets(std::vector<std::string> more) {
    more.push_back("STARTER=" + kStarterScript);
    more.push_back("STARTD_DEBUG=D_DAEMON D_FULLDEBUG");
    return more;
  }
  std::string file(int pid, const std::string& suffix) const {
    return starters + "/" + std::to_string(pid) + suffix;
  }
  std::vector<int> pids(const std::string& suffix) const {
    std::vector<int> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(starters, ec)) {
      std::string n = e.path().filename();
      if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
        out.push_back(std::atoi(n.c_str()));
    }
    return out;
  }
  // Starters whose command line holds `word`.
  int startersWith(const std::string& word) const {
    int n = 0;
    for (int p : pids(".args"))
      if (contains(" " + slurp(file(p, ".args")) + " ", " " + word + " ")) ++n;
    return n;
  }
  std::string signals(int pid) const { return slurp(file(pid, ".signals")); }
  int escaped(int pid) const { return std::atoi(slurp(file(pid, ".escaped")).c_str()); }
  int port() const { return std::atoi(v.at("STARTD_PORT").c_str()); }
  std::string host() const { return v.at("HOST"); }
  std::string exec() const { return v.at("EXECUTE"); }
  std::string sid(int n) const { return host() + "." + std::to_string(n) + ".0"; }
  std::string ended(int n) const { return exec() + "/terminated/job_status." + sid(n); }
  int startedPid(const std::string& id) const {
    std::smatch m;
    std::string text = slurp(log());
    std::regex re("JOB_START: Step " + std::regex_replace(id, std::regex("\\."), "\\.") +
                  ": Starting\\. Starter process id = ([0-9]+)");
    return std::regex_search(text, m, re) ? std::atoi(m[1].str().c_str()) : 0;
  }
  bool daemonUp() const {
    return waitFor([&] { return started(); }) && harness::waitForPort("127.0.0.1", port(), 20000);
  }
  std::string everything() const {
    return "--- StartLog\n" + slurp(log()) + "\n--- stderr\n" + slurp(dir + "/stderr");
  }
  std::vector<std::pair<std::string, std::string>> env(bool recovery_exits = true) const {
    std::vector<std::pair<std::string, std::string>> e = {{"VARN_TEST_STARTER_DIR", starters}};
    if (recovery_exits) e.push_back({"VARN_TEST_RECOVERY_EXIT", "1"});
    return e;
  }
  std::string starters;
};

int order(NodeCluster& c, int number) {
  return harness::startOrder(c.port(), {.host = c.host(), .number = number, .dispatch = kDispatch});
}

// Sends a direct job command for `id` (plus `more` values) and answers the
// integer it replies, or "none".
std::string command(NodeCluster& c, int cmd, const std::string& id, const std::vector<std::string>& more = {},
                    bool reply = true) {
  std::vector<std::string> argv = {harness::program("vnpeer"), "send", "-h", "127.0.0.1", "-p",
                                   std::to_string(c.port()), std::to_string(cmd), "s:" + id};
  argv.insert(argv.end(), more.begin(), more.end());
  argv.push_back("eor");
  if (reply) argv.push_back("?i");
  std::string out;
  int rc = harness::run(argv, out, 20000);
  std::smatch m;
  if (rc == 0 && std::regex_search(out, m, std::regex("int (-?[0-9]+)"))) return m[1];
  return rc == 0 ? "none" : "failed:" + out;
}

struct FakeSchedd {
  explicit FakeSchedd(const NodeCluster& c) : log(c.dir + "/schedd.peer.log") {
    std::string script = c.dir + "/schedd.script";
    std::ofstream(script) << "63: ?raw i:1 eor\n";
    for (const char* p : {"SCHEDD_PORT", "SCHEDD_STATUS_PORT"})
      peers.emplace_back(std::vector<std::string>{harness::program("vnpeer"), "listen", "-p", c.v.at(p), "-l",
                                                  log + "." + p, "-s", script},
                         log + "." + p + ".out");
  }
  int reports() const {
    return count(slurp(log + ".SCHEDD_PORT"), "CONNECTION command=63 ") +
           count(slurp(log + ".SCHEDD_STATUS_PORT"), "CONNECTION command=63 ");
  }
  std::string log;
  std::vector<harness::Process> peers;
};

int32_t endedState(const NodeCluster& c, int n, std::string* message = nullptr) {
  StatusFile f(c.ended(n).c_str());
  int32_t state = -1;
  f.restore(StatusFile::STATE, state);
  if (message) f.restore(StatusFile::MESSAGE, *message);
  return state;
}

// Starts step `n` and answers its starter's pid once the starter runs.
int startStep(NodeCluster& c, int n) {
  if (order(c, n) != 1) return 0;
  int pid = 0;
  waitFor([&] { return (pid = c.startedPid(c.sid(n))) > 0 && fs::exists(c.file(pid, ".escaped")); });
  return pid;
}

TEST(JobControlProgram, DirectCommandsAnswerForKnownUnknownAndEndedSteps) {
  NodeCluster c;
  FakeSchedd schedd(c);
  Daemon d(c, "varn_test_jobcmd_" + std::to_string(getpid()), {}, c.env());
  ASSERT_TRUE(c.daemonUp()) << c.everything();

  // Unknown steps: nothing here answers for them, nothing is done.
  const std::string nobody = c.sid(999);
  const struct {
    int cmd;
    std::vector<std::string> more;
    std::string answer;
  } unknown[] = {
      {KillJobCmd, {}, "0"},     {VerifyJobCmd, {"i:" + std::to_string(kDispatch)}, "0"},
      {VacateJobCmd, {}, "-1"},  {CompleteJobCmd, {}, "0"},
      {InitiateExecCmd, {}, "-1"}, {KillJobCmd, {}, "0"},
  };
  for (const auto& u : unknown) EXPECT_EQ(command(c, u.cmd, nobody, u.more), u.answer) << u.cmd;
  EXPECT_EQ(command(c, KillJobCmd, "../../etc/passwd"), "0");
  // The answers go out before the daemon logs why.
  auto logged = [&](const std::string& line) { return waitFor([&] { return contains(slurp(c.log()), line); }); };
  EXPECT_TRUE(logged("TERMINATE_JOB: Job " + nobody + " can not be found in the Starters table or startd step list."));
  EXPECT_TRUE(logged("VACATE_JOB: Step " + nobody + " can not be found in the Starter table."));
  EXPECT_TRUE(logged("COMPLETE_JOB: Unable to locate job data for step " + nobody + "."));

  // A known step: verify of its dispatch and of another one, a vacate.
  int p1 = startStep(c, 1);
  ASSERT_GT(p1, 0) << c.everything();
  int before = schedd.reports();
  EXPECT_EQ(command(c, VerifyJobCmd, c.sid(1), {"i:" + std::to_string(kDispatch)}), "1");
  EXPECT_TRUE(waitFor([&] { return schedd.reports() > before; })) << "the status is sent again";
  EXPECT_EQ(command(c, VacateJobCmd, c.sid(1)), "1");
  EXPECT_TRUE(waitFor([&] { return contains(c.signals(p1), "TSTP"); })) << c.everything();
  EXPECT_TRUE(contains(slurp(c.log()), "VACATE_JOB: Received vacate order for step " + c.sid(1) + "."));
  EXPECT_EQ(command(c, InitiateExecCmd, c.sid(1)), "1");
  // Another dispatch of the same step is stale: answered 0 and ended
  // abnormally (SIGQUIT to its starter).
  EXPECT_EQ(command(c, VerifyJobCmd, c.sid(1), {"i:1600000000"}), "0");
  EXPECT_TRUE(waitFor([&] { return contains(c.signals(p1), "QUIT"); })) << c.everything();

  // A completion order for a running step goes to its starter; the stand-in
  // does not take it, so the step is ended abnormally.
  int p2 = startStep(c, 2);
  ASSERT_GT(p2, 0) << c.everything();
  EXPECT_EQ(command(c, CompleteJobCmd, c.sid(2)), "1");
  EXPECT_TRUE(waitFor([&] { return contains(c.signals(p2), "QUIT"); })) << c.everything();

  // Ended steps (the stand-in never reports: its recovery starter ends at
  // once and the node finishes the step itself).
  ASSERT_TRUE(waitFor([&] { return fs::exists(c.ended(2)); })) << c.everything();
  before = schedd.reports();
  const struct {
    int cmd;
    std::vector<std::string> more;
    std::string answer;
    bool resends;
  } ended[] = {
      {KillJobCmd, {}, "0", false},
      {VerifyJobCmd, {"i:" + std::to_string(kDispatch)}, "2", true},
      {VerifyJobCmd, {"i:1600000000"}, "0", false},
      {VacateJobCmd, {}, "1", true},
      {CompleteJobCmd, {}, "2", true},
      {InitiateExecCmd, {}, "-1", false},
  };
  for (const auto& e : ended) {
    SCOPED_TRACE(e.cmd);
    EXPECT_EQ(command(c, e.cmd, c.sid(2), e.more), e.answer);
    if (e.resends) {
      EXPECT_TRUE(waitFor([&] { return schedd.reports() > before; })) << "the final status is sent again";
      before = schedd.reports();
    }
  }
  EXPECT_TRUE(contains(slurp(c.log()), "COMPLETE_JOB: Step " + c.sid(2) + " has already terminated."));
  EXPECT_TRUE(d.stop()) << c.everything();
}

// A spool move (156): only the daemon user on the new job-queue host moves
// a step; a running step is moved (1) and its starter told, a stale
// dispatch is ended (2), an ended step whose dispatch matches is moved in
// its file (3) and its final status sent again, anything else is unknown
// (2).
TEST(JobControlProgram, ASpoolMoveMovesRunningAndEndedStepsFromTheirNewDaemonOnly) {
  NodeCluster c;
  FakeSchedd schedd(c);
  Daemon d(c, "varn_test_movespool_" + std::to_string(getpid()), {}, c.env());
  ASSERT_TRUE(c.daemonUp()) << c.everything();
  const std::string here = "s:" + c.host(), dispatched = "i:" + std::to_string(kDispatch);
  EXPECT_EQ(command(c, MoveSpoolJobsCmd, c.sid(999), {here, dispatched}), "2");

  int p1 = startStep(c, 1);
  ASSERT_GT(p1, 0) << c.everything();
  // From another host's name: refused.
  EXPECT_EQ(command(c, MoveSpoolJobsCmd, c.sid(1), {"s:elsewhere.example", dispatched}), "2");
  EXPECT_TRUE(contains(slurp(c.log()), "does not come from that host's daemon; refused."));
  EXPECT_FALSE(contains(c.signals(p1), "QUIT"));
  EXPECT_EQ(command(c, MoveSpoolJobsCmd, c.sid(1), {here, dispatched}), "1");
  // The stand-in starter does not take the notice.
  EXPECT_TRUE(waitFor([&] { return contains(slurp(c.log()), "Failed sending transaction to Starter."); }))
      << c.everything();
  EXPECT_EQ(command(c, MoveSpoolJobsCmd, c.sid(1), {here, "i:1600000000"}), "2");
  EXPECT_TRUE(waitFor([&] { return contains(c.signals(p1), "QUIT"); })) << c.everything();

  ASSERT_TRUE(waitFor([&] { return fs::exists(c.ended(1)); })) << c.everything();
  EXPECT_EQ(command(c, MoveSpoolJobsCmd, c.sid(1), {here, "i:1600000000"}), "2");
  int before = schedd.reports();
  EXPECT_EQ(command(c, MoveSpoolJobsCmd, c.sid(1), {here, dispatched}), "3");
  EXPECT_TRUE(waitFor([&] { return schedd.reports() > before; })) << "the final status is sent again";
  std::string host;
  StatusFile f(c.ended(1).c_str());
  EXPECT_EQ(f.restore(StatusFile::SCHEDD_HOST, host), StatusFile::STATUS_FILE_OK);
  EXPECT_EQ(host, c.host());
  EXPECT_TRUE(d.stop()) << c.everything();
}

// A removal reaches the starter (SIGINT) and, once the starter has ended,
// the process that left its process group; a second removal finds nothing.
TEST(JobControlProgram, RemovalReachesEveryProcessOfTheStep) {
  NodeCluster c;
  FakeSchedd schedd(c);
  Daemon d(c, "varn_test_remove_" + std::to_string(getpid()), {}, c.env());
  ASSERT_TRUE(c.daemonUp()) << c.everything();
  int p = startStep(c, 1);
  ASSERT_GT(p, 0) << c.everything();
  int escaped = c.escaped(p);
  ASSERT_GT(escaped, 1);
  ASSERT_FALSE(gone(escaped));

  EXPECT_EQ(command(c, KillJobCmd, c.sid(1)), "1");
  EXPECT_TRUE(waitFor([&] { return contains(c.signals(p), "INT"); })) << c.everything();
  EXPECT_TRUE(waitFor([&] { return gone(escaped); })) << c.everything();
  EXPECT_TRUE(contains(slurp(c.log()), "Called kill_job(OK)"));
  EXPECT_TRUE(contains(slurp(c.log()), "kill_starter: Sending signal 2 to starter " + std::to_string(p) + "."));
  EXPECT_TRUE(contains(slurp(c.log()), "Sending SIGKILL to " + std::to_string(escaped)));
  ASSERT_TRUE(waitFor([&] { return fs::exists(c.ended(1)); })) << c.everything();
  EXPECT_EQ(command(c, KillJobCmd, c.sid(1)), "0");
  // Logged after the answer.
  EXPECT_TRUE(waitFor([&] { return count(slurp(c.log()), "TERMINATE_JOB: Job " + c.sid(1) + " can not be found") == 1; }))
      << c.everything();
  EXPECT_TRUE(d.stop()) << c.everything();
}

// A starter killed with SIGKILL gets one recovery starter; when that one
// dies too, the node finishes the step with its message and starts no
// other.
TEST(JobControlProgram, DeadStarterGetsExactlyOneRecoveryStarter) {
  NodeCluster c;
  FakeSchedd schedd(c);
  Daemon d(c, "varn_test_recover_" + std::to_string(getpid()), {}, c.env(false));
  ASSERT_TRUE(c.daemonUp()) << c.everything();
  int p = startStep(c, 1);
  ASSERT_GT(p, 0) << c.everything();
  ASSERT_EQ(kill(p, SIGKILL), 0);
  ASSERT_TRUE(waitFor([&] { return c.startersWith("-r") == 1; })) << c.everything();
  int recovery = 0;
  for (int q : c.pids(".args"))
    if (contains(slurp(c.file(q, ".args")), "-r ")) recovery = q;
  EXPECT_EQ(slurp(c.file(recovery, ".args")), "Varn_starter -r -p 232 -s " + c.sid(1) + " -c " + c.v.at("COMM") + "\n");
  EXPECT_TRUE(waitFor([&] {
    return contains(slurp(c.log()), "JOB_RECOVERY: Step " + c.sid(1) +
                                        ": Starting in recover mode. Starter process id = " + std::to_string(recovery));
  })) << c.everything();
  EXPECT_TRUE(contains(slurp(c.log()), "Starter " + std::to_string(p) + " died on signal 9"));

  ASSERT_TRUE(waitFor([&] { return fs::exists(c.file(recovery, ".escaped")); }));
  ASSERT_EQ(kill(recovery, SIGKILL), 0);
  ASSERT_TRUE(waitFor([&] { return fs::exists(c.ended(1)); })) << c.everything();
  std::string message;
  // The stand-in never reported: a step still pending is rejected.
  EXPECT_EQ(endedState(c, 1, &message), 12);
  EXPECT_EQ(message, "Starter terminated abnormally without reporting status.");
  EXPECT_TRUE(contains(slurp(c.log()), "StartdStep::reaper: Step is not terminated. Run restore"));
  EXPECT_EQ(c.startersWith("-r"), 1) << "never a second recovery starter";
  EXPECT_EQ(count(slurp(c.log()), "Run recovery"), 1);
  EXPECT_TRUE(d.stop()) << c.everything();
}

// SIGTERM with a step's starter running: the starter gets SIGTERM, the
// daemon waits for it and exits after the line that says so; with no
// starter it says so at once.
TEST(JobControlProgram, ShutdownWaitsForItsStarters) {
  {
    NodeCluster c;
    FakeSchedd schedd(c);
    Daemon d(c, "varn_test_shutdown_" + std::to_string(getpid()), {}, c.env());
    ASSERT_TRUE(c.daemonUp()) << c.everything();
    int p = startStep(c, 1);
    ASSERT_GT(p, 0) << c.everything();
    EXPECT_TRUE(d.stop()) << c.everything();
    std::string log = slurp(c.log());
    size_t wait = log.find("Attempt to shut down with 1 active starters. Will wait up to 60 seconds.");
    size_t done = log.find("Queued work completed. Exiting now.");
    EXPECT_NE(wait, std::string::npos) << log;
    EXPECT_NE(done, std::string::npos) << log;
    EXPECT_LT(wait, done);
    EXPECT_LT(done, log.find("Shutdown completed. Exiting now."));
    EXPECT_TRUE(contains(c.signals(p), "TERM"));
    EXPECT_FALSE(contains(log, "Run recovery")) << "no recovery starter during shutdown";
    EXPECT_EQ(c.startersWith("-r"), 0);
  }
  {
    NodeCluster c;
    Daemon d(c, "varn_test_shutdown0_" + std::to_string(getpid()), {}, c.env());
    ASSERT_TRUE(c.daemonUp()) << c.everything();
    EXPECT_TRUE(d.stop()) << c.everything();
    EXPECT_TRUE(contains(slurp(c.log()), "Queued work completed. Exiting now."));
    EXPECT_FALSE(contains(slurp(c.log()), "Attempt to shut down"));
  }
}

}  // namespace
