// Applying node daemons' reports to the resource manager's machines: a
// report carries only changed values and is applied in place; the node
// daemon's availability, the events and the version list follow it; group
// instances are filed by similarity; silence is measured by the monotonic
// clock.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "lib/config/ConfigKeyword.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnMachineGroup.h"
#include "lib/model/VnResource.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"
#include "lib/model/MachineGroupInstances.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/tests/ReportBuilder.h"

using namespace resmgr;

namespace {

using rmtest::Report;

// Each test starts with one daemon and one machine, nodeA in group1. Reports skip the network:
// apply() encodes one and hands the decoding stream straight to the machine's startdInfo, and the
// test then reads the machine, the event count and the version list.
class ReportApplication : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps gtest from running the test body, so tests can use m_ unchecked.
  // TearDown still runs.
  void SetUp() override {
    daemon_ = new ResMgrDaemon();
    m_ = dynamic_cast<ResMgrMachine*>(Machine::add_machine("nodeA"));
    ASSERT_NE(m_, nullptr);
    m_->machine_group_name = "group1";
  }
  // The machine table is reached through static calls and so is shared by the tests. Without
  // clearing it, the next test's nodeA could start with this one's adapters and values.
  void TearDown() override {
    Machine::clear_machine_table();
    delete daemon_;
  }
  // Returns what startdInfo answers: 1 for an applied report, 0 for one that cannot be decoded.
  // The datum is declared before the stream so that it outlives it.
  int apply(const Report& r) {
    datum d = r.build();
    VnStream in(d, XDR_DECODE);
    // These are the same three values that Report::build() sets when encoding; both sides have to
    // agree on them.
    in.routeFlag(VN_XactStartd, VN_XactResd, StartdInfoTransaction);
    return m_->startdInfo(in);
  }
  // A running count: the table compares it before and after a report instead of expecting an
  // absolute number.
  long events() { return daemon_->_scheduler_registrations.eventsQueued(); }
  size_t listed() { return daemon_->forward_version_startd_list.size(); }
  // Skips empty slots in the list and returns null when no adapter has the name. The pointer still
  // belongs to the machine.
  VnAdapter* adapter(const char* name) {
    for (int i = 0; i < m_->adapter_list.size(); ++i)
      if (m_->adapter_list[i] && strcmpx(m_->adapter_list[i]->adapter_name.c_str(), name) == 0)
        return m_->adapter_list[i];
    return nullptr;
  }

  ResMgrDaemon* daemon_ = nullptr;
  ResMgrMachine* m_ = nullptr;
};

// The rows run in order on one machine and each builds on the state left by those before it, so
// moving or removing a row changes what the later ones should expect.
TEST_F(ReportApplication, ReportsTable) {
  struct Case {
    const char* what;
    Report report;
    int ok;
    bool up;
    // The number of events this one report adds, whereas listed below is the total after it. That
    // total stays at 1 because every row reports for the same machine.
    long new_events;
    size_t listed;
  };
  Report first;
  first.state("Idle").cpus(4).configtime(100).adapter("eth0", "10.0.0.1", "255.0.0.0").instance("L1");
  // Carries no configuration time at all, so the 100 from the first report stands.
  Report same;
  same.load(1.5);
  Report newconfig;
  newconfig.configtime(200);
  Report down;
  down.state("Down");
  // Half of an encoded report. It is applied while the machine is up, to show that a failed decode
  // neither takes the node down nor queues an event.
  Report broken;
  broken.truncated();
  const std::vector<Case> cases = {
      {"first report", first, 1, true, 1, 1},
      {"same configuration time", same, 1, true, 1, 1},
      {"new configuration time", newconfig, 1, true, 1, 1},
      {"a report that cannot be decoded", broken, 0, true, 0, 1},
      {"Down", down, 1, false, 1, 1},
      {"Down again", down, 1, false, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    long before = events();
    EXPECT_EQ(apply(c.report), c.ok);
    EXPECT_EQ(m_->hasBits(RM_STARTD_UP), c.up);
    EXPECT_EQ(events() - before, c.new_events);
    EXPECT_EQ(listed(), c.listed);
    // Values the reports after the first did not carry are kept.
    EXPECT_EQ(m_->cpus, 4);
    ASSERT_NE(adapter("eth0"), nullptr);
    EXPECT_STREQ(adapter("eth0")->interface_address.c_str(), "10.0.0.1");
    EXPECT_STREQ(m_->name.c_str(), "nodeA");
  }
  // Still set although the last two reports said Down: having reported once is kept apart from
  // being up.
  EXPECT_TRUE(m_->hasBits(RM_STARTD_REPORTED));
  EXPECT_EQ(m_->startd_configtime, 200);
  EXPECT_DOUBLE_EQ(m_->load_average, 1.5);
}

TEST_F(ReportApplication, AdaptersAreMergedByNameAndTheSendersNameIsIgnored) {
  Report first;
  first.state("Idle").cpus(2).adapter("eth0", "10.0.0.1", "255.0.0.0");
  ASSERT_EQ(apply(first), 1);
  Report partial;
  partial.adapterNetmask("eth0", "255.255.0.0").adapter("ib0", "10.1.0.1", "255.255.255.0").named("evil");
  ASSERT_EQ(apply(partial), 1);
  ASSERT_EQ(m_->adapter_list.size(), 2);
  EXPECT_STREQ(adapter("eth0")->interface_address.c_str(), "10.0.0.1");
  EXPECT_STREQ(adapter("eth0")->interface_netmask.c_str(), "255.255.0.0");
  EXPECT_STREQ(adapter("ib0")->interface_address.c_str(), "10.1.0.1");
  EXPECT_STREQ(m_->name.c_str(), "nodeA");
  EXPECT_EQ(m_->cpus, 2);
}

// The consumable resources of a machine after each report: ConsumableCpus
// given as ALL takes the reported CPUs; with enforcement, ConsumableCpus
// follows min(configured, reported) both ways and the memories are only
// lowered.
TEST_F(ReportApplication, ConsumableResourcesFollowEachReport) {
  struct Step {
    const char* what;
    Report report;
    // -1 means the machine has no such resource, which differs from an amount of 0.
    long cpus, memory, vmem, lpmem;  // the initial amounts after the report
    unsigned admin;
  };
  struct Case {
    const char* what;
    const char* enforced;  // ENFORCE_RESOURCE_USAGE's names
    int large_pages_in_memory, machine_enforces;
    const char* resources;
    std::vector<Step> steps;
  };
  auto r = [] { return Report(); };
  // Worked amounts: with 8 CPUs configured, reports of 4, 16 and 8 give 4, 8 and 8. Memory of 4096
  // drops to 2048 and stays there when 8192 is reported. Virtual memory is bounded by total memory
  // plus swap: 4000 MB and 1048576 KB give 4000 + 1024 = 5024. Large pages give 100 times 2 MB =
  // 200, below the configured 500.
  const std::vector<Case> cases = {
      {"ALL without enforcement", "", 0, 1, "ConsumableCpus(ALL) ConsumableMemory(4096)",
       {{"16 CPUs", r().state("Idle").cpus(16).memory(2048, 2048), 16, 4096, -1, -1, 16},
        {"8 CPUs", r().cpus(8), 8, 4096, -1, -1, 8}}},
      {"CPUs and memory enforced",
       "ConsumableCpus ConsumableMemory",
       0,
       1,
       "ConsumableCpus(8) ConsumableMemory(4096)",
       {{"fewer CPUs, less memory", r().state("Idle").cpus(4).memory(2048, 3000), 4, 2048, -1, -1, 8},
        {"more CPUs, more memory", r().cpus(16).memory(8192, 8192), 8, 2048, -1, -1, 8},
        {"as many CPUs", r().cpus(8), 8, 2048, -1, -1, 8}}},
      {"memory bounded by the total with large pages", "ConsumableMemory", 1, 1, "ConsumableMemory(4096)",
       {{"total 3000", r().state("Idle").cpus(2).memory(2048, 3000), -1, 3000, -1, -1, 0},
        {"a total below zero", r().memory(2048, -5), -1, 0, -1, -1, 0}}},
      {"the machine does not enforce", "ConsumableCpus ConsumableMemory", 0, 0,
       "ConsumableCpus(8) ConsumableMemory(4096)",
       {{"small report", r().state("Idle").cpus(2).memory(1024, 1024), 8, 4096, -1, -1, 8}}},
      {"only CPUs enforced", "ConsumableCpus", 0, 1, "ConsumableCpus(8) ConsumableMemory(4096)",
       {{"small report", r().state("Idle").cpus(2).memory(1024, 1024), 2, 4096, -1, -1, 8}}},
      {"virtual and large-page memory", "ConsumableVirtualMemory ConsumableLargePageMemory", 0, 1,
       "ConsumableVirtualMemory(9000) ConsumableLargePageMemory(500)",
       {{"no swap, 100 pages of 2 MB", r().state("Idle").cpus(2).memory(1024, 4000).largePages(2L << 20, 100), -1,
         -1, 4000, 200, 0},
        {"1 GB of swap", r().swap(1L << 20).memory(1024, 5000), -1, -1, 4000, 200, 0}}},
      {"virtual memory with swap", "ConsumableVirtualMemory", 0, 1, "ConsumableVirtualMemory(9000)",
       {{"4000 MB and 1 GB of swap", r().state("Idle").cpus(2).memory(1024, 4000).swap(1L << 20), -1, -1, 5024,
         -1, 0}}},
  };
  auto amount = [&](const char* name) {
    VnResource* res = m_->getResource(name, 0);
    return res ? res->initial : -1;
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new machine for each case, since an amount lowered in one case would otherwise carry over
    // into the next.
    const std::string host = "nodeR" + std::to_string(++n);
    m_ = dynamic_cast<ResMgrMachine*>(Machine::add_machine(host.c_str()));
    ASSERT_NE(m_, nullptr);
    m_->machine_group_name = "group1";
    VnCluster cluster;
    for (const auto& w : config_keyword::toList(c.enforced)) cluster.enforce_resource_list.insert(string(w.c_str()));
    // As the configuration reader derives them.
    cluster.enforce_resource_usage = cluster.enforce_resource_list.count > 0;
    const std::string names = c.enforced;
    cluster.enforce_consumable_cpus = names.find("ConsumableCpus") != std::string::npos;
    // The added spaces let the name match as a whole word at the start or end of the list too.
    cluster.enforce_consumable_memory = (" " + names + " ").find(" ConsumableMemory ") != std::string::npos;
    cluster.enforce_consumable_virtual_memory = names.find("ConsumableVirtualMemory") != std::string::npos;
    cluster.enforce_consumable_large_page_memory = names.find("ConsumableLargePageMemory") != std::string::npos;
    cluster.memory_includes_large_pages = c.large_pages_in_memory;
    daemon_->my_cluster = &cluster;
    Vector<string> words;
    for (const auto& w : config_keyword::toList(c.resources)) words.insert(string(w.c_str()));
    ASSERT_EQ(machine_resource::parse(words, m_->resource_list), "");
    VnResource* all = m_->getResource("ConsumableCpus", 0);
    // Cases that configure no ConsumableCpus have a null resource here, which leaves the flag
    // false.
    m_->consumable_cpus_all_flag = all && (all->flags & VnResource::kAll);
    m_->enforce_resources = c.machine_enforces;
    m_->resdInit(m_->name);
    // Taken by value because named() changes the report, and the table is const.
    for (Step st : c.steps) {
      SCOPED_TRACE(st.what);
      EXPECT_EQ(apply(st.report.named(host.c_str())), 1);
      EXPECT_EQ(amount("ConsumableCpus"), st.cpus);
      if (VnResource* cpus = m_->getResource("ConsumableCpus", 0)) {
        // No job holds any CPUs, so the available amount has to move with the initial one, down as
        // well as up.
        EXPECT_EQ(cpus->available, cpus->initial);
      }
      EXPECT_EQ(amount("ConsumableMemory"), st.memory);
      EXPECT_EQ(amount("ConsumableVirtualMemory"), st.vmem);
      EXPECT_EQ(amount("ConsumableLargePageMemory"), st.lpmem);
      EXPECT_EQ(m_->admin_consumable_cpu, st.admin);
    }
    // The cluster is a local of this pass, so the daemon must let go of it before it is destroyed.
    daemon_->my_cluster = nullptr;
  }
}

TEST(MachineGroupInstanceFiling, Table) {
  MachineGroupInstances reg("int ResMgrMachine::receive_machine_group_instance(VnStream&)");
  struct Step {
    const char* host;
    const char* level;
    std::vector<std::pair<std::string, std::vector<std::string>>> after;
  };
  // a and b share group1.1 while both report L1, and a repeated report neither moves a host nor
  // lists it twice. When a changes to L2 it gets group1.2; once b follows, the empty group1.1
  // disappears. Its number is not used again: c gets group1.3.
  const std::vector<Step> steps = {
      {"a", "L1", {{"group1.1", {"a"}}}},
      {"b", "L1", {{"group1.1", {"a", "b"}}}},
      {"a", "L1", {{"group1.1", {"a", "b"}}}},
      {"a", "L2", {{"group1.1", {"b"}}, {"group1.2", {"a"}}}},
      {"b", "L2", {{"group1.2", {"a", "b"}}}},
      {"c", "L3", {{"group1.2", {"a", "b"}}, {"group1.3", {"c"}}}},
  };
  // The instance each host is filed under, with one reference held by the test. A host seen for
  // the first time reads as null, which copyOf and file must accept.
  std::map<std::string, VnMachineGroupInstance*> current;
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.host) + " reports " + s.level);
    VnMachineGroupInstance* cur = current[s.host];
    // The report is a copy of the host's current instance with only the level replaced, so the
    // level alone decides whether the host moves.
    VnMachineGroupInstance* rep = MachineGroupInstances::copyOf(cur);
    rep->level = s.level;
    VnMachineGroupInstance* now = reg.file("group1", s.host, cur, rep);
    rep->rel_ref("MachineGroupInstances::copyOf");
    // Released only after file() has used it. When a host stays where it is, the old and new
    // pointers can be the same object, so file() has to return a reference of its own.
    if (cur) cur->rel_ref("test");
    current[s.host] = now;
    EXPECT_EQ(reg.instances("group1"), s.after);
  }
  for (auto& [h, i] : current)
    if (i) i->rel_ref("test");
}

TEST_F(ReportApplication, TheReportedGroupInstanceFilesTheMachine) {
  ResMgrMachine* b = dynamic_cast<ResMgrMachine*>(Machine::add_machine("nodeB"));
  b->machine_group_name = "group1";
  Report r;
  r.state("Idle").instance("L1");
  ASSERT_EQ(apply(r), 1);
  // apply() works only on m_, so the same report is encoded again for nodeB. It still carries the
  // name nodeA, yet the machine that receives it is the one filed.
  datum d = r.build();
  VnStream in(d, XDR_DECODE);
  in.routeFlag(VN_XactStartd, VN_XactResd, StartdInfoTransaction);
  ASSERT_EQ(b->startdInfo(in), 1);
  // Checked first because two null instances would also compare equal in the next line.
  ASSERT_NE(m_->groupInstance(), nullptr);
  EXPECT_EQ(m_->groupInstance(), b->groupInstance());
  using Members = std::vector<std::pair<std::string, std::vector<std::string>>>;
  // The extra parentheses keep the preprocessor from splitting the braced list at its commas.
  EXPECT_EQ(daemon_->group_instances.instances("group1"), (Members{{"group1.1", {"nodeA", "nodeB"}}}));
  // A report without an instance leaves the machine where it is.
  Report plain;
  plain.load(2.0);
  ASSERT_EQ(apply(plain), 1);
  EXPECT_EQ(daemon_->group_instances.instances("group1"), (Members{{"group1.1", {"nodeA", "nodeB"}}}));
  Report moved;
  moved.instance("L2");
  ASSERT_EQ(apply(moved), 1);
  EXPECT_EQ(daemon_->group_instances.instances("group1"),
            (Members{{"group1.1", {"nodeB"}}, {"group1.2", {"nodeA"}}}));
}

TEST(Liveness, ExactlyTheIntervalIsNotSilentOneSecondMoreIs) {
  using namespace std::chrono;
  // Read once and shifted by each case's age, so the result doesn't depend on how fast the test
  // runs.
  const auto now = steady_clock::now();
  struct Case {
    // Milliseconds against an interval in seconds: 5000 ms is not silent for 5 s but 5001 ms is.
    // Rounding the age down to whole seconds would miss that.
    int ago_ms;
    int interval_s;
    bool silent;
  };
  for (const Case& c : {Case{0, 5, false}, Case{4999, 5, false}, Case{5000, 5, false}, Case{5001, 5, true},
                        Case{6000, 5, true}, Case{2000, 1, true}, Case{1000, 1, false}}) {
    SCOPED_TRACE(std::to_string(c.ago_ms) + " ms ago, interval " + std::to_string(c.interval_s));
    EXPECT_EQ(isSilent(now, now - milliseconds(c.ago_ms), c.interval_s), c.silent);
  }
}

}  // namespace
