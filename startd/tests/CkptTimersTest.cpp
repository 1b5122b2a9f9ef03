// The node's checkpoint timers: the doubling of the interval between the
// bounds, the sums that do not fit an int, and the checkpoint time limit
// an order leaves in force (an administrator sets any value, a user only
// shortens the step's).
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "lib/model/CkptParms.h"
#include "lib/model/VnLimit.h"
#include "startd/ckpt/CkptQueues.h"

using startd::ckptLimitInForce;
using startd::ckptTimeAfter;
using startd::nextCkptInterval;

TEST(CkptTimers, IntervalsDoubleFromTheMinimumToTheMaximum) {
  struct Case {
    int min, max;
    std::vector<int> expect;
  } cases[] = {
      {300, 1800, {300, 600, 1200, 1800, 1800}},
      {2, 8, {2, 4, 8, 8}},
      {600, 600, {600, 600, 600}},  // a step's own interval: both bounds
      {500, 400, {400, 400}},       // a minimum above the maximum: the maximum
  };
  for (const Case& k : cases) {
    std::vector<int> got;
    int interval = 0;
    for (size_t i = 0; i < k.expect.size(); ++i) got.push_back(interval = nextCkptInterval(interval, k.min, k.max));
    EXPECT_EQ(got, k.expect) << k.min << "/" << k.max;
  }
  // Doubling past the largest int still gives the maximum.
  EXPECT_EQ(nextCkptInterval(INT_MAX / 2 + 10, 1, INT_MAX), INT_MAX);
  EXPECT_EQ(ckptTimeAfter(INT_MAX - 5, 10), INT_MAX);
  EXPECT_EQ(ckptTimeAfter(1000, 10), 1010);
}

TEST(CkptTimers, LimitInForceLetsOnlyTheAdministratorLengthenIt) {
  struct Case {
    const char* what;
    int admin;
    long order_hard, order_soft, own_hard, own_soft, hard, soft;
  } cases[] = {
      {"no order values", 0, 0, 0, 600, 300, 600, 300},
      {"user shortens", 0, 100, 50, 600, 300, 100, 50},
      {"user may not lengthen", 0, 900, 400, 600, 300, 600, 300},
      {"user sets a missing limit", 0, 100, 50, -1, -1, 100, 50},
      {"administrator lengthens", 1, 900, 400, 600, 300, 900, 400},
      {"administrator's 0 keeps the step's", 1, 0, 0, 600, 300, 600, 300},
  };
  for (const Case& k : cases) {
    CkptParms p(CmdParms::CMD_FROM_USER);
    p.admin_cmd = k.admin;
    p.ckpt_time_limit.hard_limit = k.order_hard;
    p.ckpt_time_limit.soft_limit = k.order_soft;
    VnLimit own(VnLimit::LIMIT_CKPT_TIME);
    own.hard_limit = k.own_hard;
    own.soft_limit = k.own_soft;
    VnLimit l = ckptLimitInForce(own, p);
    EXPECT_EQ(l.hard_limit, k.hard) << k.what;
    EXPECT_EQ(l.soft_limit, k.soft) << k.what;
  }
}
