// The net process's configuration step: the configuration files are read
// into the daemon's configuration object, the cluster object becomes the
// daemon's, the framework's values are copied out of it, and a
// reconfiguration reads everything again; a bad file keeps what was read.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "lib/config/VnConfig.h"
#include "lib/process/LocalMailer.h"
#include "lib/process/VnNetProcess.h"

namespace {

std::string tempDir() {
  char tmpl[] = "/tmp/varn-netcfg-XXXXXX";
  const char* d = mkdtemp(tmpl);
  return d ? d : "/tmp";
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The daemon's configuration class: counts how many were made.
class CountingConfig : public VnConfig {
 public:
  static int made;
  CountingConfig() { ++made; }
};
int CountingConfig::made = 0;

class ConfigDaemon : public VnNetProcess {
 public:
  ConfigDaemon() : VnNetProcess(1) {}
  VnConfig* allocateConfig() override { return new CountingConfig(); }
  int do_init_params() override {
    ++daemon_reads;
    // The daemon's own value, read from the cluster object of this read.
    seen_interval = my_cluster ? my_cluster->get_schedd_interval() : -1;
    return 0;
  }
  int daemon_reads = 0;
  int seen_interval = -1;
};

class NetProcessConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tempDir();
    writeFile(dir_ + "/Varn.cfg", "VarnUserid = root\nVarnGroupid = root\nVarnConfig = " + dir_ +
                                      "/Varn_config\n");
    setenv("VARN_CONFIG_FILE", (dir_ + "/Varn.cfg").c_str(), 1);
    delete VnNetProcess::theConfig;
    VnNetProcess::theConfig = nullptr;
  }
  void TearDown() override {
    delete VnNetProcess::theConfig;
    VnNetProcess::theConfig = nullptr;
    LocalMailer::setMailProgram("");
    unsetenv("VARN_CONFIG_FILE");
    std::string cmd = "rm -rf " + dir_;
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", dir_.c_str());
  }
  void writeCluster(const std::string& extra) {
    writeFile(dir_ + "/Varn_config",
              "SPOOL = " + dir_ + "/spool\nLOG = " + dir_ + "/log\n"
              "CENTRAL_MANAGER_LIST = cm1.example.com cm2.example.com\n"
              "RESOURCE_MGR_LIST = rm1.example.com\n"
              "NEGOTIATOR_STREAM_PORT = 7714\nRESOURCE_MGR_STREAM_PORT = 7718\n"
              "REGION_MGR_STREAM_PORT = 7780\n"
              "CENTRAL_MANAGER_HEARTBEAT_INTERVAL = 10\nCENTRAL_MANAGER_TIMEOUT = 3\n" +
                  extra);
  }
  std::string dir_;
};

TEST_F(NetProcessConfig, ReadFillsTheClusterAndTheFrameworkValues) {
  writeCluster("ACCT = A_ON A_RES\nMAIL = /usr/sbin/sendmail\nSCHEDD_INTERVAL = 7\n");
  int made = CountingConfig::made;
  int reads = VnConfig::global_config_count;
  ConfigDaemon d;
  ASSERT_EQ(d.config(), 0);
  EXPECT_EQ(CountingConfig::made, made + 1);  // the daemon's own configuration class
  ASSERT_NE(dynamic_cast<CountingConfig*>(VnNetProcess::theConfig), nullptr);
  ASSERT_NE(d.my_cluster, nullptr);
  EXPECT_EQ(d.my_cluster, VnConfig::this_cluster);
  EXPECT_EQ(VnConfig::global_config_count, reads + 1);
  EXPECT_EQ(d.daemon_reads, 1);
  EXPECT_EQ(d.seen_interval, 7);
  EXPECT_STREQ(d.cm_name.c_str(), "cm1.example.com");
  EXPECT_STREQ(d.resmgr_name.c_str(), "rm1.example.com");
  EXPECT_EQ(d.negotiator_port, 7714);
  EXPECT_EQ(d.collector_port, 7714);
  EXPECT_EQ(d.resmgr_port, 7718);
  EXPECT_EQ(d.regmgr_port, 7780);
  EXPECT_EQ(d.cm_recovery_timeout, 30);
  EXPECT_EQ(d.acct_flags, A_ON | A_RES);
  EXPECT_TRUE(d.spool_dir.empty());  // the spool is the daemon's init_spool step
  EXPECT_EQ(d.init_spool(), 0);
  EXPECT_EQ(std::string(d.spool_dir.c_str()), dir_ + "/spool");
  EXPECT_EQ(std::string(d.job_history_path.c_str()), dir_ + "/spool/history");
  EXPECT_EQ(std::string(d.reservation_history_path.c_str()), dir_ + "/spool/reservation_history");
  EXPECT_EQ(LocalMailer::mailProgram(), "/usr/sbin/sendmail");
}

// SIGHUP reads the files again under the configuration lock: the new values
// replace the old ones; a file that cannot be read changes nothing.
TEST_F(NetProcessConfig, ReconfigurationRereadsAndABadFileKeepsTheOldValues) {
  writeCluster("SCHEDD_INTERVAL = 7\nACCT = A_ON\n");
  ConfigDaemon d;
  ASSERT_EQ(d.config(), 0);
  VnCluster* first = d.my_cluster;
  int reads = VnConfig::global_config_count;

  writeFile(dir_ + "/Varn_config",
            "SPOOL = " + dir_ + "/spool2\nCENTRAL_MANAGER_LIST = cm9.example.com\n"
            "NEGOTIATOR_STREAM_PORT = 8814\nSCHEDD_INTERVAL = 0\n");
  d.handleSighup();
  EXPECT_EQ(VnConfig::global_config_count, reads + 1);
  EXPECT_EQ(d.daemon_reads, 2);
  EXPECT_EQ(d.seen_interval, 0);
  ASSERT_NE(d.my_cluster, nullptr);
  EXPECT_EQ(d.my_cluster, VnConfig::this_cluster);
  EXPECT_NE(d.my_cluster, first);
  EXPECT_STREQ(d.cm_name.c_str(), "cm9.example.com");
  EXPECT_EQ(d.negotiator_port, 8814);
  EXPECT_EQ(d.acct_flags, 0);  // accounting turned off by the new file
  EXPECT_EQ(LocalMailer::mailProgram(), "");

  VnCluster* second = d.my_cluster;
  writeFile(dir_ + "/Varn_config", "SCHEDD_INTERVAL = soon\n");
  EXPECT_EQ(d.init_params(), 1);
  EXPECT_EQ(d.daemon_reads, 2);  // the daemon's step does not run
  EXPECT_EQ(d.my_cluster, second);
  EXPECT_EQ(VnConfig::this_cluster, second);
  EXPECT_EQ(d.my_cluster->get_schedd_interval(), 0);
  EXPECT_STREQ(d.cm_name.c_str(), "cm9.example.com");
}

TEST_F(NetProcessConfig, MissingClusterFileFailsTheStart) {
  ConfigDaemon d;  // Varn.cfg names a cluster file that does not exist
  EXPECT_NE(d.config(), 0);
  EXPECT_EQ(d.daemon_reads, 0);
  EXPECT_EQ(d.my_cluster, nullptr);
  EXPECT_NE(d.init_spool(), 0);
}

}  // namespace
