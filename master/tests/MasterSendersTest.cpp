// Who may send the master each command of its list: every number from each
// kind of sender, checked against its row's rule.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "lib/trans/AllCommands.h"
#include "lib/trans/CommandRow.h"
#include "master/tests/MasterFixture.h"
#include "tests/harness/SenderTable.h"

using namespace mastertest;

namespace {

const harness::SenderRow kRows[] = {
#define VN_COMMAND(command, name, cls, rule, lock) VN_SENDER_ROW(command, name, rule)
#include "master/MasterCommands.def"
#undef VN_COMMAND
};

TEST(MasterSenders, EveryCommandFromEveryKindOfSender) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (to send as other users)";
  ASSERT_TRUE(harness::mungeRunning());
  // The managers are elsewhere and no daemon runs here: the master only
  // serves its port.  The daemon user is root; varn is the administrator.
  MasterCluster cluster({"CENTRAL_MANAGER_LIST=otherhost", "RESOURCE_MGR_LIST=otherhost",
                         "MASTER_DEBUG=D_FULLDEBUG", "VARN_ADMIN=varn"});
  ASSERT_TRUE(cluster.ok());
  harness::Process master({masterProgram(), "-f"}, cluster.dir().file("master.out"));
  ASSERT_TRUE(harness::waitForPort("127.0.0.1", cluster.port("MASTER_PORT"), 60000))
      << harness::readFile(cluster.log());
  const harness::Sender senders[] = {
      {"an ordinary user", "varnuser1", "", sender::AnyUser},
      {"an administrator", "varn", "", sender::AnyUser | sender::Administrator},
      {"the daemon user here", "", "", sender::AnyUser | sender::DaemonUser | sender::ClusterDaemon},
      {"the daemon user on an unconfigured machine", "", "127.0.0.3", sender::AnyUser},
  };
  EXPECT_EQ(sizeof kRows / sizeof kRows[0], 27u);
  harness::SenderTable table({"-h", "127.0.0.1", "-p", cluster.var("MASTER_PORT")}, cluster.log());
  for (const harness::SenderRow& r : kRows) {
    for (const harness::Sender& s : senders) {
      SCOPED_TRACE(std::string(r.name) + " from " + s.what);
      bool passed = false;
      ASSERT_TRUE(table.check(r, s, passed)) << harness::readFile(cluster.log());
      EXPECT_EQ(passed, (r.rule & s.passes) != 0) << harness::readFile(cluster.log());
    }
  }
  master.signal(SIGTERM);
  EXPECT_NE(master.wait(120000), -1);
}

}  // namespace
