// The central manager's role moves between the masters of alpha, beta and
// gamma (machines 1 to 3, each a network namespace under a master of its
// own, running a node daemon); machine 0, under a master too, runs the
// job-queue daemon and the resource manager and is the last candidate of
// the role.  alpha holds the role and runs the central manager; its master
// and central manager are killed: beta's master takes the role over,
// starts a central manager, writes its lines, mail, reliability record and
// last-known record; gamma and machine 0 follow beta, and a job runs through
// beta's central manager.  alpha's master comes back: beta hands the role
// back at alpha's first heartbeat, stops its central manager and mails; a
// job runs through alpha's central manager again.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <iterator>
#include <string>
#include <vector>

#include "tests/harness/FailoverCluster.h"
#include "tests/harness/Harness.h"

using harness::FailoverCluster;
using harness::NodeTreeCluster;
using harness::waitFor;

namespace {

using harness::count;
using harness::has;

}  // namespace

TEST(ManagerFailoverNetns, BetaTakesTheCentralManagerOverFromADeadAlphaAndHandsItBackWhenAlphaReturns) {
  std::string why;
  if (!harness::NetNamespaces::usableWith({"varnuser1"}, why)) GTEST_SKIP() << why;
  FailoverCluster f(1, 2);
  NodeTreeCluster& t = f.t;
  ASSERT_TRUE(t.net.ok()) << t.net.error();
  ASSERT_TRUE(t.start()) << f.all();
  const int kWait = 120000;
  const std::string alpha = t.host(1), beta = t.host(2), gamma = t.host(3);

  // alpha holds the role: its master started its central manager, which
  // takes the first job.
  ASSERT_TRUE(waitFor([&] { return !f.programs(1, "Varn_negotiator").empty(); }, kWait)) << f.all();
  EXPECT_TRUE(f.programs(2, "Varn_negotiator").empty());
  const std::string first = t.submit("parallel", 1);
  ASSERT_FALSE(first.empty()) << f.all();
  ASSERT_TRUE(waitFor([&] { return f.startedBy(1, first); }, kWait)) << f.all();
  t.complete(first);

  // alpha's master and central manager die.
  ASSERT_TRUE(f.kill(1, "Varn_master"));
  ASSERT_TRUE(f.kill(1, "Varn_negotiator"));

  // beta takes over: its lines, its central manager, its mail, its
  // reliability record and its last-known record.
  ASSERT_TRUE(waitFor([&] {
    return has(f.log(2), "Alternate central manager " + beta + " will become an active central manager");
  }, kWait)) << f.all();
  EXPECT_TRUE(has(f.log(2), "NOT receiving heartbeat from central manager " + alpha)) << f.log(2);
  // The master starts the central manager between the two lines.
  EXPECT_TRUE(waitFor([&] { return has(f.log(2), "Switching central manager to " + beta); }, kWait)) << f.log(2);
  ASSERT_TRUE(waitFor([&] { return !f.programs(2, "Varn_negotiator").empty(); }, kWait)) << f.log(2);
  EXPECT_TRUE(waitFor([&] { return has(f.mails(2), "Central manager recovery took place"); }, kWait)) << f.mails(2);
  EXPECT_TRUE(waitFor([&] {
    const std::string ras = harness::readFile(t.nodeDir(2) + "/log/MASTER.RAS");
    return has(ras, "VN001003") && has(ras, "The central_manager on machine " + alpha + " is down.");
  }, kWait)) << harness::readFile(t.nodeDir(2) + "/log/MASTER.RAS");
  EXPECT_EQ(harness::readFile(t.nodeDir(2) + "/log/Last_known_CM"), beta + "\n");
  // gamma does not take over (alpha is not directly above it); it and
  // machine 0 follow beta at beta's first heartbeat.
  for (int i : {3, 0}) {
    SCOPED_TRACE(t.host(i));
    EXPECT_TRUE(waitFor([&] { return has(f.log(i), "Switching central manager to " + beta); }, kWait)) << f.log(i);
    EXPECT_FALSE(has(f.log(i), "will become an active central manager")) << f.log(i);
  }

  // A job submitted now runs through beta's central manager.
  const std::string second = t.submit("parallel", 1);
  ASSERT_FALSE(second.empty()) << f.all();
  EXPECT_TRUE(waitFor([&] { return f.startedBy(2, second); }, kWait)) << f.all();
  t.complete(second);

  // alpha's master comes back (its old node daemon is ended first: the
  // master starts its own).
  ASSERT_TRUE(f.kill(1, "Varn_startd"));
  ASSERT_TRUE(t.startMaster(1)) << f.all();
  ASSERT_TRUE(waitFor([&] {
    return has(f.log(2), "Alternate central manager " + beta + " will return to stand-by state");
  }, kWait)) << f.all();
  // beta hands back at alpha's first heartbeat: no second one came first.
  {
    const std::string text = f.log(2);
    const size_t back = text.find("Alternate central manager " + beta + " will return to stand-by state");
    const size_t took = text.find("will become an active central manager");
    const std::string between = text.substr(took, back - took);
    EXPECT_EQ(count(between, "CMheartbeatCommandIn::do_command: Received CMheartbeat from machine = " + alpha), 1)
        << between;
  }
  EXPECT_TRUE(waitFor([&] { return f.programs(2, "Varn_negotiator").empty(); }, kWait)) << f.log(2);
  EXPECT_TRUE(waitFor([&] { return has(f.mails(2), "Alternate central manager returned to stand-by state"); }, kWait))
      << f.mails(2);
  EXPECT_TRUE(has(f.mails(2), "Varnock Information")) << f.mails(2);
  EXPECT_TRUE(waitFor([&] { return !f.programs(1, "Varn_negotiator").empty(); }, kWait)) << f.all();
  EXPECT_TRUE(waitFor([&] { return has(f.log(0), "Switching central manager to " + alpha); }, kWait)) << f.log(0);

  // The next job runs through alpha's central manager.
  const std::string third = t.submit("parallel", 1);
  ASSERT_FALSE(third.empty()) << f.all();
  EXPECT_TRUE(waitFor([&] { return f.startedBy(1, third); }, kWait)) << f.all();
  EXPECT_FALSE(f.startedBy(2, third));
}

// The resource manager's and a region's region manager's roles the same
// way: alpha's master and the role's daemon die, beta's master takes the
// role over and starts its daemon, the machines below follow it; alpha's
// master comes back and beta hands the role back.  vnrq lists a waiting
// job through the new resource manager as it did through the old.
struct RoleCase {
  const char* name;
  const char* list;     // the candidates' keyword
  const char* program;  // the role's daemon
  const char* role;     // as the lines name it
  const char* Role;     // as the mails name it
  const char* record;   // the last-known record
  const char* ras_id;
  std::vector<int> followers;  // machines that follow the new holder
};

const RoleCase kRoles[] = {
    {"ResourceManager", "RESOURCE_MGR_LIST", "Varn_resource_mgr", "resource manager", "Resource manager",
     "Last_known_RESD", "VN001004", {3, 0}},
    {"RegionManager", "region_mgr_list", "Varn_region_mgr", "region manager", "Region manager", "Last_known_RegMgr",
     "VN001005", {3}},
};

class ManagerRoleNetns : public testing::TestWithParam<RoleCase> {};

TEST_P(ManagerRoleNetns, BetaTakesTheRoleOverAndHandsItBack) {
  const RoleCase& r = GetParam();
  std::string why;
  if (!harness::NetNamespaces::usableWith({"varnuser1"}, why)) GTEST_SKIP() << why;
  FailoverCluster f(1, 2, r.list);
  NodeTreeCluster& t = f.t;
  ASSERT_TRUE(t.net.ok()) << t.net.error();
  ASSERT_TRUE(t.start()) << f.all();
  const int kWait = 120000;
  const std::string alpha = t.host(1), beta = t.host(2), role = r.role;
  ASSERT_TRUE(waitFor([&] { return !f.programs(1, r.program).empty(); }, kWait)) << f.all();
  EXPECT_TRUE(f.programs(2, r.program).empty());
  // For the resource manager's role: a job no machine can take stays
  // queued, and vnrq on machine 0 lists it before and after the take-over.
  const bool resd = std::string(r.program) == "Varn_resource_mgr";
  auto listing = [&] {
    std::string out;
    harness::run(t.on(0, t.c->v.at("VARN_CONFIG_FILE"), {std::string(VARN_BUILD_DIR) + "/commands/vnrq", "-r", "%id"}),
                 out, 60000);
    return out;
  };
  std::string waiting;
  if (resd) {
    waiting = t.submit("parallel", 9);
    ASSERT_FALSE(waiting.empty()) << f.all();
    ASSERT_TRUE(waitFor([&] { return has(listing(), waiting + "@"); }, kWait)) << listing() << f.all();
  }

  ASSERT_TRUE(f.kill(1, "Varn_master"));
  ASSERT_TRUE(f.kill(1, r.program));
  ASSERT_TRUE(waitFor([&] {
    return has(f.log(2), "Alternate " + role + " " + beta + " will become an active " + role);
  }, kWait)) << f.all();
  EXPECT_TRUE(has(f.log(2), "NOT receiving heartbeat from " + role + " " + alpha)) << f.log(2);
  ASSERT_TRUE(waitFor([&] { return !f.programs(2, r.program).empty(); }, kWait)) << f.log(2);
  EXPECT_TRUE(waitFor([&] { return has(f.mails(2), std::string(r.Role) + " recovery took place"); }, kWait))
      << f.mails(2);
  EXPECT_TRUE(waitFor([&] { return has(harness::readFile(t.nodeDir(2) + "/log/MASTER.RAS"), r.ras_id); }, kWait))
      << harness::readFile(t.nodeDir(2) + "/log/MASTER.RAS");
  EXPECT_EQ(harness::readFile(t.nodeDir(2) + "/log/" + r.record), beta + "\n");
  for (int i : r.followers) {
    SCOPED_TRACE(t.host(i));
    EXPECT_TRUE(waitFor([&] { return has(f.log(i), "Switching " + role + " to " + beta); }, kWait)) << f.log(i);
  }
  // The central manager stays where it was.
  EXPECT_FALSE(has(f.log(2), "will become an active central manager"));
  // vnrq finds the new resource manager among the candidates.
  if (resd) {
    EXPECT_TRUE(waitFor([&] { return has(listing(), waiting + "@"); }, kWait)) << listing() << f.all();
  }

  ASSERT_TRUE(f.kill(1, "Varn_startd"));
  ASSERT_TRUE(t.startMaster(1)) << f.all();
  ASSERT_TRUE(waitFor([&] {
    return has(f.log(2), "Alternate " + role + " " + beta + " will return to stand-by state");
  }, kWait)) << f.all();
  EXPECT_TRUE(waitFor([&] { return f.programs(2, r.program).empty(); }, kWait)) << f.log(2);
  EXPECT_TRUE(waitFor([&] { return has(f.mails(2), "Alternate " + role + " returned to stand-by state"); }, kWait))
      << f.mails(2);
  EXPECT_TRUE(waitFor([&] { return !f.programs(1, r.program).empty(); }, kWait)) << f.all();
  for (int i : r.followers) {
    SCOPED_TRACE(t.host(i));
    EXPECT_TRUE(waitFor([&] { return has(f.log(i), "Switching " + role + " to " + alpha); }, kWait)) << f.log(i);
  }
}

INSTANTIATE_TEST_SUITE_P(Roles, ManagerRoleNetns, testing::ValuesIn(kRoles),
                         [](const testing::TestParamInfo<RoleCase>& i) { return std::string(i.param.name); });

// The new central manager's name reaches every daemon of a cluster with
// two regions along the roles: beta, which takes the role over from a dead
// alpha, tells the resource manager's master (machine 0); that master tells
// each region's region manager's master (machines 3 and 4), and each of
// those the other machines of its region (5 and 6).  Every master follows
// beta, tells its own daemons, and the next job runs through beta.  The
// resource manager's name, when it starts again, goes the same way.
TEST(ManagerFailoverNetns, ANewCentralManagersNameReachesEveryDaemonOfBothRegions) {
  std::string why;
  if (!harness::NetNamespaces::usableWith({"varnuser1"}, why)) GTEST_SKIP() << why;
  FailoverCluster f(1, 2, "regions");
  NodeTreeCluster& t = f.t;
  t.keywords.push_back("STARTD_DEBUG=D_DAEMON");
  t.keywords.push_back("SCHEDD_DEBUG=D_DAEMON");
  ASSERT_TRUE(t.net.ok()) << t.net.error();
  ASSERT_TRUE(t.start()) << f.all();
  const int kWait = 120000;
  const std::string alpha = t.host(1), beta = t.host(2);
  ASSERT_TRUE(waitFor([&] { return !f.programs(1, "Varn_negotiator").empty(); }, kWait)) << f.all();
  for (int i : {3, 4})
    ASSERT_TRUE(waitFor([&] { return !f.programs(i, "Varn_region_mgr").empty(); }, kWait)) << f.all();

  ASSERT_TRUE(f.kill(1, "Varn_master"));
  ASSERT_TRUE(f.kill(1, "Varn_negotiator"));
  ASSERT_TRUE(waitFor([&] {
    return has(f.log(2), "Alternate central manager " + beta + " will become an active central manager");
  }, kWait)) << f.all();

  // Along the roles: beta to the resource manager's master, that one to
  // the region managers' masters, those to their regions.
  const std::string told = ", that central manager is " + beta;
  struct Hop {
    int from, to;
  } const hops[] = {{2, 0}, {0, 3}, {0, 4}, {3, 5}, {4, 6}};
  for (const Hop& h : hops) {
    SCOPED_TRACE(t.host(h.from) + " to " + t.host(h.to));
    EXPECT_TRUE(waitFor([&] { return has(f.log(h.from), "Notifying " + t.host(h.to) + told); }, kWait))
        << f.log(h.from);
  }
  // The resource manager's master leaves the machines of the regions to
  // their region managers' masters; nobody tells a manager machine
  // directly.
  EXPECT_FALSE(has(f.log(0), "Notifying " + t.host(5) + told)) << f.log(0);
  EXPECT_FALSE(has(f.log(3), "Notifying " + t.host(1) + told)) << f.log(3);
  for (int i = 0; i < f.machines(); ++i) {
    if (i == 1) continue;
    SCOPED_TRACE(t.host(i));
    EXPECT_TRUE(waitFor([&] { return has(f.log(i), "Switching central manager to " + beta); }, kWait)) << f.log(i);
  }
  // Every daemon that talks to the central manager hears of beta.
  const std::string heard = "CM_NOTIFY: Received new central manager " + beta + ".";
  for (int i = 2; i < f.machines(); ++i) {
    SCOPED_TRACE(t.host(i));
    EXPECT_TRUE(waitFor([&] { return has(harness::readFile(t.nodeLog(i)), heard); }, kWait))
        << harness::readFile(t.nodeLog(i));
  }
  EXPECT_TRUE(waitFor([&] { return has(harness::readFile(t.scheddLog()), heard); }, kWait))
      << harness::readFile(t.scheddLog());
  EXPECT_TRUE(waitFor([&] {
    return has(harness::readFile(t.c->v.at("LOG") + "/ResourceMgrLog"), heard);
  }, kWait)) << harness::readFile(t.c->v.at("LOG") + "/ResourceMgrLog");

  // The next job runs through beta's central manager.
  const std::string sid = t.submit("parallel", 1);
  ASSERT_FALSE(sid.empty()) << f.all();
  EXPECT_TRUE(waitFor([&] { return f.startedBy(2, sid); }, kWait)) << f.all();
  t.complete(sid);

  // The resource manager starts again: its name goes from its master to the
  // region managers' masters and from those to their regions, the central
  // manager's machines among them.
  const std::string resd = ", that resource manager is " + t.host(0);
  const Hop resd_hops[] = {{0, 3}, {0, 4}, {3, 5}, {4, 6}, {4, 2}};
  std::vector<int> before;
  for (const Hop& h : resd_hops) before.push_back(count(f.log(h.from), "Notifying " + t.host(h.to) + resd));
  const std::vector<int> rm = f.programs(0, "Varn_resource_mgr");
  ASSERT_FALSE(rm.empty()) << f.log(0);
  for (int pid : rm) ::kill(pid, SIGKILL);
  for (size_t k = 0; k < std::size(resd_hops); ++k) {
    const Hop& h = resd_hops[k];
    SCOPED_TRACE(t.host(h.from) + " to " + t.host(h.to));
    EXPECT_TRUE(waitFor([&] { return count(f.log(h.from), "Notifying " + t.host(h.to) + resd) > before[k]; }, kWait))
        << f.log(h.from);
  }
  EXPECT_FALSE(has(f.log(0), "Notifying " + t.host(6) + resd)) << f.log(0);
}
