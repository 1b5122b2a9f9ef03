// The node daemon's values come out of the configuration objects: the
// cluster's keywords with their defaults, this machine's stanza over the
// "default" machine stanza, and the region managers of its region.
#include <gtest/gtest.h>

#include <string>

#include "lib/config/VnConfig.h"
#include "startd/core/StartdSettings.h"

using namespace startd;

namespace {

TEST(StartdSettingsTest, ValuesComeFromTheClusterAndTheMachineStanza) {
  Machine::clear_machine_table();
  VnConfig cfg;
  std::unique_ptr<VnError> err = cfg.readClusterText(
      "RELEASEDIR = /opt/varn\n"
      "LOG = /var/log/varn\n"
      "EXECUTE = /var/varn/exec\n"
      "STARTD_STREAM_PORT = 19611\n"
      "RESOURCE_MGR_LIST = rm1 rm2\n"
      "POLLING_FREQUENCY = 60\n"
      "JOB_PROLOG = /opt/varn/prolog\n"
      "PROCESS_TRACKING = true\n"
      "group1: type = machine_group\n"
      "r1: type = region\n  region_mgr_list = rg1 rg2\n"
      "default: type = machine\n  max_starters = 3\n  machine_group = group1\n"
      "node1: type = machine\n  region = r1\n  prestarted_starters = 2\n  speed = 2.5\n"
      "node2: type = machine\n",
      "StartdSettingsTest.cfg");
  ASSERT_EQ(err, nullptr) << err->message();
  ASSERT_NE(cfg.cluster, nullptr);

  StartdSettings s;
  s.load(*cfg.cluster, &cfg, "node1");
  EXPECT_EQ(s.release_dir, "/opt/varn");
  EXPECT_EQ(s.execute_dir, "/var/varn/exec");
  EXPECT_EQ(s.startd_log, "/var/log/varn/StartLog");  // the keyword's default
  EXPECT_EQ(s.starter_log, "/var/log/varn/StarterLog");
  EXPECT_EQ(s.starter_program, "/opt/varn/bin/Varn_starter");
  EXPECT_EQ(s.job_prolog, "/opt/varn/prolog");
  EXPECT_TRUE(s.process_tracking);
  EXPECT_EQ(s.startd_stream_port, 19611);
  EXPECT_EQ(s.startd_dgram_port, 9615);
  EXPECT_EQ(s.resource_mgr_list, (std::vector<std::string>{"rm1", "rm2"}));
  EXPECT_EQ(s.polling_frequency, 60);
  EXPECT_EQ(s.job_limit_policy, 300);
  EXPECT_TRUE(s.have_machine);
  EXPECT_EQ(s.machine_group, "group1");
  EXPECT_EQ(s.max_starters, 3);
  EXPECT_EQ(s.prestarted_starters, 2);
  EXPECT_FLOAT_EQ(s.machine_factor, 2.5f);
  EXPECT_EQ(s.region, "r1");
  EXPECT_EQ(s.region_mgr_list, (std::vector<std::string>{"rg1", "rg2"}));

  // Another machine: the default stanza's values, no region.
  s.load(*cfg.cluster, &cfg, "node2");
  EXPECT_EQ(s.max_starters, 3);
  EXPECT_EQ(s.prestarted_starters, 1);
  EXPECT_FLOAT_EQ(s.machine_factor, 1.0f);
  EXPECT_TRUE(s.region.empty());
  EXPECT_TRUE(s.region_mgr_list.empty());
  // A host without a machine stanza has none of a machine's values.
  s.load(*cfg.cluster, &cfg, "elsewhere");
  EXPECT_FALSE(s.have_machine);
  EXPECT_TRUE(s.machine_group.empty());
  Machine::clear_machine_table();
}

}  // namespace
