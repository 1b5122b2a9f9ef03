// A job query and a machine query at alpha aimed at cluster beta, across
// the two real job-queue daemons of TwoClusters: the command sends 135 to
// alpha's outbound daemon, beta's hub relays the query to beta's central
// manager (a stand-in answering with one job and one machine of beta), and
// the answer's objects come back to the command through alpha; so does
// beta's answer to the multicluster query.
#include <gtest/gtest.h>

#include <string>

#include "lib/model/Job.h"
#include "lib/model/QueryParms.h"
#include "lib/model/VnMCluster.h"
#include "lib/model/VnMachine.h"
#include "schedd/mcluster/RemoteQueryRelays.h"
#include "schedd/tests/CommandKeys.h"
#include "schedd/tests/RemoteCommandAs.h"
#include "schedd/tests/TwoClusters.h"

namespace {

using namespace remotetest;
using harness::fileContains;

const char kAlphaKey[] = "alpha's command key, 32 bytes or more, shared";
const char kBetaKey[] = "beta's command key, 32 bytes or more, shared";

TEST(RemoteQueryTwoClusters, AJobAndAMachineQueryFromAlphaReturnBetasObjectsToTheCommand) {
  std::string why;
  if (!usable(why)) GTEST_SKIP() << why;
  TwoClusters t;
  ASSERT_TRUE(t.ok) << t.why;
  testutil::writeCommandKey(t.alpha.release.path(), "alpha", kAlphaKey);
  testutil::writeCommandKey(t.beta.release.path(), "alpha", kAlphaKey);
  testutil::writeCommandKey(t.beta.release.path(), "beta", kBetaKey);
  ASSERT_TRUE(t.start(false)) << t.everything() << t.alpha.c.output();
  const std::string job = std::string(kBetaHost) + ".7";
  // Beta's central manager knows one job and one machine.
  ASSERT_TRUE(t.startBeta("31: ?raw o:" + std::to_string(VN_JobType) + "{" + std::to_string(VN_VarJobId) + "=s:" + job +
                          "} i:29 i:9 eor\n32: ?raw o:" + std::to_string(VN_MachineType) + "{" +
                          std::to_string(VN_VarMachineName) + "=s:betanode1} i:29 i:9 eor\n"))
      << t.everything();

  struct Case {
    const char* what;
    int command;
    std::string name;
  };
  const Case cases[] = {{"jobs", QueryJobsCmd, job}, {"machines", QueryMachinesCmd, "betanode1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QueryParms* q = requestFor<QueryParms>(job);
    q->query_flags = QueryParms::QUERY_ALL;
    q->remote_cmd_parms->orig_cmd = c.command;
    const Outcome o = commandAs("varnuser1", t.alpha.c.streamPort(), *q);
    q->rel_ref("test");
    EXPECT_EQ(o.ack, 0) << t.everything();
    EXPECT_EQ(o.rc, 0) << o.text << t.everything();
    schedd::QueryReturnData reply(c.command);
    ASSERT_TRUE(reply.decode(o.objects)) << t.everything();
    ASSERT_EQ(reply.objects.size(), 1u) << t.everything();
    if (c.command == QueryJobsCmd) EXPECT_EQ(std::string(static_cast<Job*>(reply.objects[0])->job_id.c_str()), c.name);
    else EXPECT_EQ(std::string(static_cast<VnMachine*>(reply.objects[0])->name.c_str()), c.name);
    EXPECT_EQ(t.beta.c.peerConnections(t.beta.c.cmLog(), c.command), 1);
  }

  // The multicluster query describes both clusters: beta's own object
  // first, then alpha, and beta's daemon's version text.
  QueryParms* q = requestFor<QueryParms>(job);
  q->remote_cmd_parms->orig_cmd = QueryMClusterCmd;
  const Outcome o = commandAs("varnuser1", t.alpha.c.streamPort(), *q);
  q->rel_ref("test");
  EXPECT_EQ(o.ack, 0) << t.everything();
  EXPECT_EQ(o.rc, 0) << o.text << t.everything();
  schedd::QueryReturnData clusters(QueryMClusterCmd);
  ASSERT_TRUE(clusters.decode(o.objects)) << t.everything();
  std::vector<std::string> names;
  for (Context* c : clusters.objects) names.emplace_back(static_cast<VnMCluster*>(c)->_name.c_str());
  EXPECT_EQ(names, (std::vector<std::string>{"beta", "alpha"})) << t.everything();
  EXPECT_NE(clusters.version.find("  231"), std::string::npos) << clusters.version;

  EXPECT_FALSE(fileContains(t.beta.c.log(), "is refused")) << t.everything();
  EXPECT_EQ(t.alpha.c.peerConnections(t.alpha.c.cmLog(), QueryJobsCmd), 0);
}

}  // namespace
