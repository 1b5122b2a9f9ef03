// The queries that a user of cluster beta asks of cluster alpha, at alpha's
// inbound job-queue daemon: relayed to the central manager and answered to
// the waiting command with the objects of the answer; an answer that
// cannot be read is tried six times, then -5 with every attempt's text;
// the multicluster query describes this cluster and the other.
#include <gtest/gtest.h>

#include <string>

#include <algorithm>

#include "lib/model/Job.h"
#include "lib/model/ModelFactories.h"
#include "lib/model/QueryParms.h"
#include "lib/model/VnMCluster.h"
#include "lib/model/VnMachine.h"
#include "schedd/mcluster/RemoteQueryRelays.h"
#include "schedd/tests/InboundGateway.h"

namespace {

using namespace hubtest;

// A query of beta's varnuser1 for alpha, `command` its original command,
// stamped with beta's key.
QueryParms* queryOf(int command, const std::string& beta_release) {
  QueryParms* q = request<QueryParms>("varnuser1", beta_release, "");
  q->query_flags = QueryParms::QUERY_ALL;
  q->remote_cmd_parms->orig_cmd = command;
  std::string why;
  EXPECT_EQ(commandstamp::stamp(*q, beta_release, "beta", why), 0) << why;
  return q;
}

// The final reply to the query `command`, its objects read back.
struct Answer {
  int ack = -3;
  SubmitReturn::Record record;
  bool readable = false;
  std::vector<std::string> names;  // job ids or machine names
};

template <class Gateway>
Answer ask(Gateway& g, int command) {
  Answer a;
  QueryParms* q = queryOf(command, g.beta.release.path());
  a.ack = g.send(*q, nullptr, &a.record);
  q->rel_ref("test");
  schedd::QueryReturnData reply(command);
  a.readable = reply.decode(a.record.objects);
  for (Context* c : reply.objects) {
    if (auto* j = dynamic_cast<Job*>(c)) a.names.emplace_back(j->job_id.c_str());
    if (auto* m = dynamic_cast<VnMachine*>(c)) a.names.emplace_back(m->name.c_str());
  }
  return a;
}

bool holds(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// From beta, a job query and a machine query reach alpha's real central
// manager through the hub and return alpha's jobs and machines to the
// waiting command.
TEST(RemoteQueryRelays, AJobAndAMachineQueryReturnTheClustersObjects) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (the daemon's TLS port and the users' look-up as the daemon)";
  InboundGatewayOf<testutil::DispatchCluster> g(true, "");
  ASSERT_TRUE(g.made);
  testutil::DispatchCluster& c = g.c;
  ASSERT_TRUE(testutil::storeStep(c, 1, "varnuser2", Step::STATE_RUNNING, {testutil::kNodes[0], testutil::kNodes[1]}));
  ASSERT_TRUE(testutil::storeStep(c, 2, "varnuser1", Step::STATE_IDLE, {}));
  ASSERT_TRUE(c.startNodes("103: ?raw i:0 eor\n"));
  ASSERT_TRUE(c.startNegotiator()) << c.everything();
  ASSERT_TRUE(c.startResourceManager());
  ASSERT_TRUE(c.startSchedd()) << c.everything();
  ASSERT_TRUE(harness::waitForPort("127.0.0.1", g.ssl_port)) << c.everything();
  const std::string j1 = c.var("HOST") + ".1", j2 = c.var("HOST") + ".2";

  Answer jobs;
  // Once the central manager knows the jobs, they come back.
  ASSERT_TRUE(waitFor([&] {
    jobs = ask(g, QueryJobsCmd);
    return jobs.ack == 0 && holds(jobs.names, j2);
  }, 60000)) << c.everything();
  EXPECT_EQ(jobs.record.data_type, SubmitReturn::FINAL_DATA);
  EXPECT_EQ(jobs.record.command, QueryJobsCmd);
  EXPECT_EQ(jobs.record.return_code, 0);
  EXPECT_TRUE(jobs.readable);
  EXPECT_TRUE(holds(jobs.names, j1));
  EXPECT_EQ(jobs.names.size(), 2u);

  Answer machines = ask(g, QueryMachinesCmd);
  EXPECT_EQ(machines.ack, 0) << c.everything();
  EXPECT_EQ(machines.record.command, QueryMachinesCmd);
  EXPECT_EQ(machines.record.return_code, 0) << machines.record.text;
  EXPECT_TRUE(machines.readable);
  EXPECT_TRUE(holds(machines.names, testutil::kNodes[0])) << c.everything();
  EXPECT_TRUE(holds(machines.names, testutil::kNodes[1]));
  EXPECT_TRUE(fileContains(c.cmLog(), "A remote command of varnuser1 (user varnuser1 of cluster beta) relayed by"));
}

// Answers the relays cannot use: a machine query whose answer cannot be
// read on any of its six attempts gives one reply with -5, six 6317-859
// texts and the 6317-858 text; a cluster query answered with the ending
// integer alone gives 0 and no objects; a query the hub does not relay is
// refused.
TEST(RemoteQueryRelays, AnUnreadableAnswerIsTriedSixTimesThenAnsweredMinusFive) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (the daemon's TLS port and the users' look-up as the daemon)";
  InboundGateway g(true, "");
  ASSERT_TRUE(g.made);
  ASSERT_TRUE(g.c.startPeers("32: ?raw i:77777 eor\n18: ?raw i:29 i:9 eor\n") && g.c.startSchedd() &&
              harness::waitForPort("127.0.0.1", g.ssl_port))
      << g.c.output();
  const std::string log = g.c.log();

  const Answer machines = ask(g, QueryMachinesCmd);
  EXPECT_EQ(machines.ack, 0) << harness::readFile(log);
  EXPECT_EQ(machines.record.return_code, -5) << machines.record.text;
  EXPECT_TRUE(machines.record.objects.empty());
  const std::string& t = machines.record.text;
  int unreadable = 0;
  for (size_t at = t.find("6317-859 The Machine route from the central manager failed. Will retry.");
       at != std::string::npos; at = t.find("6317-859", at + 1))
    ++unreadable;
  EXPECT_EQ(unreadable, 6) << t;
  EXPECT_NE(t.find("6317-858 The remote Schedd tried to send the remote request to the central manager 6 times. "
                   "Giving up."),
            std::string::npos)
      << t;
  EXPECT_GT(t.find("6317-858"), t.rfind("6317-859"));
  EXPECT_EQ(g.cmRequests(QueryMachinesCmd), 6);

  const Answer clusters = ask(g, QueryClustersCmd);
  EXPECT_EQ(clusters.ack, 0);
  EXPECT_EQ(clusters.record.return_code, 0) << clusters.record.text;
  EXPECT_EQ(clusters.record.command, QueryClustersCmd);
  EXPECT_TRUE(clusters.record.objects.empty());
  EXPECT_TRUE(clusters.readable);

  // The classes query is not relayed.
  const Answer classes = ask(g, QueryClassesCmd);
  EXPECT_EQ(classes.ack, -1);
  EXPECT_TRUE(waitFor([&] { return fileContains(log, "Error receiving the query orig cmd 119."); }))
      << harness::readFile(log);
  EXPECT_EQ(g.cmRequests(QueryClassesCmd), 0);
}

// The multicluster query without a target host is answered by the hub's
// own daemon: this cluster's object, then the other cluster, and the
// version text; a target host this cluster does not know answers -3.
TEST(RemoteQueryRelays, TheMulticlusterQueryDescribesBothClustersOrNamesTheUnknownHost) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (the daemon's TLS port and the users' look-up as the daemon)";
  InboundGateway g(true, "");
  ASSERT_TRUE(g.made);
  ASSERT_TRUE(g.start()) << g.c.output();
  const std::string log = g.c.log();

  const Answer both = ask(g, QueryMClusterCmd);
  EXPECT_EQ(both.ack, 0) << harness::readFile(log);
  EXPECT_EQ(both.record.return_code, 0) << both.record.text << harness::readFile(log);
  EXPECT_EQ(both.record.command, QueryMClusterCmd);
  schedd::QueryReturnData reply(QueryMClusterCmd);
  ASSERT_TRUE(reply.decode(both.record.objects));
  std::vector<std::string> names;
  for (Context* c : reply.objects) names.emplace_back(static_cast<VnMCluster*>(c)->_name.c_str());
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_NE(reply.version.find("  varnock  "), std::string::npos) << reply.version;
  EXPECT_NE(reply.version.find("  231\n"), std::string::npos) << reply.version;

  QueryParms* q = queryOf(QueryMClusterCmd, g.beta.release.path());
  q->remote_cmd_parms->target_host = "nosuchhost.alpha.example";
  std::string why;
  ASSERT_EQ(commandstamp::stamp(*q, g.beta.release.path(), "beta", why), 0) << why;
  SubmitReturn::Record r;
  EXPECT_EQ(g.send(*q, nullptr, &r), 0);
  q->rel_ref("test");
  EXPECT_EQ(r.return_code, -3);
  EXPECT_TRUE(r.objects.empty());
  EXPECT_NE(r.text.find("QueryMClusterCmd: Host nosuchhost.alpha.example could not be found in cluster alpha."),
            std::string::npos)
      << r.text;
}

// A reply's objects are read back whole and bounded: bytes cut short or
// of another kind are refused, with nothing kept.
TEST(RemoteQueryRelays, AReplyReadsBackWholeOrNotAtAll) {
  register_model_factories();
  schedd::QueryReturnData jobs(QueryJobsCmd);
  auto* j = new Job();
  j->job_id = "alpha01.5";
  EXPECT_TRUE(jobs.add(j));
  const std::string bytes = jobs.encode();
  ASSERT_FALSE(bytes.empty());

  schedd::QueryReturnData back(QueryJobsCmd);
  EXPECT_TRUE(back.decode(bytes));
  ASSERT_EQ(back.objects.size(), 1u);
  EXPECT_STREQ(static_cast<Job*>(back.objects[0])->job_id.c_str(), "alpha01.5");

  schedd::QueryReturnData cut(QueryJobsCmd);
  EXPECT_FALSE(cut.decode(bytes.substr(0, bytes.size() - 4)));
  EXPECT_TRUE(cut.objects.empty());
  schedd::QueryReturnData machines(QueryMachinesCmd);
  EXPECT_FALSE(machines.decode(bytes));
  EXPECT_TRUE(machines.objects.empty());
}

}  // namespace
