// The spread of the central manager's name from its own machine, through
// the real master on loopback: the central manager's notice (an empty 67
// from this machine) makes the master tell the resource manager machine's
// master (127.0.0.2, played by vnpeer from that address: its protocol
// version is the one it claimed when it last spoke to this master); a
// version below 220 makes the master tell every other machine (127.0.0.3)
// itself, 220 leaves that to the resource manager's master, and so does a
// master with VN_SIMULATOR set to 1 (it tells the resource manager machine
// and its own daemons only).  An empty
// notice from another machine names nobody.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "master/tests/MasterFixture.h"

using namespace mastertest;
using harness::fileContains;
using harness::readFile;
using harness::waitFor;

TEST(ManagerSpreadEndToEnd, AnOldResourceManagerPeerMakesTheCentralManagersMasterTellTheClusterItself) {
  if (!harness::mungeRunning()) GTEST_SKIP() << "munged does not run";
  struct Case {
    int version;
    bool direct;
    bool simulator;  // VN_SIMULATOR=1: the master neither waits nor goes on
  };
  for (const Case& k : {Case{219, true, false}, Case{220, false, false}, Case{219, false, true}}) {
    SCOPED_TRACE("resource manager version " + std::to_string(k.version) + (k.simulator ? ", simulator" : ""));
    if (k.simulator)
      ::setenv("VN_SIMULATOR", "1", 1);
    else
      ::unsetenv("VN_SIMULATOR");
    MasterCluster cluster({"RESOURCE_MGR_LIST=127.0.0.2", "NEGOTIATOR=" + built("platform/negotiator/Varn_negotiator"),
                           "NEGOTIATOR_LOG=$(LOG)/NegotiatorLog", "MASTER_DEBUG = D_FULLDEBUG D_TRACE"});
    ASSERT_TRUE(cluster.ok());
    std::ofstream(cluster.config(), std::ios::app)
        << "\n127.0.0.2: type = machine\n    schedd_runs_here = false\n    startd_runs_here = false\n"
        << "\n127.0.0.3: type = machine\n    schedd_runs_here = false\n    startd_runs_here = false\n";
    const std::string host = cluster.host();
    const std::string log = cluster.log();
    harness::Process master({masterProgram(), "-f"}, cluster.dir().file("master.out"));
    ::unsetenv("VN_SIMULATOR");
    ASSERT_TRUE(harness::waitForPort("127.0.0.1", cluster.port("MASTER_PORT"), 60000))
        << readFile(cluster.dir().file("master.out"));
    ASSERT_TRUE(waitFor([&] { return fileContains(log, "Varn_master started on "); }, 60000)) << readFile(log);
    const std::string port = cluster.var("MASTER_PORT");
    std::string out;
    // The resource manager's master speaks to this one with its version.
    harness::run({harness::program("vnpeer"), "send", "-b", "127.0.0.2", "-V", std::to_string(k.version), "-h",
                  "127.0.0.1", "-p", port, "69", "eor"},
                 out);
    ASSERT_TRUE(waitFor([&] { return fileContains(log, "@@@ CMrequest machine 127.0.0.2"); })) << out << readFile(log);
    // An empty notice from another machine is no central manager's.
    harness::run({harness::program("vnpeer"), "send", "-b", "127.0.0.3", "-h", "127.0.0.1", "-p", port, "67", "eor"},
                 out);
    ASSERT_TRUE(waitFor([&] { return fileContains(log, "CM_NOTIFY: Cannot receive central manager name."); }))
        << out << readFile(log);
    EXPECT_FALSE(fileContains(log, "Notification received from local CM")) << readFile(log);
    // The central manager of this machine announces itself.
    harness::run({harness::program("vnpeer"), "send", "-h", "127.0.0.1", "-p", port, "67", "eor"}, out);
    ASSERT_TRUE(waitFor([&] { return fileContains(log, "Notification received from local CM"); })) << out << readFile(log);
    EXPECT_TRUE(waitFor([&] {
      return fileContains(log, "Notifying 127.0.0.2, that central manager is " + host);
    })) << readFile(log);
    const std::string belmarc = "oldest resd version, " + std::to_string(k.version) + ", is less than belmarc, 220.";
    const std::string direct = "Notifying 127.0.0.3, that central manager is " + host;
    if (k.direct) {
      EXPECT_TRUE(waitFor([&] { return fileContains(log, belmarc); }, 120000)) << readFile(log);
      EXPECT_TRUE(waitFor([&] { return fileContains(log, direct); })) << readFile(log);
      // Neither the manager machines nor this one are told directly.
      EXPECT_EQ(harness::countLines(log, "Notifying 127.0.0.2, that central manager is "), 1) << readFile(log);
      EXPECT_FALSE(fileContains(log, "Notifying " + host + ", that central manager")) << readFile(log);
    }
    // The master serves other requests while the spread runs, and ends.
    harness::run({harness::program("vnpeer"), "send", "-b", "127.0.0.3", "-h", "127.0.0.1", "-p", port, "69", "eor"},
                 out);
    EXPECT_TRUE(waitFor([&] { return fileContains(log, "@@@ CMrequest machine 127.0.0.3"); })) << readFile(log);
    master.signal(SIGTERM);
    EXPECT_NE(master.wait(120000), -1);
    if (!k.direct) {
      EXPECT_FALSE(fileContains(log, "is less than belmarc")) << readFile(log);
      EXPECT_FALSE(fileContains(log, direct)) << readFile(log);
    }
  }
}
