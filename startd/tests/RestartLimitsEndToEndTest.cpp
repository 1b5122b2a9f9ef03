// A node daemon's restart and a step's limits through the real programs on
// loopback: vnrsubmit (as varnuser1), Varn_schedd, the stand-in central
// manager, Varn_startd and Varn_starter.  A node daemon killed with SIGKILL
// while a step runs comes back, rebuilds the step from its status file,
// pings its starter and lists it in its starter table, and the step's
// COMPLETED status still reaches the job-queue daemon, and a shutdown of
// the restarted daemon waits for the rebuilt step's final status; a step
// with a hard task CPU limit of 2 s that burns CPU is removed at the next
// limit tick with the limit's messages; a soft wall-clock limit that
// expires is reported to the central manager and the step goes on running.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "lib/trans/AllCommands.h"
#include "startd/StatusFile.h"
#include "startd/tests/StartdProgramFixture.h"

namespace fs = std::filesystem;
using namespace startd_program;

namespace {

const std::string kStarter = std::string(VARN_BUILD_DIR) + "/starter/Varn_starter";

uid_t uidOf(const char* user) {
  struct passwd* pw = getpwnam(user);
  return pw ? pw->pw_uid : static_cast<uid_t>(-1);
}

bool gone(int pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

std::string reEscaped(const std::string& s) { return std::regex_replace(s, std::regex("\\."), "\\."); }

struct NodeCluster : Cluster {
  explicit NodeCluster(std::vector<std::string> extra = {})
      : Cluster(withDefaults(std::move(extra))) {
    // Each step gets a starter of its own (no prestarted ones).
    std::string cfg = slurp(v.at("CONFIG"));
    std::string anchor = "    max_starters = 4\n";
    size_t at = cfg.find(anchor);
    if (at != std::string::npos) cfg.insert(at + anchor.size(), "    prestarted_starters = 0\n");
    std::ofstream(v.at("CONFIG")) << cfg;
    chmod(dir.c_str(), 0755);
    work = dir + "/work";
    fs::create_directories(work);
    struct passwd* pw = getpwnam("varnuser1");
    if (pw) chown(work.c_str(), pw->pw_uid, pw->pw_gid);
    chmod(work.c_str(), 0755);
  }
  static std::vector<std::string> withDefaults(std::vector<std::string> extra) {
    std::vector<std::string> sets = {"STARTER=" + kStarter, "STARTD_DEBUG=D_DAEMON D_FULLDEBUG D_TRANSACTION",
                                     "STARTER_DEBUG=D_DAEMON D_FULLDEBUG", "SCHEDD_DEBUG=D_DAEMON D_FULLDEBUG",
                                     "NEGOTIATOR_LOG=$(LOG)/NegotiatorLog"};
    sets.insert(sets.end(), extra.begin(), extra.end());
    return sets;
  }
  ~NodeCluster() {
    schedd.stop(5000);
    negotiator.stop(3000);
    daemon.reset();
    // Whatever a step of the test left running.
    std::error_code ec;
    for (auto& e : fs::directory_iterator(work, ec))
      if (e.path().extension() == ".pid") {
        int pid = std::atoi(slurp(e.path()).c_str());
        if (pid > 1) kill(pid, SIGKILL);
      }
    for (int pid : starters)
      if (pid > 1 && !gone(pid)) kill(pid, SIGKILL);
  }
  bool start() {
    std::string rms = dir + "/rm.script";
    std::ofstream(rms) << "22: ?raw i:196608 eor\n19: ?raw\n203: ?raw i:1 eor\n20: ?raw\n";
    rm = harness::Process({harness::program("vnpeer"), "listen", "-a", "127.0.0.1", "-p", v.at("RESMGR_PORT"), "-l",
                           dir + "/rm.log", "-s", rms},
                          dir + "/rm.out");
    setenv("VARN_CONFIG_FILE", v.at("VARN_CONFIG_FILE").c_str(), 1);
    negotiator = harness::Process({std::string(VARN_BUILD_DIR) + "/platform/negotiator/Varn_negotiator", "-f", "-L",
                                   v.at("LOG") + "/NegotiatorLog"},
                                  dir + "/negotiator.out");
    if (!harness::waitForPort("127.0.0.1", std::atoi(v.at("NEGOTIATOR_PORT").c_str()))) return false;
    if (!startNode()) return false;
    schedd = harness::Process({std::string(VARN_BUILD_DIR) + "/schedd/Varn_schedd", "-f", "-c", v.at("COMM")},
                              dir + "/schedd.out");
    return harness::waitForPort("127.0.0.1", std::atoi(v.at("SCHEDD_STATUS_PORT").c_str()));
  }
  // Starts a node daemon (again); it is up once its log says so one more
  // time than before.
  bool startNode() {
    int before = count(slurp(log()), "JOB_LIMIT_POLICY is being set to");
    daemon = std::make_unique<Daemon>(*this, "varn_test_restart_" + std::to_string(getpid()));
    return waitFor([&] { return count(slurp(log()), "JOB_LIMIT_POLICY is being set to") > before; }) &&
           harness::waitForPort("127.0.0.1", port(), 20000);
  }
  int port() const { return std::atoi(v.at("STARTD_PORT").c_str()); }
  std::string submit(const std::string& name, const std::string& keywords, const std::string& body) {
    std::string jcf = "#!/bin/sh\n#VNR job_name = " + name + "\n#VNR output = " + name + ".out\n#VNR error = " +
                      name + ".err\n" + keywords + body;
    std::string path = work + "/" + name + ".cmd";
    std::ofstream(path) << jcf;
    chown(path.c_str(), uidOf("varnuser1"), static_cast<gid_t>(-1));
    chmod(path.c_str(), 0755);
    std::string out;
    int rc = harness::run({"/usr/sbin/runuser", "-u", "varnuser1", "--", "/usr/bin/env",
                           "VARN_CONFIG_FILE=" + v.at("VARN_CONFIG_FILE"), "/bin/sh", "-c",
                           "cd '" + work + "' && exec '" + std::string(VARN_BUILD_DIR) +
                               "/platform/submit/vnrsubmit' -q " + name + ".cmd 2>&1"},
                          out);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return rc == 0 ? out + ".0" : "";
  }
  int pidFile(const std::string& name) const { return std::atoi(slurp(work + "/" + name).c_str()); }
  std::vector<std::string> scheddStates(const std::string& sid) const {
    std::vector<std::string> out;
    std::string t = slurp(v.at("LOG") + "/SchedLog");
    std::regex re("JOB_STATUS: Step " + reEscaped(sid) +
                  " has current state \\([A-Za-z_]+\\)\\.  Server \\([^)]*\\) is being updated to new state "
                  "\\(([A-Z_]+)\\)");
    for (std::sregex_iterator it(t.begin(), t.end(), re), end; it != end; ++it) out.push_back((*it)[1]);
    return out;
  }
  bool scheddSaw(const std::string& sid, const std::string& state) const {
    for (const std::string& s : scheddStates(sid))
      if (s == state) return true;
    return false;
  }
  int starterPid(const std::string& sid) {
    std::smatch m;
    std::string text = slurp(log());
    std::regex re("JOB_START: Step " + reEscaped(sid) + ": Starting\\. Starter process id = ([0-9]+)");
    int pid = std::regex_search(text, m, re) ? std::atoi(m[1].str().c_str()) : 0;
    if (pid > 0) starters.push_back(pid);
    return pid;
  }
  // A step of varnuser1 that runs: starts the cluster, submits `name`,
  // whose script writes the task's pid to <name>.pid and goes on with
  // `body`, and waits until the task runs.
  struct RunningStep {
    std::string sid;
    int task = 0;
    int starter = 0;
  };
  void startWithStep(const std::string& name, const std::string& keywords, const std::string& body,
                     RunningStep& s) {
    ASSERT_TRUE(harness::mungeRunning());
    ASSERT_NE(uidOf("varnuser1"), static_cast<uid_t>(-1));
    ASSERT_TRUE(start()) << everything();
    s.sid = submit(name, keywords, "echo $$ > " + name + ".pid\n" + body);
    ASSERT_FALSE(s.sid.empty()) << everything();
    ASSERT_TRUE(waitFor([&] { return pidFile(name + ".pid") > 0; }, 60000ms)) << everything();
    s.task = pidFile(name + ".pid");
    s.starter = starterPid(s.sid);
    ASSERT_GT(s.starter, 0) << everything();
  }
  std::string starterLogs() const {
    std::string t;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(v.at("LOG"), ec))
      if (e.path().filename().string().rfind("StarterLog", 0) == 0) t += slurp(e.path());
    return t;
  }
  std::string order(int cmd, const std::string& sid) const {
    std::string out;
    harness::run({harness::program("vnpeer"), "send", "-h", "127.0.0.1", "-p", std::to_string(port()),
                  std::to_string(cmd), "s:" + sid, "eor", "?i"},
                 out, 20000);
    std::smatch m;
    return std::regex_search(out, m, std::regex("int (-?[0-9]+)")) ? m[1].str() : "none: " + out;
  }
  // Sends one command with `steps` as root (the local master's user) or
  // as `user`; vnpeer's output.
  std::string send(const std::vector<std::string>& steps, const std::string& user = "") const {
    std::vector<std::string> args;
    if (!user.empty()) args = {"/usr/sbin/runuser", "-u", user, "--"};
    std::vector<std::string> peer = {harness::program("vnpeer"), "send", "-h", "127.0.0.1", "-p",
                                     std::to_string(port())};
    args.insert(args.end(), peer.begin(), peer.end());
    args.insert(args.end(), steps.begin(), steps.end());
    std::string out;
    harness::run(args, out, 20000);
    return out;
  }
  std::string everything() const {
    return "--- StartLog\n" + slurp(log()) + "\n--- SchedLog\n" + slurp(v.at("LOG") + "/SchedLog") +
           "\n--- StarterLogs\n" + starterLogs();
  }
  std::string work;
  harness::Process rm, negotiator, schedd;
  std::unique_ptr<Daemon> daemon;
  std::vector<int> starters;
};

TEST(RestartEndToEnd, KilledNodeDaemonTakesBackItsRunningStep) {
  NodeCluster c;
  // The task runs until the test lets it end.
  NodeCluster::RunningStep s;
  ASSERT_NO_FATAL_FAILURE(
      c.startWithStep("restarted", "", "while [ ! -e restarted.go ]; do sleep 0.2; done\nexit 0\n", s));
  const std::string& sid = s.sid;
  const int starter = s.starter;
  ASSERT_TRUE(waitFor([&] { return c.scheddSaw(sid, "RUNNING"); })) << c.everything();

  c.daemon.reset();  // SIGKILL
  ASSERT_FALSE(gone(starter)) << "the starter did not outlive its node daemon";
  size_t before = slurp(c.log()).size();
  ASSERT_TRUE(c.startNode()) << c.everything();
  auto since = [&] { return slurp(c.log()).substr(before); };
  EXPECT_TRUE(waitFor([&] {
    return contains(since(), "Step " + sid + " rebuilt from") &&
           contains(since(), "Ping: The starter " + std::to_string(starter) + " of step " + sid + " answered 1.");
  })) << since();
  // The restarted daemon's starter table lists the old starter, with the
  // rebuilt step's job: its job-queue daemon and its user.
  std::regex listed("StarterPid = " + std::to_string(starter) +
                    ", ClientMachine = (?!None,)[^,\n]+, user = varnuser1, [^\n]*sid = " + reEscaped(sid));
  EXPECT_TRUE(waitFor([&] {
    std::string t = since();
    return std::regex_search(t, listed);
  })) << since();

  std::ofstream(c.work + "/restarted.go") << "go\n";
  EXPECT_TRUE(waitFor([&] { return c.scheddSaw(sid, "COMPLETED"); }, 60000ms)) << c.everything();
  EXPECT_TRUE(waitFor([&] { return gone(starter); })) << c.everything();
  // Its files went to the terminated directory once the step ended.
  EXPECT_TRUE(waitFor([&] { return !fs::exists(c.v.at("EXECUTE") + "/job_status." + sid); })) << c.everything();
  EXPECT_FALSE(c.scheddSaw(sid, "VACATED")) << c.everything();
  EXPECT_EQ(count(slurp(c.log()), "Starting Varn_starter in recovery mode"), 0);
}

TEST(RestartEndToEnd, StepWhoseStatusFileCannotBeReadWholeIsFetchedFromItsStarter) {
  NodeCluster c;
  NodeCluster::RunningStep s;
  ASSERT_NO_FATAL_FAILURE(
      c.startWithStep("fetched", "", "while [ ! -e fetched.go ]; do sleep 0.2; done\nexit 0\n", s));
  const std::string& sid = s.sid;
  const int starter = s.starter;
  ASSERT_TRUE(waitFor([&] { return c.scheddSaw(sid, "RUNNING"); })) << c.everything();

  c.daemon.reset();  // SIGKILL
  // One record the daemon needs can no longer be read.
  const std::string file = c.v.at("EXECUTE") + "/job_status." + sid;
  ASSERT_EQ(StatusFile(file.c_str()).save(StatusFile::TASKCOUNT, std::string("bad")), StatusFile::STATUS_FILE_OK);
  size_t before = slurp(c.log()).size();
  ASSERT_TRUE(c.startNode()) << c.everything();
  auto since = [&] { return slurp(c.log()).substr(before); };
  EXPECT_TRUE(waitFor([&] {
    return contains(since(), "could not be read whole; asking its starter") &&
           contains(since(), "SendJob: The starter " + std::to_string(starter) + " sent step " + sid + ".") &&
           contains(since(), "Step " + sid + " taken back from its starter " + std::to_string(starter) + ".");
  })) << since();
  EXPECT_TRUE(contains(c.starterLogs(), sid + " Received SEND JOB command.")) << c.starterLogs();
  std::regex listed("StarterPid = " + std::to_string(starter) +
                    ", ClientMachine = (?!None,)[^,\n]+, user = varnuser1, [^\n]*sid = " + reEscaped(sid));
  EXPECT_TRUE(waitFor([&] {
    std::string t = since();
    return std::regex_search(t, listed);
  })) << since();

  std::ofstream(c.work + "/fetched.go") << "go\n";
  EXPECT_TRUE(waitFor([&] { return c.scheddSaw(sid, "COMPLETED"); }, 60000ms)) << c.everything();
  EXPECT_TRUE(waitFor([&] { return gone(starter); })) << c.everything();
  EXPECT_FALSE(c.scheddSaw(sid, "VACATED")) << c.everything();
  EXPECT_FALSE(contains(since(), "Startd could not read Job Status File or reach the Starter.")) << since();
}

TEST(RestartEndToEnd, ShutdownWaitsForTheFinalStatusOfARebuiltStep) {
  NodeCluster c;
  NodeCluster::RunningStep s;
  ASSERT_NO_FATAL_FAILURE(c.startWithStep("waited", "", "exec sleep 300\n", s));
  const std::string& sid = s.sid;
  const int starter = s.starter, task = s.task;
  ASSERT_TRUE(waitFor([&] { return c.scheddSaw(sid, "RUNNING"); })) << c.everything();

  c.daemon.reset();  // SIGKILL
  size_t before = slurp(c.log()).size();
  ASSERT_TRUE(c.startNode()) << c.everything();
  auto since = [&] { return slurp(c.log()).substr(before); };
  ASSERT_TRUE(waitFor([&] {
    return contains(since(), "Ping: The starter " + std::to_string(starter) + " of step " + sid + " answered 1.");
  })) << since();

  // The shutdown ends the rebuilt step's starter and waits for its final
  // status, as for a starter of its own.
  kill(c.daemon->pid, SIGTERM);
  EXPECT_TRUE(c.daemon->ended(90000ms)) << since();
  std::string t = since();
  EXPECT_TRUE(contains(t, "Attempt to shut down with 1 active starters.")) << t;
  EXPECT_TRUE(contains(t, "shutdown_active_count decreased from 1 to 0")) << t;
  EXPECT_TRUE(contains(t, "Queued work completed. Exiting now.")) << t;
  EXPECT_FALSE(contains(t, "Shutting down with 1 active starters")) << t;
  EXPECT_TRUE(waitFor([&] { return gone(starter) && gone(task); })) << c.everything();
}

TEST(LimitsEndToEnd, HardTaskCpuLimitRemovesTheStepAtTheNextLimitTick) {
  // The limit tick every second; accounting stays at its own period.
  NodeCluster c({"JOB_LIMIT_POLICY=1", "JOB_ACCT_Q_POLICY=300"});
  NodeCluster::RunningStep s;
  ASSERT_NO_FATAL_FAILURE(c.startWithStep("burner", "#VNR job_cpu_limit = 2\n", "while :; do :; done\n", s));
  const std::string& sid = s.sid;
  const int starter = s.starter, task = s.task;
  EXPECT_TRUE(waitFor(
      [&] {
        return contains(slurp(c.log()), "startd: Children of starter " + std::to_string(starter) +
                                            " exceeded the task cpu hard limit of 2");
      },
      60000ms))
      << c.everything();
  EXPECT_TRUE(waitFor([&] { return c.scheddSaw(sid, "REMOVED"); }, 60000ms)) << c.everything();
  EXPECT_TRUE(waitFor([&] { return gone(task); })) << c.everything();
  // The starter logs the limit after it has changed the step's state, which
  // is what reaches the job-queue daemon: wait for it.
  EXPECT_TRUE(waitFor([&] {
    return contains(c.starterLogs(), "Varn_starter: Hard task_cpu limit exceeded. Soft limit 2, Hard limit 2");
  })) << c.everything();
  EXPECT_TRUE(contains(c.starterLogs(), sid + " Received JOB LIMIT command.")) << c.everything();
  // The soft limit, reached in the same tick, is not sent: one order only.
  EXPECT_EQ(count(c.starterLogs(), "Received JOB LIMIT command."), 1) << c.starterLogs();
  EXPECT_FALSE(contains(c.starterLogs(), "Soft task_cpu limit exceeded")) << c.starterLogs();
  // The hard limit is raised once.
  EXPECT_EQ(count(slurp(c.log()), "exceeded the task cpu hard limit"), 1);
  EXPECT_FALSE(c.scheddSaw(sid, "COMPLETED"));
}

TEST(LimitsEndToEnd, SoftWallClockLimitIsReportedAndTheStepGoesOn) {
  NodeCluster c;
  NodeCluster::RunningStep s;
  ASSERT_NO_FATAL_FAILURE(c.startWithStep("walltime", "#VNR wall_clock_limit = 600,2\n", "exec sleep 300\n", s));
  const std::string& sid = s.sid;
  const int task = s.task;
  EXPECT_TRUE(waitFor(
      [&] { return contains(slurp(c.log()), ": WALL_CLOCK_LIMIT_SOFT exceeded for step " + sid); }, 60000ms))
      << c.everything();
  EXPECT_TRUE(waitFor([&] {
    return contains(slurp(c.log()), "Sent STEP_LIMIT (90) for Soft Wall Clock limit for step " + sid + " to ");
  })) << c.everything();
  EXPECT_TRUE(contains(slurp(c.log()), "Waiting on soft limit"));
  // A soft limit only warns: the step still runs.
  EXPECT_FALSE(gone(task));
  EXPECT_FALSE(c.scheddSaw(sid, "REMOVED"));
  EXPECT_EQ(c.order(KillJobCmd, sid), "1");
  EXPECT_TRUE(waitFor([&] { return gone(task); })) << c.everything();
}

TEST(AccountingEndToEnd, AdministratorsEventIsRecordedForTheActiveSteps) {
  NodeCluster c({"STARTD_DEBUG=D_DAEMON D_FULLDEBUG D_TRANSACTION D_USAGE"});
  NodeCluster::RunningStep s;
  ASSERT_NO_FATAL_FAILURE(c.startWithStep("measured", "", "exec sleep 300\n", s));
  const std::string& sid = s.sid;
  const int task = s.task;
  const std::string ctl = std::to_string(AcctEventCmd);
  struct Case {
    const char* what;
    std::vector<std::string> steps;
    const char* user;
    const char* logged;  // the line it leads to
  } cases[] = {
      {"not the master", {ctl, "o:258{53002=sa:capture2}", "eor"}, "varnuser1",
       "Varn_startd: Filter prevented transaction from executing."},
      {"no event", {ctl, "o:258{}", "eor"}, "", "Startd: No event specified, command not executed."},
      {"no parameters", {ctl, "i:5", "eor"}, "", "Startd: Cannot receive event parameters, command not executed."},
      {"an event", {ctl, "o:258{53002=sa:capture1;ignored}", "eor"}, "",
       "Startd: Accounting event capture1 for the active steps."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    size_t before = slurp(c.log()).size();
    auto since = [&] { return slurp(c.log()).substr(before); };
    std::string out = c.send(k.steps, k.user);
    EXPECT_TRUE(waitFor([&] { return contains(since(), k.logged); })) << out << "\n" << since();
  }
  // The event is in the step's usage under its name (the first string).
  EXPECT_TRUE(waitFor([&] { return contains(slurp(c.log()), "Accounting event capture1 (2) recorded for step " + sid); }))
      << c.everything();
  EXPECT_FALSE(contains(slurp(c.log()), "capture2"));
  EXPECT_FALSE(contains(slurp(c.log()), "ignored"));
  EXPECT_EQ(c.order(KillJobCmd, sid), "1");
  EXPECT_TRUE(waitFor([&] { return gone(task); })) << c.everything();
}

}  // namespace
