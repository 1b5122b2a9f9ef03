// The machine status command's cells and blocks from records made here:
// state shortening, number clamps and widened columns, the summary blocks,
// the architecture summary's growth, the connectivity text, the topology
// tables' bounds and the joined-text limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/vnrstatus/VnsMain.h"
#include "commands/vnrstatus/VnsStatus.h"
#include "lib/model/VnAdapter.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnEnergy.h"
#include "lib/model/VnMachine.h"

namespace {

using namespace vnrstatus;

// Points stdout at a capture for the length of the call and hands back what f printed. gtest
// allows one stdout capture at a time, so f must not call captured itself or start its own
// capture.
template <class F>
std::string captured(F f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

// Gives the fields the tables print fixed values, so that a test changes just the one it is about.
// What is not set here keeps the record's default, and the expected rows rely on that: Act and
// Idle print 0 for a fresh record.
MACH_STATUS_SHORT record(const char* name, double load, int jobq = 0) {
  MACH_STATUS_SHORT r;
  r.name = name;
  r.schedd_state = "Avail";
  r.startd_state = "Idle";
  r.schedd_avail = r.startd_avail = 1;
  r.load_avg = load;
  r.schedd_jobq = jobq;
  r.arch = "x86_64";
  r.op_sys = "Linux";
  return r;
}

// Matching ignores case ("running", "IDLE") but takes whole words: "Flush" is known, while
// "Flushed" and "Flushing" give the unknown mark, as a null state does.
TEST(VnrstatusTables, StatesAreShortenedByTheirTable) {
  // The question marks are escaped because two of them followed by a closing parenthesis form a
  // trigraph, which a compiler that honours trigraphs would turn into a bracket.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{nullptr, "(\?\?\?)"}, {"Avail", "Avail"},   {"running", "Run"},    {"Busy", "Busy"},
               {"Suspend", "Suspnd"}, {"Killed", "Kill"}, {"Checkpointing", "Ckpt"}, {"IDLE", "Idle"},
               {"Down", "Down"},   {"None", "None"},     {"Flush", "Flush"},    {"Flushed", "(\?\?\?)"},
               {"Flushing", "(\?\?\?)"}, {"Drained", "Drned"}, {"Draining", "Drning"}, {"Reserved", "Resrvd"},
               {"Elsewhere", "(\?\?\?)"}};
  for (const auto& c : cases) EXPECT_EQ(ShortenState(c.in), c.out) << (c.in ? c.in : "null");
  EXPECT_EQ(scheddStateText(5), "Unknown");
  EXPECT_EQ(scheddStateText(6), "Unknown");
  EXPECT_EQ(scheddStateText(7), "Down");
}

// opts is shared by all the tests here, so those that depend on it set it to the defaults first
// and those that turn on W_option reset it at the end. Without that reset the wider names would
// carry over into the next test.
TEST(VnrstatusTables, ShortRowsClampTheirNumbersAndWidenAtTenThousand) {
  opts = Options();
  // The load loses decimals as it grows, so that it stays within five characters: 0.25 keeps two,
  // 150.5 one, 1234.56 rounds to 1235 and 123456 stops at 99999. A negative load prints as 0.00.
  std::vector<MACH_STATUS_SHORT> recs = {record("a", 150.5), record("b", 1234.56), record("c", 123456.0),
                                         record("d", -1), record("e", 0.25)};
  // Idle is four digits wide, so 20000 prints as 9999.
  recs[3].kbd_idle = 20000;
  const std::string out = captured([&] { ListShort(recs); });
  EXPECT_EQ(out,
            "Name                      Schedd InQ  Act Startd LdAvg Idle Arch      OpSys    \n"
            "a                         Avail     0   0 Idle   150.5    0 x86_64    Linux    \n"
            "b                         Avail     0   0 Idle   1235     0 x86_64    Linux    \n"
            "c                         Avail     0   0 Idle   99999    0 x86_64    Linux    \n"
            "d                         Avail     0   0 Idle   0.00  9999 x86_64    Linux    \n"
            "e                         Avail     0   0 Idle   0.25     0 x86_64    Linux    \n");
  // One machine's 10,000 steps widen InQ and Act on every row; a long name
  // is cut to 25 characters unless -W is given.
  std::vector<MACH_STATUS_SHORT> wide = {record("abcdefghijklmnopqrstuvwxyz", 1, 10000), record("b", 1, 5)};
  EXPECT_EQ(captured([&] { ListShort(wide); }),
            "Name                      Schedd InQ    Act    Startd LdAvg Idle Arch      OpSys    \n"
            "abcdefghijklmnopqrstuvwxy Avail   10000      0 Idle   1.00     0 x86_64    Linux    \n"
            "b                         Avail       5      0 Idle   1.00     0 x86_64    Linux    \n");
  // The name column now takes all 26 letters. With one blank after it, the S of Schedd becomes the
  // 28th character of the heading, where it was the 27th before.
  opts.W_option = true;
  EXPECT_EQ(captured([&] { ListShort(wide); }).substr(0, 28), "Name                       S");
  opts = Options();
}

// The columns follow the order of the codes, and the column width is chosen for the whole list, so
// the heading and both rows stay aligned although one record alone holds a large value.
TEST(VnrstatusTables, UserColumnsTurnSixtyFourBitForLargeValues) {
  opts = Options();
  std::vector<MACH_STATUS_SHORT> recs = {record("a", 1), record("b", 1)};
  // 5000000000 is beyond even an unsigned 32-bit number, whose largest value is 4294967295. The
  // other record's -5 prints as -1, so negative sizes are brought to one value.
  recs[0].virt_mem = 5000000000LL;
  recs[1].virt_mem = -5;
  recs[0].real_mem = 100;
  const std::vector<int> codes = {STATUS_MACHINE_NAME, STATUS_VIRT_MEMORY, STATUS_REAL_MEMORY};
  EXPECT_EQ(captured([&] { ListUserF(recs, codes); }),
            "Name                      FreeVMemory          Memory      \n"
            "a                         5000000000           100         \n"
            "b                         -1                   0           \n");
  // Raw rows: full state texts, two decimals, no clamps, no "!" at the end.
  recs[0].startd_state = "Drained";
  // Raw output leaves the load unclamped and turns to exponent form for 1500, while 1.0 stays
  // plain. The state is "Drained" here, where the short table would say "Drned".
  recs[0].load_avg = 1500.0;
  EXPECT_EQ(captured([&] { ListUserR(recs, {STATUS_MACHINE_NAME, STATUS_STARTD_STATE, STATUS_LOAD_AVERAGE}); }),
            "a!Drained!1.50e+03\nb!Idle!1.00\n");
}

// A cut name ends in "-" and the whole entry stays at 30 characters. The mark takes one of them,
// so a down machine keeps 28 letters of its name and a running one 29.
TEST(VnrstatusTables, ResourceRowsCutLongNamesAndMarkDownNodeDaemons) {
  opts = Options();
  // The lengths are chosen around the limits: 35 and 31 are both over 30, and 200 is over the
  // limit that still holds with -W.
  std::vector<MACH_STATUS_SHORT> recs = {record(std::string(35, 'd').c_str(), 1), record(std::string(31, 'u').c_str(), 1),
                                         record(std::string(200, 'w').c_str(), 1)};
  recs[0].startd_avail = 0;
  recs[0].consumable_res = "licA(3,3)";
  recs[2].startd_avail = 0;
  std::string out = captured([&] { ListResources(recs, "vnrstatus"); });
  EXPECT_NE(out.find(std::string(28, 'd') + "-# licA(3,3)"), std::string::npos) << out;
  EXPECT_NE(out.find(std::string(29, 'u') + "-  "), std::string::npos) << out;
  EXPECT_NE(out.find("Varn_startd daemons of machines with \"#\" appended to their names are down.\n"), std::string::npos);
  // With -W the whole name, up to 127 characters before the mark.
  opts.W_option = true;
  // The search for 128 letters in a row must fail, which shows that the 200-letter name really
  // ends at 127 and that the match before it is not part of a longer run.
  out = captured([&] { ListResources(recs, "vnrstatus"); });
  EXPECT_NE(out.find(std::string(35, 'd') + "# "), std::string::npos) << out;
  EXPECT_NE(out.find(std::string(127, 'w') + "# "), std::string::npos) << out;
  EXPECT_EQ(out.find(std::string(128, 'w')), std::string::npos);
  opts = Options();
}

// The list of codes stops at 32 while the count runs on to 40, so after a failure count is not the
// size of codes.
TEST(VnrstatusTables, CategoryListsStopAtThirtyTwoAndReportBadWords) {
  std::vector<std::string> words;
  for (int i = 0; i < 40; ++i) words.push_back("%n");
  std::vector<char*> ptrs;
  // The pointers lead into the strings of words, so words has to be complete before this loop: a
  // later push_back could move the strings and leave the pointers dangling.
  for (std::string& w : words) ptrs.push_back(w.data());
  ptrs.push_back(nullptr);
  std::vector<int> codes;
  int count = 0;
  // Keeps error output out of the test's own. The captured text is dropped, so its wording is not
  // checked here.
  testing::internal::CaptureStderr();
  EXPECT_EQ(GetUserFormatList(ptrs.data(), codes, count, "vnrstatus"), -1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(codes.size(), 32u);
  EXPECT_EQ(count, 40);
  char a[] = "%n", b[] = "%cpu", c[] = "plain", d[] = "%l";
  char* ok[] = {a, b, c, d, nullptr};
  // codes still holds the 32 entries of the failed call and comes back with two, so the list is
  // started anew. "plain" and "%l" add no code and do not make the call fail.
  EXPECT_EQ(GetUserFormatList(ok, codes, count, "vnrstatus"), 0);
  EXPECT_EQ(codes, (std::vector<int>{STATUS_MACHINE_NAME, STATUS_NO_OF_CPUS}));
}

TEST(VnrstatusTables, SummaryBlocks) {
  // These are globals that DisplaySummary reads, not arguments, so they must be set before the
  // first call. They keep these values after the test.
  ResourceManager = activeResd = "rm.example";
  // One machine for each outcome: n1 present, n2 submit-only, n3 absent, and the resource
  // manager's own machine. The last has neither flag, just like n3, yet it is not listed as
  // absent.
  std::vector<MACH_STATUS_SUMMARY> summary(4);
  summary[0].name = "n1";
  summary[0].resd_present = 1;
  summary[1].name = "n2";
  summary[1].submit_only = 1;
  summary[2].name = "n3";
  summary[3].name = "rm.example";
  ArchSummary arch;
  VnMachine m;
  m.architecture = "x86_64";
  m.opsys = "Linux";
  AppendToArchOpsysSummary(m, arch);
  std::vector<std::string> others = {"stray"};
  EXPECT_EQ(captured([&] { DisplaySummary(summary, arch, others); }),
            "x86_64/Linux                1 machines      0  jobs      0  running tasks\n"
            "Total Machines              1 machines      0  jobs      0  running tasks\n"
            "\n"
            "The Resource Manager is defined on rm.example\n\n"
            "The following machine is marked SUBMIT_ONLY\nn2\n\n"
            "The following machine is absent\nn3\n\n"
            "\nThe following machine is present, but not on the machine_list.\nstray\n");
  // With n3 present the closing message changes, although n2 and rm.example still have
  // resd_present unset. Neither a submit-only machine nor the resource manager's own counts as
  // missing.
  summary[2].resd_present = 1;
  EXPECT_NE(captured([&] { DisplaySummary(summary, arch, {}); }).find("All machines on the machine_list are present.\n"),
            std::string::npos);
  // The machine list's two absent machines and the answer's two others.
  summary[0].resd_present = 0;
  summary[2].resd_present = 0;
  // With more than one name the sentence carries the number and a different wording: "is absent"
  // becomes "are marked absent". Text that is searched for must match the form for its count.
  std::string two = captured([&] { DisplaySummary(summary, arch, {"x", "y"}); });
  EXPECT_NE(two.find("The following 2 machines are marked absent\nn1\nn3\n"), std::string::npos) << two;
  EXPECT_NE(two.find("The following 2 machines are present, but not on the machine_list.\nx\ny\n"), std::string::npos);
}

// Case is ignored, and a name without a domain matches a full name with the same first part. When
// several entries match, the one added first wins.
TEST(VnrstatusTables, NamesAreFoundAsHostNamesCompare) {
  NameIndex index;
  index.add("n1.example.com", 0);
  index.add("N2", 1);
  index.add("n1", 2);
  EXPECT_EQ(index.find("N1.EXAMPLE.COM"), 0);
  EXPECT_EQ(index.find("n1"), 0);  // the first of the two that match
  EXPECT_EQ(index.find("n2.example.com"), 1);
  // Two full names must agree in their domains, so entry 0, n1.example.com, is passed over and the
  // bare n1 at entry 2 matches.
  EXPECT_EQ(index.find("n1.other.org"), 2);
  EXPECT_EQ(index.find("n3"), -1);
}

// Machines with neither architecture nor system share one entry, so the two empty ones add one
// entry with a total of 2.
TEST(VnrstatusTables, ArchitectureSummaryGrowsPastTwoHundredTwentyFour) {
  ArchSummary arch;
  VnMachine none;
  AppendToArchOpsysSummary(none, arch);
  AppendToArchOpsysSummary(none, arch);
  for (int i = 0; i < 230; ++i) {
    VnMachine m;
    m.architecture = ("arch" + std::to_string(i)).c_str();
    m.opsys = "Linux";
    AppendToArchOpsysSummary(m, arch);
  }
  // One shared unknown entry and 230 distinct ones make 231. max_len is ahead of that at 256, so
  // it must not be taken for the number of entries.
  ASSERT_EQ(arch.entries.size(), 231u);
  EXPECT_EQ(arch.max_len, 256);
  EXPECT_EQ(arch.entries[0].arch_opsys, "Unknown Arch");
  EXPECT_EQ(arch.entries[0].machine_total, 2);
  EXPECT_EQ(arch.entries[230].arch_opsys, "arch229/Linux");
  std::vector<MACH_STATUS_SUMMARY> summary;
  std::string out = captured([&] { DisplaySummary(summary, arch, {}); });
  EXPECT_NE(out.find("Unknown Arch                2 machines"), std::string::npos);
  // The total adds machines, not entries: 2 unknown and 230 others give 232.
  EXPECT_NE(out.find("Total Machines            232 machines"), std::string::npos);
}

// One connected adapter is enough for its network: sn0 reports 0 and sn1 reports 1 on network 5,
// which gives 5:1. Network 9 has just the unconnected sn2 and gives 9:0.
TEST(VnrstatusTables, ConnectivityIsMergedByNetworkId) {
  VnMachine m;
  auto add = [&](const char* name, long network, int connected) {
    auto* a = new VnSwitchAdapter();
    a->adapter_name = name;
    a->switch_network_id = network;
    a->fabric_connectivity.insert(connected);
    m.adapter_list.add(a);
  };
  add("sn0", 5, 0);
  add("sn1", 5, 1);
  add("sn2", 9, 0);
  // An adapter that is not a switch adapter has no network id and adds nothing to the text.
  auto* plain = new VnAdapter();
  plain->adapter_name = "eth0";
  m.adapter_list.add(plain);
  EXPECT_EQ(MachineConnectivityInfo(m), "5:1,9:0");
  VnMachine bare;
  EXPECT_EQ(MachineConnectivityInfo(bare), "");
  testing::internal::CaptureStdout();
  DisplayAdapterLongFormat(&bare);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nNo adapters are available.\n\n");
}

// Machines whose number lies outside the table get no row, and the return value tells how many
// were skipped, so that the caller can report them.
TEST(VnrstatusTables, TopologyTablesSkipNumbersOutsideThem) {
  std::vector<VnMachine*> ms;
  for (int sn : {7, 7, 7, 600, -1, -5}) {
    auto* m = new VnMachine();
    m->super_node = sn;
    m->startd_state = "Idle";
    ms.push_back(m);
  }
  int skipped = 0;
  std::string out = captured([&] { skipped = DisplaySuper(ms, false); });
  // Three of the six numbers, 600, -1 and -5, get no row, but two are counted. The return value is
  // therefore not simply the machines given less the machines shown.
  EXPECT_EQ(skipped, 2);
  EXPECT_EQ(out,
            "Supernode            NMachs      Idle  \n"
            "supernode_007        3           3     \n");
  ms[0]->sector = 9;
  ms[1]->sector = 2;
  // Sector 2 gets a row and sector 9 is counted as skipped. The four machines whose sector was not
  // set appear in neither.
  out = captured([&] { skipped = DisplaySuper(ms, true); });
  EXPECT_EQ(skipped, 1);
  EXPECT_NE(out.find("Sector               NMachs      Idle  \nsector_002           1           1     \n"), std::string::npos) << out;
  // The display reads the machines and leaves them to the caller, which is why the same list
  // serves both calls and is freed here.
  for (VnMachine* m : ms) delete m;
}

// Ten texts of 1000 characters would make 10000, and the result holds eight. A text that does not
// fit is left out whole, not cut, and mode 0 puts nothing between the texts.
TEST(VnrstatusTables, JoinedTextsStopBeforeTheLimit) {
  std::vector<std::string> list(10, std::string(1000, 'x'));
  EXPECT_EQ(VectorStringToChar3(list, 0).size(), 8000u);
  std::string with = VectorStringToChar3({"a", "b"}, 1);
  // Mode 1 starts a new line for the next text and indents it by 22 blanks; nothing follows the
  // last one.
  EXPECT_EQ(with, "a\n" + std::string(22, ' ') + "b");
}

TEST(VnrstatusTables, ClusterCountsOfRegions) {
  std::vector<REGION_STATUS> regions(3);
  regions[0].active_region_manager = "m1";
  regions[0].region_mgr_list = {"m1", "m2"};
  // Being served by m2 while m1 stands first in the list is what makes this the one alternate. The
  // third region's "None" is a text, not an empty name, and leaves two active managers out of
  // three regions.
  regions[1].active_region_manager = "m2";  // served by its second manager
  regions[1].region_mgr_list = {"m1", "m2"};
  regions[2].active_region_manager = "None";
  regions[2].region_mgr_list = {"m3"};
  VnCluster c;
  CLUSTER_STATUS_SHORT r;
  CreateClusterStatusShort(c, r, {}, regions);
  EXPECT_EQ(r.region_total, 3);
  EXPECT_EQ(r.region_manager_down, 2);
  EXPECT_EQ(r.region_manager_alternate, 1);
  EXPECT_EQ(r.active_region_manager, 2);
}

}  // namespace

namespace {

using namespace vnrstatus;

TEST(VnrstatusTables, EnergyCoefficientsInGigahertzAndTheirFactors) {
  VnCoEfficients c;
  const double f1[6] = {1.5, -2.25, 0.004, 100, 12345.678, 6};
  const double f2[6] = {0, 0, 0, 0, 0, 1};
  c.add(2600000, f1);
  // This would be 12.00 GHZ but is held at 9.00, and the negative frequency below is held at 0.00.
  c.add(12000000, f2);
  c.add(-5, f2);
  ENERGY_COEFFS_STATUS status;
  CreateEnergyCoeffsStatusShort(c, status);
  ASSERT_EQ(status.energy_coefficients.size(), 3u);
  EXPECT_EQ(EnergyCoeffsText(status),
            "Frequency: 2.60 GHZ\n"
            "Coefficients: A = 1.50  B = -2.25  C = 0.00  D = 100.00  E = 12345.68  F = 6.00\n\n"
            "Frequency: 9.00 GHZ\n"
            "Coefficients: A = 0.00  B = 0.00  C = 0.00  D = 0.00  E = 0.00  F = 1.00\n\n"
            "Frequency: 0.00 GHZ\n"
            "Coefficients: A = 0.00  B = 0.00  C = 0.00  D = 0.00  E = 0.00  F = 1.00\n\n\n");
  // A cluster without coefficients prints two empty lines; a missing
  // status nothing.
  ENERGY_COEFFS_STATUS empty;
  CreateEnergyCoeffsStatusShort(VnCoEfficients(), empty);
  EXPECT_EQ(captured([&] { DisplayEnergyCoeffsStatusShort(&empty); }), "\n\n");
  EXPECT_EQ(captured([] { DisplayEnergyCoeffsStatusShort(nullptr); }), "");
  // A frequency whose factors did not all come leaves no coefficients.
  c.frequencies.insert(3000000);
  // Four frequencies need 24 factors and 18 are there. The status still holds three entries from
  // the first call, so the empty result shows that they are cleared and not kept beside the
  // incomplete data.
  CreateEnergyCoeffsStatusShort(c, status);
  EXPECT_TRUE(status.energy_coefficients.empty());
}

// The same call reads two sources: before a policy is set it lists the configured class without a
// number, and afterwards the policy's values replace those of the machine, so max_starters goes
// from 3 to 4.
TEST(VnrstatusTables, TheRunPolicyGivesTheClassesStartersAndSteps) {
  VnMachine m;
  m.class_list.insert("configured");
  m.cfg_max_starters = 3;
  // Without a run policy: the machine's configured values.
  RUN_POLICY_TEXT t = runPolicyText(m);
  EXPECT_FALSE(t.has_policy);
  EXPECT_EQ(t.classes, "configured ");
  EXPECT_EQ(t.max_starters, 3);
  auto* p = new VnRunpolicy();
  p->max_starters = 4;
  p->dstg_max_starters = -1;
  p->prestarted_starters = 2;
  auto klass = [&](const char* name, int max, std::vector<const char*> steps) {
    auto* c = new VnRunclass();
    c->class_name = name;
    c->max_jobs_per_class = max;
    for (const char* s : steps) c->step_list.insert(s);
    p->add_runclass(c);
  };
  klass("small", 2, {"h.1.0", "h.2.0"});
  klass("big", 10, {"h.2.0"});
  klass("none", 0, {});
  // A maximum of -1 means that the class sets no limit of its own. Taken as a plain number it
  // would be smaller than 4; instead the class shows the machine's 4.
  klass("open", -1, {"h.3.0"});
  m.setCurrentRunpolicy(p);
  t = runPolicyText(m);
  EXPECT_TRUE(t.has_policy);
  // Each class with the smaller of its maximum and the machine's; a class
  // of none is left out; the step ids once each.
  EXPECT_EQ(t.classes, "small(2) big(4) open(4) ");
  // h.2.0 belongs to both small and big and is listed once. Unlike the classes text, this one has
  // no blank at its end.
  EXPECT_EQ(t.step_ids, "h.1.0 h.2.0 h.3.0");
  EXPECT_EQ(t.max_starters, 4);
  EXPECT_EQ(t.dstg_max_starters, -1);
  EXPECT_EQ(t.prestarted_starters, 2);
  // No node daemon on the machine: no class has a starter.
  m.startd_runs_here = 0;
  EXPECT_EQ(runPolicyText(m).classes, "");
}

}  // namespace
