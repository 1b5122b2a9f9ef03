// The cluster's save-logs switch: off hides the directory, on shows the
// configured one again (it is kept while saving is off).
#include <gtest/gtest.h>

#include "lib/model/VnCluster.h"

TEST(VnClusterSavelogs, SwitchedOffAndOnKeepsTheDirectory) {
  VnCluster c;
  c.savelogs = "/var/varnock/savelogs";
  EXPECT_EQ(std::string(c.get_savelogs().c_str()), "/var/varnock/savelogs");
  c.enableSavelogs(0);
  EXPECT_TRUE(c.get_savelogs().empty());
  c.enableSavelogs(0);
  EXPECT_TRUE(c.get_savelogs().empty());
  c.enableSavelogs(1);
  EXPECT_EQ(std::string(c.get_savelogs().c_str()), "/var/varnock/savelogs");
  VnCluster none;
  none.enableSavelogs(1);
  EXPECT_TRUE(none.get_savelogs().empty());
}
