// Processor frequencies of an energy-aware machine read from a fixture
// cpufreq tree: the current frequency and the supported list are stored and
// marked only when they change (a list that changes a value but not its
// length counts as changed); unreadable files leave the stored values.
#include <gtest/gtest.h>

#include "startd/machine/StartdMachine.h"
#include "lib/util/VnEnergyUtil.h"
#include "startd/tests/FakeManager.h"
#include "startd/tests/MetricsFixture.h"

using namespace startd;

namespace {

const char kCpufreq[] = "/sys/devices/system/cpu/cpu0/cpufreq/";

TEST(MachineFrequency, ReadsTheCpufreqFiles) {
  KernelTree t;
  std::vector<int> f;
  EXPECT_LT(VnEnergyUtil::get_current_frequency(0), 0) << "no cpufreq directory";
  EXPECT_EQ(VnEnergyUtil::get_available_freqs(0, f), -1);

  t.write(std::string(kCpufreq) + "cpuinfo_cur_freq", "2100000\n");
  EXPECT_EQ(VnEnergyUtil::get_current_frequency(0), 2100000) << "the hardware's figure when the driver has no other";
  t.write(std::string(kCpufreq) + "scaling_cur_freq", "2400000\n");
  EXPECT_EQ(VnEnergyUtil::get_current_frequency(0), 2400000);
  t.write(std::string(kCpufreq) + "scaling_available_frequencies", "2400000 2000000 1600000 \n");
  ASSERT_EQ(VnEnergyUtil::get_available_freqs(0, f), 0);
  EXPECT_EQ(f, (std::vector<int>{2400000, 2000000, 1600000}));

  const char* bad[] = {"2400000 fast\n", "-5\n", "99999999999\n", "fast\n"};
  for (const char* text : bad) {
    t.write(std::string(kCpufreq) + "scaling_available_frequencies", text);
    EXPECT_EQ(VnEnergyUtil::get_available_freqs(0, f), -1) << text;
    EXPECT_TRUE(f.empty());
  }
  for (const char* text : {"-5\n", "99999999999\n", "fast\n", "\n"}) {
    t.write(std::string(kCpufreq) + "scaling_cur_freq", text);
    EXPECT_LT(VnEnergyUtil::get_current_frequency(0), 0) << text;
  }
  EXPECT_LT(VnEnergyUtil::get_current_frequency(-1), 0);
}

TEST(MachineFrequency, StoredAndMarkedOnlyWhenChanged) {
  KernelTree t;
  StartdMachine m("node1");
  t.write(std::string(kCpufreq) + "scaling_cur_freq", "2400000\n");
  t.write(std::string(kCpufreq) + "scaling_available_frequencies", "2400000 2000000\n");
  m.update_current_frequency(0);
  m.update_supported_freqs(0);
  EXPECT_EQ(m.current_frequency(), 2400000);
  EXPECT_EQ(m.supportedFrequencies(), (std::vector<int>{2400000, 2000000}));
  EXPECT_TRUE(m.isChanged(VN_VarMachinePowerFrequency));
  EXPECT_TRUE(m.isChanged(VN_VarMachineFrequencies));

  m.resetChangeBits();
  m.update_current_frequency(0);
  m.update_supported_freqs(0);
  EXPECT_TRUE(m.changedSpecs().empty()) << "the same values mark nothing";

  // Same length, other values: a new list.
  t.write(std::string(kCpufreq) + "scaling_available_frequencies", "2600000 2000000\n");
  t.write(std::string(kCpufreq) + "scaling_cur_freq", "2000000\n");
  m.update_supported_freqs(0);
  m.update_current_frequency(0);
  EXPECT_EQ(m.supportedFrequencies(), (std::vector<int>{2600000, 2000000}));
  EXPECT_EQ(m.current_frequency(), 2000000);
  EXPECT_EQ(m.changedSpecs(), (std::vector<int>{VN_VarMachinePowerFrequency, VN_VarMachineFrequencies}));

  // Unreadable: the stored values stay, nothing is marked.
  m.resetChangeBits();
  t.remove("/sys/devices/system/cpu/cpu0/cpufreq");
  m.update_supported_freqs(0);
  m.update_current_frequency(0);
  EXPECT_EQ(m.supportedFrequencies(), (std::vector<int>{2600000, 2000000}));
  EXPECT_EQ(m.current_frequency(), 2000000);
  EXPECT_TRUE(m.changedSpecs().empty());
}

TEST(MachineFrequency, TheReportCarriesTheFrequencies) {
  KernelTree t;
  t.write(std::string(kCpufreq) + "scaling_cur_freq", "1800000\n");
  t.write(std::string(kCpufreq) + "scaling_available_frequencies", "2400000 1800000 1200000\n");
  StartdMachine m("node1");
  m.set_energy_aware_enabled(1);
  m.update_supported_freqs(0);
  m.update_current_frequency(0);
  DecodedReport r;
  ASSERT_TRUE(buildAndDecode(m, r));
  ASSERT_NE(r.value(VN_VarMachinePowerFrequency), nullptr);
  EXPECT_EQ(r.value(VN_VarMachinePowerFrequency)->asInt(), 1800000);
  ASSERT_NE(r.value(VN_VarMachineEnergyAwareEnabled), nullptr);
  EXPECT_EQ(r.value(VN_VarMachineEnergyAwareEnabled)->asInt(), 1);
  ASSERT_EQ(r.int_arrays.count(VN_VarMachineFrequencies), 1u);
  EXPECT_EQ(r.int_arrays[VN_VarMachineFrequencies], (std::vector<int>{2400000, 1800000, 1200000}));
  DecodedReport next;
  ASSERT_TRUE(buildAndDecode(m, next));
  EXPECT_EQ(next.find(VN_VarMachineFrequencies), nullptr) << "sent once";
}

}  // namespace
