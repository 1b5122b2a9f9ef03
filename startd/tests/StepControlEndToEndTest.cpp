// Job control of a running serial step through the real programs on
// loopback: vnrsubmit (as varnuser1), Varn_schedd, the stand-in central
// manager, Varn_startd and Varn_starter.  The job-queue daemon's direct
// orders to the node daemon are sent by vnpeer (as the cluster's daemon
// user): a removal ends a long step within seconds with every one of its
// processes (also one that left the task's process group) and REMOVED with
// the starter's message, and a second removal finds nothing; a vacate order
// ends the step VACATED; a starter killed with SIGKILL gets exactly one
// recovery starter, which ends the step VACATED with its message; SIGTERM to
// the node daemon with a step running vacates it and the daemon exits once
// its starter has ended, after the line that says so.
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

bool gone(int pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

std::string quoted(const std::string& s) { return std::regex_replace(s, std::regex("\\."), "\\."); }

struct RoadCluster : Cluster {
  RoadCluster()
      : Cluster({"STARTER=" + kStarter, "STARTD_DEBUG=D_DAEMON D_FULLDEBUG", "STARTER_DEBUG=D_DAEMON D_FULLDEBUG",
                 "SCHEDD_DEBUG=D_DAEMON D_FULLDEBUG", "NEGOTIATOR_LOG=$(LOG)/NegotiatorLog"}) {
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
  ~RoadCluster() {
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
    daemon = std::make_unique<Daemon>(*this, "varn_test_control_" + std::to_string(getpid()));
    if (!waitFor([&] { return started(); }) || !harness::waitForPort("127.0.0.1", port(), 20000)) return false;
    schedd = harness::Process({std::string(VARN_BUILD_DIR) + "/schedd/Varn_schedd", "-f", "-c", v.at("COMM")},
                              dir + "/schedd.out");
    return harness::waitForPort("127.0.0.1", std::atoi(v.at("SCHEDD_STATUS_PORT").c_str()));
  }
  int port() const { return std::atoi(v.at("STARTD_PORT").c_str()); }
  // A long step: the task writes its pid, starts a process that leaves its
  // process group (its pid too) and sleeps; once it ran, a new run of the
  // same job ends at once.
  std::string submitLong(const std::string& name) {
    std::string body = "if [ -e " + name + ".ran ]; then exit 0; fi\ntouch " + name + ".ran\necho $$ > " + name +
                       ".pid\nsetsid sleep 300 < /dev/null > /dev/null 2>&1 &\necho $! > " + name +
                       ".escaped.pid\nexec sleep 300\n";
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
  // Waits until the step's task and its escaped process run; false else.
  bool running(const std::string& name) const {
    return waitFor([&] { return pidFile(name + ".pid") > 0 && pidFile(name + ".escaped.pid") > 0; }, 60000ms);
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
  bool scheddSaw(const std::string& sid, const std::string& state) const {
    for (const std::string& s : scheddStates(sid))
      if (s == state) return true;
    return false;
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
  std::string order(int cmd, const std::string& sid) const {
    std::string out;
    harness::run({harness::program("vnpeer"), "send", "-h", "127.0.0.1", "-p", std::to_string(port()),
                  std::to_string(cmd), "s:" + sid, "eor", "?i"},
                 out, 20000);
    std::smatch m;
    return std::regex_search(out, m, std::regex("int (-?[0-9]+)")) ? m[1].str() : "none: " + out;
  }
  std::string everything() const {
    return "--- StartLog\n" + slurp(log()) + "\n--- SchedLog\n" + slurp(v.at("LOG") + "/SchedLog") +
           "\n--- StarterLogs\n" + starterLogs();
  }
  std::string work;
  harness::Process rm, negotiator, schedd;
  std::unique_ptr<Daemon> daemon;
};

TEST(StepControlEndToEnd, RemovalEndsTheStepAndEveryProcessOfIt) {
  ASSERT_TRUE(harness::mungeRunning());
  ASSERT_NE(uidOf("varnuser1"), static_cast<uid_t>(-1));
  RoadCluster c;
  ASSERT_TRUE(c.start()) << c.everything();
  std::string sid = c.submitLong("removed");
  ASSERT_FALSE(sid.empty()) << c.everything();
  ASSERT_TRUE(c.running("removed")) << c.everything();
  int task = c.pidFile("removed.pid"), escaped = c.pidFile("removed.escaped.pid");
  ASSERT_TRUE(waitFor([&] { return c.scheddSaw(sid, "RUNNING"); })) << c.everything();

  EXPECT_EQ(c.order(KillJobCmd, sid), "1");
  EXPECT_TRUE(waitFor([&] { return gone(task) && gone(escaped); })) << c.everything();
  EXPECT_TRUE(waitFor([&] { return c.scheddSaw(sid, "REMOVED"); })) << c.everything();
  EXPECT_TRUE(contains(c.starterLogs(), sid + " Varn_starter: Received remove order, step will be terminated."));
  // The second removal: the node no longer holds the step.
  EXPECT_EQ(c.order(KillJobCmd, sid), "0");
  EXPECT_TRUE(waitFor([&] {
    return contains(slurp(c.log()), "TERMINATE_JOB: Job " + sid +
                                        " can not be found in the Starters table or startd step list.");
  })) << c.everything();
  EXPECT_FALSE(c.scheddSaw(sid, "COMPLETED"));
}

TEST(StepControlEndToEnd, VacateOrderEndsTheStepVacated) {
  ASSERT_TRUE(harness::mungeRunning());
  RoadCluster c;
  ASSERT_TRUE(c.start()) << c.everything();
  std::string sid = c.submitLong("vacated");
  ASSERT_FALSE(sid.empty()) << c.everything();
  ASSERT_TRUE(c.running("vacated")) << c.everything();
  int task = c.pidFile("vacated.pid");
  ASSERT_TRUE(waitFor([&] { return c.scheddSaw(sid, "RUNNING"); })) << c.everything();
  EXPECT_EQ(c.order(VacateJobCmd, sid), "1");
  EXPECT_TRUE(waitFor([&] { return gone(task); })) << c.everything();
  EXPECT_TRUE(waitFor([&] { return c.scheddSaw(sid, "VACATED"); })) << c.everything();
  EXPECT_TRUE(contains(c.starterLogs(), sid + " Varn_starter: Received vacate order, step will be terminated."));
}

TEST(StepControlEndToEnd, KilledStarterGetsOneRecoveryStarter) {
  ASSERT_TRUE(harness::mungeRunning());
  RoadCluster c;
  ASSERT_TRUE(c.start()) << c.everything();
  std::string sid = c.submitLong("recovered");
  ASSERT_FALSE(sid.empty()) << c.everything();
  ASSERT_TRUE(c.running("recovered")) << c.everything();
  ASSERT_TRUE(waitFor([&] { return c.scheddSaw(sid, "RUNNING"); })) << c.everything();
  int starter = c.starterPid(sid);
  ASSERT_GT(starter, 0);
  ASSERT_EQ(kill(starter, SIGKILL), 0);
  EXPECT_TRUE(waitFor([&] { return c.scheddSaw(sid, "VACATED"); }, 60000ms)) << c.everything();
  EXPECT_TRUE(contains(c.starterLogs(), sid + " Varn_starter: The Varn_starter process terminated before the job "
                                               "step completed. The job step is vacated."))
      << c.everything();
  std::string log = slurp(c.log());
  EXPECT_EQ(count(log, "Step " + sid + ": Starting Varn_starter in recovery mode"), 1) << c.everything();
  EXPECT_TRUE(contains(log, "Starter " + std::to_string(starter) + " died on signal 9"));
  EXPECT_TRUE(contains(c.starterLogs(), "Starter is running in recovery mode."));
  // The recovery starter has ended too, without a second one.
  EXPECT_TRUE(waitFor([&] { return contains(slurp(c.log()), "It was probably removed when starter reported"); }))
      << c.everything();
  EXPECT_EQ(count(slurp(c.log()), "Starting Varn_starter in recovery mode"), 1);
}

TEST(StepControlEndToEnd, NodeDaemonShutdownWaitsForItsStep) {
  ASSERT_TRUE(harness::mungeRunning());
  RoadCluster c;
  ASSERT_TRUE(c.start()) << c.everything();
  std::string sid = c.submitLong("shutdown");
  ASSERT_FALSE(sid.empty()) << c.everything();
  ASSERT_TRUE(c.running("shutdown")) << c.everything();
  int task = c.pidFile("shutdown.pid");
  ASSERT_TRUE(waitFor([&] { return c.scheddSaw(sid, "RUNNING"); })) << c.everything();
  EXPECT_TRUE(c.daemon->stop()) << c.everything();
  std::string log = slurp(c.log());
  size_t wait = log.find("Attempt to shut down with 1 active starters. Will wait up to 60 seconds.");
  size_t done = log.find("Queued work completed. Exiting now.");
  ASSERT_NE(wait, std::string::npos) << c.everything();
  ASSERT_NE(done, std::string::npos) << c.everything();
  EXPECT_LT(wait, done);
  EXPECT_LT(done, log.find("Shutdown completed. Exiting now."));
  EXPECT_TRUE(gone(task));
  EXPECT_TRUE(waitFor([&] { return c.scheddSaw(sid, "VACATED"); })) << c.everything();
}

}  // namespace
