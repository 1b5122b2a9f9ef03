// The energy question (249) to a fake resource manager: the answers 0, -1
// and a coefficients object that cannot be decoded; at most ten questions.
#include "startd/machine/GetEnergyCoefficientsOutboundTransaction.h"

#include <gtest/gtest.h>

#include "lib/trans/MachineQueue.h"
#include "startd/core/Startd.h"
#include "startd/tests/FakeManager.h"

using namespace startd;

namespace {

// Polls every 10 ms for about ten seconds, then counts once more so that a command arriving during
// the last sleep still counts.
bool waitCount(FakeManager& rm, int command, int n) {
  for (int i = 0; i < 1000; ++i) {
    if (rm.count(command) >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return rm.count(command) >= n;
}

TEST(GetEnergyCoefficientsOutboundTransaction, AnswersSetTheEnergyState) {
  const struct {
    int answer, state;
  } cases[] = {{-1, -1}, {1, -1}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    FakeManager rm;
    rm.energy_answer = c.answer;
    Startd d;
    d.settings.resource_mgr_list = {"127.0.0.1"};
    d.resdChange("127.0.0.1");  // the current resource manager
    d.settings.resource_mgr_port = rm.port();
    auto* t = new GetEnergyCoefficientsOutboundTransaction(1, d);
    EXPECT_EQ(t->routeFlag(), 0x4C0000F9u);
    ASSERT_EQ(d.queueResourceManager(t), 1);
    ASSERT_TRUE(waitCount(rm, 249, 1));
    // The fake manager counts the command before it answers, so the count alone does not show that
    // the answer was handled. The queue is drained before the state is read.
    ASSERT_EQ(d.rm_queue->drain(10000), 1);
    std::shared_lock<std::shared_mutex> g(d.energylock);
    EXPECT_EQ(d.isEnergyAware, c.state);
    EXPECT_EQ(d.node_coeff, nullptr);
  }
}

TEST(GetEnergyCoefficientsOutboundTransaction, AtMostTenQuestions) {
  FakeManager rm;  // closes the connection unanswered: the state stays unknown
  Startd d;
  d.settings.resource_mgr_list = {"127.0.0.1"};
  d.resdChange("127.0.0.1");
  d.settings.resource_mgr_port = rm.port();
  // Fourteen calls against a limit of ten: the last four must add no question. The exact count is
  // checked after the drain.
  for (int i = 0; i < 14; ++i) d.askEnergyCoefficients();
  ASSERT_TRUE(waitCount(rm, 249, 10));
  ASSERT_EQ(d.rm_queue->drain(20000), 1);
  EXPECT_EQ(rm.count(249), 10);
  EXPECT_EQ(d.isEnergyAware, -1);

  Startd off;
  off.isEnergyAware = 0;
  off.askEnergyCoefficients();
  EXPECT_EQ(off.energy_requests, 0) << "a known state asks nothing";
}

}  // namespace
