// A master that runs every daemon on one machine (central manager, node
// daemon, job-queue daemon, resource manager, region manager), through the
// real programs on loopback: a protocol reset from a daemon of the machine
// goes on to all five, in order; one from another machine is refused; the
// master asks the resource manager for the running job-queue daemons at
// start-up and hands out the public one to any user.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "master/tests/MasterFixture.h"

using namespace mastertest;
using harness::fileContains;
using harness::readFile;
using harness::waitFor;

namespace {

std::vector<std::string> lines(const std::string& text, const std::string& part) {
  std::vector<std::string> out;
  size_t at = 0;
  while ((at = text.find(part, at)) != std::string::npos) {
    size_t end = text.find('\n', at);
    out.push_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

// `text` as XDR words in vnpeer's raw form: its length, then its bytes
// padded to a word.
std::string xdrWords(const std::string& text) {
  char b[16];
  std::snprintf(b, sizeof b, "%08x", static_cast<unsigned>(text.size()));
  std::string out = b;
  for (size_t i = 0; i < text.size(); i += 4) {
    unsigned w = 0;
    for (size_t k = 0; k < 4; ++k) w = w << 8 | (i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0);
    std::snprintf(b, sizeof b, " %08x", w);
    out += b;
  }
  return out;
}

}  // namespace

TEST(MasterAllDaemons, ProtocolResetReachesEveryDaemonAndTheSubmissionHostsAreHandedOut) {
  if (!harness::mungeRunning()) GTEST_SKIP() << "munged does not run";
  for (const char* p : {"resmgr/Varn_resource_mgr", "regmgr/Varn_region_mgr", "platform/negotiator/Varn_negotiator"})
    if (!builtExists(p)) GTEST_SKIP() << p << " is not built";
  MasterCluster cluster({"SCHEDD=" + built("schedd/Varn_schedd"), "STARTD=" + built("startd/Varn_startd"),
                         "STARTER=" + built("starter/Varn_starter"),
                         "NEGOTIATOR=" + built("platform/negotiator/Varn_negotiator"),
                         "RESOURCE_MGR=" + built("resmgr/Varn_resource_mgr"),
                         "REGION_MGR=" + built("regmgr/Varn_region_mgr"), "NEGOTIATOR_LOG=$(LOG)/NegotiatorLog",
                         "MASTER_DEBUG = D_FULLDEBUG D_TRACE"},
                        true);
  ASSERT_TRUE(cluster.ok());
  const std::string host = cluster.host();
  // The machine is region r1's manager and a public submission host.
  ASSERT_TRUE(cluster.replaceInConfig(host + ": type = machine\n",
                                      host + ": type = machine\n    region = r1\n    schedd_host = true\n"));
  ASSERT_TRUE(cluster.replaceInConfig("group1: type = machine_group\n",
                                      "group1: type = machine_group\n    region = r1\n\nr1: type = region\n"
                                      "    region_mgr_list = " + host + "\n"));
  const std::string dir = cluster.dir().path();
  harness::Process master({masterProgram(), "-f"}, dir + "/master.out");
  const std::string log = cluster.log();
  for (const char* port : {"NEGOTIATOR_PORT", "SCHEDD_STATUS_PORT", "STARTD_PORT", "RESMGR_PORT",
                           "REGMGR_PORT", "MASTER_PORT"})
    ASSERT_TRUE(harness::waitForPort("127.0.0.1", cluster.port(port), 60000))
        << port << "\n" << readFile(dir + "/master.out") << readFile(log);

  // The resource manager's master asks for the job-queue daemons at once.
  ASSERT_TRUE(waitFor([&] { return fileContains(log, "Requesting list of active schedds from central manager."); },
                      60000))
      << readFile(log);
  // Once the resource manager has named this machine's job-queue daemon, a
  // user gets it as the submission host: one array of one string.
  const std::string received = "Received 1 active schedds from central manager.";
  ASSERT_TRUE(waitFor([&] { return fileContains(log, received); }, 120000)) << readFile(log);
  auto ask = [&] {
    std::string answer;
    harness::run({"/usr/sbin/runuser", "-u", "varnuser1", "--", harness::program("vnpeer"), "send", "-h",
                  "127.0.0.1", "-p", cluster.var("MASTER_PORT"), "15", "eor", "?raw"},
                 answer);
    return answer;
  };
  std::string out = ask();
  if (out.find(xdrWords(host)) == std::string::npos) {
    // The list was being set as the line was written: the next answer.
    const int seen = harness::countLines(log, received);
    ASSERT_TRUE(waitFor([&] { return harness::countLines(log, received) > seen; }, 120000)) << readFile(log);
    out = ask();
  }
  EXPECT_NE(out.find(xdrWords(host)), std::string::npos) << out << "\n" << xdrWords(host);

  // A reset from another machine is refused.
  harness::run({harness::program("vnpeer"), "send", "-b", "127.0.0.2", "-h", "127.0.0.1", "-p",
                cluster.var("MASTER_PORT"), "36", "s:" + host, "i:219", "eor"},
               out);
  // One from a daemon of this machine reaches all five daemons, in order.
  harness::run({harness::program("vnpeer"), "send", "-h", "127.0.0.1", "-p", cluster.var("MASTER_PORT"), "36",
                "s:" + host, "i:219", "eor"},
               out);
  const std::string passing = "Passing the protocol reset of " + host + " (version 219) on to the ";
  ASSERT_TRUE(waitFor([&] { return lines(readFile(log), passing).size() >= 5; }, 60000)) << out << readFile(log);
  std::vector<std::string> got;
  for (const std::string& l : lines(readFile(log), passing)) got.push_back(l.substr(passing.size()));
  EXPECT_EQ(got, (std::vector<std::string>{"central manager.", "node daemon.", "job-queue daemon.",
                                           "resource manager.", "region manager."}))
      << readFile(log);
  EXPECT_EQ(harness::countLines(log, "@@@ ProtocolReset"), 1) << readFile(log);
  // Each daemon takes the version for that machine from its local master.
  const std::string reset = "The protocol version of " + host + " is reset to 219.";
  for (const char* daemon_log : {"NegotiatorLog", "StartLog", "SchedLog", "ResourceMgrLog", "RegionMgrLog"})
    EXPECT_TRUE(waitFor([&] { return fileContains(cluster.log(daemon_log), reset); }, 60000))
        << daemon_log << "\n" << readFile(cluster.log(daemon_log));
  // The refusal names the sender's host, looked up by its address first.
  const std::string refused = "refused: only a daemon of this machine may reset a protocol version.";
  EXPECT_TRUE(waitFor([&] { return fileContains(log, refused); }, 60000)) << readFile(log);

  master.signal(SIGTERM);
  EXPECT_NE(master.wait(120000), -1);
}
