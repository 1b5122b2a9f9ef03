// The node daemon's machine state: evaluations on fixture trees, change bits
// and the encoding of the machine report, the START expression's forced
// reports, and the real machine's processors and memory.
#include "startd/machine/StartdMachine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "startd/starters/StarterTable.h"
#include "startd/tests/FakeManager.h"
#include "startd/tests/MetricsFixture.h"

using namespace startd;

namespace {

// A machine report built into a buffer and decoded as a manager would.
struct Recorder : DecodedReport {
  // Hides the base class's find, whose results the program tests compare as text. Here the typed
  // value comes back, so the tests can use asInt and asDouble; the pointer is null when the report
  // does not carry the attribute.
  const ExprValue* find(int spec) const { return value(spec); }
  // The attributes without those that move with the wall clock and with
  // other programs' use of /tmp (idle time, free disk space).
  std::vector<int> steadySpecs() const {
    std::vector<int> s;
    for (auto& r : values)
      if (r.first != VN_VarKeyboardIdle && r.first != VN_VarDisk && r.first != VN_VarMachineTmp) s.push_back(r.first);
    return s;
  }
};

bool build(StartdMachine& m, Recorder& r) { return buildAndDecode(m, r); }

// A machine whose routing of one attribute fails, as a full buffer would.
struct FailingMachine : StartdMachine {
  using StartdMachine::StartdMachine;
  // Stays at -1 until a test names the attribute whose routing shall fail.
  int fail_at = -1;
  bool routeAttribute(VnStream& s, int spec) override {
    // The comparison comes first, so the refused attribute does not reach the base class and
    // writes nothing to the stream.
    return spec != fail_at && StartdMachine::routeAttribute(s, spec);
  }
};

// Tests call this again in mid-run to change the machine under an existing fixture. The default
// load of 0.52 lies below the limits of 1 and 2 that the START tests use, so those tests begin
// with a true expression.
void writeProc(KernelTree& t, long long mem_kb, long long free_kb, const char* loadavg = "0.52 0.58 0.59 1/389 1\n") {
  t.write("/proc/meminfo", "MemTotal: " + std::to_string(mem_kb) + " kB\nMemFree: " + std::to_string(free_kb) +
                               " kB\nSwapTotal: 2048 kB\nSwapFree: 1024 kB\nHugePages_Total: 4\nHugePages_Free: "
                               "2\nHugepagesize: 2048 kB\n");
  t.write("/proc/vmstat", "pswpin 10\npswpout 20\n");
  t.write("/proc/loadavg", loadavg);
  t.write("/var/run/utmp", "");
}

// A machine on a fixture tree: 4 cores x 2 threads, 16000 MB.
struct FixtureMachine {
  // The tree and the memory object are declared before the machine, so they are destroyed after
  // it; the machine holds a pointer to mem.
  KernelTree tree;
  MemoryInfo mem;
  StartdMachine m{"node1.example"};
  int forced = 0;
  FixtureMachine() {
    tree.machine(1, 4, 2);
    writeProc(tree, 16384000, 8000512);
    m.memory = &mem;
    m.pcore_manager.setCPUType(1);
    // The callback captures this, so a fixture must stay where it was built: a copy would count
    // into the old object.
    m.force_report = [this] { ++forced; };
    // With no maximum the state text would be "None"; two starters and none in use give the "Idle"
    // that the tests expect.
    m.setMaxStarters(2);
  }
};

TEST(StartdMachine, FixtureValuesAfterConfiguration) {
  FixtureMachine f;
  f.m.reset();
  f.m.initState();
  f.m.evaluateLoad();
  f.m.evaluateConfig();
  EXPECT_EQ(f.m.intValue(VN_VarCpus), 8);
  EXPECT_EQ(f.m.intValue(VN_VarRealMemory), 16000);
  EXPECT_EQ(f.m.intValue(VN_VarTotalMemory), 16000);
  // 8000512 kB is exactly 7813 * 1024, so no rounding is involved here; MemoryRounding covers the
  // uneven figures.
  EXPECT_EQ(f.m.intValue(VN_VarFreeRealMemory), 7813);
  EXPECT_EQ(f.m.intValue(VN_VarSwapSpace), 1024);
  // The page size is reported in bytes although the kernel file gives kB.
  EXPECT_EQ(f.m.intValue(VN_VarLargePageSize), 2048 * 1024);
  EXPECT_EQ(f.m.intValue(VN_VarLargePageCount), 4);
  EXPECT_EQ(f.m.intValue(VN_VarLargePageFree), 2);
  // In MB: 4 pages of 2048 kB make 8.
  EXPECT_EQ(f.m.intValue(VN_VarLargePageMemory), 8);
  EXPECT_EQ(f.m.intValue(VN_VarCustomMetric), 1) << "a custom metric of 0 becomes 1 at configuration";
  EXPECT_EQ(f.m.intValue(VN_VarSmtState), SMT_ENABLED);
  // Compared in single precision, because 0.52 has no exact binary form and may have been stored
  // as a float.
  EXPECT_FLOAT_EQ(static_cast<float>(f.m.value(VN_VarLoadAverage)->asDouble()), 0.52f);
  EXPECT_EQ(f.m.textValue(VN_VarStartdState), "Idle");
  EXPECT_GE(f.m.intValue(VN_VarKeyboardIdle), 86400);
}

// Sizes are rounded to the nearest MB, with bit 9 of the kB figure (512) deciding: 1535 has it
// clear and gives 1, 1536 has it set and gives 2. A total that rounds to 0 becomes 16, while free
// memory has no such floor and may be 0.
TEST(StartdMachine, MemoryRounding) {
  const struct {
    long long total_kb, free_kb, real_mb, free_mb;
  } cases[] = {
      {0, 0, 16, 0},          // no memory figures: the 16 MB floor
      {400, 1536, 16, 2},     // below 512 kB: 16; 1536 kB free rounds up to 2
      {1535, 1535, 1, 1},     //
      {1048576, 1000, 1024, 1},  // 1000 kB has bit 9 set
      {1048576, 500, 1024, 0},   // below 512 kB free: 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total_kb);
    FixtureMachine f;
    writeProc(f.tree, c.total_kb, c.free_kb);
    f.m.reset();
    EXPECT_EQ(f.m.intValue(VN_VarRealMemory), c.real_mb);
    EXPECT_EQ(f.m.intValue(VN_VarTotalMemory), c.total_kb < 1024 - 512 ? 16 : c.real_mb);
    EXPECT_EQ(f.m.intValue(VN_VarFreeRealMemory), c.free_mb);
  }
}

TEST(StartdMachine, FirstReportCarriesEveryMarkedAttributeThenOnlyChanges) {
  FixtureMachine f;
  f.m.reset();
  f.m.initState();
  // Marks the attributes whether or not their values changed, which makes the first report a whole
  // one.
  f.m.setChangeBits();
  f.m.set_refresh_adapter_list(1);
  f.m.evaluateLoad();
  f.m.evaluateConfig();

  Recorder first;
  ASSERT_TRUE(build(f.m, first));
  std::vector<int> s = first.specs();
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s[0], VN_VarStartdState) << "the state text comes first";
  // Starts at 2 because entry 0 is the state text put in front, outside the order. Pairs that
  // touch the adapter list are skipped, since that list follows the refresh flag and not its own
  // number.
  for (size_t i = 2; i < s.size(); ++i)
    if (s[i] != VN_VarAdapterList && s[i - 1] != VN_VarAdapterList) {
      EXPECT_LT(s[i - 1], s[i]) << "then ascending";
    }
  for (int spec : {VN_VarAdapterList, VN_VarArchitecture, VN_VarCustomMetric, VN_VarDisk, VN_VarKeyboardIdle,
                   VN_VarLoadAverage, VN_VarMachineSpeed, VN_VarMachineTmp, VN_VarOpSys, VN_VarStartdConfigTime,
                   VN_VarStartdRunning, VN_VarStartdState, VN_VarSwapSpace, VN_VarPagesPagedIn,
                   VN_VarFreeRealMemory, VN_VarLargePageFree, VN_VarCpuManager, VN_VarSmtState,
                   VN_VarRefreshAdapterList, VN_VarCpus, VN_VarRealMemory, VN_VarTotalMemory, VN_VarRSetSupType})
    EXPECT_NE(std::find(s.begin(), s.end(), spec), s.end()) << machineSpecName(spec);
  // The leading state text is sent without regard to its change bit. Here the bit is set too, so
  // the state appears a second time in the ascending part; in the later reports it appears once.
  EXPECT_EQ(std::count(s.begin(), s.end(), VN_VarStartdState), 2) << "state first and at its own place";
  auto adapters = std::find(s.begin(), s.end(), VN_VarAdapterList);
  ASSERT_NE(adapters, s.begin());
  EXPECT_EQ(*(adapters - 1), VN_VarRefreshAdapterList) << "the refresh flag goes just before the adapter list";
  EXPECT_EQ(first.find(VN_VarCpus)->asInt(), 8);
  EXPECT_EQ(first.find(VN_VarRealMemory)->asInt(), 16000);
  EXPECT_EQ(first.find(VN_VarCpuManager)->asString(), "0-7");
  EXPECT_NE(first.find(VN_VarFeatureList), nullptr) << "marked: the data model's feature list goes, empty here";
  // Sending the flag as 1 sets it back to 0, and that is itself a change. Its bit must therefore
  // survive the clearing, or the manager would not learn of the 0.
  EXPECT_TRUE(f.m.changedSpecs() == std::vector<int>{VN_VarRefreshAdapterList}) << "cleared, but for the flag";

  // The next report carries the cleared refresh flag; the one after it the
  // state text alone.
  f.m.evaluateLoad();
  // Reads the unchanged memory figures again: equal values must not set change bits.
  f.m.memoryRealVirtual();
  f.m.evaluateConfig();
  Recorder second;
  ASSERT_TRUE(build(f.m, second));
  EXPECT_EQ(second.steadySpecs(), (std::vector<int>{VN_VarStartdState, VN_VarRefreshAdapterList}));
  EXPECT_EQ(second.find(VN_VarRefreshAdapterList)->asInt(), 0);

  f.m.evaluateLoad();
  f.m.evaluateConfig();
  Recorder third;
  ASSERT_TRUE(build(f.m, third));
  EXPECT_EQ(third.steadySpecs(), (std::vector<int>{VN_VarStartdState}));

  // A change on the machine: the report carries just that.
  writeProc(f.tree, 16384000, 8000512, "2.25 1.10 0.80 3/400 1\n");
  // Taking cpu7 offline leaves 7 processors and one core with a single thread, so the count, the
  // processor list and the SMT state change together with the load.
  f.tree.write("/sys/devices/system/cpu/cpu7/online", "0\n");
  f.m.evaluateLoad();
  f.m.evaluateConfig();
  Recorder fourth;
  ASSERT_TRUE(build(f.m, fourth));
  EXPECT_EQ(fourth.steadySpecs(), (std::vector<int>{VN_VarStartdState, VN_VarCpus, VN_VarLoadAverage, VN_VarCpuManager,
                                              VN_VarSmtState}));
  EXPECT_EQ(fourth.find(VN_VarCpus)->asInt(), 7);
  EXPECT_EQ(fourth.find(VN_VarSmtState)->asInt(), SMT_DISABLED);
}

// With a period, the reports between two readings of the processor trees
// keep what the last reading found; a reconfiguration reads them again.
TEST(StartdMachine, TopologyReadOncePerPeriod) {
  FixtureMachine f;
  f.m.reset();
  f.m.initState();
  // The period is far longer than the test runs, so a second reading can come only from another
  // call of topologyEvery.
  f.m.topologyEvery(3600 * 1000);
  f.m.evaluateLoad();
  f.m.evaluateConfig();
  ASSERT_EQ(f.m.intValue(VN_VarCpus), 8);
  f.tree.write("/sys/devices/system/cpu/cpu7/online", "0\n");
  f.m.evaluateConfig();
  EXPECT_EQ(f.m.intValue(VN_VarCpus), 8) << "within the period";
  EXPECT_EQ(f.m.intValue(VN_VarSmtState), SMT_ENABLED);
  // The same period set again stands for a reconfiguration: the call alone makes the next
  // evaluateConfig read the trees, though the old period has not run out.
  f.m.topologyEvery(3600 * 1000);
  f.m.evaluateConfig();
  EXPECT_EQ(f.m.intValue(VN_VarCpus), 7) << "read again after a reconfiguration";
  EXPECT_EQ(f.m.textValue(VN_VarCpuManager), "0-6");
  EXPECT_EQ(f.m.intValue(VN_VarSmtState), SMT_DISABLED);
  f.tree.write("/sys/devices/system/cpu/cpu7/online", "1\n");
  f.m.topologyEvery(0);
  f.m.evaluateConfig();
  f.tree.write("/sys/devices/system/cpu/cpu6/online", "0\n");
  f.m.evaluateConfig();
  EXPECT_EQ(f.m.intValue(VN_VarCpus), 7) << "without a period, every evaluation reads";
  // The count of 7 was also right while cpu7 was offline; the list with its gap at 6 proves that
  // the trees were read anew.
  EXPECT_EQ(f.m.textValue(VN_VarCpuManager), "0-5,7");
}

TEST(StartdMachine, FailedBufferingKeepsTheBits) {
  KernelTree tree;
  tree.machine(1, 4, 2);
  writeProc(tree, 16384000, 8000512);
  MemoryInfo mem;
  // Built by hand because FixtureMachine holds a plain StartdMachine, whose routing cannot be made
  // to fail.
  FailingMachine m("node1.example");
  m.memory = &mem;
  m.reset();
  m.setChangeBits();
  m.set_refresh_adapter_list(1);
  auto before = m.changedSpecs();
  // The state text goes out ahead of this attribute, so the failure strikes a report already
  // begun. Bits cleared as the attributes are written would be lost with that report.
  m.fail_at = VN_VarRealMemory;
  Recorder r;
  EXPECT_FALSE(build(m, r));
  EXPECT_EQ(m.changedSpecs(), before);
  EXPECT_EQ(m.refresh_adapter_list(), 1) << "the refresh flag stays for the next report";
}

TEST(StartdMachine, FeatureListOnlyForPlusGroupsOrNone) {
  const struct {
    const char* group;
    bool features;
  } cases[] = {{"", true}, {"+gpu", true}, {"rack7", false}};
  for (const auto& c : cases) {
    StartdMachine m("n");
    m.settings.machine_group = c.group;
    m.setChangeBits();
    EXPECT_EQ(m.isChanged(VN_VarFeatureList), c.features) << c.group;
    // The feature list is the one attribute that makes the difference between 44 and 43. Adding an
    // attribute to those that setChangeBits marks moves both numbers.
    EXPECT_EQ(m.changedSpecs().size(), c.features ? 44u : 43u);
  }
  StartdMachine m("n");
  m.setChangeBits();
  for (int spec : {VN_VarCpus, VN_VarRealMemory, VN_VarTotalMemory, VN_VarSubnet})
    EXPECT_TRUE(m.isChanged(spec)) << "configuration values go to a manager that rebuilds its view";
  m.resetChangeBits();
  m.setChangebit(VN_VnMachineORIGIN);
  m.setChangebit(VN_VnMachineMAX);
  EXPECT_TRUE(m.changedSpecs().empty()) << "numbers outside the machine's range are ignored";
}

TEST(StartdMachine, StartExpressionChangeForcesAReport) {
  FixtureMachine f;
  // The load of 0.52 makes this true at first; the later 2.25 makes it false.
  f.m.setStart("LoadAvg <= 2");
  f.m.reset();
  f.m.initState();
  f.m.evaluateLoad();  // the first evaluation does not judge START
  EXPECT_EQ(f.forced, 0);
  f.m.evaluateLoad();
  EXPECT_EQ(f.forced, 0) << "still true";
  writeProc(f.tree, 16384000, 8000512, "2.25 1.10 0.80 3/400 1\n");
  f.m.evaluateLoad();
  EXPECT_EQ(f.forced, 1) << "true to false";
  EXPECT_EQ(f.m.prev_start, 0);
  // False again after false is no change, so the count stays at 1.
  f.m.evaluateLoad();
  EXPECT_EQ(f.forced, 1);

  f.m.setStart("NoSuchValue > 1");
  f.m.evaluateLoad();
  f.m.evaluateLoad();
  EXPECT_EQ(f.forced, 3) << "an expression that cannot be evaluated forces a report on every tick";

  // The expression still cannot be evaluated, so without this setting the next tick would raise
  // the count to 4.
  f.m.settings.suppress_update_wakeup = 1;
  f.m.evaluateLoad();
  EXPECT_EQ(f.forced, 3);
}

TEST(StartdMachine, JobMatchAndState) {
  FixtureMachine f;
  f.m.reset();
  f.m.evaluateLoad();
  MapExprContext step;
  step.set("StepMemory", ExprValue::integer(100));
  f.m.setStart("");
  EXPECT_EQ(f.m.jobMatch(&step, "s.1.0"), 1);
  // The names come from both sides: LoadAvg and Memory from the machine, StepMemory from the step.
  // With the fixture's values this is 0.52 < 1 and 100 < 16000.
  f.m.setStart("LoadAvg < 1 && StepMemory < Memory");
  EXPECT_EQ(f.m.jobMatch(&step, "s.1.0"), 1);
  f.m.setStart("LoadAvg > 1");
  EXPECT_EQ(f.m.jobMatch(&step, "s.1.0"), 0);
  // An expression that does not parse refuses the job, whereas the empty one above accepts it.
  f.m.setStart("LoadAvg >");
  EXPECT_EQ(f.m.jobMatch(&step, "s.1.0"), 0);

  // Without global bits the starters decide: no maximum is None, none in use Idle, some Running,
  // as many as the maximum Busy. A global state overrides this, even with a maximum of 0. The
  // values overlap, 0x300 containing 0x200 and 0x700 containing both, and the wider one must win.
  const struct {
    int max, in_use;
    unsigned global;
    const char* state;
  } cases[] = {{0, 0, 0, "None"},    {2, 0, 0, "Idle"},       {2, 1, 0, "Running"},
               {2, 2, 0, "Busy"},    {2, 1, 0x200, "Drain"},  {2, 1, 0x300, "Flush"},
               {0, 0, 0x700, "Suspend"}};
  StarterTable table;
  f.m.starters = &table;
  for (const auto& c : cases) {
    f.m.setMaxStarters(c.max);
    f.m.setStartersInUse(c.in_use);
    table.global_state = c.global;
    // The state text is worked out here from the maximum, the starters in use and the table, so
    // all three are set before the call.
    f.m.initState();
    EXPECT_EQ(f.m.textValue(VN_VarStartdState), c.state);
  }
}

TEST(StartdMachine, HierarchicalLevelDelayIsARunningMean) {
  StartdMachine m("n");
  m.set_hierarchical_level_delay(4.0);
  EXPECT_DOUBLE_EQ(m.value(VN_VarMachineLevelDelay)->asDouble(), 4.0);
  m.set_hierarchical_level_delay(2.0);
  EXPECT_DOUBLE_EQ(m.value(VN_VarMachineLevelDelay)->asDouble(), 3.0);
  m.resetChangeBits();
  // The third sample equals the mean so far: (4 + 2 + 3) / 3 is still 3.
  m.set_hierarchical_level_delay(3.0);
  EXPECT_FALSE(m.isChanged(VN_VarMachineLevelDelay)) << "an unchanged mean is not marked";
  // The samples 4, 2, 3 and -9 add up to 0, and so the mean is 0.
  m.set_hierarchical_level_delay(-9.0);
  EXPECT_DOUBLE_EQ(m.value(VN_VarMachineLevelDelay)->asDouble(), 0.0);
}

TEST(StartdMachine, CustomMetricFromTheConfiguredCommand) {
  FixtureMachine f;
  // The command's exit status becomes the metric. The quotes must keep "exit 7" together as one
  // argument of -c.
  f.m.settings.custom_metric_command = "/bin/sh -c \"exit 7\"";
  f.m.reset();
  f.m.evaluateConfig();
  EXPECT_EQ(f.m.intValue(VN_VarCustomMetric), 7);
}

TEST(StartdMachine, RealMachineReportsItsProcessorsAndMemory) {
  long long kb = -1;
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("MemTotal:", 0) == 0) std::istringstream(line.substr(9)) >> kb;
  char host[256] = "";
  gethostname(host, sizeof host);
  StartdMachine m(host);
  m.setMaxStarters(1);
  m.reset();
  m.initState();
  // Without this the report would carry just what changed, and the checks below need the processor
  // and memory attributes in it.
  m.setChangeBits();
  m.evaluateLoad();
  m.evaluateConfig();
  Recorder r;
  ASSERT_TRUE(build(m, r));
  ASSERT_NE(r.find(VN_VarCpus), nullptr);
  EXPECT_EQ(r.find(VN_VarCpus)->asInt(), sysconf(_SC_NPROCESSORS_ONLN));
  ASSERT_NE(r.find(VN_VarRealMemory), nullptr);
  // The expected value is worked out separately from the kernel's own file, with the rounding to
  // the nearest MB that MemoryRounding checks.
  EXPECT_EQ(r.find(VN_VarRealMemory)->asInt(), (kb >> 10) + ((kb >> 9) & 1));
  EXPECT_EQ(r.find(VN_VarStartdState)->asString(), "Idle");
}

}  // namespace
