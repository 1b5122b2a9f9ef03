// The run policy and node control with the real programs on loopback:
// vnrsubmit (as varnuser1), Varn_schedd, the stand-in central manager,
// Varn_startd and Varn_starter, with a step whose task burns CPU.  The node
// suspend command (48) stops the task (its CPU time stays put) and resume
// (46) continues it; a SUSPEND expression that comes true stops the step
// and CONTINUE starts it again; with process tracking on, the preempt order
// (95) writes FROZEN to the starter's freezer group and the resume order
// (96) THAWED, and a task in the group stops and runs again with it; the
// starter reports the step preempted and then running again, up to the
// job-queue daemon.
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
#include "startd/tests/StartdProgramFixture.h"

namespace fs = std::filesystem;
using namespace startd_program;

namespace {

const std::string kStarter = std::string(VARN_BUILD_DIR) + "/starter/Varn_starter";

uid_t uidOf(const char* user) {
  struct passwd* pw = getpwnam(user);
  return pw ? pw->pw_uid : static_cast<uid_t>(-1);
}

std::string quoted(const std::string& s) { return std::regex_replace(s, std::regex("\\."), "\\."); }

// Fields of /proc/<pid>/stat after the command name: [0] state, [11]
// utime, [12] stime.
std::vector<std::string> statFields(int pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  std::vector<std::string> out;
  if (close == std::string::npos) return out;
  std::istringstream in(stat.substr(close + 2));
  std::string f;
  while (in >> f) out.push_back(f);
  return out;
}
long cpuTicks(int pid) {
  std::vector<std::string> f = statFields(pid);
  return f.size() > 12 ? std::atol(f[11].c_str()) + std::atol(f[12].c_str()) : -1;
}
std::string procState(int pid) {
  std::vector<std::string> f = statFields(pid);
  return f.empty() ? "" : f[0];
}

// The real freezer mount of this machine, "" when it has none.
std::string realFreezer() {
  std::ifstream in("/proc/mounts");
  std::string dev, dir, type, opts, rest;
  std::string found;
  while (in >> dev >> dir >> type >> opts) {
    std::getline(in, rest);
    if (type == "cgroup" && opts.find("freezer") != std::string::npos) found = dir;
  }
  return found;
}

struct PolicyCluster : Cluster {
  explicit PolicyCluster(std::vector<std::string> more = {})
      : Cluster(sets(std::move(more))), group("varn_test_policy_" + std::to_string(getpid())) {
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
  static std::vector<std::string> sets(std::vector<std::string> more) {
    for (const char* s : {"STARTD_DEBUG=D_DAEMON D_FULLDEBUG", "STARTER_DEBUG=D_DAEMON D_FULLDEBUG",
                          "SCHEDD_DEBUG=D_DAEMON D_FULLDEBUG", "NEGOTIATOR_LOG=$(LOG)/NegotiatorLog",
                          "POLLING_FREQUENCY=1"})
      more.push_back(s);
    more.push_back("STARTER=" + kStarter);
    return more;
  }
  ~PolicyCluster() {
    // A frozen group keeps its processes from ending: thaw what is left.
    std::string f = realFreezer();
    std::error_code ec;
    if (!f.empty())
      for (auto& e : fs::recursive_directory_iterator(f + "/" + group, ec))
        if (e.path().filename() == "freezer.state") std::ofstream(e.path()) << "THAWED\n";
    schedd.stop(5000);
    negotiator.stop(3000);
    daemon.reset();
    for (auto& e : fs::directory_iterator(work, ec))
      if (e.path().extension() == ".pid") {
        int pid = std::atoi(slurp(e.path()).c_str());
        if (pid > 1) kill(pid, SIGKILL);
      }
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
    daemon = std::make_unique<Daemon>(*this, group);
    if (!waitFor([&] { return started(); }) || !harness::waitForPort("127.0.0.1", port(), 20000)) return false;
    schedd = harness::Process({std::string(VARN_BUILD_DIR) + "/schedd/Varn_schedd", "-f", "-c", v.at("COMM")},
                              dir + "/schedd.out");
    return harness::waitForPort("127.0.0.1", std::atoi(v.at("SCHEDD_STATUS_PORT").c_str()));
  }
  int port() const { return std::atoi(v.at("STARTD_PORT").c_str()); }
  // A step whose task writes its pid and burns CPU; once it ran, a new
  // run of the same job ends at once.
  std::string submitBusy(const std::string& name) {
    std::string body = "if [ -e " + name + ".ran ]; then exit 0; fi\ntouch " + name + ".ran\necho $$ > " + name +
                       ".pid\nwhile :; do :; done\n";
    std::string jcf = "#!/bin/sh\n#VNR job_name = " + name + "\n#VNR output = " + name + ".out\n#VNR error = " +
                      name + ".err\n" + body;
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
  bool running(const std::string& name) const {
    return waitFor([&] { return pidFile(name + ".pid") > 0; }, 60000ms);
  }
  std::vector<std::string> scheddStates(const std::string& sid) const {
    std::vector<std::string> out;
    std::string t = slurp(v.at("LOG") + "/SchedLog");
    std::regex re("JOB_STATUS: Step " + quoted(sid) +
                  " has current state \\([A-Za-z_]+\\)\\.  Server \\([^)]*\\) is being updated to new state "
                  "\\(([A-Z_]+)\\)");
    for (std::sregex_iterator it(t.begin(), t.end(), re), end; it != end; ++it) out.push_back((*it)[1]);
    return out;
  }
  int scheddCount(const std::string& sid, const std::string& state) const {
    int n = 0;
    for (const std::string& s : scheddStates(sid)) n += s == state;
    return n;
  }
  int starterPid(const std::string& sid) const {
    std::smatch m;
    std::string text = slurp(log());
    std::regex re("JOB_START: Step " + quoted(sid) + ": Starting\\. Starter process id = ([0-9]+)");
    return std::regex_search(text, m, re) ? std::atoi(m[1].str().c_str()) : 0;
  }
  std::string starterLogs() const {
    std::string t;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(v.at("LOG"), ec))
      if (e.path().filename().string().rfind("StarterLog", 0) == 0) t += slurp(e.path());
    return t;
  }
  // A control command (45-48) from the local machine.
  int control(int cmd) const {
    std::string out;
    return harness::run(
        {harness::program("vnpeer"), "send", "-h", "127.0.0.1", "-p", std::to_string(port()), std::to_string(cmd)},
        out, 20000);
  }
  // A job order with the step id and no answer.
  int order(int cmd, const std::string& sid) const {
    std::string out;
    return harness::run({harness::program("vnpeer"), "send", "-h", "127.0.0.1", "-p", std::to_string(port()),
                         std::to_string(cmd), "s:" + sid, "eor"},
                        out, 20000);
  }
  std::string everything() const {
    return "--- StartLog\n" + slurp(log()) + "\n--- SchedLog\n" + slurp(v.at("LOG") + "/SchedLog") +
           "\n--- StarterLogs\n" + starterLogs();
  }
  // Whether the task's CPU time grows within `limit` (it runs).
  static bool cpuGrows(int pid, std::chrono::milliseconds limit) {
    long before = cpuTicks(pid);
    return waitFor([&] { return cpuTicks(pid) > before; }, limit);
  }

  std::string group;
  std::string work;
  harness::Process rm, negotiator, schedd;
  std::unique_ptr<Daemon> daemon;
};

TEST(RunPolicyEndToEnd, NodeSuspendStopsTheStepAndResumeContinuesIt) {
  ASSERT_TRUE(harness::mungeRunning());
  ASSERT_NE(uidOf("varnuser1"), static_cast<uid_t>(-1));
  PolicyCluster c;
  ASSERT_TRUE(c.start()) << c.everything();
  std::string sid = c.submitBusy("busy");
  ASSERT_FALSE(sid.empty()) << c.everything();
  ASSERT_TRUE(c.running("busy")) << c.everything();
  int task = c.pidFile("busy.pid");
  ASSERT_TRUE(waitFor([&] { return c.scheddCount(sid, "RUNNING") > 0; })) << c.everything();
  ASSERT_TRUE(PolicyCluster::cpuGrows(task, 20000ms));

  ASSERT_EQ(c.control(SuspendCmd), 0);
  EXPECT_TRUE(waitFor([&] { return procState(task) == "T"; })) << c.everything();
  EXPECT_FALSE(PolicyCluster::cpuGrows(task, 1500ms)) << "a suspended task does not run";
  // The starter does not report a suspension; its log says it.
  EXPECT_TRUE(contains(c.starterLogs(), sid + " Step status changed from RUNNING to SUSPENDED."));
  std::string log = slurp(c.log());
  EXPECT_TRUE(contains(log, "Got SUSPEND command.")) << log;
  EXPECT_TRUE(contains(log, "Called suspend_order()"));

  ASSERT_EQ(c.control(ResumeCmd), 0);
  EXPECT_TRUE(waitFor([&] { return procState(task) != "T"; })) << c.everything();
  EXPECT_TRUE(PolicyCluster::cpuGrows(task, 20000ms)) << c.everything();
  EXPECT_TRUE(contains(slurp(c.log()), "Called resume_order()"));
  EXPECT_TRUE(contains(c.starterLogs(), sid + " Step status changed from SUSPENDED to RUNNING."));
}

TEST(RunPolicyEndToEnd, SuspendExpressionStopsTheStepAndContinueStartsItAgain) {
  ASSERT_TRUE(harness::mungeRunning());
  // The machine's custom metric is 7 while the flag file exists.
  harness::TempDir t;
  std::string flag = t.file("flag"), script = t.file("metric");
  std::ofstream(script) << "#!/bin/sh\n[ -e " + flag + " ] && exit 7\nexit 0\n";
  chmod(script.c_str(), 0755);
  PolicyCluster c({"CUSTOM_METRIC_COMMAND=" + script, "SUSPEND=CustomMetric == 7", "CONTINUE=CustomMetric == 0"});
  ASSERT_TRUE(c.start()) << c.everything();
  std::string sid = c.submitBusy("policy");
  ASSERT_FALSE(sid.empty()) << c.everything();
  ASSERT_TRUE(c.running("policy")) << c.everything();
  int task = c.pidFile("policy.pid");
  ASSERT_TRUE(waitFor([&] { return c.scheddCount(sid, "RUNNING") > 0; })) << c.everything();

  std::ofstream(flag) << "on\n";
  EXPECT_TRUE(waitFor([&] { return procState(task) == "T"; }, 30000ms)) << c.everything();
  EXPECT_FALSE(PolicyCluster::cpuGrows(task, 1500ms));
  EXPECT_TRUE(contains(slurp(c.log()), "Called suspend_order()"));

  fs::remove(flag);
  EXPECT_TRUE(waitFor([&] { return procState(task) != "T"; }, 30000ms)) << c.everything();
  EXPECT_TRUE(PolicyCluster::cpuGrows(task, 20000ms));
  EXPECT_TRUE(contains(slurp(c.log()), "Called resume_order()"));
}

TEST(RunPolicyEndToEnd, PreemptFreezesTheStarterGroupAndResumeThawsIt) {
  ASSERT_TRUE(harness::mungeRunning());
  const std::string freezer = realFreezer();
  if (freezer.empty()) GTEST_SKIP() << "no freezer control group on this machine";
  PolicyCluster c({"PROCESS_TRACKING=true"});
  ASSERT_TRUE(c.start()) << c.everything();
  std::string sid = c.submitBusy("frozen");
  ASSERT_FALSE(sid.empty()) << c.everything();
  ASSERT_TRUE(c.running("frozen")) << c.everything();
  int task = c.pidFile("frozen.pid");
  ASSERT_TRUE(waitFor([&] { return c.scheddCount(sid, "RUNNING") > 0; })) << c.everything();
  int starter = c.starterPid(sid);
  ASSERT_GT(starter, 0);
  const std::string grp =
      freezer + "/" + c.group + "/" + std::to_string(c.daemon->pid) + "/" + std::to_string(starter);
  ASSERT_TRUE(fs::exists(grp + "/freezer.state")) << grp << c.everything();
  // The task goes into its starter's group, where the step's processes
  // belong.
  { std::ofstream(grp + "/tasks") << task << "\n"; }
  ASSERT_TRUE(contains(slurp(grp + "/tasks"), std::to_string(task)));

  ASSERT_EQ(c.order(JobPreemptCmd, sid), 0);
  EXPECT_TRUE(waitFor([&] { return slurp(grp + "/freezer.state") == "FROZEN\n"; })) << c.everything();
  EXPECT_FALSE(PolicyCluster::cpuGrows(task, 1500ms)) << "a frozen task does not run";
  std::string log = slurp(c.log());
  EXPECT_TRUE(contains(log, "JOB_PREEMPT: received preemption order for " + sid)) << log;
  EXPECT_TRUE(contains(log, "Operation successful for step " + sid));
  EXPECT_TRUE(contains(log, "Sending preempt trans to starter"));
  // The starter takes the order and reports the step preempted; the node
  // daemon passes it on.
  const std::string preempted = "Step " + sid + " status PREEMPTED from its starter.";
  EXPECT_TRUE(waitFor([&] { return contains(slurp(c.log()), preempted); })) << c.everything();
  EXPECT_TRUE(contains(c.starterLogs(), sid + " Received PREEMPT JOB command."));
  EXPECT_TRUE(waitFor([&] { return c.scheddCount(sid, "PREEMPTED") > 0; })) << c.everything();

  ASSERT_EQ(c.order(JobResumeCmd, sid), 0);
  EXPECT_TRUE(waitFor([&] { return slurp(grp + "/freezer.state") == "THAWED\n"; })) << c.everything();
  EXPECT_TRUE(PolicyCluster::cpuGrows(task, 20000ms)) << c.everything();
  EXPECT_TRUE(contains(slurp(c.log()), "JOB_RESUME: received resume order for " + sid));
  EXPECT_TRUE(contains(slurp(c.log()), "Sending unpreempt trans to starter"));
  // The starter puts back the state the step had and reports it.
  EXPECT_TRUE(waitFor([&] { return contains(c.starterLogs(), sid + " Received UNPREEMPT JOB command."); }))
      << c.everything();
  EXPECT_TRUE(waitFor([&] { return c.scheddCount(sid, "RUNNING") > 1; })) << c.everything();
  // An order for a step the node does not hold.
  ASSERT_EQ(c.order(JobPreemptCmd, sid + "9"), 0);
  EXPECT_TRUE(waitFor([&] {
    return contains(slurp(c.log()), "JOB_PREEMPT: Unable to locate job data for step " + sid + "9.");
  }));
}

}  // namespace
