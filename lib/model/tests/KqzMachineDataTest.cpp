// Tests of the start-up tables: exact entries in order, and the empty
// remote job id list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/model/KqzMachineData.h"

namespace {
// Taking the table by reference to an array lets N be deduced from its declaration, so the vector
// gets exactly the declared entries and a missing or additional one fails the comparison.
template <size_t N>
std::vector<std::string> v(const std::string (&a)[N]) {
  return std::vector<std::string>(a, a + N);
}
}  // namespace

TEST(KqzMachineData, TablesHoldExactlyTheirEntries) {
  using S = std::vector<std::string>;
  // The parentheses around S{...} keep the commas inside the braces from splitting the macro's
  // arguments.
  EXPECT_EQ(v(DIMENSION_STRINGS), (S{"A", "B", "C", "D", "E"}));
  EXPECT_EQ(v(MIDPLANE_INUSE_STRINGS), (S{"NotInUse", "AllInUse", "Subdivided"}));
  EXPECT_EQ(v(HARDWARE_STATE_STRINGS), (S{"AVAILABLE", "MISSING", "ERROR", "SERVICE"}));
  EXPECT_EQ(v(NODEBOARD_QUADRANT_STRINGS), (S{"Q1", "Q2", "Q3", "Q4"}));
  EXPECT_EQ(v(PORTS_SETTING_STRINGS), (S{"In", "Out", "Both"}));
  EXPECT_EQ(v(CONNECTIVITY_LETTERS), (S{"T", "M", "E"}));
  EXPECT_EQ(KQZ_NODE_CONFIGURATION_DEFAULT, "ZelkDefault");
  EXPECT_TRUE(inbound_remote_job_ids.empty());
}
