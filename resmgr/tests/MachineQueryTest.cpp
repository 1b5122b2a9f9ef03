// The machine, machine-group, region and cluster queries, the registered
// hosts and the node daemons' versions, over real connections to the
// resource manager: this machine (group1) has reported, 127.0.0.2
// (group2) is configured and never reported.
#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "lib/config/VnrConfig.h"
#include "lib/model/Elements.h"
#include "lib/model/QueryParms.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnMachine.h"
#include "lib/model/VnMachineGroup.h"
#include "lib/model/VnRegion.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/VnSocket.h"
#include "lib/net/VnStream.h"
#include "lib/store/VnDatabase.h"
#include "lib/trans/AllCommands.h"
#include "resmgr/tests/MachineAnswers.h"
#include "resmgr/tests/ReportBuilder.h"
#include "resmgr/tests/ResMgrCluster.h"

namespace {

using rmtest::ResMgrCluster;
using rmtest::Seen;

#define NEED_MUNGE() \
  if (!harness::mungeRunning()) GTEST_SKIP() << "munged is not running"

const char* const kStanzas =
    "127.0.0.2: type = machine\n    machine_group = group2\n"
    "group2: type = machine_group\n";

int count(const std::vector<Seen>& seen, int type, const std::string& name = "") {
  int n = 0;
  for (const Seen& s : seen)
    if (s.type == type && (name.empty() || s.name == name)) ++n;
  return n;
}

}  // namespace

TEST(MachineQuery, MachinesGroupsRegionsClusterRegisteredHostsAndVersions) {
  NEED_MUNGE();
  // The configured resource manager is another host: the cluster query
  // names the one that answers.
  ResMgrCluster c({"MACHINE_UPDATE_INTERVAL=120", "RESOURCE_MGR_LIST=rm-standby.invalid"}, kStanzas);
  ASSERT_TRUE(c.ok());
  const std::string host = c.var("HOST");
  // The job-queue daemon's port: a listener that takes what comes.
  ASSERT_TRUE(c.listen("schedd", c.port("SCHEDD_PORT"), {}));
  c.startResMgr();
  ASSERT_TRUE(c.resmgrListening()) << c.output();
  std::string out;
  ASSERT_EQ(c.send(StartdInfoTransaction, {"d:" + [&] {
                     rmtest::Report r;
                     r.named(host.c_str()).state("Idle").cpus(2);
                     return r.hex();
                   }(), "eor"},
                   out),
            0)
      << out;
  ASSERT_TRUE(c.logHas("Marking startd available in machine object for " + host)) << c.output();

  struct Case {
    const char* what;
    int command, flags;
    std::vector<std::string> hosts;
    int machines, groups;  // expected counts; -1: not checked
    const char* machine;   // a machine that must be there
  };
  const Case cases[] = {
      {"all machines", QueryMachinesCmd, QueryParms::QUERY_ALL, {}, 1, 2, "@H"},
      {"a named host", QueryMachinesCmd, QueryParms::QUERY_HOST, {"@H"}, 1, 0, "@H"},
      {"a group", QueryMachinesCmd, QueryParms::QUERY_HOST, {"group1"}, 1, 0, "@H"},
      {"a machine that never reported", QueryMachinesCmd, QueryParms::QUERY_HOST, {"127.0.0.2", "group2"}, 0, 0, ""},
      {"others (no '+' group)", QueryMachinesCmd, QueryParms::QUERY_HOST, {"OTHERS"}, 0, 0, ""},
      {"flags 0", QueryMachinesCmd, 0, {"@H"}, 0, 0, ""},
      {"all groups", QueryMachineGroupCmd, QueryParms::QUERY_ALL, {}, 0, 2, ""},
      {"the group of a host", QueryMachineGroupCmd, QueryParms::QUERY_HOST, {"@H", "nosuch"}, 0, 1, ""},
      {"a group by name", QueryMachineGroupCmd, QueryParms::QUERY_HOST, {"group2"}, 0, 1, ""},
      {"regions (none configured)", QueryRegionsCmd, QueryParms::QUERY_ALL, {}, 0, 0, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<std::string> hosts;
    for (const std::string& h : k.hosts) hosts.push_back(h == "@H" ? host : h);
    std::vector<Seen> seen;
    ASSERT_TRUE(rmtest::queryObjects(c.port("RESMGR_PORT"), k.command, k.flags, hosts, seen)) << c.output();
    EXPECT_EQ(count(seen, VN_MachineType), k.machines);
    EXPECT_EQ(count(seen, VN_MachineGroupType), k.groups);
    if (k.machine[0]) {
      EXPECT_EQ(count(seen, VN_MachineType, host), 1);
    }
  }
  EXPECT_TRUE(c.logHas("Unknown query machines command type")) << c.output();
  EXPECT_TRUE(c.logHas("vnrstatus: All regions sent")) << c.output();

  // The cluster object.
  std::vector<Seen> cluster;
  ASSERT_TRUE(rmtest::queryObjects(c.port("RESMGR_PORT"), QueryClustersCmd, QueryParms::QUERY_ALL, {}, cluster)) << c.output();
  ASSERT_EQ(count(cluster, VN_ClusterType), 1);
  EXPECT_EQ(cluster[0].resmgr, host);

  // The registered hosts: the configured members, each once.
  {
    std::string error;
    int fd = VnSocket::connectTcp("127.0.0.1", c.port("RESMGR_PORT"), 10000, error, "");
    ASSERT_GE(fd, 0) << error;
    VnStream* s = VnStream::connected(fd);
    s->encode();
    ASSERT_TRUE(connstart::send(*s, QueryRegisteredHostsCmd, error) && s->endofrecord(1)) << error;
    s->decode();
    Vector<string> names(0, 5);
    EXPECT_TRUE(names.route(*s)) << c.output();
    delete s;
    ASSERT_EQ(names.count, 2) << c.output();
    std::vector<std::string> got = {names.rep[0].c_str(), names.rep[1].c_str()};
    EXPECT_NE(std::find(got.begin(), got.end(), host), got.end());
    EXPECT_NE(std::find(got.begin(), got.end(), "127.0.0.2"), got.end());
  }

  // The node daemons' versions: one forward to the asking job-queue daemon
  // and nothing on the request's stream.
  EXPECT_NE(c.send(QueryMachineVersionCmd, {"eor", "?i"}, out), 0) << out;
  EXPECT_TRUE(c.logHas("calling forwardStartdUpdateInfoToSchedd to " + host)) << c.output();
  EXPECT_TRUE(harness::waitFor(
      [&] { return harness::fileContains(c.file("schedd.log"), "CONNECTION command=228"); }, 30000))
      << harness::readFile(c.file("schedd.log")) << c.output();
  EXPECT_EQ(harness::countLines(c.file("schedd.log"), "CONNECTION command=228"), 1);
}

namespace {

// The names of one registered-hosts answer (223), or false without one.
bool registeredHostsAnswer(int port, std::vector<std::string>& got) {
  std::string error;
  int fd = VnSocket::connectTcp("127.0.0.1", port, 10000, error, "");
  if (fd < 0) return false;
  VnStream* s = VnStream::connected(fd);
  s->encode();
  bool ok = connstart::send(*s, QueryRegisteredHostsCmd, error) && s->endofrecord(1);
  s->decode();
  Vector<string> names(0, 5);
  ok = ok && names.route(*s);
  delete s;
  for (int i = 0; ok && i < names.count; ++i) got.push_back(names.rep[i].c_str());
  return ok;
}

}  // namespace

// With the configuration in a database: its registered hosts first, in
// registration order, then the configured machines it lacks (a name that
// differs only in case is another name).
TEST(MachineQuery, RegisteredHostsJoinTheDatabasesHosts) {
  NEED_MUNGE();
  ResMgrCluster c({}, std::string(kStanzas) +
                          "n5.example: type = machine\n    machine_group = group2\n"
                          "lone.example: type = machine\n");
  ASSERT_TRUE(c.ok());
  const std::string host = c.var("HOST");
  const std::string dsn = c.file("config.db");
  {
    std::string error;
    auto db = vndb::VnDatabase::open(dsn, "", "", true, 1, &error);
    ASSERT_TRUE(db) << error;
    ASSERT_EQ(vnrcfg::loadFiles(*db, {c.var("CONFIG")}, &error), 0) << error;
    for (const char* h : {"db-only.example", "127.0.0.2", "N5.example"}) ASSERT_EQ(db->registerHost(h, h), 0) << h;
  }
  // The master file names the database in place of the cluster file.
  std::string master = harness::readFile(c.var("VARN_CONFIG_FILE"));
  size_t at = master.find("VarnConfig = ");
  ASSERT_NE(at, std::string::npos);
  master = master.substr(0, at) + "VarnDB = " + dsn + "\n";
  std::ofstream(c.var("VARN_CONFIG_FILE")) << master;

  c.startResMgr();
  ASSERT_TRUE(c.resmgrListening()) << c.output();
  std::vector<std::string> got;
  ASSERT_TRUE(registeredHostsAnswer(c.port("RESMGR_PORT"), got)) << c.output();
  ASSERT_GE(got.size(), 4u) << c.output();
  const std::vector<std::string> first = {"db-only.example", "127.0.0.2", "N5.example"};
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 3), first);
  std::vector<std::string> rest(got.begin() + 3, got.end());
  std::sort(rest.begin(), rest.end());
  std::vector<std::string> members = {host, "n5.example"};
  std::sort(members.begin(), members.end());
  EXPECT_EQ(rest, members) << c.output();
  EXPECT_TRUE(c.logHas("Merging configured host n5.example to registered hosts")) << c.output();
}

// A configuration database that cannot be read: no answer, and the reason
// in the log.
TEST(MachineQuery, RegisteredHostsWithoutTheirDatabaseAreNotAnswered) {
  NEED_MUNGE();
  ResMgrCluster c({}, kStanzas);
  ASSERT_TRUE(c.ok());
  const std::string dsn = c.file("config.db");
  {
    std::string error;
    auto db = vndb::VnDatabase::open(dsn, "", "", true, 1, &error);
    ASSERT_TRUE(db) << error;
    ASSERT_EQ(vnrcfg::loadFiles(*db, {c.var("CONFIG")}, &error), 0) << error;
  }
  std::string master = harness::readFile(c.var("VARN_CONFIG_FILE"));
  size_t at = master.find("VarnConfig = ");
  ASSERT_NE(at, std::string::npos);
  std::ofstream(c.var("VARN_CONFIG_FILE")) << master.substr(0, at) + "VarnDB = " + dsn + "\n";
  c.startResMgr();
  ASSERT_TRUE(c.resmgrListening()) << c.output();
  // The database goes away under the running daemon.
  ASSERT_EQ(::rename(dsn.c_str(), (dsn + ".gone").c_str()), 0);
  std::vector<std::string> got;
  EXPECT_FALSE(registeredHostsAnswer(c.port("RESMGR_PORT"), got));
  EXPECT_TRUE(harness::waitFor([&] { return c.logHas("cannot read the registered hosts for"); }, 10000))
      << c.output();
}
