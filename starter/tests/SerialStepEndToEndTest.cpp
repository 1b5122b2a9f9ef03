// A serial batch step of an ordinary user through the real programs on
// loopback: vnrsubmit (as varnuser1) hands the job to Varn_schedd, the
// stand-in central manager Varn_negotiator matches it, the job-queue daemon
// orders the start on Varn_startd, which spawns Varn_starter; the starter
// runs the script as its owner and reports READY, RUNNING and the real end
// back through the node daemon to the job-queue daemon, which completes the
// step (history, mail, queue).  Each case ends as its script does: exit 0,
// exit 3, killed by signal 9; a task whose output file cannot be opened by
// its owner is rejected with its message and never completes, and an
// executable without the execute bit runs from its spooled copy.  Start orders sent straight to the node
// daemon cover an owner unknown on this machine and root.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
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
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"
#include "tests/harness/NodeRoad.h"
#include "tests/harness/StartOrder.h"

namespace fs = std::filesystem;
using namespace startd_program;

namespace {

// A one-machine cluster with every real daemon of the road.
struct RoadCluster : NodeRoad {
  RoadCluster()
      : NodeRoad({"ACCT=A_ON"}, "varn_test_road_" + std::to_string(getpid()),
                 {.own_starters = false, .gentle_stop = true}) {}
  // Writes the job command file `name` into the owner's folder and submits
  // it as varnuser1; the job id ("" when refused).
  std::string submit(const std::string& name, const std::string& jcf) { return submitFile(name, jcf); }
  std::string exec() const { return v.at("EXECUTE"); }
  std::string completion(const std::string& sid) const {
    std::smatch m;
    std::string text = slurp(cmLog());
    std::regex re("Report 10 \\(JobCompletedCmd\\) for step " + reEscaped(sid) +
                  " from [^\\n]*completion code ([0-9]+)\\.");
    return std::regex_search(text, m, re) ? m[1].str() : "";
  }
  int mails(const std::string& text) const {
    int n = 0;
    for (const std::string& m : Cluster::mails()) n += contains(m, text) ? 1 : 0;
    return n;
  }
  std::string everything(const std::string& sid = "") const {
    std::string t = "--- submit\n" + submit_output + "\n--- StartLog\n" + slurp(log()) + "\n--- SchedLog\n" +
                    schedLog() + "\n--- NegotiatorLog\n" + slurp(cmLog());
    if (!sid.empty()) t += "\n--- StarterLog\n" + starterLog(sid);
    for (const std::string& d : {v.at("SPOOL"), exec(), exec() + "/terminated"}) {
      t += "\n--- " + d + ":";
      std::error_code ec;
      for (auto& e : fs::directory_iterator(d, ec)) t += " " + e.path().filename().string();
    }
    return t;
  }
  // No trace of the step in the execute folder: once the job is gone the
  // job-queue daemon has the node remove its files in "terminated" too.
  bool executeClean(const std::string& sid) const {
    std::error_code ec;
    for (auto& e : fs::directory_iterator(exec(), ec)) {
      std::string n = e.path().filename();
      if (n.find(sid) != std::string::npos) return false;
    }
    return !fs::exists(exec() + "/terminated/job_status." + sid);
  }

};

std::string jobFile(const std::string& name, const std::string& body, const std::string& more = "") {
  return "#!/bin/sh\n#VNR job_name = " + name + "\n#VNR output = " + name + ".out\n#VNR error = " + name +
         ".err\n#VNR notification = complete\n" + more + body;
}

// The job leaves the job-queue daemon: its history record, no spool files.
bool jobGone(const RoadCluster& c, const std::string& jid) {
  std::error_code ec;
  if (fs::file_size(c.v.at("SPOOL") + "/history", ec) == 0 || ec) return false;
  int number = std::atoi(jid.substr(jid.rfind('.') + 1).c_str());
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "job%06d.", number);
  for (auto& e : fs::directory_iterator(c.v.at("SPOOL"), ec))
    if (e.path().filename().string().rfind(prefix, 0) == 0) return false;
  return true;
}

// The script runs as its owner, with the step's id in its environment; the
// step passes RUNNING to COMPLETED with the script's exit code; the output
// file is the owner's; the job leaves the queue with its history written,
// and the execute folder keeps nothing of the step but its status files.
TEST(SerialStepEndToEnd, StepsRunAsTheirOwnerAndEndAsTheirScriptsDo) {
  ASSERT_TRUE(harness::mungeRunning());
  ASSERT_NE(uidOf("varnuser1"), static_cast<uid_t>(-1));
  RoadCluster c;
  ASSERT_TRUE(c.start()) << c.everything();

  struct Case {
    std::string name, body;
    int exit_code;       // -1: killed by the test with SIGKILL
    std::string status;  // completion code the central manager hears
    std::string message;  // in the completion mail ("" none)
  };
  const Case cases[] = {
      {"zero", "id -un\necho \"$VARN_STEP_ID\"\nexit 0\n", 0, "0", ""},
      {"three", "id -un\nexit 3\n", 3, "768", "exited normally and returned an exit code of 3."},
      {"killed", "echo $$ > killed.pid\nexec sleep 600\n", -1, "9", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string jid = c.submit(k.name + ".cmd", jobFile(k.name, k.body));
    ASSERT_FALSE(jid.empty()) << c.everything();
    std::string sid = jid + ".0";
    if (k.exit_code == -1) {
      std::string pidf = c.work + "/killed.pid";
      ASSERT_TRUE(waitFor([&] { return std::atoi(slurp(pidf).c_str()) > 0; }, 60000ms)) << c.everything(sid);
      int pid = std::atoi(slurp(pidf).c_str());
      // The task runs as its owner, its root identity dropped for good.
      std::string st = slurp("/proc/" + std::to_string(pid) + "/status");
      std::string u = std::to_string(uidOf("varnuser1"));
      EXPECT_TRUE(contains(st, "Uid:\t" + u + "\t" + u + "\t" + u + "\t" + u)) << st;
      struct passwd* pw = getpwnam("varnuser1");
      std::string g = std::to_string(pw ? pw->pw_gid : 0);
      EXPECT_TRUE(contains(st, "Gid:\t" + g + "\t" + g + "\t" + g + "\t" + g)) << st;
      std::smatch groups;
      ASSERT_TRUE(std::regex_search(st, groups, std::regex("Groups:([^\n]*)")));
      EXPECT_FALSE(std::regex_search(groups[1].str(), std::regex("(^|\\s)0(\\s|$)"))) << st;
      EXPECT_TRUE(waitFor([&] {
        auto s = c.scheddStates(sid);
        return !s.empty() && s.back() == "RUNNING";
      })) << c.everything(sid);
      ASSERT_EQ(kill(pid, SIGKILL), 0);
    }
    ASSERT_TRUE(waitFor([&] { return !c.completion(sid).empty(); }, 60000ms)) << c.everything(sid);
    EXPECT_EQ(c.completion(sid), k.status) << c.everything(sid);
    // The job-queue daemon may tell the central manager before its own
    // log has the final status line.
    std::vector<std::string> states;
    EXPECT_TRUE(waitFor([&] {
      states = c.scheddStates(sid);
      return std::find(states.begin(), states.end(), "COMPLETED") != states.end();
    })) << c.everything(sid);
    auto running = std::find(states.begin(), states.end(), "RUNNING");
    auto completed = std::find(states.begin(), states.end(), "COMPLETED");
    EXPECT_TRUE(running != states.end() && completed != states.end() && running < completed) << c.everything(sid);
    // The privilege check passed as the owner before the task started.
    EXPECT_TRUE(contains(c.starterLog(sid), "vncheckpriv program exited, termsig = 0, coredump = 0, retcode = 0"))
        << c.everything(sid);
    EXPECT_TRUE(waitFor([&] { return jobGone(c, jid); })) << c.everything(sid);
    EXPECT_TRUE(waitFor([&] { return c.executeClean(sid); })) << c.everything(sid);
    EXPECT_TRUE(waitFor([&] { return c.mails("Subject: " + k.name) == 1; })) << c.everything(sid);
    if (!k.message.empty()) {
      EXPECT_EQ(c.mails(k.message), 1) << c.everything(sid);
    }
    std::string outf = c.work + "/" + k.name + ".out";
    struct stat sb;
    ASSERT_EQ(stat(outf.c_str(), &sb), 0) << c.everything(sid);
    EXPECT_EQ(sb.st_uid, uidOf("varnuser1"));
    if (k.name == "zero") {
      EXPECT_EQ(slurp(outf), "varnuser1\n" + sid + "\n");
    } else if (k.name == "three") {
      EXPECT_EQ(slurp(outf), "varnuser1\n");
    }
  }
}

// With an administrator who is not root, as on an installed machine, a
// step's whole life is the same: started, reported, ended with its exit
// code and its mail; its files go to "terminated" and are removed once the
// job is gone, and no file of the node daemon is refused to it.
TEST(SerialStepEndToEnd, AStepsLifeIsTheSameWithAnAdministratorWhoIsNotRoot) {
  ASSERT_TRUE(harness::mungeRunning());
  if (geteuid() != 0 || uidOf("varn") == static_cast<uid_t>(-1)) GTEST_SKIP() << "needs root and varn";
  RoadCluster c;
  ASSERT_TRUE(c.administeredBy("varn"));
  ASSERT_TRUE(c.start()) << c.everything();
  std::vector<std::string> sids;
  // Several steps together: each start order's status file is written while
  // other steps' files are moved and removed.
  for (int i = 0; i < 3; ++i) {
    std::string jid = c.submit("admin" + std::to_string(i) + ".cmd",
                               jobFile("admin" + std::to_string(i), "id -un\nexit 3\n"));
    ASSERT_FALSE(jid.empty()) << c.everything();
    sids.push_back(jid + ".0");
  }
  for (const std::string& sid : sids) {
    SCOPED_TRACE(sid);
    ASSERT_TRUE(waitFor([&] { return !c.completion(sid).empty(); }, 60000ms)) << c.everything(sid);
    EXPECT_EQ(c.completion(sid), "768") << c.everything(sid);
    EXPECT_TRUE(waitFor([&] {
      auto s = c.scheddStates(sid);
      return std::find(s.begin(), s.end(), "COMPLETED") != s.end();
    })) << c.everything(sid);
    EXPECT_TRUE(waitFor([&] { return c.executeClean(sid); })) << c.everything(sid);
  }
  EXPECT_TRUE(waitFor([&] { return c.mails("exited normally and returned an exit code of 3.") == 3; }))
      << c.everything();
  const std::string log = slurp(c.log());
  EXPECT_FALSE(contains(log, "errno = 13")) << log;
  EXPECT_FALSE(contains(log, "Unable to rename")) << log;
  for (const std::string& sid : sids) EXPECT_FALSE(contains(c.starterLog(sid), "6317-44")) << c.starterLog(sid);
}

// The umask its submitter had when submitting is the umask of the step's
// task: the file the script makes has the mode that mask leaves of 0666.
TEST(SerialStepEndToEnd, TheSubmittersUmaskReachesTheFilesTheTaskMakes) {
  ASSERT_TRUE(harness::mungeRunning());
  RoadCluster c;
  ASSERT_TRUE(c.start()) << c.everything();
  const struct {
    std::string name, mask;
    mode_t mode;
  } cases[] = {{"m027", "027", 0640}, {"m077", "077", 0600}, {"m002", "002", 0664}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::string made = c.work + "/" + k.name + ".made";
    std::string jid = c.submitFile(k.name + ".cmd", jobFile(k.name, "umask\n: > " + k.name + ".made\n"), 0755,
                                   k.mask);
    ASSERT_FALSE(jid.empty()) << c.everything();
    std::string sid = jid + ".0";
    ASSERT_TRUE(waitFor([&] { return !c.completion(sid).empty(); }, 60000ms)) << c.everything(sid);
    EXPECT_EQ(c.completion(sid), "0") << c.everything(sid);
    struct stat sb;
    ASSERT_EQ(stat(made.c_str(), &sb), 0) << c.everything(sid);
    EXPECT_EQ(sb.st_mode & 0777, k.mode) << std::oct << (sb.st_mode & 0777);
    EXPECT_EQ(sb.st_uid, uidOf("varnuser1"));
    EXPECT_EQ(slurp(c.work + "/" + k.name + ".out"), "0" + k.mask + "\n");
  }
}

// The owner's login limits are where its task starts from: a line of the
// machine's login configuration for varnuser1 (the file-locks item, which
// the kernel no longer enforces, so that other tests' steps are not touched
// by it) shows in the task's own limits.
TEST(SerialStepEndToEnd, TheTaskStartsFromItsOwnersLoginLimits) {
  ASSERT_TRUE(harness::mungeRunning());
  if (!fs::is_directory("/etc/security")) GTEST_SKIP() << "no login limits folder";
  struct LimitsFile {
    std::string path = "/etc/security/limits.d/varn-test-" + std::to_string(getpid()) + ".conf";
    LimitsFile() {
      fs::create_directories("/etc/security/limits.d");
      std::ofstream(path) << "varnuser1 - locks 4321\n";
    }
    ~LimitsFile() { ::unlink(path.c_str()); }
  } limits;
  RoadCluster c;
  ASSERT_TRUE(c.start()) << c.everything();
  std::string jid = c.submit("limits.cmd", jobFile("limits", "grep 'Max file locks' /proc/self/limits\n"));
  ASSERT_FALSE(jid.empty()) << c.everything();
  std::string sid = jid + ".0";
  ASSERT_TRUE(waitFor([&] { return !c.completion(sid).empty(); }, 60000ms)) << c.everything(sid);
  std::string out = slurp(c.work + "/limits.out");
  EXPECT_TRUE(std::regex_search(out, std::regex("Max file locks +4321 +4321 "))) << out << c.everything(sid);
}

// A task that its owner cannot set up is rejected with the reason and
// never completes: an output file that is a link to a file of root's (the
// privilege check, run as the owner, cannot open it; root's file stays as
// it was), an input file of root's, an executable its owner may not run.
TEST(SerialStepEndToEnd, TaskThatCannotStartIsRejectedWithItsMessage) {
  ASSERT_TRUE(harness::mungeRunning());
  RoadCluster c;
  std::string secret = c.dir + "/root-only";
  std::ofstream(secret) << "root's\n";
  chmod(secret.c_str(), 0600);
  ASSERT_EQ(symlink(secret.c_str(), (c.work + "/linked.out").c_str()), 0);
  std::string plain = c.work + "/plain.sh";
  std::ofstream(plain) << "#!/bin/sh\necho never\n";
  chmod(plain.c_str(), 0644);
  ASSERT_TRUE(c.start()) << c.everything();

  struct Case {
    std::string name, jcf, message;
  };
  const Case cases[] = {
      {"linked", jobFile("linked", "echo never\n"), "Cannot open stdout file. " + c.work + "/linked.out"},
      {"input", jobFile("input", "cat\n", "#VNR input = " + secret + "\n"), "Cannot open stdin file. " + secret},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string jid = c.submit(k.name + ".cmd", k.jcf);
    ASSERT_FALSE(jid.empty()) << c.everything();
    std::string sid = jid + ".0";
    ASSERT_TRUE(waitFor([&] { return contains(c.schedLog(), "REJECT_STEP: Step " + sid + " reject_count="); },
                        60000ms))
        << c.everything(sid);
    EXPECT_TRUE(contains(c.starterLog(sid), k.message)) << c.everything(sid);
    std::vector<std::string> states = c.scheddStates(sid);
    EXPECT_NE(std::find(states.begin(), states.end(), "REJECTED"), states.end()) << c.everything(sid);
    EXPECT_EQ(std::find(states.begin(), states.end(), "COMPLETED"), states.end()) << c.everything(sid);
    EXPECT_EQ(c.completion(sid), "");
  }
  EXPECT_EQ(slurp(secret), "root's\n");
  // An executable without the execute bit is no reason to reject: the task
  // runs the spooled copy, which its owner may run.
  std::string jid = c.submit("plain.cmd", jobFile("plain", "", "#VNR executable = " + plain + "\n"));
  ASSERT_FALSE(jid.empty()) << c.everything();
  EXPECT_TRUE(waitFor([&] {
    std::vector<std::string> states = c.scheddStates(jid + ".0");
    return std::find(states.begin(), states.end(), "COMPLETED") != states.end();
  }, 60000ms)) << c.everything(jid + ".0");
}

// A start order straight to the node daemon (as the job-queue daemon
// sends it) for an owner this machine does not know, or for root: the
// starter rejects the step with the reason before anything runs.
TEST(SerialStepEndToEnd, OwnerWhoCannotRunHereIsRejected) {
  RoadCluster c;
  // A job-queue daemon that takes the node daemon's reports.
  std::string script = c.dir + "/schedd.script";
  std::ofstream(script) << "63: ?raw i:1 eor\n";
  std::vector<harness::Process> peers;
  for (const char* p : {"SCHEDD_PORT", "SCHEDD_STATUS_PORT"})
    peers.emplace_back(std::vector<std::string>{harness::program("vnpeer"), "listen", "-p", c.v.at(p), "-l",
                                                c.dir + "/" + p + ".log", "-s", script},
                       c.dir + "/" + p + ".out");
  c.daemon = std::make_unique<Daemon>(c, "varn_test_owner_" + std::to_string(getpid()));
  ASSERT_TRUE(waitFor([&] { return c.started(); }) &&
              harness::waitForPort("127.0.0.1", std::atoi(c.v.at("STARTD_PORT").c_str()), 20000))
      << c.everything();
  struct Case {
    int number;
    std::string user;
    int uid;
    std::string message;
  };
  const Case cases[] = {
      {1, "varnnosuchuser", 4242, "Uid cannot be verified on"},
      {2, "root", 0, "Cannot run a job for root, uid=0, gid=0."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.user);
    const std::string host = c.v.at("HOST");
    std::string why;
    int answer = harness::startOrder(std::atoi(c.v.at("STARTD_PORT").c_str()),
                                     {.host = host,
                                      .number = k.number,
                                      .dispatch = 1700000000 + k.number,
                                      .user = k.user,
                                      .uid = k.uid,
                                      .program = "/bin/true"},
                                     &why);
    std::string sid = host + "." + std::to_string(k.number) + ".0";
    ASSERT_EQ(answer, 1) << why << c.everything();
    EXPECT_TRUE(waitFor([&] { return contains(slurp(c.log()), "Step " + sid + " status REJECTED from its starter."); }))
        << c.everything(sid);
    EXPECT_TRUE(contains(c.starterLog(sid), k.message)) << c.everything(sid);
    EXPECT_FALSE(contains(c.starterLog(sid), "Main task program started")) << c.everything(sid);
    EXPECT_TRUE(waitFor([&] { return !fs::exists(c.exec() + "/" + sid); })) << c.everything(sid);
  }
}

}  // namespace
