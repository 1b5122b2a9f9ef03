// The master as an alternate of the central manager's role on loopback:
// 127.0.0.2 is the primary (no master runs there), this machine the
// alternate, 127.0.0.3 a machine of the cluster that is no candidate.  An
// alternate whose central manager program is missing cannot serve: one
// log line, one mail, and it never takes the role over.  Heartbeats and
// retiring messages count only from a candidate's master.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "master/tests/MasterFixture.h"

using namespace mastertest;
using harness::fileContains;
using harness::readFile;
using harness::waitFor;

namespace {

std::string send(const MasterCluster& c, const std::string& from, const std::string& command) {
  std::string out;
  int rc = harness::run({harness::program("vnpeer"), "send", "-b", from, "-h", "127.0.0.1", "-p",
                         c.var("MASTER_PORT"), command, "eor"},
                        out);
  return out + "exit " + std::to_string(rc);
}

}  // namespace

TEST(ManagerCandidates, AnAlternateThatCannotServeMailsOnceAndOnlyCandidatesHeartbeatsCount) {
  ASSERT_TRUE(harness::mungeRunning());
  MasterCluster cluster({"NEGOTIATOR=/nonexistent/Varn_negotiator", "RESOURCE_MGR_LIST=127.0.0.2", "CENTRAL_MANAGER_HEARTBEAT_INTERVAL=1",
                         "CENTRAL_MANAGER_TIMEOUT=2", "MASTER_DEBUG=D_FULLDEBUG", "VARN_ADMIN=varn"});
  ASSERT_TRUE(cluster.ok());
  const std::string host = cluster.host();
  ASSERT_TRUE(cluster.replaceInConfig("CENTRAL_MANAGER_LIST = " + host, "CENTRAL_MANAGER_LIST = 127.0.0.2 " + host))
      << readFile(cluster.config());
  std::ofstream(cluster.config(), std::ios::app)
      << "\n127.0.0.2: type = machine\n    schedd_runs_here = false\n    startd_runs_here = false\n"
      << "\n127.0.0.3: type = machine\n    schedd_runs_here = false\n    startd_runs_here = false\n";
  const std::string log = cluster.log();
  harness::Process master({masterProgram(), "-f"}, cluster.dir().file("master.out"));
  // The first reading of the configuration comes before the log opens: its
  // lines are on the terminal's side (standard error).
  const std::string out = cluster.dir().file("master.out");
  auto said = [&](const std::string& line) { return fileContains(log, line) || fileContains(out, line); };
  ASSERT_TRUE(waitFor([&] { return said("is unable to serve as alternate central manager"); }, 60000))
      << readFile(log) << readFile(out);
  ASSERT_TRUE(harness::waitForPort("127.0.0.1", cluster.port("MASTER_PORT"), 60000)) << readFile(out);
  // So does its mail (the mail folder is not known yet either).
  EXPECT_TRUE(said("Machine is unable to serve as an alternate central manager") ||
              cluster.allMail().find("Machine is unable to serve as an alternate central manager") != std::string::npos)
      << cluster.allMail() << readFile(out);

  // The candidate's heartbeat is heard; another machine's is not.
  EXPECT_NE(send(cluster, "127.0.0.2", "68").find("exit 0"), std::string::npos);
  EXPECT_TRUE(waitFor([&] { return fileContains(log, "Received heartbeat from machine = 127.0.0.2"); }))
      << readFile(log);
  send(cluster, "127.0.0.3", "68");
  send(cluster, "127.0.0.3", "70");
  EXPECT_TRUE(waitFor([&] { return fileContains(log, "CMheartbeatCmd from 127.0.0.3 ignored"); })) << readFile(log);
  EXPECT_TRUE(waitFor([&] { return fileContains(log, "CMretiringCmd from 127.0.0.3 ignored"); })) << readFile(log);
  EXPECT_FALSE(fileContains(log, "Received heartbeat from machine = 127.0.0.3")) << readFile(log);

  // The primary has been silent since the start (several time-outs by
  // now): a machine that cannot serve has no stand-by state to take over
  // from.
  EXPECT_FALSE(fileContains(log, "will become an active central manager")) << readFile(log);
  EXPECT_FALSE(fileContains(log, "In stand-by state")) << readFile(log);
  EXPECT_EQ(harness::countLines(log, "is unable to serve as alternate central manager") +
                harness::countLines(out, "is unable to serve as alternate central manager"),
            1);
  master.signal(SIGTERM);
  EXPECT_NE(master.wait(120000), -1);
}
