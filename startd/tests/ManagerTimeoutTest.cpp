// A manager silent for longer than its time-out is reported to the master
// of the node's machine: 66 with the central manager's name, 197 with the
// region manager's; a silence of exactly the time-out sends nothing.  The
// master here is vnpeer listening on the master port.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "lib/trans/MachineQueueTable.h"
#include "startd/core/Startd.h"
#include "tests/harness/StartdProgramFixture.h"

using namespace startd;

using namespace startd_program;

TEST(ManagerTimeout, ASilenceLongerThanTheTimeOutGoesToTheMaster) {
  ASSERT_TRUE(harness::mungeRunning());
  harness::TempDir t;
  int port = harness::freePort();
  std::string log = t.file("master.log"), script = t.file("master.script");
  std::ofstream(script) << "66: ?s\n197: ?s\n";
  harness::Process master({harness::program("vnpeer"), "listen", "-a", "127.0.0.1", "-p", std::to_string(port),
                           "-l", log, "-s", script},
                          t.file("master.out"));
  ASSERT_TRUE(harness::waitForPort("127.0.0.1", port));
  MachineQueueTable::setMasterPort(port);

  Startd sd;
  sd.hostname = "127.0.0.1";
  sd.local_machine = new StartdMachine("127.0.0.1");
  sd.local_machine->get_ref("test");
  sd.cm_recovery_timeout = 30;
  sd.regmgr_recovery_timeout = 40;

  struct Case {
    bool central;
    int seconds;
    int sent;  // connections to the master after the call
  } cases[] = {{true, 30, 0}, {true, 31, 1}, {false, 40, 1}, {false, 41, 2}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.seconds));
    if (k.central)
      sd.cmRecovery("cm.example", k.seconds);
    else
      sd.regmgrRecovery("regmgr.example", k.seconds);
    EXPECT_TRUE(waitFor([&] { return count(slurp(log), "CONNECTION command=") == k.sent; })) << slurp(log);
  }
  std::string got = slurp(log);
  EXPECT_TRUE(contains(got, "CONNECTION command=66")) << got;
  EXPECT_TRUE(contains(got, "cm.example")) << got;
  EXPECT_TRUE(contains(got, "CONNECTION command=197")) << got;
  EXPECT_TRUE(contains(got, "regmgr.example")) << got;
  // The queue's thread ends its transactions on the daemon's semaphore: end
  // the queues before the daemon goes.
  MachineQueueTable::shutdownAll(2000);
  MachineQueueTable::setMasterPort(0);
}
