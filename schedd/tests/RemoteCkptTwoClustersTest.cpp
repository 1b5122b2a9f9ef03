// A checkpoint request of alpha's user for his job running at beta, across
// the two real clusters of TwoClusters: the command waits at alpha's
// outbound daemon (135), beta's hub relays the order to the job's
// job-queue daemon (94), which orders the checkpoint from the step's node
// daemon; the result comes back from the job's daemon to the hub (146) and
// through alpha to the waiting command.  The step's node daemon cannot take
// the checkpoint (the job runs under the plain starter, with a stand-in of
// the checkpoint product's library), so the result is a checkpoint that did
// not start, with the node daemon's reason; the job goes on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "lib/model/CkptParms.h"
#include "lib/model/RemoteCmdParms.h"
#include "schedd/tests/CommandKeys.h"
#include "schedd/tests/RemoteCommandAs.h"
#include "schedd/tests/TwoClusters.h"

namespace {

using namespace remotetest;
using harness::fileContains;
using harness::waitFor;

const char kAlphaKey[] = "alpha's command key, 32 bytes or more, shared";
const char kBetaKey[] = "beta's command key, 32 bytes or more, shared";

TEST(RemoteCkptTwoClusters, ACheckpointFromAlphaThatWaitsHearsTheResultFromBeta) {
  std::string why;
  if (!usable(why)) GTEST_SKIP() << why;
  // Beta's node daemon starts checkpointable steps where the checkpoint
  // product's library is installed: a stand-in file is.
  harness::TempDir lib;
  std::ofstream(lib.file("libvexa.so")) << "";
  ::setenv("VARN_CKPT_LIBRARY", lib.file("libvexa.so").c_str(), 1);
  TwoClusters t(true, 0, Beta::Running);
  ASSERT_TRUE(t.ok) << t.why;
  testutil::writeCommandKey(t.alpha.release.path(), "alpha", kAlphaKey);
  testutil::writeCommandKey(t.beta.release.path(), "alpha", kAlphaKey);
  testutil::writeCommandKey(t.beta.release.path(), "beta", kBetaKey);
  ASSERT_TRUE(t.start()) << t.everything() << t.alpha.c.output();

  std::string out;
  ASSERT_EQ(t.submit("#!/bin/sh\n#VNR job_name = ckpt\n#VNR output = ckpt.out\n#VNR error = ckpt.err\n"
                     "#VNR notification = never\n#VNR checkpoint = yes\n#VNR cluster_list = beta\n"
                     "echo $$ > ckpt.pid\nexec sleep 600\n",
                     out),
            0)
      << out << t.everything();
  const std::string step = t.alpha.c.var("HOST") + ".1.0";
  const int task = t.notedTask("ckpt");
  ASSERT_GT(task, 0) << t.everything();

  auto* p = new CkptParms();
  p->get_ref("test");
  p->step_id = step.c_str();
  p->wait_option = CkptParms::WAIT;
  auto* rp = new RemoteCmdParms();
  rp->remote_cluster = "beta";
  rp->target_host = kBetaHost;
  p->setRemoteCmdParms(rp);
  const Outcome o = commandAs("varnuser1", t.alpha.c.streamPort(), *p);
  p->rel_ref("test");
  EXPECT_EQ(o.ack, 0) << t.everything();
  EXPECT_EQ(o.rc, 0) << o.text << t.everything();
  EXPECT_EQ(o.text.rfind("The checkpoint of job step " + step + " did not start. ", 0), 0u) << o.text
                                                                                           << t.everything();
  EXPECT_NE(o.text.find("6381-839"), std::string::npos) << o.text;
  // The result came from the job's daemon to beta's hub, and nothing was
  // refused on the way.
  EXPECT_TRUE(fileContains(t.beta.c.log(), step + " Received CkptUpdate, event = CKPT_START_FAIL")) << t.everything();
  EXPECT_FALSE(fileContains(t.beta.c.log(), "is refused")) << t.everything();
  EXPECT_TRUE(harness::alive(task));
}

}  // namespace
