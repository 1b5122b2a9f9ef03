// The machine, machine-group, region and cluster queries, the registered
// hosts and the node daemons' versions, over real connections to the
// resource manager: this machine (group1) has reported, 127.0.0.2
// (group2) is configured and never reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/model/Elements.h"
#include "lib/model/QueryParms.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnMachine.h"
#include "lib/model/VnMachineGroup.h"
#include "lib/model/VnRegion.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/VnSocket.h"
#include "lib/net/VnStream.h"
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
  ResMgrCluster c({"MACHINE_UPDATE_INTERVAL=120"}, kStanzas);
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
  EXPECT_EQ(count(cluster, VN_ClusterType), 1);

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
