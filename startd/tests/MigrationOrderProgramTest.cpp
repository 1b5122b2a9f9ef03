// Migrate orders (238) reach a real Varn_startd as the arrival node of a
// migration; the departure node is the same daemon (its node-daemon queue
// to its own machine) or a machine nobody knows.  vnpeer plays the
// job-queue daemon that sends the orders and takes the updates (239).
//   - A step the departure holds comes back whole (job, place in the tree);
//     already active here, it is not entered twice and nothing is reported;
//     the departure's step runs on unchanged.
//   - A step the departure does not hold, an unknown departure node and an
//     empty from list each end in one MIGRATE_END / MIGRATE_FAILED update,
//     answered 1; the data request's failure carries its text.
//   - A step of another job-queue daemon's job is neither moved nor removed.
//   - An abort is answered 0, removes the step and reports the end.
//   - An order that cannot be read is answered 0 and reports nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "lib/model/Job.h"
#include "tests/harness/StartOrder.h"
#include "tests/harness/StartdProgramFixture.h"

namespace fs = std::filesystem;
using namespace startd_program;

namespace {

const std::string kStarterScript = std::string(VARN_SOURCE_DIR) + "/startd/tests/fixtures/starter/test_starter";

struct MigrationNode {
  Cluster c{{"STARTER=" + kStarterScript, "STARTD_DEBUG=D_DAEMON D_FULLDEBUG D_CKPT"}};
  std::string starters = c.dir + "/starters";
  std::string schedd_log = c.dir + "/schedd.peer.log";
  std::vector<harness::Process> schedd;
  MigrationNode() {
    fs::create_directories(starters);
    const std::string script = c.dir + "/schedd.script";
    std::ofstream(script) << "239: ?o i:1 eor\n63: ?raw i:1 eor\n";
    for (const char* p : {"SCHEDD_PORT", "SCHEDD_STATUS_PORT"})
      schedd.emplace_back(std::vector<std::string>{harness::program("vnpeer"), "listen", "-p", c.v.at(p), "-l",
                                                   schedd_log + "." + p, "-s", script},
                          schedd_log + "." + p + ".out");
  }
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"VARN_TEST_STARTER_DIR", starters},
            {"VARN_TEST_VNPEER", harness::program("vnpeer")},
            {"VARN_TEST_STARTD_SOCKET", c.v.at("COMM") + "/Varn_startd_unix_stream"}};
  }
  std::string host() const { return c.v.at("HOST"); }
  int port() const { return std::atoi(c.v.at("STARTD_PORT").c_str()); }
  std::string updates() const {
    return slurp(schedd_log + ".SCHEDD_PORT") + slurp(schedd_log + ".SCHEDD_STATUS_PORT");
  }
  int updateCount() const { return count(updates(), "CONNECTION command=239 "); }
  // An order of `type` for `sid` from `from` (names separated by ";"), as
  // the job-queue daemon; vnpeer's output with the answer.
  std::string order(int type, const std::string& sid, const std::string& from) {
    std::string obj = "o:215{37005=s:" + sid + ",155002=s:42,155003=i:" + std::to_string(type) + ",155007=sa:" + from +
                      ",155008=sa:}";
    std::string out;
    harness::run({harness::program("vnpeer"), "send", "-h", "127.0.0.1", "-p", std::to_string(port()), "238", obj,
                  "eor", "?i"},
                 out, 30000);
    return out;
  }
  std::string everything() const {
    return "--- StartLog\n" + slurp(c.log()) + "\n--- stderr\n" + slurp(c.dir + "/stderr") + "\n--- updates\n" +
           updates();
  }
};

TEST(MigrationOrderProgram, ArrivalAsksTheDepartureAndReportsEveryFailure) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (the node daemon's starters and users)";
  ASSERT_TRUE(harness::mungeRunning());
  MigrationNode n;
  Daemon d(n.c, "varn_test_migration_" + std::to_string(getpid()), {}, n.env());
  ASSERT_TRUE(waitFor([&] { return n.c.started(); }) && harness::waitForPort("127.0.0.1", n.port()))
      << n.everything();
  const harness::StartJob job{.host = n.host(), .number = 1, .dispatch = 1700000000};
  const std::string sid = harness::startStepId(job);
  ASSERT_EQ(harness::startOrder(n.port(), job), 1) << n.everything();
  const std::regex started("JOB_START: Step " + std::regex_replace(sid, std::regex("\\."), "\\.") +
                           ": Starting\\. Starter process id = ([0-9]+)");
  // The match is taken from the log it was made in, while that text lives.
  int starter = 0;
  ASSERT_TRUE(waitFor([&] {
    const std::string log = slurp(n.c.log());
    std::smatch m;
    if (!std::regex_search(log, m, started)) return false;
    starter = std::atoi(m[1].str().c_str());
    return true;
  })) << n.everything();

  // The departure holds the step: it sends it whole; already active here,
  // it is neither entered again nor reported.
  std::string out = n.order(0, sid, n.host());
  EXPECT_TRUE(contains(out, "int 1")) << out;
  ASSERT_TRUE(waitFor([&] {
    return contains(slurp(n.c.log()), "StartdSendMigrationDataInboundTransaction::do_command: Sent job object of step " +
                                          sid + " successfully.");
  })) << n.everything();
  EXPECT_TRUE(waitFor([&] {
    return contains(slurp(n.c.log()), "StartdSendMigrationDataOutboundTransaction::do_command: Parent node is set to");
  })) << n.everything();
  EXPECT_TRUE(contains(slurp(n.c.log()), "is already active on this node.")) << n.everything();
  EXPECT_EQ(n.updateCount(), 0) << n.everything();
  EXPECT_EQ(kill(starter, 0), 0);

  // Failures, each one update to the orderer.
  struct Case {
    const char* what;
    int type;
    std::string step, from, text;
  };
  const std::vector<Case> failures = {
      {"a step the departure does not hold", 0, n.host() + ".9.0", n.host(),
       "StartdSendMigrationDataOutboundTransaction::do_command: Unable to locate job data for step " + n.host() +
           ".9.0."},
      {"a resume from an unknown departure", 2, sid, "nosuchnode.invalid",
       "Unable to send migrate update transaction to Startd on nosuchnode.invalid, machine object not found."},
      {"an empty from list", 0, sid, "", "Unable to send migrate update transaction to Startd on , machine object"},
  };
  int updates = 0;
  for (const Case& f : failures) {
    SCOPED_TRACE(f.what);
    out = n.order(f.type, f.step, f.from);
    EXPECT_TRUE(contains(out, "int 1")) << out;
    ++updates;
    EXPECT_TRUE(waitFor([&] { return n.updateCount() == updates; })) << n.everything();
    EXPECT_TRUE(contains(slurp(n.c.log()), f.text)) << n.everything();
  }
  const std::string u = n.updates();
  // MIGRATE_END, MIGRATE_FAILED, from a node daemon, the step named.
  EXPECT_EQ(count(u, ",156002=2,"), updates) << u;
  EXPECT_EQ(count(u, ",156006=1,"), updates) << u;
  EXPECT_EQ(count(u, ",156011=1}"), updates) << u;
  // The data request's failure carries its text, the order's own none.
  EXPECT_TRUE(contains(u, "156008=StartdSendMigrationDataOutboundTransaction::do_command: Unable to locate job data for "
                          "step " + n.host() + ".9.0.")) << u;
  EXPECT_EQ(count(u, ",156008=,"), updates - 1) << u;

  // A step of another job-queue daemon's job is neither moved nor removed
  // on this one's order.
  const harness::StartJob theirs_spec{.host = n.host(), .number = 2, .dispatch = 1700000000};
  const std::string theirs = harness::startStepId(theirs_spec);
  Job* other = harness::makeStartJob(theirs_spec);
  ASSERT_NE(other, nullptr);
  other->schedd_host = "othersched";
  ASSERT_EQ(harness::sendStartOrder(n.port(), other), 1) << n.everything();
  other->rel_ref("makeJob");
  out = n.order(0, theirs, n.host());
  EXPECT_TRUE(contains(out, "int 1")) << out;
  ++updates;
  EXPECT_TRUE(waitFor([&] { return n.updateCount() == updates; })) << n.everything();
  EXPECT_TRUE(contains(n.updates(), "The job step " + theirs + " is not managed by the Schedd on")) << n.updates();
  out = n.order(1, theirs, "");
  EXPECT_TRUE(contains(out, "int 0")) << out;
  EXPECT_TRUE(waitFor([&] {
    return contains(slurp(n.c.log()), "MIGRATE_ABORT for step " + theirs + " from " + n.host() +
                                          " is ignored: not the step's Schedd.");
  })) << n.everything();
  EXPECT_FALSE(contains(slurp(n.c.log()), "terminate_job: termination ordered for step " + theirs));

  // An order that cannot be read: answered 0, nobody told.
  harness::run({harness::program("vnpeer"), "send", "-h", "127.0.0.1", "-p", std::to_string(n.port()), "238",
                "i:7", "eor", "?i"},
               out, 30000);
  EXPECT_TRUE(contains(out, "int 0")) << out;

  // The abort removes the step and reports the end.
  out = n.order(1, sid, "");
  EXPECT_TRUE(contains(out, "int 0")) << out;
  ++updates;
  EXPECT_TRUE(waitFor([&] { return n.updateCount() == updates; })) << n.everything();
  EXPECT_TRUE(contains(slurp(n.c.log()), "received MIGRATE_ABORT for step " + sid)) << n.everything();
  EXPECT_TRUE(waitFor([&] { return contains(slurp(n.c.log()), "terminate_job: termination ordered for step " + sid); }))
      << n.everything();
  EXPECT_EQ(n.updateCount(), updates);
  EXPECT_TRUE(d.stop());
}

}  // namespace
