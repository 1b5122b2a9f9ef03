// A job query and a machine query at alpha aimed at cluster beta, across
// the two real job-queue daemons of TwoClusters: the command sends 135 to
// alpha's outbound daemon, beta's hub relays the query to beta's central
// manager (a stand-in answering with one job and one machine of beta), and
// the answer's objects come back to the command through alpha; so does
// beta's answer to the multicluster query.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/model/Job.h"
#include "lib/model/JobSummary.h"
#include "lib/model/QueryParms.h"
#include "lib/model/VnMCluster.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnMachine.h"
#include "lib/model/VnMachineGroup.h"
#include "schedd/mcluster/RemoteQueryRelays.h"
#include "schedd/tests/CommandKeys.h"
#include "schedd/tests/RemoteCommandAs.h"
#include "schedd/tests/TwoClusters.h"

namespace {

using namespace remotetest;
using harness::fileContains;

// Alpha's varnuser1 asks beta the query `command` with `flags` (and the
// hosts of QUERY_HOST), and waits for its outcome.
Outcome query(TwoClusters& t, int command, int flags, const std::vector<std::string>& hosts = {}) {
  QueryParms* q = requestFor<QueryParms>(std::string(kBetaHost) + ".7");
  q->query_flags = flags;
  for (const std::string& h : hosts) q->host_list.insert(string(h.c_str()));
  q->remote_cmd_parms->orig_cmd = command;
  const Outcome o = commandAs("varnuser1", t.alpha.c.streamPort(), *q);
  q->rel_ref("test");
  return o;
}

TEST(RemoteQueryTwoClusters, AJobAndAMachineQueryFromAlphaReturnBetasObjectsToTheCommand) {
  std::string why;
  if (!usable(why)) GTEST_SKIP() << why;
  TwoClusters t;
  ASSERT_TRUE(t.startWithKeys(false));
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
    const Outcome o = query(t, c.command, QueryParms::QUERY_ALL);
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
  const Outcome o = query(t, QueryMClusterCmd, 0);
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

// Beta running whole: from alpha, its real central manager answers the
// cluster, machine-group and job-queue summary queries through both
// gateways, and a query's selection narrows the answer.
TEST(RemoteQueryTwoClusters, TheClusterGroupAndSummaryQueriesFromAlphaReturnBetasObjects) {
  std::string why;
  if (!usable(why)) GTEST_SKIP() << why;
  TwoClusters t(true, 0, Beta::Running);
  ASSERT_TRUE(t.startWithKeys());

  struct Case {
    const char* what;
    int command;
    int flags;
    std::vector<std::string> hosts;
    std::vector<std::string> names;  // what the answer holds, in order
  };
  const Case cases[] = {
      {"the cluster", QueryClustersCmd, QueryParms::QUERY_ALL, {}, {"cluster"}},
      {"every machine group", QueryMachineGroupCmd, QueryParms::QUERY_ALL, {}, {"group1"}},
      {"the group of beta's machine", QueryMachineGroupCmd, QueryParms::QUERY_HOST, {kBetaHost}, {"group1"}},
      {"the group of a host beta does not know", QueryMachineGroupCmd, QueryParms::QUERY_HOST, {"nosuchhost"}, {}},
      {"beta's machine", QueryMachinesCmd, QueryParms::QUERY_HOST, {kBetaHost}, {kBetaHost}},
      {"the queue in total", QueryJobQueueSummaryCmd, QueryParms::QUERY_ALL, {}, {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome o = query(t, c.command, c.flags, c.hosts);
    EXPECT_EQ(o.ack, 0) << t.everything();
    EXPECT_EQ(o.rc, 0) << o.text << t.everything();
    schedd::QueryReturnData reply(c.command);
    ASSERT_TRUE(reply.decode(o.objects)) << t.everything();
    std::vector<std::string> names;
    for (Context* x : reply.objects) {
      if (dynamic_cast<VnCluster*>(x)) names.emplace_back("cluster");
      if (auto* g = dynamic_cast<VnMachineGroup*>(x)) names.emplace_back(g->_name.c_str());
      if (auto* m = dynamic_cast<VnMachine*>(x)) names.emplace_back(m->name.c_str());
      if (auto* s = dynamic_cast<JobSummary*>(x)) names.emplace_back(s->name.c_str());
    }
    EXPECT_EQ(names, c.names) << t.everything();
  }
  EXPECT_TRUE(fileContains(t.betaLog("NegotiatorLog"), "NEGOTIATOR: Query 230 of")) << t.everything();
}

}  // namespace
