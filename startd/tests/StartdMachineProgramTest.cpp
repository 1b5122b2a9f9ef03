// The Varn_startd program's machine reports (20) to a fake resource manager:
// on the real machine (its processor count and memory), and on a fixture
// kernel tree where a change of the START expression's value forces a report
// between the periodic ones.
#include "tests/harness/Harness.h"
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "startd/machine/MachineSpecNumbers.h"
#include "startd/tests/FakeManager.h"
#include "startd/tests/MetricsFixture.h"

using namespace startd;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using harness::count;

const std::string kStartd = std::string(VARN_BUILD_DIR) + "/startd/Varn_startd";
const std::string kVnpeer = std::string(VARN_BUILD_DIR) + "/platform/vnpeer/vnpeer";

std::string slurp(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using harness::Cluster;

struct Daemon {
  static inline int daemons_made = 0;
  pid_t pid = -1;
  // Everything the child needs is made before the fork: the test's fake
  // manager runs threads, and a child of a threaded process may only make
  // async-signal-safe calls (under the sanitizers an allocation there can
  // wait for ever on a lock another thread held at the fork).
  Daemon(const Cluster& c, const std::string& kernel_root) {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      if (kv.rfind("VARN_CONFIG_FILE=", 0) == 0 || kv.rfind("VARN_FREEZER_GROUP=", 0) == 0 ||
          kv.rfind("VARN_KERNEL_ROOT=", 0) == 0)
        continue;
      env_strings.push_back(kv);
    }
    env_strings.push_back("VARN_CONFIG_FILE=" + c.v.at("VARN_CONFIG_FILE"));
    env_strings.push_back("VARN_FREEZER_GROUP=VarnTestReport_" + std::to_string(getpid()) + "_" +
                          std::to_string(++daemons_made));
    if (!kernel_root.empty()) env_strings.push_back("VARN_KERNEL_ROOT=" + kernel_root);
    std::vector<char*> envp;
    for (std::string& kv : env_strings) envp.push_back(kv.data());
    envp.push_back(nullptr);
    const std::string err_path = c.dir + "/stderr";
    const std::string comm = c.v.at("COMM");
    const char* argv[] = {kStartd.c_str(), "-f", "-c", comm.c_str(), nullptr};
    int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid = fork();
    if (pid == 0) {
      if (e >= 0) dup2(e, 2);
      execve(kStartd.c_str(), const_cast<char* const*>(argv), envp.data());
      _exit(127);
    }
    if (e >= 0) close(e);
  }
  ~Daemon() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

long long memTotalKb() {
  std::ifstream in("/proc/meminfo");
  std::string line;
  long long kb = -1;
  while (std::getline(in, line))
    if (line.rfind("MemTotal:", 0) == 0) std::istringstream(line.substr(9)) >> kb;
  return kb;
}

TEST(StartdMachineProgram, ReportsTheRealMachineThenOnlyChanges) {
  Cluster c({"POLLING_FREQUENCY=1", "POLLS_PER_UPDATE=2"});
  ASSERT_TRUE(c.v.count("RESMGR_PORT"));
  FakeManager rm(std::stoi(c.v.at("RESMGR_PORT")), "");
  ASSERT_GT(rm.port(), 0);
  Daemon d(c, "");
  ASSERT_TRUE(rm.waitReports(3, 30000ms)) << "reports received: " << rm.reports().size();
  auto reports = rm.reports();
  const DecodedReport& first = reports[0];
  EXPECT_EQ(first.type, 6);
  ASSERT_NE(first.find(VN_VarCpus), nullptr);
  EXPECT_EQ(std::stol(*first.find(VN_VarCpus)), sysconf(_SC_NPROCESSORS_ONLN));
  long long kb = memTotalKb();
  ASSERT_NE(first.find(VN_VarRealMemory), nullptr);
  EXPECT_EQ(std::stoll(*first.find(VN_VarRealMemory)), (kb >> 10) + ((kb >> 9) & 1));
  ASSERT_NE(first.find(VN_VarRefreshAdapterList), nullptr);
  EXPECT_EQ(*first.find(VN_VarRefreshAdapterList), "1");
  EXPECT_GE(first.values.size(), 30u) << "every marked attribute";
  EXPECT_EQ(*first.find(VN_VarStartdState), "Idle");

  // Later reports carry what changed only.
  for (size_t i = 1; i < reports.size(); ++i) {
    EXPECT_LT(reports[i].values.size(), 15u);
    EXPECT_EQ(reports[i].values[0].first, VN_VarStartdState);
    EXPECT_EQ(reports[i].find(VN_VarRealMemory), nullptr);
    EXPECT_EQ(reports[i].find(VN_VarCpus), nullptr);
  }
  for (int cmd : rm.commands()) EXPECT_EQ(cmd, 20);
}

TEST(StartdMachineProgram, StartExpressionChangeForcesAReport) {
  KernelTree t;
  t.machine(1, 4, 2);
  t.write("/proc/meminfo", "MemTotal: 16384000 kB\nMemFree: 8000512 kB\nSwapFree: 1024 kB\n");
  t.write("/proc/vmstat", "pswpin 1\npswpout 2\n");
  t.write("/proc/loadavg", "0.50 0.40 0.30 1/100 1\n");
  t.write("/proc/mounts", "");
  t.write("/var/run/utmp", "");
  // One periodic report only (ticks of 1 s, a report every 1000 ticks).
  Cluster c({"POLLING_FREQUENCY=1", "POLLS_PER_UPDATE=1000", "START = LoadAvg <= 2"});
  FakeManager rm(std::stoi(c.v.at("RESMGR_PORT")), "");
  ASSERT_GT(rm.port(), 0);
  Daemon d(c, t.root());
  ASSERT_TRUE(rm.waitReports(1, 30000ms));
  const DecodedReport first = rm.reports()[0];
  ASSERT_NE(first.find(VN_VarCpus), nullptr);
  EXPECT_EQ(*first.find(VN_VarCpus), "8");
  EXPECT_EQ(*first.find(VN_VarRealMemory), "16000");
  EXPECT_EQ(*first.find(VN_VarSmtState), "1");

  // The load rises above the START limit: a report comes at once.
  t.write("/proc/loadavg", "3.50 0.40 0.30 1/100 1\n");
  ASSERT_TRUE(rm.waitReports(2, 30000ms));
  const DecodedReport second = rm.reports()[1];
  ASSERT_NE(second.find(VN_VarLoadAverage), nullptr);
  EXPECT_DOUBLE_EQ(std::stod(*second.find(VN_VarLoadAverage)), 3.5);
  EXPECT_EQ(second.find(VN_VarRealMemory), nullptr);
}

// Every POLLS_PER_UPDATE-th tick reports, the first tick included: in the
// log, each report follows the evaluation of its tick, and three ticks lie
// between two reports.
TEST(StartdMachineProgram, ReportsEveryPollsPerUpdateTick) {
  Cluster c({"POLLING_FREQUENCY=1", "POLLS_PER_UPDATE=3", "STARTD_DEBUG=D_FULLDEBUG D_DAEMON"});
  FakeManager rm(std::stoi(c.v.at("RESMGR_PORT")), "");
  ASSERT_GT(rm.port(), 0);
  {
    Daemon d(c, "");
    ASSERT_TRUE(rm.waitReports(3, 30000ms));
  }
  std::istringstream log(slurp(c.v.at("LOG") + "/StartLog"));
  std::string line, pattern;
  while (std::getline(log, line)) {
    if (line.find("Exiting evaluate_situation") != std::string::npos) pattern += 'E';
    if (line.find("SEND_CONTEXT: Preparing machine context buffer to send to resource manager.") !=
        std::string::npos)
      pattern += 'S';
  }
  ASSERT_GE(pattern.size(), 10u) << pattern;
  EXPECT_EQ(pattern.substr(0, 10), "ESEEESEEES") << pattern;
}

// The machine's adapters come from its adapter stanzas: the first report
// carries the machine group instance first and the whole adapter list; the
// reports after it carry no adapters.
TEST(StartdMachineProgram, FirstReportCarriesTheConfiguredAdapters) {
  Cluster c({"POLLING_FREQUENCY=1", "POLLS_PER_UPDATE=1"});
  {
    std::string cfg = slurp(c.v.at("CONFIG"));
    size_t at = cfg.find("    machine_group = group1");
    ASSERT_NE(at, std::string::npos);
    cfg.insert(at, "    adapter_stanzas = net_a net_b\n");
    cfg += "net_a: type = adapter\n    adapter_name = eth0\n    interface_address = 127.0.0.1\n";
    cfg += "net_b: type = adapter\n    adapter_name = ib0\n    interface_address = 127.0.0.2\n";
    std::ofstream(c.v.at("CONFIG")) << cfg;
  }
  FakeManager rm(std::stoi(c.v.at("RESMGR_PORT")), "");
  ASSERT_GT(rm.port(), 0);
  Daemon d(c, "");
  ASSERT_TRUE(rm.waitReports(3, 30000ms)) << "reports received: " << rm.reports().size();
  auto reports = rm.reports();
  const DecodedReport& first = reports[0];
  EXPECT_EQ(first.group_type, VN_MachineGroupInstanceType) << "the machine group instance comes first";
  EXPECT_EQ(first.group_name, "group1");
  EXPECT_EQ(first.type, VN_MachineType);
  EXPECT_EQ(first.adapters, (std::vector<std::string>{"eth0", "ib0"}));
  ASSERT_NE(first.find(VN_VarRefreshAdapterList), nullptr);
  EXPECT_EQ(*first.find(VN_VarRefreshAdapterList), "1");
  for (size_t i = 1; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].find(VN_VarAdapterList), nullptr) << "report " << i;
    EXPECT_TRUE(reports[i].adapters.empty());
    EXPECT_EQ(reports[i].group_name, "group1");
  }
}

// The machine of a region with a region manager reports to it, not to the
// resource manager; vnpeer plays the region manager.
TEST(StartdMachineProgram, ReportsGoToTheRegionManager) {
  Cluster c({"POLLING_FREQUENCY=1", "POLLS_PER_UPDATE=1"});
  ASSERT_TRUE(c.v.count("REGMGR_PORT"));
  {
    std::string cfg = slurp(c.v.at("CONFIG"));
    size_t at = cfg.find("    machine_group = group1");
    ASSERT_NE(at, std::string::npos);
    cfg.insert(at, "    region = r1\n");
    cfg += "r1: type = region\n    region_mgr_list = " + c.v.at("HOST") + "\n";
    std::ofstream(c.v.at("CONFIG")) << cfg;
  }
  FakeManager rm(std::stoi(c.v.at("RESMGR_PORT")), "");
  const std::string log = c.dir + "/regmgr.log";
  pid_t peer = fork();
  if (peer == 0) {
    std::string port = c.v.at("REGMGR_PORT");
    execl(kVnpeer.c_str(), kVnpeer.c_str(), "listen", "-p", port.c_str(), "-l", log.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  // Wait until it listens, so that the first report finds it.
  ASSERT_TRUE(harness::waitForPort("127.0.0.1", std::stoi(c.v.at("REGMGR_PORT"))));
  {
    Daemon d(c, "");
    bool two = false;
    for (int i = 0; i < 1500 && !two; ++i) {
      two = count(slurp(log), "CONNECTION command=20 ") >= 2;
      if (!two) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(two) << slurp(log);
  }
  kill(peer, SIGKILL);
  waitpid(peer, nullptr, 0);
  EXPECT_TRUE(rm.reports().empty()) << "nothing goes to the resource manager";
  EXPECT_NE(slurp(log).find("RECV raw"), std::string::npos) << slurp(log);
}

// A reconfiguration (SIGHUP) that changes the machine's run policy: the
// report it forces carries the new policy, its maximum of starters and its
// classes, although the periodic report is a thousand ticks away.
TEST(StartdMachineProgram, RunPolicyChangeAtReconfigurationShowsInTheNextReport) {
  Cluster c({"POLLING_FREQUENCY=1", "POLLS_PER_UPDATE=1000"});
  const std::string cfg_path = c.v.at("CONFIG");
  std::string cfg = slurp(cfg_path);
  ASSERT_NE(cfg.find("    max_starters = 4\n"), std::string::npos);
  const std::string before = "    max_starters = 4\n    class = small small\n";
  cfg.replace(cfg.find("    max_starters = 4\n"), 21, before);
  std::ofstream(cfg_path) << cfg;
  FakeManager rm(std::stoi(c.v.at("RESMGR_PORT")), "");
  ASSERT_GT(rm.port(), 0);
  Daemon d(c, "");
  ASSERT_TRUE(rm.waitReports(1, 30000ms));
  const DecodedReport first = rm.reports()[0];
  ASSERT_TRUE(first.has_policy) << "the first report carries the whole policy";
  EXPECT_EQ(first.policy_max_starters, 4);
  ASSERT_EQ(first.class_max.count("small"), 1u);
  EXPECT_EQ(first.class_max.at("small"), 2);

  cfg.replace(cfg.find(before), before.size(), "    max_starters = 2\n    class = small\n");
  std::ofstream(cfg_path) << cfg;
  ASSERT_EQ(kill(d.pid, SIGHUP), 0);
  ASSERT_TRUE(rm.waitReports(2, 30000ms)) << slurp(c.v.at("LOG") + "/StartLog");
  const DecodedReport second = rm.reports()[1];
  ASSERT_TRUE(second.has_policy);
  EXPECT_EQ(second.policy_max_starters, 2);
  ASSERT_EQ(second.class_max.count("small"), 1u);
  EXPECT_EQ(second.class_max.at("small"), 1);
  EXPECT_NE(slurp(c.v.at("LOG") + "/StartLog").find("Startd::do_reconfig: Current GHWR adapter discovery value"), std::string::npos);
}

}  // namespace
