// Tests of the node's CPU frequencies for energy-managed steps, on a fake
// kernel tree whose scaling_setspeed files record what was set: every CPU
// is set, the energy-frequency program's frequency is used and a program
// that prints nothing, "0" or cannot run leaves the node at nominal; the
// energy figures with a zero divisor give 0.  The real cpufreq files are
// read where the machine has them; the energy counters of the packages are
// summed (their sub-zones are inside them) and a machine without one has
// "not available"; hardware counters count where the machine has them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "lib/util/KernelRoot.h"
#include "startd/machine/EnergyFrequency.h"
#include "startd/machine/NodeCounters.h"
#include "lib/model/Status.h"
#include "startd/core/StartdStep.h"
#include "lib/util/VnEnergyUtil.h"
#include "tests/harness/Harness.h"

using namespace startd;

namespace {

void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s);
  return s;
}

// Two CPUs with 2400, 2000 and 1800 MHz (in kHz).
struct FakeCpus {
  harness::TempDir dir;
  FakeCpus() {
    for (int cpu : {0, 1}) {
      const std::string d = dir.path() + "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cpufreq/";
      writeFile(d + "scaling_available_frequencies", "2400000 2000000 1800000\n");
      writeFile(d + "scaling_cur_freq", "2400000\n");
      writeFile(d + "scaling_setspeed", "<unsupported>\n");
    }
    std::filesystem::create_directories(dir.path() + "/sys/devices/system/cpu/cpufreq");
    KernelRoot::setRoot(dir.path());
  }
  ~FakeCpus() { KernelRoot::setRoot(""); }
  std::string setTo(int cpu) const {
    return readFile(dir.path() + "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cpufreq/scaling_setspeed");
  }
  // A program of root's, not writable by others.
  std::string program(const std::string& name, const std::string& body) const {
    const std::string p = dir.file(name);
    writeFile(p, "#!/bin/sh\n" + body + "\n");
    chmod(p.c_str(), 0755);
    return p;
  }
};

}  // namespace

TEST(EnergyFrequency, EveryCpuIsSetAndTheNominalIsTheHighest) {
  FakeCpus cpus;
  EXPECT_EQ(VnEnergyUtil::get_node_threads(0), 2);
  EXPECT_EQ(VnEnergyUtil::get_nominal_freq(0), 2400000);
  EXPECT_EQ(VnEnergyUtil::set_all_cpu_freqs(2000000), 2);
  EXPECT_EQ(cpus.setTo(0), "2000000");
  EXPECT_EQ(cpus.setTo(1), "2000000");
  EXPECT_EQ(VnEnergyUtil::set_all_cpu_freqs(0), -1);
  EXPECT_EQ(cpus.setTo(0), "2000000");
}

TEST(EnergyFrequency, TheProgramChoosesAndFailuresGiveNominal) {
  if (geteuid() != 0) GTEST_SKIP() << "the frequency program runs only when root's";
  FakeCpus cpus;
  const std::string tagfile = cpus.dir.file("tag-seen");
  struct Case {
    const char* what;
    std::string body;
    int expected;
  } cases[] = {
      {"prints a frequency (the tag in its environment)", "echo \"$VNENERGYTAGINFO\" > " + tagfile + "; echo 1800000",
       1800000},
      {"prints nothing", "exit 0", 2400000},
      {"prints 0", "echo 0", 2400000},
      {"prints words", "echo fast", 2400000},
  };
  int n = 0;
  for (const auto& c : cases) {
    VnEnergyUtil::set_all_cpu_freqs(2000000);
    const std::string prog = cpus.program("freq" + std::to_string(n++), c.body);
    EXPECT_EQ(EnergyFrequency::set_freq_by_ext_progam(prog, "varnuser1.t1"), c.expected) << c.what;
    EXPECT_EQ(cpus.setTo(0), std::to_string(c.expected)) << c.what;
    EXPECT_EQ(cpus.setTo(1), std::to_string(c.expected)) << c.what;
  }
  EXPECT_EQ(readFile(tagfile), "varnuser1.t1");

  // Not found, or writable by others: not run, nominal.
  VnEnergyUtil::set_all_cpu_freqs(2000000);
  EXPECT_EQ(EnergyFrequency::set_freq_by_ext_progam(cpus.dir.file("none"), "t"), 2400000);
  const std::string open = cpus.program("open", "echo 1800000");
  chmod(open.c_str(), 0777);
  EXPECT_EQ(EnergyFrequency::set_freq_by_ext_progam(open, "t"), 2400000);
  // One that hangs is ended at the limit.
  const std::string slow = cpus.program("slow", "exec sleep 30");
  EXPECT_EQ(EnergyFrequency::programFrequency(slow, "t", 1), -1);
}

TEST(EnergyFrequency, FiguresWithAZeroDivisorAreZero) {
  EnergyFrequency::Counters c{3e9, 2e9, 4e9, 2e9};
  auto f = EnergyFrequency::cal_gips_gbs(c, 2, 4, 2400000);
  EXPECT_DOUBLE_EQ(f.cpi, 1.5);
  EXPECT_DOUBLE_EQ(f.gbs, 3.0);
  EXPECT_DOUBLE_EQ(f.gips, 4.0 * 2400000 / 1.5 / 1e6);
  f = EnergyFrequency::cal_gips_gbs({3e9, 0, 4e9, 2e9}, 0, 4, 2400000);
  EXPECT_EQ(f.cpi, 0);
  EXPECT_EQ(f.gips, 0);
  EXPECT_EQ(f.gbs, 0);
  f = EnergyFrequency::cal_gips_gbs({0, 2e9, 0, 0}, 2, 4, 2400000);
  EXPECT_EQ(f.cpi, 0);
  EXPECT_EQ(f.gips, 0);
}

TEST(EnergyFrequency, RealFrequenciesWhereTheMachineHasThem) {
  KernelRoot::setRoot("");
  std::vector<int> freqs;
  if (VnEnergyUtil::get_available_freqs(0, freqs) != 0 || freqs.empty()) GTEST_SKIP() << "no cpufreq here";
  const int nominal = VnEnergyUtil::get_nominal_freq(0);
  for (int f : freqs) EXPECT_LE(f, nominal);
}

TEST(EnergyCounters, PackagesAreSummedAndNoCounterIsNotAvailable) {
  harness::TempDir dir;
  KernelRoot::setRoot(dir.path());
  uint64_t uj = 7;
  EXPECT_EQ(getearusage(uj), -1) << "no powercap zone";
  const std::string pc = dir.path() + "/sys/class/powercap/";
  writeFile(pc + "intel-rapl:0/energy_uj", "1000\n");
  writeFile(pc + "intel-rapl:1/energy_uj", "250\n");
  writeFile(pc + "intel-rapl:0:0/energy_uj", "999999\n");  // a sub-zone of package 0
  writeFile(pc + "intel-rapl:2/energy_uj", "garbage\n");
  writeFile(pc + "intel-rapl:3/energy_uj", "-5\n");
  EXPECT_EQ(getearusage(uj), 0);
  EXPECT_EQ(uj, 1250u);
  KernelRoot::setRoot("");
}

TEST(EnergyCounters, HardwareCountersOfAProcessWhereTheMachineHasThem) {
  HwCounters none;
  uint64_t cycles = 1, instructions = 1;
  EXPECT_EQ(none.read(cycles, instructions), -1);
  EXPECT_EQ(none.start(0), -1);
  HwCounters c;
  if (c.start(static_cast<int>(getpid())) != 0) GTEST_SKIP() << "no hardware counters here";
  volatile double x = 1;
  for (int i = 0; i < 1000000; ++i) x = x * 1.0000001;
  ASSERT_EQ(c.read(cycles, instructions), 0);
  EXPECT_GT(instructions, 0u);
  EXPECT_GT(cycles, 0u);
  c.close();
  EXPECT_FALSE(c.counting());
}

// A not-shared energy-managed step on the fake CPUs: its frequency while it
// runs and again when it resumes, the nominal one after its end, and the
// energy its run used in its status.
TEST(StepEnergy, FrequencyAtStartAndResumeNominalAfterAndTheEnergyUsed) {
  FakeCpus cpus;
  const std::string counter = cpus.dir.path() + "/sys/class/powercap/intel-rapl:0/energy_uj";
  writeFile(counter, "5000000\n");
  auto* s = new StartdStep(0);
  s->get_ref("test");
  s->step_id = "node1.7.0";
  Status st;
  s->_status = &st;
  s->energy_flag = Step::FLAG_ENERGY_ON;
  s->node_usage = Step::NOT_SHARED;
  s->cpu_frequency_w() = 2000000;
  s->energyAtStart(false);
  EXPECT_EQ(cpus.setTo(0), "2000000");
  EXPECT_EQ(cpus.setTo(1), "2000000");
  writeFile(counter, "8000000\n");
  s->energyAtEnd();
  EXPECT_EQ(cpus.setTo(0), "2400000") << "nominal after the run";
  EXPECT_DOUBLE_EQ(st.power, 3000000);
  EXPECT_DOUBLE_EQ(s->energy_consumed(), 3000000);
  // Resumed: the step's frequency again, measured from the resume on.
  s->energyAtStart(true);
  EXPECT_EQ(cpus.setTo(1), "2000000");
  writeFile(counter, "8500000\n");
  ::setenv("ENERGY_KEEP_FREQ", "1", 1);
  s->energyAtEnd();
  ::unsetenv("ENERGY_KEEP_FREQ");
  EXPECT_EQ(cpus.setTo(0), "2000000") << "ENERGY_KEEP_FREQ keeps the frequency";
  EXPECT_DOUBLE_EQ(st.power, 500000);
  // A first run without a frequency of its own runs at the nominal one; a
  // shared step or one not energy-managed leaves the node alone.
  s->energy_flag = Step::FLAG_ENERGY_ON | Step::FLAG_ENERGY_FIRSTTIMERUN;
  s->cpu_frequency_w() = 0;
  s->energyAtStart(false);
  EXPECT_EQ(cpus.setTo(0), "2400000");
  s->cpu_frequency_w() = 1800000;
  s->node_usage = Step::SHARED;
  s->energyAtStart(false);
  EXPECT_EQ(cpus.setTo(0), "2400000");
  s->node_usage = Step::NOT_SHARED;
  s->energy_flag = 0;
  s->energyAtStart(false);
  EXPECT_EQ(cpus.setTo(0), "2400000");
  s->_status = nullptr;
  s->rel_ref("test");
}
