// Who may send the job-queue daemon each command of its list: every number
// from each kind of sender, checked against its row's rule.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "lib/trans/AllCommands.h"
#include "lib/trans/CommandRow.h"
#include "schedd/tests/ScheddTestCluster.h"
#include "tests/harness/SenderTable.h"

namespace {

const harness::SenderRow kRows[] = {
#define VN_COMMAND(command, name, cls, rule, lock) VN_SENDER_ROW(command, name, rule)
#include "schedd/core/ScheddCommands.def"
#undef VN_COMMAND
};

TEST(ScheddSenders, EveryCommandFromEveryKindOfSender) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (to send as other users)";
  ASSERT_TRUE(harness::mungeRunning());
  // The daemon user is root; varn is the administrator; this
  // machine is the central manager (a listener stands in for it and for
  // the resource manager).
  testutil::ScheddTestCluster c({"SCHEDD_DEBUG=D_FULLDEBUG", "VARN_ADMIN=varn"});
  ASSERT_TRUE(c.startPeers());
  ASSERT_TRUE(c.startSchedd());
  const unsigned here = sender::kAllKinds & ~(sender::OtherClusterDaemon | sender::Administrator | sender::PeerCluster);
  const harness::Sender senders[] = {
      {"an ordinary user", "varnuser1", "", sender::AnyUser},
      {"an administrator", "varn", "", sender::AnyUser | sender::Administrator},
      {"the daemon user here", "", "", here},
      {"the daemon user on an unconfigured machine", "", "127.0.0.3", sender::AnyUser},
  };
  EXPECT_EQ(sizeof kRows / sizeof kRows[0], 85u);
  harness::SenderTable table({"-h", "127.0.0.1", "-p", c.var("SCHEDD_PORT")}, c.log());
  for (const harness::SenderRow& r : kRows) {
    for (const harness::Sender& s : senders) {
      SCOPED_TRACE(std::string(r.name) + " from " + s.what);
      bool passed = false;
      ASSERT_TRUE(table.check(r, s, passed)) << harness::readFile(c.log());
      EXPECT_EQ(passed, (r.rule & s.passes) != 0);
    }
  }
}

}  // namespace
