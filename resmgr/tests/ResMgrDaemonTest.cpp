// Varn_resource_mgr as a program: start-up, its notice to the master,
// reconfiguration, shutdown, start failures, scheduler registrations, the
// job key ranges of the real job-queue daemon, the topology index and the
// job-queue daemons awaited after a restart.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "lib/model/QueryParms.h"
#include "lib/trans/AllCommands.h"
#include "resmgr/tests/JobFixtures.h"
#include "resmgr/tests/ResMgrCluster.h"

namespace {

using rmtest::ResMgrCluster;

#define NEED_MUNGE() \
  if (!harness::mungeRunning()) GTEST_SKIP() << "munged is not running"

bool exitedWith(int status, int code) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code; }

TEST(ResMgrDaemon, StartsNotifiesTheMasterReconfiguresOnSighupAndExitsZeroOnSigterm) {
  NEED_MUNGE();
  ResMgrCluster c;
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.listen("master", c.port("MASTER_PORT"), {"193: ?raw"}));
  harness::Process& rm = c.startResMgr();
  ASSERT_TRUE(c.resmgrListening()) << c.output();
  EXPECT_TRUE(c.logHas("***       VARN_RESOURCE_MANAGER_DAEMON STARTING UP        ***")) << c.output();
  EXPECT_TRUE(c.logHas("DB is not configured, energy aware management will be disabled."));
  EXPECT_TRUE(harness::waitFor([&] { return harness::fileContains(c.file("master.log"), "CONNECTION command=193 "); }))
      << harness::readFile(c.file("master.log"));
  rm.signal(SIGHUP);
  ASSERT_TRUE(c.logHas("Re reading config file")) << c.output();
  EXPECT_TRUE(rm.running());
  std::string out;
  EXPECT_EQ(c.send(22, {"eor", "?i"}, out), 0) << out << c.output();
  EXPECT_EQ(out, "int 65536\n");
  rm.signal(SIGTERM);
  EXPECT_TRUE(exitedWith(rm.wait(30000), 0)) << c.output();
  EXPECT_TRUE(harness::fileContains(c.rmLog(), "Killed by SIGTERM"));
}

// The machines of the configuration have no interconnect place (-1 in each
// of the four indexes): none is filed in a topology tree, and a
// reconfiguration files none either.
TEST(ResMgrDaemon, MachinesWithoutTopologyIndexesAreInNoTree) {
  NEED_MUNGE();
  ResMgrCluster c({}, "127.0.0.2: type = machine\n", "D_FULLDEBUG D_QUEUETREE");
  ASSERT_TRUE(c.ok());
  harness::Process& rm = c.startResMgr();
  ASSERT_TRUE(c.resmgrListening()) << c.output();
  ASSERT_TRUE(c.logHas("VARN_RESOURCE_MANAGER_DAEMON STARTING UP")) << c.output();
  rm.signal(SIGHUP);
  ASSERT_TRUE(c.logHas("Re reading config file")) << c.output();
  std::string out;
  EXPECT_EQ(c.send(22, {"eor", "?i"}, out), 0) << out;  // the reconfiguration has ended
  EXPECT_FALSE(harness::fileContains(c.rmLog(), "has been enqueued to BTreeManager")) << c.output();
}

TEST(ResMgrDaemon, StartFailuresEndWithAClearLineAndNonZeroExit) {
  NEED_MUNGE();
  struct Case {
    const char* what;
    const char* line;
  };
  for (const Case& k : {Case{"busy port", "cannot listen on port"},
                        Case{"unreadable configuration", "configuration failed"},
                        Case{"unusable spool", "spool files in"}}) {
    SCOPED_TRACE(k.what);
    std::string what = k.what;
    ResMgrCluster c;
    ASSERT_TRUE(c.ok());
    if (what == "unusable spool") {
      // The spool is a file: nothing can be created in it (not even by root).
      ASSERT_EQ(rmdir(c.spool().c_str()), 0);
      std::ofstream(c.spool()) << "not a directory\n";
    }
    if (what == "busy port") {
      ASSERT_TRUE(c.listen("squatter", c.port("RESMGR_PORT"), {}));
    }
    if (what == "unreadable configuration") {
      // Root reads any file: the configuration is made unreadable by being gone.
      ASSERT_EQ(std::rename(c.var("CONFIG").c_str(), c.file("gone").c_str()), 0);
    }
    harness::Process& rm = c.startResMgr();
    int status = rm.wait(60000);
    ASSERT_NE(status, -1) << "the daemon did not end: " << c.output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << c.output();
    EXPECT_NE(c.output().find(k.line), std::string::npos) << c.output();
  }
}

// The register command's parameters as vnpeer writes them.
std::string parms(const std::string& user, int op) {
  return "o:185{37004=s:" + user + ",37002=i:0,152001=i:" + std::to_string(op) + "}";
}
std::vector<std::string> request(const std::string& user, int op, const std::string& id, int port) {
  return {parms(user, op), "s:" + id, "s:127.0.0.1", "i:" + std::to_string(port), "i:0", "i:1", "eor", "?i"};
}

TEST(ResMgrDaemon, SchedulerRegistrationsTable) {
  NEED_MUNGE();
  ResMgrCluster c;
  ASSERT_TRUE(c.ok());
  int sched_port = harness::freePort();
  ASSERT_TRUE(c.listen("scheduler", sched_port, {"203: ?raw i:0 eor"}));
  // A connected job-queue daemon hears of every change.
  ASSERT_TRUE(c.listen("jq", c.port("SCHEDD_PORT"), {"210: ?raw"}));
  c.startResMgr();
  ASSERT_TRUE(c.resmgrListening()) << c.output();
  std::string out;
  ASSERT_EQ(c.send(22, {"eor", "?i"}, out), 0) << out;
  ASSERT_TRUE(harness::waitFor([&] { return harness::countLines(c.file("jq.log"), "CONNECTION command=210 ") == 1; }))
      << harness::readFile(c.file("jq.log"));

  struct Case {
    const char* what;
    const char* as;  // the authenticated user ("" = root)
    std::string user;
    int op;
    std::string id;
    int answer;
    bool told;  // the job-queue daemon hears of it
  };
  const std::vector<Case> cases = {
      {"administrator registers", "", "root", 0, "sched1", 0, true},
      {"ordinary user", "varnuser1", "varnuser1", 0, "sched2", 2, false},
      {"unknown user", "", "nosuchuser", 0, "sched3", 1, false},
      {"a user claiming to be the administrator", "varnuser1", "root", 0, "sched4", 1, false},
      {"unregister an unknown id", "", "root", 1, "never-registered", 3, true},
  };
  int told = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::string as = k.as;
    int rc = as.empty() ? c.send(202, request(k.user, k.op, k.id, sched_port), out)
                        : c.sendAs(as, 202, request(k.user, k.op, k.id, sched_port), out);
    ASSERT_EQ(rc, 0) << out << c.output();
    EXPECT_EQ(out, "int " + std::to_string(k.answer) + "\n");
    if (k.told) ++told;
    EXPECT_TRUE(harness::waitFor([&] { return harness::countLines(c.file("jq.log"), "CONNECTION command=210 ") == told; }))
        << harness::readFile(c.file("jq.log"));
  }
  // The new scheduler got the machines (its all-machines event).
  EXPECT_TRUE(harness::waitFor([&] { return harness::fileContains(c.file("scheduler.log"), "CONNECTION command=203 "); }))
      << c.output();
  EXPECT_EQ(harness::countLines(c.file("jq.log"), "CONNECTION command=210 "), told);

  // Kept across a restart: only the administrator's registration, with the
  // user that registered it.
  c.stop("resmgr");
  c.startResMgr();
  ASSERT_TRUE(c.resmgrListening()) << c.output();
  EXPECT_TRUE(c.logHas("Scheduler <id=\"sched1\", hostname=\"127.0.0.1\", port=" + std::to_string(sched_port) +
                       ", registrant=\"root\">"))
      << c.output();
  EXPECT_FALSE(harness::fileContains(c.rmLog(), "Scheduler <id=\"sched2\""));
  ASSERT_EQ(c.send(202, request("root", 1, "sched1", sched_port), out), 0) << out;
  EXPECT_EQ(out, "int 0\n");
  ASSERT_EQ(c.send(202, request("root", 1, "sched1", sched_port), out), 0) << out;
  EXPECT_EQ(out, "int 3\n");
}

TEST(ResMgrDaemon, RealJobQueueDaemonGetsItsKeyRangeAgainAfterBothRestartAndAnotherHostGetsAnother) {
  NEED_MUNGE();
  ResMgrCluster c({}, "127.0.0.2: type = machine\n    schedd_runs_here = true\n    startd_runs_here = false\n");
  ASSERT_TRUE(c.ok());
  c.startNegotiator();
  ASSERT_TRUE(harness::waitForPort("127.0.0.1", c.port("NEGOTIATOR_PORT")));
  c.startResMgr();
  ASSERT_TRUE(c.resmgrListening()) << c.output();
  c.startSchedd();
  const std::string line = "Setting job key range to 00010000.";
  ASSERT_TRUE(harness::waitFor([&] { return harness::countLines(c.scheddLog(), line) == 1; }, 60000))
      << harness::readFile(c.scheddLog()) << c.output();
  std::string out;
  ASSERT_EQ(c.send(22, {"eor", "?i"}, out, {"-b", "127.0.0.2"}), 0) << out << c.output();
  EXPECT_EQ(out, "int 131072\n");
  // An unconfigured host gets none.
  EXPECT_NE(c.send(22, {"eor", "?i"}, out, {"-b", "127.0.0.3"}), 0) << out;

  c.stop("schedd");
  c.stop("resmgr");
  c.startResMgr();
  ASSERT_TRUE(c.resmgrListening()) << c.output();
  c.startSchedd();
  ASSERT_TRUE(harness::waitFor([&] { return harness::countLines(c.scheddLog(), line) == 2; }, 60000))
      << harness::readFile(c.scheddLog()) << c.output();
  ASSERT_EQ(c.send(22, {"eor", "?i"}, out, {"-b", "127.0.0.2"}), 0) << out;
  EXPECT_EQ(out, "int 131072\n");
}

}  // namespace

// After a restart the job queries wait for the job-queue daemons that had a
// key range before; one that stays silent for a machine update interval
// counts as down, and the answers no longer wait for it nor say that they
// may be incomplete.
TEST(ResMgrDaemon, AJobQueueDaemonSilentSinceTheRestartIsNoLongerAwaited) {
  NEED_MUNGE();
  ResMgrCluster c({"MACHINE_UPDATE_INTERVAL=2", "RESOURCE_MGR_JOBS_WAIT=600"});
  ASSERT_TRUE(c.ok());
  const std::string host = c.var("HOST");
  c.startResMgr();
  ASSERT_TRUE(c.resmgrListening()) << c.output();
  std::string out;
  ASSERT_EQ(c.send(22, {"eor", "?i"}, out), 0) << out;  // this machine's daemon gets a range
  EXPECT_EQ(out, "int 65536\n");
  c.stop("resmgr");
  c.startResMgr();
  ASSERT_TRUE(c.resmgrListening()) << c.output();
  EXPECT_TRUE(c.logHas("Job queries wait for the job list of the job-queue daemon on " + host)) << c.output();
  QueryParms p;
  p.query_flags = QueryParms::QUERY_ALL;
  rmtest::Answer a;
  rmtest::query(c.port("RESMGR_PORT"), QueryJobsCmd, p, a);
  ASSERT_TRUE(a.ok) << c.output();
  EXPECT_EQ(a.ending & 2, 0) << c.output();
  EXPECT_TRUE(c.logHas("The job-queue daemon on " + host + " is down; its job list is no longer awaited"))
      << c.output();
}
