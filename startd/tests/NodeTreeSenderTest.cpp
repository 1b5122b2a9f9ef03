// The node tree's messages on a real Varn_startd come only from the
// cluster's daemons: a hierarchical message (103), a gathered status (158)
// and gathered accounting (160) sent by an ordinary user are refused before
// anything of them is read; the same sent as root reach their handlers
// (which then find nothing they can use in them).
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "lib/trans/AllCommands.h"
#include "tests/harness/StartdProgramFixture.h"

using namespace startd_program;

namespace {

TEST(NodeTreeSender, OnlyTheClustersDaemonsAreServed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (to send as another user)";
  ASSERT_TRUE(harness::mungeRunning());
  struct passwd* pw = getpwnam("varnuser1");
  if (!pw) GTEST_SKIP() << "no user varnuser1";
  const std::string uid = std::to_string(pw->pw_uid);
  Cluster c({"STARTD_DEBUG=D_DAEMON D_FULLDEBUG D_HIERARCHY"});
  Daemon d(c, "varn_test_treesender_" + std::to_string(getpid()));
  const std::string port = c.v.at("STARTD_PORT");
  ASSERT_TRUE(waitFor([&] { return c.started(); }) && harness::waitForPort("127.0.0.1", std::atoi(port.c_str())))
      << slurp(c.log());
  const std::string step = c.v.at("HOST") + ".77.0";
  struct Case {
    int command;
    std::string refused;   // the start of the refusal line
    std::string received;  // what the handler logs once it reads
  };
  const std::vector<Case> cases = {
      {HierarchicalMessageCmd, "Hierarchical message from ", "cannot read the hierarchical message."},
      {HierarchicalStatusCmd, "H_STATUS_RECEIVE: report from ", "H_STATUS_RECEIVE: Received step-id(" + step + ")"},
      {HierarchicalAcctCmd, "H_ACCT_RECEIVE: report from ", "H_ACCT_RECEIVE: Received step-id(" + step + ")"},
      {PingCmd, "OpenStream from ", "@@@ Received OpenStream from "},
      {NTBLAlertCmd, "AlertNTBLSoucres: notice from ", "AlertNTBLSoucres: Unable to locate job data for step " + step},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.command);
    std::vector<std::string> send = {harness::program("vnpeer"), "send", "-h", "127.0.0.1", "-p", port,
                                     std::to_string(k.command), "s:" + step, "i:0", "eor"};
    // As an ordinary user: refused, nothing read.
    std::vector<std::string> as_user = {"/usr/sbin/runuser", "-u", "varnuser1", "--"};
    as_user.insert(as_user.end(), send.begin(), send.end());
    std::string out;
    harness::run(as_user, out, 20000);
    const std::regex line(k.refused + "[^ ]+ refused: the sender \\(uid " + uid +
                          "\\) is not a daemon of the cluster\\.");
    auto refusals = [&] {
      const std::string log = slurp(c.log());
      return std::distance(std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator());
    };
    EXPECT_TRUE(waitFor([&] { return refusals() == 1; })) << slurp(c.log());
    EXPECT_FALSE(contains(slurp(c.log()), k.received));
    // As root: past the check, to the handler.
    harness::run(send, out, 20000);
    EXPECT_TRUE(waitFor([&] { return contains(slurp(c.log()), k.received); })) << slurp(c.log());
    EXPECT_EQ(refusals(), 1);
  }
}

}  // namespace
