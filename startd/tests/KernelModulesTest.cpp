// Stale cpusets and energy modules, on a fixture kernel tree and with a fake
// modprobe first on PATH (no real module is ever loaded).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/util/KernelRoot.h"
#include "startd/core/Startd.h"

using namespace startd;

namespace fs = std::filesystem;

namespace {

class KernelModules : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/varn_kmod_XXXXXX";
    root = mkdtemp(t);
    saved_root = KernelRoot::root();
    KernelRoot::setRoot(root + "/kernel");
    fs::create_directories(root + "/kernel");
    fs::create_directories(root + "/bin");
    saved_path = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (root + "/bin:" + saved_path).c_str(), 1);
  }
  void TearDown() override {
    KernelRoot::setRoot(saved_root);
    setenv("PATH", saved_path.c_str(), 1);
    fs::remove_all(root);
  }
  // A modprobe that records its arguments and fails for the names given.
  void fakeModprobe(const std::string& failing) {
    std::string p = root + "/bin/modprobe";
    std::ofstream s(p);
    s << "#!/bin/sh\n"
      << "echo \"$@\" >> " << root << "/modprobe.calls\n"
      << "echo loading \"$1\"\n"
      << "case \" " << failing << " \" in *\" $1 \"*) exit 1;; esac\n"
      << "exit 0\n";
    s.close();
    chmod(p.c_str(), 0755);
  }
  std::string calls() {
    std::ifstream in(root + "/modprobe.calls");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string root, saved_root, saved_path;
  Startd sd;
};

}  // namespace

TEST_F(KernelModules, FinishedCpusetsAreRemovedOthersStay) {
  sd.deleteCpuSet();  // no /dev/cpuset: nothing happens
  fs::create_directories(root + "/kernel/dev/cpuset/step1_FINISH");
  fs::create_directories(root + "/kernel/dev/cpuset/step2");
  sd.deleteCpuSet();
  EXPECT_FALSE(fs::exists(root + "/kernel/dev/cpuset/step1_FINISH"));
  EXPECT_TRUE(fs::exists(root + "/kernel/dev/cpuset/step2"));
}

TEST_F(KernelModules, ModuleTableLookUp) {
  char msr[] = "MSR", bad[] = "nosuch";
  EXPECT_EQ(sd.checkModule(nullptr), -1);
  EXPECT_EQ(sd.checkModule(bad), -2);
  EXPECT_EQ(sd.checkModule(msr), 0);
  fs::create_directories(root + "/kernel/dev/cpu/0");
  std::ofstream(root + "/kernel/dev/cpu/0/msr").close();
  EXPECT_EQ(sd.checkModule(msr), 1);
}

TEST_F(KernelModules, EveryModuleIsTriedAndOneFailureDisablesEnergy) {
  fakeModprobe("ipmi_si");
  EXPECT_EQ(sd.checkAndLoadEnergyDependModules(), 0);
  EXPECT_EQ(calls(), "msr\nhalvikowk\nipmi_si\nacpi_cpufreq\ncpufreq_userspace\n");
}

TEST_F(KernelModules, LoadedModulesAreNotLoadedAgain) {
  fakeModprobe("");
  fs::create_directories(root + "/kernel/sys/devices/system/cpu/cpu0/cpufreq");
  EXPECT_EQ(sd.checkAndLoadEnergyDependModules(), 1);
  EXPECT_EQ(calls(), "msr\nhalvikowk\nipmi_si\n");
}

TEST_F(KernelModules, ModprobeMissingCountsAsFailure) {
  setenv("PATH", (root + "/bin").c_str(), 1);  // nothing there
  char msr[] = "msr";
  EXPECT_EQ(sd.loadModule(msr), -1);
  EXPECT_EQ(sd.loadModule(nullptr), -1);
}
