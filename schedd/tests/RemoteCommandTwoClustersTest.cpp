// A user command at alpha aimed at cluster beta, across the two real
// job-queue daemons of TwoClusters: the command (a child process of the
// user, so that its connection proves him) sends 135 to alpha's outbound
// daemon and waits on that connection; alpha stamps the parameters with its
// command key and sends them over TLS to beta's inbound daemon (142), whose
// hub maps the user and relays the cancel or hold to beta's central
// manager.  The outcome comes back the same way, and the command prints
// "The remote command has been sent to the central manager in cluster beta."
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lib/model/RemoteCmdParms.h"
#include "lib/model/UserJobParms.h"
#include "lib/model/VnHoldParms.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/VN_RouteDaemon.h"
#include "lib/net/VnStream.h"
#include "lib/process/SubmitReturn.h"
#include "lib/trans/AllCommands.h"
#include "schedd/tests/CommandKeys.h"
#include "schedd/tests/RemoteCommandAs.h"
#include "schedd/tests/TwoClusters.h"

namespace {

using namespace remotetest;
using harness::fileContains;
using harness::waitFor;

// From alpha, a cancel and a hold of a job queued at beta reach beta's
// central manager through both gateways, each once, and the waiting
// command hears that they did.
TEST(RemoteCommandTwoClusters, ACancelAndAHoldFromAlphaReachBetasCentralManagerAndTheCommandHearsSo) {
  std::string why;
  if (!usable(why)) GTEST_SKIP() << why;
  TwoClusters t;
  ASSERT_TRUE(t.startWithKeys(false));
  ASSERT_TRUE(t.startBeta("39: ?raw i:0 eor\n40: ?raw i:0 eor\n")) << t.everything();

  struct Case {
    const char* what;
    CmdParms* p;
    int command;
  };
  const std::string job = std::string(kBetaHost) + ".1";
  const Case cases[] = {
      {"cancel", requestFor<CancelParms>(job), RemoveCmd},
      {"hold", requestFor<VnHoldParms>(job), HoldCmd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome o = commandAs("varnuser1", t.alpha.c.streamPort(), *c.p);
    c.p->rel_ref("test");
    EXPECT_EQ(o.ack, 0) << t.everything();
    EXPECT_EQ(o.rc, 1) << t.everything();
    EXPECT_EQ(o.text, "The remote command has been sent to the central manager in cluster beta.") << t.everything();
    EXPECT_TRUE(waitFor([&] { return t.beta.c.peerConnections(t.beta.c.cmLog(), c.command) == 1; }))
        << t.everything();
  }
  // Beta's hub took the command as alpha's varnuser1, from alpha's gateway.
  EXPECT_TRUE(fileContains(t.beta.c.log(), "Reply to the command on")) << t.everything();
  EXPECT_FALSE(fileContains(t.beta.c.log(), "is refused")) << t.everything();
  // alpha's central manager heard nothing of it.
  EXPECT_EQ(t.alpha.c.peerConnections(t.alpha.c.cmLog(), RemoveCmd), 0);
  EXPECT_EQ(t.alpha.c.peerConnections(t.alpha.c.cmLog(), HoldCmd), 0);
}

// With beta a whole cluster, a job of varnuser1 sent there from alpha runs
// at beta; his cancel from alpha goes through both gateways to beta's
// central manager, whose order ends the job: its task ends, its history
// record at beta says REMOVED, and the command hears that the cancel was
// sent.
TEST(RemoteCommandTwoClusters, ACancelFromAlphaEndsAJobRunningAtBeta) {
  std::string why;
  if (!usable(why)) GTEST_SKIP() << why;
  TwoClusters t(true, 0, Beta::Running);
  ASSERT_TRUE(t.startWithKeys());

  std::string out;
  ASSERT_EQ(t.submit("#!/bin/sh\n#VNR job_name = long\n#VNR output = long.out\n#VNR error = long.err\n"
                     "#VNR notification = never\n#VNR cluster_list = beta\necho $$ > long.pid\nexec sleep 600\n",
                     out),
            0)
      << out << t.everything();
  const std::string job = t.alpha.c.var("HOST") + ".1", step = job + ".0";
  const int task = t.notedTask("long");
  ASSERT_GT(task, 0) << t.everything();
  ASSERT_TRUE(harness::alive(task));

  CancelParms* p = requestFor<CancelParms>(job);
  const Outcome o = commandAs("varnuser1", t.alpha.c.streamPort(), *p);
  p->rel_ref("test");
  EXPECT_EQ(o.ack, 0) << t.everything();
  EXPECT_EQ(o.rc, 1) << t.everything();
  EXPECT_EQ(o.text, "The remote command has been sent to the central manager in cluster beta.") << t.everything();

  EXPECT_TRUE(waitFor([&] { return !harness::alive(task); }, 120000)) << t.everything();
  const std::vector<std::string> records = t.betaRecordsOf(step);
  ASSERT_EQ(records.size(), 1u) << t.everything();
  EXPECT_EQ(records.back().rfind("REMOVED", 0), 0u) << records.back() << t.everything();
  EXPECT_TRUE(fileContains(t.beta.c.log(), "TERMINATE_STEP: Step " + step + " will be terminated by TERMINATE_BY_REMOVE."))
      << t.everything();
  // Nothing of it came back to alpha's queue or its central manager.
  EXPECT_EQ(t.alpha.c.peerConnections(t.alpha.c.cmLog(), RemoveCmd), 0);
  EXPECT_EQ(t.alpha.c.peerConnections(t.alpha.c.cmLog(), 7), 0);
}

}  // namespace
