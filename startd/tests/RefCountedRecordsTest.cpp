// The node daemon's reference-counted records: counts, the last release,
// and what a held-transaction record lets go of first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/model/VnCluster.h"
#include "lib/config/VnConfig.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/OutboundTransAction.h"
#include "lib/trans/MachineQueue.h"
#include "startd/usage/CpuUsage.h"
#include "startd/start/NetworkTableTxQueues.h"
#include "startd/start/PendingStartdTxs.h"
#include "startd/machine/StartdMachine.h"

using namespace startd;

namespace {

// A transaction that notes the target node's count when it is freed.
class HeldTx : public OutboundTransAction {
 public:
  HeldTx(StartdMachine* target, std::vector<int>* seen)
      : OutboundTransAction(NetworkTableCmd, SockStream), target_(target), seen_(seen) {}
  void do_command() override {}

 protected:
  ~HeldTx() override { seen_->push_back(target_->display_ref()); }

 private:
  StartdMachine* target_;
  std::vector<int>* seen_;
};

}  // namespace

TEST(RefCountedRecords, FreshRecordsCountFromOneAndTheLastReleaseFrees) {
  auto* node = new StartdMachine("node-fresh");
  node->get_ref("test");
  // Each record: get_ref answers 1, a second 2, display_ref follows, and the
  // releases count back down to 0 (ASan checks the last one frees it once).
  auto check = [](auto* r) {
    EXPECT_EQ(r->display_ref(), 0);
    EXPECT_EQ(r->get_ref("test"), 1);
    EXPECT_EQ(r->get_ref("test"), 2);
    EXPECT_EQ(r->display_ref(), 2);
    EXPECT_EQ(r->rel_ref("test"), 1);
    EXPECT_EQ(r->display_ref(), 1);
    EXPECT_EQ(r->rel_ref("test"), 0);
  };
  check(new CpuUsage());
  check(new NetworkTableTxQueues(7, 1, 2));
  check(new PendingStartdTxs(node, 0));
  EXPECT_EQ(node->display_ref(), 1) << "the record let go of its target";
  node->rel_ref("test");
}

TEST(RefCountedRecords, ReleaseBelowZeroAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((new CpuUsage())->rel_ref("test"), "");
  auto* node = new StartdMachine("node-abort");
  node->get_ref("test");
  EXPECT_DEATH((new PendingStartdTxs(node, 0))->rel_ref("test"), "");
  EXPECT_DEATH((new NetworkTableTxQueues(1, 0, 0))->rel_ref("test"), "");
  node->rel_ref("test");
}

TEST(PendingStartdTxs, LastReleaseLetsGoOfTheTargetBeforeAnyHeldTransaction) {
  auto* node = new StartdMachine("node-target");
  node->get_ref("test");  // the step's own reference
  std::vector<int> seen;
  auto* pending = new PendingStartdTxs(node, 0);
  EXPECT_EQ(node->display_ref(), 2);
  ASSERT_EQ(pending->get_ref("test"), 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pending->storePendingTx(new HeldTx(node, &seen)), 0);
  EXPECT_EQ(pending->heldCount(), 3);
  EXPECT_EQ(pending->rel_ref("test"), 0);
  // Every held transaction was freed after the record's node reference went.
  EXPECT_EQ(seen, (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(node->display_ref(), 1);
  node->rel_ref("test");
}

TEST(PendingStartdTxs, AReadyTargetKeepsNothing) {
  auto* node = new StartdMachine("node-ready");
  node->get_ref("test");
  std::vector<int> seen;
  auto* pending = new PendingStartdTxs(node, 1);
  pending->get_ref("test");
  auto* tx = new HeldTx(node, &seen);
  tx->get_ref("test");
  EXPECT_NE(pending->storePendingTx(tx), 0) << "send it now";
  EXPECT_EQ(pending->heldCount(), 0);
  EXPECT_EQ(tx->display_ref(), 1);
  pending->rel_ref("test");
  EXPECT_TRUE(seen.empty());
  tx->rel_ref("test");
  EXPECT_EQ(seen.size(), 1u);
  node->rel_ref("test");
}

TEST(NetworkTableTxQueues, OneQueuePerTargetHeldUntilTheLastRelease) {
  VnCluster cluster;
  cluster.startd_stream_port = 19611;  // nothing is queued: no connection is made
  VnCluster* saved = VnConfig::this_cluster;
  VnConfig::this_cluster = &cluster;
  auto* a = new StartdMachine("127.0.0.1");
  auto* b = new StartdMachine("localhost");
  a->get_ref("test");
  b->get_ref("test");
  auto* tables = new NetworkTableTxQueues(42, 3, 1);
  tables->get_ref("test");
  MachineQueue* qa = tables->getQueue(a);
  ASSERT_NE(qa, nullptr);
  EXPECT_EQ(tables->getQueue(a), qa);
  MachineQueue* qb = tables->getQueue(b);
  ASSERT_NE(qb, nullptr);
  EXPECT_NE(qa, qb);
  EXPECT_EQ(qa->port(), cluster.startd_stream_port);
  EXPECT_EQ(qa->hostName(), "127.0.0.1");
  EXPECT_EQ(qa->display_ref(), 3);  // the map's and the caller's two
  EXPECT_EQ(a->display_ref(), 2);
  EXPECT_EQ(tables->getQueue(nullptr), nullptr);
  qa->rel_ref("test");
  qa->rel_ref("test");
  qb->rel_ref("test");
  EXPECT_EQ(tables->rel_ref("test"), 0);
  EXPECT_EQ(a->display_ref(), 1);
  EXPECT_EQ(b->display_ref(), 1);
  a->rel_ref("test");
  b->rel_ref("test");
  VnConfig::this_cluster = saved;
}
