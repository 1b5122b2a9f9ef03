// The node daemon's step: the write-lock holder it reports, and that routing
// a step its own thread holds does not wait on itself.
#include <gtest/gtest.h>

#include <thread>

#include "lib/thread/Thread.h"
#include "lib/net/VnStream.h"
#include "lib/net/datum.h"
#include "startd/core/StartdStep.h"

using namespace startd;

namespace {

TEST(StartdStepTest, NoWriteLockHolderIsKnownButTheLockKnowsItsOwn) {
  auto* step = static_cast<StartdStep*>(StartdStep::createStartdStep());
  step->get_ref("test");
  step->step_id = "node1.example.com.12.0";
  Step* base = step;
  EXPECT_EQ(base->writeLockHolder(), -1);
  EXPECT_EQ(base->contextLockHolder(), 0u);

  // Held for writing by this thread: the node daemon's step still names no
  // holder, the lock itself names this thread, and routing the step from
  // this thread goes through without waiting for the lock it holds.
  step->contextLock(nullptr);
  EXPECT_EQ(base->writeLockHolder(), -1);
  EXPECT_EQ(base->contextLockHolder(), Thread::self_id());
  datum buf;
  {
    VnStream out(buf, XDR_ENCODE);
    EXPECT_TRUE(routeElement(out, static_cast<Element*>(step)));
    out.xdrbuf_flush();
  }
  unsigned long seen_by_other = 1;
  std::thread([&] { seen_by_other = base->contextLockHolder(); }).join();
  EXPECT_EQ(seen_by_other, Thread::self_id());
  step->contextUnLock(nullptr);
  EXPECT_EQ(base->contextLockHolder(), 0u);
  EXPECT_EQ(base->writeLockHolder(), -1);
  EXPECT_GT(buf.dsize, 0);
  step->rel_ref("test");
}

}  // namespace
