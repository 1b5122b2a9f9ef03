// A central manager that falls silent, through the real programs on
// loopback: the master starts the central manager, the resource manager,
// the job-queue daemon and the node daemon; a step runs with a soft
// wall-clock limit; the central manager hangs (SIGSTOP) before the limit
// expires, so the node daemon's report of the limit gets no answer, nor do
// the job-queue daemon's reports; both daemons report the silent central
// manager to their master (66), once per time-out, and the master, which
// holds the central manager's role with its daemon running, mails the
// administrators at each report.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "master/tests/MasterFixture.h"

using namespace mastertest;
using harness::fileContains;
using harness::readFile;
using harness::waitFor;


TEST(ManagerTimeoutEndToEnd, ASilentCentralManagerIsReportedToTheMasterWhichMailsTheAdministrators) {
  ASSERT_TRUE(harness::mungeRunning());
  MasterCluster cluster(
      {"SCHEDD=" + built("schedd/Varn_schedd"), "STARTD=" + built("startd/Varn_startd"),
       "STARTER=" + built("starter/Varn_starter"), "NEGOTIATOR=" + built("platform/negotiator/Varn_negotiator"),
       builtExists("resmgr/Varn_resource_mgr") ? "RESOURCE_MGR=" + built("resmgr/Varn_resource_mgr")
                                              : std::string("RESOURCE_MGR_LIST=otherhost"),
       "NEGOTIATOR_LOG=$(LOG)/NegotiatorLog", "CENTRAL_MANAGER_HEARTBEAT_INTERVAL = 1", "SCHEDD_INTERVAL = 2",
       "CENTRAL_MANAGER_TIMEOUT = 2", "MASTER_DEBUG = D_FULLDEBUG D_TRACE",
       "STARTD_DEBUG = D_DAEMON D_FULLDEBUG D_TRANSACTION", "SCHEDD_DEBUG = D_DAEMON D_FULLDEBUG"},
      true);
  ASSERT_TRUE(cluster.ok());
  // Each step gets a starter of its own.
  ASSERT_TRUE(cluster.replaceInConfig("    max_starters = 4\n", "    max_starters = 4\n    prestarted_starters = 0\n"));
  const std::string dir = cluster.dir().path();
  ::chmod(dir.c_str(), 0755);
  const std::string work = dir + "/work";
  ::mkdir(work.c_str(), 0755);
  struct passwd* pw = getpwnam("varnuser1");
  ASSERT_NE(pw, nullptr);
  ASSERT_EQ(::chown(work.c_str(), pw->pw_uid, pw->pw_gid), 0);
  const std::string host = cluster.host();
  const std::string start_log = cluster.log("StartLog");

  const std::string freezer_group = "varn_test_cm_timeout_" + std::to_string(getpid());
  ::setenv("VARN_FREEZER_GROUP", freezer_group.c_str(), 1);
  harness::FreezerGroupCleanup freezer_cleanup(freezer_group);  // after the master and its daemons
  harness::Process master({masterProgram(), "-f"}, dir + "/master.out");
  ASSERT_TRUE(harness::waitForPort("127.0.0.1", cluster.port("NEGOTIATOR_PORT"), 60000)) << readFile(dir + "/master.out");
  ASSERT_TRUE(waitFor([&] { return fileContains(start_log, "JOB_LIMIT_POLICY is being set to"); }, 60000))
      << readFile(cluster.log());
  ASSERT_TRUE(harness::waitForPort("127.0.0.1", cluster.port("SCHEDD_STATUS_PORT"), 60000)) << readFile(cluster.log());

  // A step whose soft wall-clock limit expires while it runs.
  std::string jcf = "#!/bin/sh\n#VNR job_name = quiet\n#VNR output = quiet.out\n#VNR error = quiet.err\n"
                    "#VNR wall_clock_limit = 600,15\necho $$ > quiet.pid\nexec sleep 300\n";
  std::ofstream(work + "/quiet.cmd") << jcf;
  ASSERT_EQ(::chown((work + "/quiet.cmd").c_str(), pw->pw_uid, static_cast<gid_t>(-1)), 0);
  ::chmod((work + "/quiet.cmd").c_str(), 0755);
  std::string out;
  int rc = harness::run({"/usr/sbin/runuser", "-u", "varnuser1", "--", "/usr/bin/env",
                         "VARN_CONFIG_FILE=" + cluster.var("VARN_CONFIG_FILE"), "/bin/sh", "-c",
                         "cd '" + work + "' && exec '" + built("platform/submit/vnrsubmit") + "' -q quiet.cmd 2>&1"},
                        out);
  ASSERT_EQ(rc, 0) << out;
  ASSERT_TRUE(waitFor([&] { return std::atoi(readFile(work + "/quiet.pid").c_str()) > 0; }, 60000))
      << readFile(start_log);
  int task = std::atoi(readFile(work + "/quiet.pid").c_str());

  // The central manager hangs; the limit's report gets no answer.
  int cm = lastPid(cluster.log(), "Varn_negotiator started, pid = ");
  ASSERT_GT(cm, 0) << readFile(cluster.log());
  ASSERT_EQ(::kill(cm, SIGSTOP), 0);
  EXPECT_TRUE(waitFor([&] { return fileContains(start_log, "WALL_CLOCK_LIMIT_SOFT exceeded for step "); }, 60000))
      << readFile(start_log);
  const std::string timed_out = "cmRecovery: CM \"" + host + "\" timed out after ";
  EXPECT_TRUE(waitFor([&] { return fileContains(start_log, timed_out); }, 120000)) << readFile(start_log);
  const std::string sched_log = cluster.log("SchedLog");
  EXPECT_TRUE(waitFor([&] { return fileContains(sched_log, timed_out); }, 120000)) << readFile(sched_log);

  // The master hears of it from both and, holding the role with its daemon
  // running, mails the administrators and asks no other master.
  const std::string master_log = cluster.log();
  const std::string received = "CMtimeoutCommand::do_command: Received CMtimeout from machine = " + host;
  const std::string body = "A local Varnock daemon was unable to connect to the central manager on " + host + ".";
  EXPECT_TRUE(waitFor([&] { return harness::countLines(master_log, body) >= 2; }, 60000)) << readFile(master_log);
  for (const std::string& line :
       {received,
        "@@@ CMtimeout machine " + host, "CM_TIMEOUT: Received timeout on central manager \"" + host + "\"",
        "Received timeout on central manager \"" + host + "\"", std::string("This machine is an active central manager")})
    EXPECT_TRUE(fileContains(master_log, line)) << line << "\n" << readFile(master_log);
  EXPECT_FALSE(fileContains(master_log, "does not match master's"));
  EXPECT_FALSE(fileContains(master_log, "Sending CM_REQUEST"));

  ::kill(cm, SIGCONT);
  if (task > 1) ::kill(task, SIGKILL);
  master.signal(SIGTERM);
  EXPECT_NE(master.wait(120000), -1);
  // Reports go on while the manager is silent, from either daemon: once
  // the master has ended, there is one mail for each report it took while
  // its central manager ran (each logged with the mail's text).
  const int mailed_reports = harness::countLines(master_log, body);
  EXPECT_GE(mailed_reports, 2) << readFile(master_log);
  EXPECT_LE(mailed_reports, harness::countLines(master_log, received));
  int mailed = 0;
  for (const std::string& m : cluster.mails()) mailed += readFile(m).find(body) != std::string::npos;
  EXPECT_EQ(mailed, mailed_reports) << cluster.allMail();
}

// Reports the master takes from its local daemons, played with vnpeer: a
// name the master does not know refreshes the node daemon's central
// manager; the manager the master knows but does not hold makes it ask the
// candidates' masters; the manager it holds with its daemon running makes
// it mail; an unreadable record is logged; a report from another machine
// or from a user who is no daemon is refused, and so is a question from a
// user who is no daemon.
TEST(ManagerTimeoutEndToEnd, EachReportIsAnsweredAsTheMasterKnowsItsManagers) {
  ASSERT_TRUE(harness::mungeRunning());
  const bool with_rm = builtExists("resmgr/Varn_resource_mgr");
  std::vector<std::string> sets = {"SCHEDD=" + built("schedd/Varn_schedd"), "STARTD=" + built("startd/Varn_startd"),
                                   "STARTER=" + built("starter/Varn_starter"), "CENTRAL_MANAGER_LIST=otherhost",
                                   "MASTER_DEBUG = D_FULLDEBUG D_TRACE", "STARTD_DEBUG = D_DAEMON D_FULLDEBUG"};
  sets.push_back(with_rm ? "RESOURCE_MGR=" + built("resmgr/Varn_resource_mgr")
                         : std::string("RESOURCE_MGR_LIST=otherhost"));
  MasterCluster cluster(sets, true);
  ASSERT_TRUE(cluster.ok());
  const std::string host = cluster.host();
  const std::string master_log = cluster.log();
  const std::string start_log = cluster.log("StartLog");
  const std::string freezer_group = "varn_test_cm_reports_" + std::to_string(getpid());
  ::setenv("VARN_FREEZER_GROUP", freezer_group.c_str(), 1);
  harness::FreezerGroupCleanup freezer_cleanup(freezer_group);  // after the master and its daemons
  harness::Process master({masterProgram(), "-f"}, cluster.dir().file("master.out"));
  ASSERT_TRUE(waitFor([&] { return fileContains(start_log, "JOB_LIMIT_POLICY is being set to"); }, 60000))
      << readFile(master_log);
  ASSERT_TRUE(harness::waitForPort("127.0.0.1", cluster.port("STARTD_PORT"), 60000));

  struct Case {
    const char* what;
    std::vector<std::string> before;  // runuser or vnpeer options
    std::vector<std::string> steps;   // command and record
    std::string master_line;          // what the master then logs
    std::string start_line;           // and the node daemon ("" none)
    int times = 1;                    // the master's line is then there so often
  };
  const std::string refused = " refused: only a daemon of this machine may report its managers.";
  std::vector<Case> cases = {
      {"a stale name", {}, {"66", "s:stale.example", "eor"},
       "A daemon's central manager \"stale.example\" does not match master's \"otherhost\"",
       "CM_NOTIFY: Received new central manager otherhost."},
      {"the known manager held elsewhere", {}, {"66", "s:otherhost", "eor"},
       "Sending central manager request to otherhost", ""},
      {"an unreadable record", {}, {"66", "eor"}, "CM_TIMEOUT: Cannot receive central manager name.", ""},
      {"a user who is no daemon", {"/usr/sbin/runuser", "-u", "varnuser1", "--"}, {"66", "s:user.example", "eor"},
       refused, "", 1},
      {"another machine", {"-b", "127.0.0.2"}, {"197", "s:far.example", "eor"}, refused, "", 2},
  };
  // Questions of other masters: a master that does not hold the role stays
  // silent; only the cluster's daemons may ask.
  cases.push_back({"a question from a master", {}, {"69", "eor"},
                   "CMrequestCommandIn::do_command: Received CM_request from machine = ", ""});
  cases.push_back({"a question from a user", {"/usr/sbin/runuser", "-u", "varnuser1", "--"}, {"69", "eor"},
                   " refused: only a master of the cluster may ask.", ""});
  if (with_rm)
    cases.push_back({"the manager held here", {}, {"192", "s:" + host, "eor"},
                     "A local Varnock daemon was unable to connect to the resource manager on " + host + ".", ""});
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<std::string> argv;
    bool as_user = !k.before.empty() && k.before[0] == "/usr/sbin/runuser";
    if (as_user) argv = k.before;
    argv.insert(argv.end(), {harness::program("vnpeer"), "send"});
    if (!as_user) argv.insert(argv.end(), k.before.begin(), k.before.end());
    argv.insert(argv.end(), {"-h", "127.0.0.1", "-p", cluster.var("MASTER_PORT")});
    argv.insert(argv.end(), k.steps.begin(), k.steps.end());
    std::string out;
    harness::run(argv, out);
    EXPECT_TRUE(waitFor([&] { return harness::countLines(master_log, k.master_line) >= k.times; }))
        << out << readFile(master_log);
    if (!k.start_line.empty()) {
      EXPECT_TRUE(waitFor([&] { return fileContains(start_log, k.start_line); })) << readFile(start_log);
    }
  }
  // Refused reports change nothing; only the held role mails.
  EXPECT_FALSE(fileContains(master_log, "user.example"));
  EXPECT_FALSE(fileContains(master_log, "far.example"));
  EXPECT_EQ(harness::countLines(master_log, "Sending CM_REQUEST to 1 potential central managers"), 1);
  EXPECT_EQ(harness::countLines(master_log, "@@@ CMrequest machine "), 1);
  if (with_rm) {
    EXPECT_NE(cluster.allMail().find("unable to connect to the resource manager on " + host), std::string::npos)
        << cluster.allMail();
  }
  EXPECT_EQ(cluster.allMail().find("central manager"), std::string::npos) << cluster.allMail();
  master.signal(SIGTERM);
  EXPECT_NE(master.wait(120000), -1);
}

// The resource manager the master starts announces itself (193): the master
// serves the notice and tells the node daemon and the job-queue daemon of
// its machine, which report to it at once; a notice from another master
// naming another resource manager is ignored on the primary resource
// manager's machine.
TEST(ManagerTimeoutEndToEnd, TheLocalResourceManagersNoticeReachesTheDaemonsOfTheMachine) {
  ASSERT_TRUE(harness::mungeRunning());
  if (!builtExists("resmgr/Varn_resource_mgr")) GTEST_SKIP() << "no resource manager built";
  MasterCluster cluster({"SCHEDD=" + built("schedd/Varn_schedd"), "STARTD=" + built("startd/Varn_startd"),
                         "STARTER=" + built("starter/Varn_starter"), "RESOURCE_MGR=" + built("resmgr/Varn_resource_mgr"),
                         "CENTRAL_MANAGER_LIST=otherhost", "MASTER_DEBUG = D_FULLDEBUG D_TRACE",
                         "STARTD_DEBUG = D_DAEMON D_FULLDEBUG", "SCHEDD_DEBUG = D_DAEMON"},
                        true);
  ASSERT_TRUE(cluster.ok());
  // Another machine of the cluster, whose master is not running.
  std::ofstream(cluster.config(), std::ios::app)
      << "\n127.0.0.2: type = machine\n    schedd_runs_here = false\n    startd_runs_here = false\n";
  const std::string host = cluster.host();
  const std::string master_log = cluster.log();
  ::setenv("VARN_FREEZER_GROUP", ("varn_test_resd_notify_" + std::to_string(getpid())).c_str(), 1);
  harness::Process master({masterProgram(), "-f"}, cluster.dir().file("master.out"));
  const std::string told = "RESD_NOTIFY: Received new resource manager " + host + ".";
  EXPECT_TRUE(waitFor([&] {
    return fileContains(master_log, "Notification received from local RESD. Forwarding notifications to the cluster.");
  }, 90000)) << readFile(master_log);
  EXPECT_TRUE(waitFor([&] { return fileContains(cluster.log("StartLog"), told); }, 60000))
      << readFile(cluster.log("StartLog"));
  EXPECT_TRUE(waitFor([&] { return fileContains(cluster.log("SchedLog"), told); }, 60000))
      << readFile(cluster.log("SchedLog"));
  EXPECT_FALSE(fileContains(master_log, "is not served here")) << readFile(master_log);
  EXPECT_TRUE(waitFor([&] { return fileContains(master_log, "Notifying 127.0.0.2, that resource manager is " + host); }))
      << readFile(master_log);

  // Another master's notice naming no resource manager of the configuration.
  std::string out;
  harness::run({harness::program("vnpeer"), "send", "-b", "127.0.0.2", "-h", "127.0.0.1", "-p",
                cluster.var("MASTER_PORT"), "193", "s:elsewhere.example", "eor"},
               out);
  EXPECT_TRUE(waitFor([&] { return fileContains(master_log, "Received RESD_NOTIFY. RESD machine = elsewhere.example"); }))
      << out << readFile(master_log);
  // The machine of the primary resource manager keeps its own: its daemons
  // are not told of another.
  EXPECT_FALSE(fileContains(cluster.log("StartLog"), "resource manager elsewhere.example"));
  master.signal(SIGTERM);
  EXPECT_NE(master.wait(120000), -1);
}
