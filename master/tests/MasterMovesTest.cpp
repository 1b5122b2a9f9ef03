// Which daemons the machine runs (the flags from the configuration) and the
// moves of reconfiguration (slot filled or empty x wanted or not), on a
// master object in this process that starts nothing (-n).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "lib/config/VnConfig.h"
#include "lib/log/dprintfx.h"
#include "master/DaemonProcess.h"
#include "master/Master.h"
#include "master/tests/MasterFixture.h"

using namespace master;

using namespace mastertest;

namespace {

// A master object over the configuration of `cluster`, read here.
std::unique_ptr<Master> masterOver(MasterCluster&) {
  auto m = std::make_unique<Master>();
  m->NotFlag = 1;
  // The configuration of the case before is replaced.
  delete VnNetProcess::theConfig;
  VnNetProcess::theConfig = new VnConfig();
  std::unique_ptr<VnError> err = VnNetProcess::theConfig->read();
  if (err) {
    err->explain();
    return nullptr;
  }
  VnNetProcess::theVnNetProcess->applyClusterConfig(VnConfig::this_cluster);
  return m;
}

std::string flags(SimpleVector<int>& v) {
  std::string s;
  for (int i = 0; i < Master::MAX_DAEMON_COUNT; ++i) s += std::to_string(v[i]);
  return s;
}

}  // namespace

TEST(RunnableDaemons, FlagsFollowTheConfiguration) {
  struct Case {
    const char* what;
    std::vector<std::string> sets;  // "@H" stands for this machine's name
    bool daemons;
    const char* region_mgrs;  // the region's manager list, or null: no region
    const char* expected;     // CM SCHEDD STARTD KBDD REGMGR RESD
  };
  const Case cases[] = {
      {"primary of both lists", {"CENTRAL_MANAGER_LIST=@H", "RESOURCE_MGR_LIST=@H"}, true, nullptr, "111001"},
      {"alternate of both lists", {"CENTRAL_MANAGER_LIST=other @H", "RESOURCE_MGR_LIST=other @H"}, true, nullptr,
       "011000"},
      {"empty lists", {"CENTRAL_MANAGER_LIST=", "RESOURCE_MGR_LIST="}, false, nullptr, "000000"},
      {"keyboard daemon", {"CENTRAL_MANAGER_LIST=other", "RESOURCE_MGR_LIST=other", "KBDD_RUNS_HERE=true"}, false, nullptr, "000100"},
      {"first region manager", {"CENTRAL_MANAGER_LIST=other", "RESOURCE_MGR_LIST=other"}, false, "@H other",
       "000010"},
      {"second region manager", {"CENTRAL_MANAGER_LIST=other", "RESOURCE_MGR_LIST=other"}, false, "other @H",
       "000000"},
      {"unknown region manager", {"CENTRAL_MANAGER_LIST=other", "RESOURCE_MGR_LIST=other"}, false, "nosuchhost",
       "000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string host;
    {
      MasterCluster probe({});
      host = probe.host();
    }
    std::vector<std::string> sets;
    for (std::string s : c.sets) {
      for (auto at = s.find("@H"); at != std::string::npos; at = s.find("@H")) s.replace(at, 2, host);
      sets.push_back(s);
    }
    MasterCluster cluster(sets, c.daemons);
    ASSERT_TRUE(cluster.ok());
    if (c.region_mgrs) {
      std::string mgrs = c.region_mgrs;
      for (auto at = mgrs.find("@H"); at != std::string::npos; at = mgrs.find("@H")) mgrs.replace(at, 2, host);
      ASSERT_TRUE(cluster.replaceInConfig("machine_group = group1", "machine_group = group1\n    region = r1"));
      cluster.appendToConfig("\nr1: type = region\n    region_mgr_list = " + mgrs + "\n");
    }
    auto m = masterOver(cluster);
    ASSERT_TRUE(m);
    SimpleVector<int> running(0, 5);
    m->runnableDaemons(running);
    EXPECT_EQ(flags(running), c.expected);
  }
}

// startStopReconfig for the job-queue daemon's slot: filled or empty x
// wanted or not, with a valid and an unusable program.
TEST(MoveDaemons, MoveMatrixStartsStopsAndRefreshes) {
  struct Case {
    bool filled, wanted;
    const char* program;
    int result;
    bool slot_after;     // the slot holds an object afterwards
    bool same_object;    // ... the one it held before
    bool stopped;        // the object went to the stopped list
  };
  const Case cases[] = {
      {true, true, "/bin/true", 1, true, true, false},
      {true, false, "/bin/true", 1, false, false, true},
      {false, true, "/bin/true", 1, true, false, false},
      {false, false, "/bin/true", 1, false, false, false},
      {true, true, "/nonexistent/Varn_schedd", -1, true, true, false},
      {false, true, "/nonexistent/Varn_schedd", -1, false, false, false},
      {true, false, "/nonexistent/Varn_schedd", 1, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.filled ? "filled" : "empty") + (c.wanted ? " wanted " : " not wanted ") + c.program);
    MasterCluster cluster({"CENTRAL_MANAGER_LIST=other", "RESOURCE_MGR_LIST=other", std::string("SCHEDD=") + c.program,
                           "STARTD=/bin/true", "STARTER=/bin/true"},
                          true);
    ASSERT_TRUE(cluster.ok());
    auto m = masterOver(cluster);
    ASSERT_TRUE(m);
    DaemonProcess* before = nullptr;
    if (c.filled) {
      before = DaemonProcess::allocateDaemonProcess(Master::SCHEDD);
      before->get_ref("test");
      m->daemon_processes[Master::SCHEDD] = before;
    }
    SimpleVector<int> wanted(0, 5);
    for (int i = 0; i < Master::MAX_DAEMON_COUNT; ++i) wanted[i] = 0;
    wanted[Master::SCHEDD] = c.wanted ? 1 : 0;
    // The node daemon after it in index order is started all the same.
    wanted[Master::STARTD] = 1;
    UiList<DaemonProcess> stopped;
    EXPECT_EQ(m->startStopReconfig(wanted, stopped), c.result);
    DaemonProcess* after = m->daemon_processes[Master::SCHEDD];
    EXPECT_EQ(after != nullptr, c.slot_after);
    if (c.same_object) {
      EXPECT_EQ(after, before);
    } else if (c.slot_after) {
      EXPECT_NE(after, before);
    }
    EXPECT_NE(m->daemon_processes[Master::STARTD], nullptr);
    DaemonProcess* s = stopped.delete_first();
    EXPECT_EQ(s != nullptr, c.stopped);
    if (s) {
      EXPECT_EQ(s, before);
      EXPECT_EQ(s->_runs_here, 0);
      EXPECT_TRUE(s->waitFor(1000)) << "a daemon that never ran is not waited for";
      s->rel_ref("test");
    }
  }
}

TEST(DaemonProcess, AllocationCoversTheSixIndexesOnly) {
  const char* names[] = {"Varn_negotiator", "Varn_schedd", "Varn_startd", "Varn_kbdd", "Varn_region_mgr",
                         "Varn_resource_mgr"};
  MasterCluster cluster({"CENTRAL_MANAGER_LIST=other", "RESOURCE_MGR_LIST=other"});
  ASSERT_TRUE(cluster.ok());
  auto m = masterOver(cluster);
  ASSERT_TRUE(m);
  for (int i = 0; i < Master::MAX_DAEMON_COUNT; ++i) {
    DaemonProcess* d = DaemonProcess::allocateDaemonProcess(i);
    ASSERT_NE(d, nullptr);
    d->configParms();
    EXPECT_EQ(d->_name, names[i]);
    delete d;
  }
  EXPECT_EQ(DaemonProcess::allocateDaemonProcess(6), nullptr);
  EXPECT_EQ(DaemonProcess::allocateDaemonProcess(-1), nullptr);
}

// A daemon's program that others could change is not validated, so the
// master never runs it as root; the message names the file.
TEST(DaemonProcess, AProgramInAFolderOthersMayWriteIsNotValidated) {
  char tmpl[] = "/tmp/varn-open-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string open_dir = tmpl;
  ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
  const std::string program = open_dir + "/Varn_schedd";
  std::string out;
  ASSERT_EQ(harness::run({"/bin/cp", "/bin/true", program}, out), 0) << out;
  MasterCluster cluster({"CENTRAL_MANAGER_LIST=other", "RESOURCE_MGR_LIST=other", "SCHEDD=" + program}, true);
  ASSERT_TRUE(cluster.ok());
  auto m = masterOver(cluster);
  ASSERT_TRUE(m);
  dprintf_capture_begin();
  ScheddProcess schedd;
  EXPECT_EQ(schedd.validate(), -1);
  std::string log = dprintf_capture_end();
  EXPECT_NE(log.find("Varn_schedd=" + program + " is not run: "), std::string::npos) << log;
  EXPECT_NE(log.find(open_dir), std::string::npos) << log;
  ::unlink(program.c_str());
  ::rmdir(open_dir.c_str());
}

// The node daemon's validation covers the starter's program; an empty
// core-dump directory gives no -C.
TEST(DaemonProcess, NodeDaemonValidationChecksTheStarterAndCommandLines) {
  MasterCluster cluster({"CENTRAL_MANAGER_LIST=other", "RESOURCE_MGR_LIST=other", "STARTD=/bin/true",
                         "STARTER=/nonexistent/Varn_starter", "SCHEDD=/bin/true", "SCHEDD_COREDUMP_DIR=/var/tmp"},
                        true);
  ASSERT_TRUE(cluster.ok());
  auto m = masterOver(cluster);
  ASSERT_TRUE(m);
  dprintf_capture_begin();
  StartdProcess startd;
  EXPECT_EQ(startd.validate(), -1);
  std::string log = dprintf_capture_end();
  EXPECT_NE(log.find("Varn_starter=/nonexistent/Varn_starter: cannot execute."), std::string::npos) << log;
  std::string comm = cluster.var("COMM");
  EXPECT_EQ(startd.commandLine(), (std::vector<std::string>{"Varn_startd", "-f", "-c", comm}));
  m->drain_startd = 1;
  startd.configParms();
  EXPECT_EQ(startd.commandLine(), (std::vector<std::string>{"Varn_startd", "-f", "-d", "-c", comm}));
  ScheddProcess schedd;
  EXPECT_EQ(schedd.validate(), 1);
  EXPECT_EQ(schedd.commandLine(), (std::vector<std::string>{"Varn_schedd", "-f", "-c", comm, "-C", "/var/tmp"}));
}
