// The node tree's master-port item on a node where its step is not active:
// it answers "step not found" (8) and is logged; no starter is asked.
#include <gtest/gtest.h>

#include "lib/fwork/HierarchicalCommunique.h"
#include "lib/log/dprintfx.h"
#include "lib/thread/Semaphore.h"
#include "startd/core/Startd.h"
#include "startd/nodetree/StartdMasterPort.h"

using namespace startd;

TEST(StartdMasterPort, AStepNotHereIsTakenAndLogged) {
  Startd sd;
  StartdMasterPort item;
  item.step_id = "node1.5.0";
  item.port = 4321;
  item.master = "node0";
  auto* c = new HierarchicalCommunique(0, 0, 0);  // holds the creator's reference
  Semaphore sem(0);  // released by deliver
  int result = 0;
  dprintf_capture_begin();
  item.deliver(&sem, result, *c);
  std::string log = dprintf_capture_end();
  c->rel_ref("test");
  EXPECT_EQ(result, HIC_STEP_NOT_FOUND);
  EXPECT_NE(log.find("H_SENDPORT: Unable to locate job data for step node1.5.0. Can't contact starter."),
            std::string::npos)
      << log;
}
