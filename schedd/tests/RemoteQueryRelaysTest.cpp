// The queries that a user of cluster beta asks of cluster alpha, at alpha's
// inbound job-queue daemon: relayed to the central manager and answered to
// the waiting command with the objects of the answer; an answer that
// cannot be read is tried six times, then -5 with every attempt's text;
// the multicluster query describes this cluster and the other.
#include <gtest/gtest.h>

#include <string>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>

#include "lib/model/Job.h"
#include "lib/model/JobSummary.h"
#include "lib/model/ModelFactories.h"
#include "lib/model/QueryParms.h"
#include "lib/model/VnMCluster.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnMachine.h"
#include "lib/model/VnMachineGroup.h"
#include "schedd/mcluster/RemoteQueryRelays.h"
#include "schedd/tests/InboundGateway.h"

namespace {

using namespace hubtest;

// The selection of a query: its flags and lists (QUERY_ALL when none).
using Selection = std::function<void(QueryParms&)>;

// A query of beta's varnuser1 for alpha, `command` its original command,
// stamped with beta's key.
QueryParms* queryOf(int command, const std::string& beta_release, const Selection& select = nullptr) {
  QueryParms* q = request<QueryParms>("varnuser1", beta_release, "");
  q->query_flags = QueryParms::QUERY_ALL;
  if (select) select(*q);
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
  // Job ids, machine names, "group " and the group's name, "cluster of "
  // and the cluster's resource manager, "summary " and a summary's name.
  std::vector<std::string> names;
  // Each summary's steps: running, pending, waiting, held, preempted.
  std::map<std::string, std::vector<int>> summaries;
};

template <class Gateway>
Answer ask(Gateway& g, int command, const Selection& select = nullptr) {
  Answer a;
  QueryParms* q = queryOf(command, g.beta.release.path(), select);
  a.ack = g.send(*q, nullptr, &a.record);
  q->rel_ref("test");
  schedd::QueryReturnData reply(command);
  a.readable = reply.decode(a.record.objects);
  for (Context* c : reply.objects) {
    if (auto* j = dynamic_cast<Job*>(c)) a.names.emplace_back(j->job_id.c_str());
    if (auto* m = dynamic_cast<VnMachine*>(c)) a.names.emplace_back(m->name.c_str());
    if (auto* mg = dynamic_cast<VnMachineGroup*>(c)) a.names.emplace_back(std::string("group ") + mg->_name.c_str());
    if (auto* cl = dynamic_cast<VnCluster*>(c))
      a.names.emplace_back(std::string("cluster of ") + cl->resmgr_host_name.c_str());
    if (auto* s = dynamic_cast<JobSummary*>(c)) {
      a.names.emplace_back(std::string("summary ") + s->name.c_str());
      a.summaries[s->name.c_str()] = {s->running_count, s->pending_count, s->waiting_count, s->held_count,
                                      s->preempted_count};
    }
  }
  return a;
}

void listOf(Vector<string>& list, const std::vector<std::string>& names) {
  for (const std::string& n : names) list.insert(string(n.c_str()));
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
  testutil::DispatchCluster& c = g.c;
  ASSERT_TRUE(startDispatching(g, 1));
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

  // The class query: the central manager's four lists, as long as each
  // other, and this cluster's configured classes.
  QueryParms* q = queryOf(QueryClassesCmd, g.beta.release.path());
  SubmitReturn::Record r;
  EXPECT_EQ(g.send(*q, nullptr, &r), 0);
  q->rel_ref("test");
  EXPECT_EQ(r.return_code, 0) << r.text << c.everything();
  schedd::QueryReturnData classes(QueryClassesCmd);
  ASSERT_TRUE(classes.decode(r.objects)) << c.everything();
  EXPECT_EQ(classes.max_slots.size(), classes.class_names.size());
  EXPECT_EQ(classes.free_slots.size(), classes.class_names.size());
  EXPECT_EQ(classes.class_constraints.size(), classes.class_names.size());
  EXPECT_EQ(classes.objects.size(), static_cast<size_t>(classes.config_class_names.size()));
  // The central manager logs the query after its answer has gone.
  EXPECT_TRUE(waitFor([&] { return fileContains(c.cmLog(), "NEGOTIATOR: Query 119 of"); })) << c.everything();
}

// The cluster, machine-group and job-queue summary queries are answered by
// the real central manager too, and each query's selection narrows its
// answer there: by job, user, host, machine group, class, or per user.
TEST(RemoteQueryRelays, EveryRelayedQueryIsAnsweredAndItsSelectionNarrowsTheAnswer) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (the daemon's TLS port and the users' look-up as the daemon)";
  InboundGatewayOf<testutil::DispatchCluster> g(true, "");
  testutil::DispatchCluster& c = g.c;
  ASSERT_TRUE(startDispatching(g, 1));
  const std::string j1 = c.var("HOST") + ".1", j2 = c.var("HOST") + ".2";
  const std::string& n0 = testutil::kNodes[0];
  const std::string& n1 = testutil::kNodes[1];
  // The daemon's machine (in group1 too, and the resource manager's).
  const std::string host = c.var("HOST");
  ASSERT_TRUE(waitFor([&] { return ask(g, QueryJobsCmd).names.size() == 2; }, 60000)) << c.everything();

  struct Case {
    const char* what;
    int command;
    Selection select;
    std::vector<std::string> names;  // in any order
  };
  const auto flags = [](int f, Vector<string> QueryParms::*list, std::vector<std::string> names) {
    return [=](QueryParms& q) {
      q.query_flags = f;
      if (list) listOf(q.*list, names);
    };
  };
  const Case cases[] = {
      {"the cluster", QueryClustersCmd, nullptr, {"cluster of " + host}},
      {"every machine group", QueryMachineGroupCmd, nullptr, {"group group1"}},
      {"the group of a host", QueryMachineGroupCmd, flags(QueryParms::QUERY_HOST, &QueryParms::host_list, {n0}),
       {"group group1"}},
      {"the group of an unknown host", QueryMachineGroupCmd,
       flags(QueryParms::QUERY_HOST, &QueryParms::host_list, {"nosuchhost.example"}), {}},
      {"every machine: the groups and their members", QueryMachinesCmd, nullptr, {"group group1", host, n0, n1}},
      {"one machine", QueryMachinesCmd, flags(QueryParms::QUERY_HOST, &QueryParms::host_list, {n1}), {n1}},
      {"a group's member machines", QueryMachinesCmd,
       flags(QueryParms::QUERY_HOST, &QueryParms::host_list, {"group1"}), {host, n0, n1}},
      {"the jobs of a user", QueryJobsCmd, flags(QueryParms::QUERY_USER, &QueryParms::user_list, {"varnuser1"}),
       {j2}},
      {"a job by its id", QueryJobsCmd, flags(QueryParms::QUERY_JOBID, &QueryParms::job_list, {j1}), {j1}},
      {"the queue in total", QueryJobQueueSummaryCmd, nullptr, {"summary "}},
      {"the queue per user", QueryJobQueueSummaryCmd, flags(QueryParms::QUERY_USER, nullptr, {}),
       {"summary varnuser1", "summary varnuser2"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Answer a = ask(g, k.command, k.select);
    EXPECT_EQ(a.ack, 0) << c.everything();
    EXPECT_EQ(a.record.command, k.command);
    EXPECT_EQ(a.record.return_code, 0) << a.record.text << c.everything();
    EXPECT_TRUE(a.readable);
    std::vector<std::string> want = k.names;
    std::sort(want.begin(), want.end());
    std::sort(a.names.begin(), a.names.end());
    EXPECT_EQ(a.names, want) << c.everything();
    if (k.command == QueryJobQueueSummaryCmd && !a.summaries.empty()) {
      int steps = 0;
      for (const auto& [name, counts] : a.summaries)
        for (int n : counts) steps += n;
      EXPECT_EQ(steps, 2) << "every step counted once";
    }
  }
  // The central manager logs a query after its answer has gone out.
  EXPECT_TRUE(waitFor([&] { return fileContains(c.cmLog(), "NEGOTIATOR: Query 231 of"); })) << c.everything();

  // A class query naming a class the central manager does not know: its
  // lists are empty.
  QueryParms* q = queryOf(QueryClassesCmd, g.beta.release.path(),
                          flags(QueryParms::QUERY_CLASS, &QueryParms::class_list, {"nosuchclass"}));
  SubmitReturn::Record r;
  EXPECT_EQ(g.send(*q, nullptr, &r), 0);
  q->rel_ref("test");
  schedd::QueryReturnData classes(QueryClassesCmd);
  ASSERT_TRUE(classes.decode(r.objects)) << c.everything();
  EXPECT_EQ(classes.class_names.size(), 0);
  EXPECT_TRUE(waitFor([&] { return fileContains(c.cmLog(), "NEGOTIATOR: Query 119 of"); })) << c.everything();
}

// Answers the relays cannot use: a machine query whose answer cannot be
// read on any of its six attempts gives one reply with -5, six 6317-859
// texts and the 6317-858 text; a cluster query answered with the ending
// integer alone gives 0 and no objects; a class query that cannot be read
// gives a plain reply with -5; a query the hub does not relay is refused.
TEST(RemoteQueryRelays, AnUnreadableAnswerIsTriedSixTimesThenAnsweredMinusFive) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (the daemon's TLS port and the users' look-up as the daemon)";
  InboundGateway g(true, "");
  ASSERT_TRUE(g.made);
  ASSERT_TRUE(g.c.startPeers("32: ?raw i:77777 eor\n119: ?raw i:77777 eor\n18: ?raw i:29 i:9 eor\n") &&
              g.c.startSchedd() &&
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

  // A class query whose lists cannot be read gives a plain reply: -5 and
  // the texts of every attempt, no objects.
  const Answer classes = ask(g, QueryClassesCmd);
  EXPECT_EQ(classes.ack, 0);
  EXPECT_EQ(classes.record.return_code, -5) << classes.record.text;
  EXPECT_EQ(classes.record.command, RemoteCmd);
  EXPECT_TRUE(classes.record.objects.empty());
  EXPECT_NE(classes.record.text.find("6317-859 The classNames route from the central manager failed."),
            std::string::npos)
      << classes.record.text;
  EXPECT_NE(classes.record.text.find("6317-858"), std::string::npos) << classes.record.text;
  EXPECT_EQ(g.cmRequests(QueryClassesCmd), 6);

  // The supercomputer query is not relayed.
  const Answer kq = ask(g, QueryKqCmd);
  EXPECT_EQ(kq.ack, -1);
  EXPECT_TRUE(waitFor([&] { return fileContains(log, "Error receiving the query orig cmd 150."); }))
      << harness::readFile(log);
  EXPECT_EQ(g.cmRequests(QueryKqCmd), 0);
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

// An inbound daemon of the other cluster that answers a query with objects
// that do not read back: the outbound daemon passes none of them on, and
// the command hears -5.
TEST(RemoteQueryRelays, AnAnswerThatDoesNotReadBackIsNotPassedOn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (the command key is the daemon's)";
  harness::TempDir release;
  ScheddTestCluster c({"RELEASEDIR=" + release.path(), "SCHEDD_DEBUG=D_DAEMON D_FULLDEBUG D_MCLUSTER"});
  const int delta_port = harness::freePort();
  std::string cfg = harness::readFile(c.var("CONFIG"));
  cfg += "\nalpha: type = cluster\n    local = true\n    outbound_hosts = " + c.var("HOST") +
         "\ndelta: type = cluster\n    inbound_hosts = 127.0.0.12\n    inbound_schedd_port = " +
         std::to_string(delta_port) + "\n";
  std::ofstream(c.var("CONFIG")) << cfg;
  writeCommandKey(release.path(), "alpha", "alpha's command key, 32 bytes or more, shared");
  // Delta takes the query, then answers a final record whose objects are
  // four bytes of no object at all.
  const std::string delta_log = c.file("delta.log"), delta_script = c.file("delta.script");
  std::ofstream(delta_script) << "142: ?raw i:0 eor i:" << (SubmitReturn::FINAL_DATA | SubmitReturn::kObjectsFollow)
                              << " i:" << QueryMachinesCmd << " i:0 s:x i:4 i:77777 eor\n";
  harness::Process delta({harness::program("vnpeer"), "listen", "-a", "127.0.0.12", "-p", std::to_string(delta_port),
                          "-l", delta_log, "-s", delta_script},
                         c.file("delta.out"));
  ASSERT_TRUE(harness::waitForPort("127.0.0.12", delta_port));
  ASSERT_TRUE(c.startPeers());
  ASSERT_TRUE(c.startSchedd()) << c.output();

  QueryParms* q = request<QueryParms>("", release.path(), "");
  q->remote_cmd_parms->remote_cluster = "delta";
  q->remote_cmd_parms->orig_cmd = QueryMachinesCmd;
  SubmitReturn::Record r;
  EXPECT_EQ(sendIntake(c.streamPort(), *q, nullptr, nullptr, &r), 0) << harness::readFile(c.log());
  q->rel_ref("test");
  EXPECT_EQ(r.return_code, -5) << harness::readFile(c.log());
  EXPECT_TRUE(r.objects.empty());
  EXPECT_TRUE(fileContains(c.log(), "The answer of query 32 from the remote inbound Schedd cannot be read"));
  EXPECT_EQ(c.peerConnections(delta_log, ScheddRemoteCmd), 1);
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
