// Who may send the node daemon each command of its list: every served
// number from each kind of sender, checked against its row's rule.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "lib/trans/AllCommands.h"
#include "lib/trans/CommandRow.h"
#include "tests/harness/StartdProgramFixture.h"
#include "tests/harness/SenderTable.h"

using namespace startd_program;

namespace {

// The served rows (a named number without a class is refused before any
// rule: not served here).
const harness::SenderRow kRows[] = {
#define VN_COMMAND(command, name, cls, rule, lock) VN_SENDER_ROW(command, name, rule)
#define VN_COMMAND_NAMED(command, name)
#include "startd/core/StartdCommands.def"
#undef VN_COMMAND_NAMED
#undef VN_COMMAND
};

TEST(StartdSenders, EveryCommandFromEveryKindOfSender) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (to send as other users)";
  ASSERT_TRUE(harness::mungeRunning());
  // The daemon user is root; varn is the administrator; this
  // machine is the central manager.
  Cluster c({"STARTD_DEBUG=D_DAEMON D_FULLDEBUG", "VARN_ADMIN=varn"});
  Daemon d(c, "varn_test_startd_senders_" + std::to_string(getpid()));
  const std::string port = c.v.at("STARTD_PORT");
  ASSERT_TRUE(waitFor([&] { return c.started(); }) && harness::waitForPort("127.0.0.1", std::atoi(port.c_str())))
      << slurp(c.log());
  const unsigned here = sender::kAllKinds & ~(sender::OtherClusterDaemon | sender::Administrator | sender::PeerCluster);
  const harness::Sender senders[] = {
      {"an ordinary user", "varnuser1", "", sender::AnyUser},
      {"an administrator", "varn", "", sender::AnyUser | sender::Administrator},
      {"the daemon user here", "", "", here},
      {"the daemon user on an unconfigured machine", "", "127.0.0.3", sender::AnyUser},
  };
  EXPECT_EQ(sizeof kRows / sizeof kRows[0], 50u);
  harness::SenderTable table({"-h", "127.0.0.1", "-p", port}, c.log());
  for (const harness::SenderRow& r : kRows) {
    for (const harness::Sender& s : senders) {
      SCOPED_TRACE(std::string(r.name) + " from " + s.what);
      bool passed = false;
      ASSERT_TRUE(table.check(r, s, passed)) << slurp(c.log());
      EXPECT_EQ(passed, (r.rule & s.passes) != 0);
    }
  }
}

}  // namespace
