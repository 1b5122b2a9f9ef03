// Tests of the node's CPU frequencies for energy-managed steps, on a fake
// kernel tree whose scaling_setspeed files record what was set: every CPU
// is set, the energy-frequency program's frequency is used and a program
// that prints nothing, "0" or cannot run leaves the node at nominal; the
// energy figures with a zero divisor give 0.  The real cpufreq files are
// read where the machine has them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "startd/core/KernelRoot.h"
#include "startd/machine/EnergyFrequency.h"
#include "startd/machine/VnEnergyUtil.h"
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
