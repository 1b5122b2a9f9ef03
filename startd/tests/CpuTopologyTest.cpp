// Processor inventories and SMT control on fixture sysfs trees, and on the
// real machine.
#include "startd/machine/CpuTopology.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <vector>

#include "startd/tests/MetricsFixture.h"

using namespace startd;

namespace {

// Builds sysfs trees with KernelTree and checks what the CPU, core and node managers read from
// them and, for SMT, write back. The core and node managers work on a shared StartdLinuxCpuManager
// passed by pointer, so it is declared first and evaluated again after the tree changes. Their
// evaluate() tells whether anything changed since the last call, which several tests use by
// calling it twice. The last test reads the real machine instead of a fixture.
CpuSet setOf(std::initializer_list<int> cpus) {
  CpuSet s;
  for (int c : cpus) s.set(c);
  return s;
}

// One machine and its expected figures. Cores are per node and threads per core, so 2 nodes x 2
// cores x 2 threads give num_cores 4 and num_cpus 8. num_cpus includes the CPUs in offline, while
// avail leaves them out: with CPU 5 off line it is 7 of 8, and that single missing sibling is
// enough for SMT_DISABLED.
struct SmtCase {
  const char* name;
  int nodes, cores, threads;
  std::vector<int> offline;
  int num_cores, num_cpus;
  SmtStateType smt;
  int avail;
};

TEST(CpuTopology, CountsCoresAndSmtStateFromSysfs) {
  const SmtCase cases[] = {
      {"8 cpus in 4 cores, all online", 1, 4, 2, {}, 4, 8, SMT_ENABLED, 8},
      {"second threads off line", 1, 4, 2, {4, 5, 6, 7}, 4, 8, SMT_DISABLED, 4},
      {"one sibling off line", 1, 4, 2, {5}, 4, 8, SMT_DISABLED, 7},
      {"8 cpus in 8 cores", 1, 8, 1, {}, 8, 8, SMT_NOT_SUPPORT, 8},
      {"two nodes, 2 cores x 2 threads", 2, 2, 2, {}, 4, 8, SMT_ENABLED, 8},
      {"4 threads per core, 2 online", 1, 2, 4, {4, 5, 6, 7}, 2, 8, SMT_DISABLED, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KernelTree t;
    t.machine(c.nodes, c.cores, c.threads);
    for (int cpu : c.offline) t.write("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/online", "0\n");
    StartdLinuxCpuManager cpus;
    StartdLinuxPCoreManager pc(&cpus);
    // With type 0 the SMT state would be SMT_NOT_SUPPORT even with two threads per core, as the
    // next test shows.
    pc.setCPUType(1);
    // These counts are asked for before the CPU manager's first evaluate() and must not use up its
    // change report, which is expected to be true below.
    EXPECT_EQ(pc.findNumCpus(), c.num_cpus);
    EXPECT_EQ(pc.findNumCores(), c.num_cores);
    EXPECT_EQ(pc.findNumMcms(), c.nodes);
    // Core numbers start again on each node: two nodes with 2 cores each have 4 cores but a
    // highest id of 1.
    EXPECT_EQ(pc.findMaxCoreId(), c.cores - 1);
    EXPECT_EQ(pc.findSmtState(), c.smt);
    EXPECT_TRUE(cpus.evaluate());
    EXPECT_EQ(cpus.availCpusBArray().count(), c.avail);
    EXPECT_FALSE(cpus.evaluate()) << "an unchanged tree reports no change";
  }
}

TEST(CpuTopology, SmtStateEdgeCases) {
  {
    SCOPED_TRACE("no CPUID: not supported");
    KernelTree t;
    t.machine(1, 4, 2);
    StartdLinuxCpuManager cpus;
    StartdLinuxPCoreManager pc(&cpus);
    pc.setCPUType(0);
    EXPECT_EQ(pc.findSmtState(), SMT_NOT_SUPPORT);
  }
  {
    SCOPED_TRACE("4 threads per core with 3 online: SMT2");
    KernelTree t;
    t.machine(1, 2, 4);  // cores 0,1; cpus 0,1 first threads; 2,3; 4,5; 6,7
    t.write("/sys/devices/system/cpu/cpu6/online", "0\n");
    t.write("/sys/devices/system/cpu/cpu7/online", "0\n");
    StartdLinuxCpuManager cpus;
    StartdLinuxPCoreManager pc(&cpus);
    pc.setCPUType(1);
    // Off-line CPUs force the disabled state, whatever the per-core count.
    EXPECT_EQ(pc.findSmtState(), SMT_DISABLED);
    // With the off-line siblings gone from the tree (as the kernel drops
    // their topology), 3 of 4 threads per core read as SMT2.
    t.remove("/sys/devices/system/node/node0/cpu6");
    t.remove("/sys/devices/system/node/node0/cpu7");
    t.remove("/sys/devices/system/cpu/cpu6/topology");
    t.remove("/sys/devices/system/cpu/cpu7/topology");
    EXPECT_EQ(pc.findSmtState(), SMT_SMT2);
  }
}

TEST(CpuTopology, CpuWithoutOnlineFileCountsAsOnline) {
  KernelTree t;
  t.cpu(0, 0, 0, -1);  // cpu0 has no "online" file, as on real machines
  t.cpu(1, 0, 1);
  // The last argument 0 makes cpu2 off line, so both the available set and the node's own set must
  // leave it out.
  t.cpu(2, 0, 2, 0);
  t.nodeMemory(0, 1 << 20);
  StartdLinuxCpuManager cpus;
  cpus.evaluate();
  EXPECT_EQ(cpus.availCpusBArray(), setOf({0, 1}));
  StartdLinuxMcmManager mcm(&cpus);
  EXPECT_TRUE(mcm.evaluate());
  ASSERT_EQ(mcm.mcms().size(), 1u);
  EXPECT_EQ(mcm.mcms()[0]->cpus(), setOf({0, 1}));
}

TEST(CpuTopology, UsableCpuLimit) {
  KernelTree t;
  t.machine(1, 8, 1);
  StartdLinuxCpuManager cpus;
  cpus.usable_cpu_count = 4;
  // A set whose size differs from the count is passed over, and the first 4 available CPUs are
  // used instead.
  cpus.usable_cpu_set = setOf({5, 6, 7});  // 3 CPUs: not the configured 4
  cpus.evaluate();
  EXPECT_EQ(cpus.availCpusBArray(), setOf({0, 1, 2, 3}));
  // Now the size matches the count, so exactly these CPUs are used.
  cpus.usable_cpu_set = setOf({4, 5, 6, 7});
  EXPECT_TRUE(cpus.evaluate());
  EXPECT_EQ(cpus.availCpusBArray(), setOf({4, 5, 6, 7}));
  // A count of -1 lifts the limit, although the usable set still names 4 CPUs.
  cpus.usable_cpu_count = -1;
  EXPECT_TRUE(cpus.evaluate());
  EXPECT_EQ(cpus.availCpusBArray().count(), 8);
}

TEST(CpuTopology, NodeWithoutMemoryGivesUpItsCpus) {
  KernelTree t;
  t.machine(2, 2, 1);  // node0: cpus 0,1; node1: cpus 2,3
  t.nodeMemory(1, 0);
  StartdLinuxCpuManager cpus;
  cpus.evaluate();
  // The CPU manager by itself does not look at memory, so all 4 CPUs are still available here. The
  // node manager's evaluate() below takes CPUs 2 and 3 out of the shared set, which is why it has
  // to run after the CPU manager's.
  EXPECT_EQ(cpus.availCpusBArray().count(), 4);
  StartdLinuxMcmManager mcm(&cpus);
  EXPECT_TRUE(mcm.evaluate());
  ASSERT_EQ(mcm.mcms().size(), 2u);
  EXPECT_EQ(mcm.mcms()[0]->cpus(), setOf({0, 1}));
  EXPECT_EQ(mcm.mcms()[0]->memoryKb(), 4 << 20);
  EXPECT_TRUE(mcm.mcms()[1]->cpus().empty());
  EXPECT_EQ(cpus.availCpusBArray(), setOf({0, 1}));

  // A node without a readable meminfo counts as a node without memory.
  t.remove("/sys/devices/system/node/node1/meminfo");
  cpus.evaluate();
  mcm.evaluate();
  EXPECT_EQ(cpus.availCpusBArray(), setOf({0, 1}));
}

TEST(CpuTopology, McmOfVanishedNodeIsDeleted) {
  KernelTree t;
  t.machine(2, 2, 1);
  StartdLinuxCpuManager cpus;
  cpus.evaluate();
  StartdLinuxMcmManager mcm(&cpus);
  EXPECT_TRUE(mcm.evaluate());
  // Nothing has changed yet, so the true result after the removal can only come from the vanished
  // node.
  EXPECT_FALSE(mcm.evaluate());
  t.remove("/sys/devices/system/node/node1");
  EXPECT_TRUE(mcm.evaluate());
  ASSERT_EQ(mcm.mcms().size(), 1u);
  EXPECT_EQ(mcm.mcms()[0]->getPhysicalId(), 0);
}

TEST(CpuTopology, CoreIdsConcatenateCoreAndNode) {
  // The id is the decimal digits of the core followed by those of the node, so it is not unique:
  // core 1 on node 11 and core 11 on node 1 both give 111. The manager must tell cores apart by
  // node as well, or the three CPUs below would end up in one core.
  EXPECT_EQ(pcoreId(3, 1), 31);
  EXPECT_EQ(pcoreId(12, 0), 120);
  KernelTree t;
  for (int n = 0; n < 12; ++n) t.nodeMemory(n, 1 << 20);
  t.cpu(0, 11, 1);  // core 1 on node 11 -> 111
  t.cpu(1, 1, 11);  // core 11 on node 1 -> 111
  t.cpu(2, 1, 11);  // its sibling
  StartdLinuxCpuManager cpus;
  cpus.evaluate();
  StartdLinuxPCoreManager pc(&cpus);
  EXPECT_TRUE(pc.evaluate());
  ASSERT_EQ(pc.cores().size(), 2u);
  for (const auto& c : pc.cores()) {
    EXPECT_EQ(c->id(), 111);
    EXPECT_EQ(c->cpus(), c->mcmId() == 11 ? setOf({0}) : setOf({1, 2}));
  }
  EXPECT_FALSE(pc.evaluate());
  // Losing a sibling changes the core's CPU set from {1, 2} to {1}, which counts as a change even
  // though the number of cores stays 2. The CPU manager is evaluated first so that the core
  // manager sees the new state.
  t.write("/sys/devices/system/cpu/cpu2/online", "0\n");
  cpus.evaluate();
  EXPECT_TRUE(pc.evaluate());
}

// Gives one character per CPU, CPU 0 first, so "1100" means CPUs 0 and 1 are on; a missing or
// empty online file shows as '?'.
std::string onlineStates(KernelTree& t, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    std::string v = t.read("/sys/devices/system/cpu/cpu" + std::to_string(i) + "/online");
    s += v.empty() ? '?' : v[0];
  }
  return s;
}

TEST(CpuTopology, SmtSwitchWritesSecondaryThreadsOnly) {
  KernelTree t;
  // 2 cores x 4 threads, Linux numbering: core 0 = cpus 0,2,4,6; core 1 = 1,3,5,7.
  t.machine(1, 2, 4);
  StartdLinuxCpuManager cpus;
  StartdLinuxPCoreManager pc(&cpus);
  pc.setCPUType(1);

  // All eight CPUs start on line, so going to SMT2 has to switch CPUs 4 to 7 off, not just switch
  // others on.
  EXPECT_TRUE(pc.enableSMT(SMT_SMT2));
  EXPECT_EQ(onlineStates(t, 8), "11110000") << "thread 1 on, threads 2 and 3 off, first threads untouched";
  EXPECT_TRUE(pc.disableSMT());
  EXPECT_EQ(onlineStates(t, 8), "11000000");
  EXPECT_EQ(pc.findSmtState(), SMT_DISABLED);
  EXPECT_TRUE(pc.enableSMT(SMT_ENABLED));
  EXPECT_EQ(onlineStates(t, 8), "11111111");
  EXPECT_EQ(pc.findSmtState(), SMT_ENABLED);
}

TEST(CpuTopology, SmtEnableBringsBackCpusWithoutTopology) {
  KernelTree t;
  t.machine(1, 2, 2);  // core 0 = 0,2; core 1 = 1,3
  // cpu3 is off line and the kernel has dropped its topology.
  t.write("/sys/devices/system/cpu/cpu3/online", "0\n");
  t.remove("/sys/devices/system/cpu/cpu3/topology");
  StartdLinuxCpuManager cpus;
  StartdLinuxPCoreManager pc(&cpus);
  // Without topology cpu3 cannot be matched to a core, so enabling has to reach it by its online
  // file alone.
  EXPECT_TRUE(pc.enableSMT(SMT_ENABLED));
  EXPECT_EQ(onlineStates(t, 4), "1111");
}

TEST(CpuTopology, SmtSwitchOnMachineWithoutSmtDoesNothing) {
  KernelTree t;
  t.machine(1, 4, 1);
  StartdLinuxCpuManager cpus;
  StartdLinuxPCoreManager pc(&cpus);
  // With one thread per core there is no secondary to switch off; that is a success, and nothing
  // is written.
  EXPECT_TRUE(pc.disableSMT());
  EXPECT_EQ(onlineStates(t, 4), "1111");
}

TEST(CpuTopology, InterfaceMcmFromDeviceTree) {
  KernelTree t;
  // The blanks and the newline around the path must be trimmed before it is looked up under
  // /proc/device-tree.
  t.write("/sys/class/net/ib0/device/devspec", " /pci@800000020000203 \n");
  // The first word equals the number of words after it, and the node id is the word at index 3,
  // here 7. The property of ib1 has only two words after the first, so it has no id and gives -1.
  uint32_t words[5] = {4, 0, 0, 7, 9};
  std::string bytes(reinterpret_cast<const char*>(words), sizeof words);
  t.write("/proc/device-tree/pci@800000020000203/halvik,associativity", bytes);
  t.write("/sys/class/net/ib1/device/devspec", "/pci@1\n");
  uint32_t short_words[3] = {2, 0, 0};
  t.write("/proc/device-tree/pci@1/halvik,associativity",
          std::string(reinterpret_cast<const char*>(short_words), sizeof short_words));
  StartdLinuxCpuManager cpus;
  StartdLinuxMcmManager mcm(&cpus);
  EXPECT_EQ(mcm.getDeviceMcmId("ib0"), 7);
  EXPECT_EQ(mcm.getDeviceMcmId("ib1"), -1);
  // An interface without a devspec file gives -1, and so does a name with a path in it.
  EXPECT_EQ(mcm.getDeviceMcmId("eth9"), -1);
  EXPECT_EQ(mcm.getDeviceMcmId("../ib0"), -1);
}

// The threads SMT takes off line are each core's secondaries by the core's
// own CPUs, however the machine numbers them; a CPU already off line (its
// topology gone) is left as it is and comes back when SMT is switched on.
TEST(CpuTopology, SecondariesOnThreeTopologies) {
  // off is the expected online string after disableSMT(), one character per CPU.
  struct Case {
    const char* name;
    std::function<void(KernelTree&)> build;
    const char* off;
  };
  const std::vector<Case> cases = {
      {"siblings 4 apart", [](KernelTree& t) { t.machine(1, 4, 2); }, "11110000"},
      {"core by core",
       [](KernelTree& t) {
         // Neighbours share a core here (CPUs 0 and 1 are core 0, 2 and 3 core 1), so the
         // secondaries are the odd CPUs.
         for (int cpu = 0; cpu < 8; ++cpu) t.cpu(cpu, 0, cpu / 2);
         t.nodeMemory(0, 4 << 20);
       },
       "10101010"},
      {"with CPUs off line",
       [](KernelTree& t) {
         // Core c has CPUs c and c + 4. With CPU 2 gone, CPU 6 is the only known thread of core 2
         // and stays on as its first; CPU 3 stays on for core 3. CPUs 4 and 5 are switched off,
         // and 2 and 7 already were, which gives "11010010".
         t.machine(1, 4, 2);
         // CPU 2, the first thread of core 2, and CPU 7 are off line.
         for (int cpu : {2, 7}) {
           t.write("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/online", "0\n");
           t.remove("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology");
         }
       },
       "11010010"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KernelTree t;
    c.build(t);
    StartdLinuxCpuManager cpus;
    StartdLinuxPCoreManager pc(&cpus);
    pc.setCPUType(1);
    EXPECT_TRUE(pc.disableSMT());
    EXPECT_EQ(onlineStates(t, 8), c.off);
    EXPECT_TRUE(pc.enableSMT(SMT_ENABLED));
    EXPECT_EQ(onlineStates(t, 8), "11111111");
  }
}

TEST(CpuTopology, RealMachineCountsItsOnlineCpus) {
  StartdLinuxCpuManager cpus;
  cpus.evaluate();
  EXPECT_EQ(cpus.availCpusBArray().count(), static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
  StartdLinuxPCoreManager pc(&cpus);
  EXPECT_GT(pc.findNumCores(), 0);
  // findNumCpus() also counts CPUs that are off line, so it may exceed the available count but not
  // fall below it.
  EXPECT_EQ(pc.findNumCpus() >= cpus.availCpusBArray().count(), true);
}

}  // namespace
