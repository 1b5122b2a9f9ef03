// The sample configuration in etc/ reads without errors.
#include <gtest/gtest.h>

#include "lib/config/VnConfig.h"

TEST(SampleConfig, EtcSampleReads) {
  VnConfig cfg;
  auto err = cfg.readClusterFile(std::string(VARN_SOURCE_DIR) + "/etc/Varn_config");
  ASSERT_EQ(err, nullptr) << err->message();
  EXPECT_EQ(cfg.cluster->acct_flags, A_ON);
  EXPECT_EQ(cfg.cluster->machine_list.count, 1);
  MasterConfigData m;
  m.read(std::string(VARN_SOURCE_DIR) + "/etc/Varn.cfg");
  EXPECT_EQ(m.varn_config, "/etc/Varn_config");
}
