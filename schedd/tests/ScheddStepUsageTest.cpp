// A step wrapper's usage totals and failure rollup cache: what the end of a
// step takes from the cache, and the totals it hands to the step.
#include <gtest/gtest.h>

#include "lib/model/Rusage.h"
#include "lib/model/Status.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxStep.h"

using namespace schedd;

namespace {

Rusage secs(long s) {
  Rusage r;
  r.ru_utime_sec = s;
  return r;
}

TEST(ScheddStepUsage, ScrubTakesOnlyTerminatedFailureRollupsThenTransfers) {
  stepaccess::installFactories();
  VxStep* step = static_cast<VxStep*>(VxStep::createVxStep());
  step->get_ref("test");
  step->step_id = "usage.1.0";
  const char* names[] = {"127.0.8.1", "127.0.8.2", "127.0.8.3"};
  int states[] = {Status::STATE_COMPLETED, Status::STATE_COMPLETED, Status::STATE_RUNNING};
  int marks[] = {1, 0, 1};
  for (int i = 0; i < 3; ++i) {
    Status* st = new Status();
    st->machine_name = names[i];
    st->state = static_cast<Status::state_code>(states[i]);
    st->failure_rollup = marks[i];
    step->addMachineStatus(*static_cast<VnMachine*>(Machine::add_machine(names[i])), st);
  }
  ScheddStep* ss = new ScheddStep(step);
  ss->get_stepRef("test");

  ss->accumulateUsages(secs(1), secs(10));  // the expected rollup
  Status cached;
  for (int i = 0; i < 3; ++i) {
    Rusage starter = secs(100 * (i + 1)), used = secs(1000 * (i + 1));
    ss->addFailureRollupEntry(ss->machine_list[i], cached, starter, used);
  }
  Rusage starter = secs(7), used = secs(7);
  ss->addFailureRollupEntry(static_cast<VnMachine*>(Machine::add_machine("127.0.8.9")), cached, starter,
                            used);
  EXPECT_EQ(ss->failureRollupCount(), 4);

  ss->scrubRollupUsages();
  EXPECT_EQ(ss->failureRollupCount(), 0);
  // Only the first machine's cached usage counts: the second's regular
  // rollup arrived after all, the third has not ended, the fourth is not
  // the step's.
  EXPECT_EQ(ss->stepUsageTotal().ru_utime_sec, 1 + 1000);
  EXPECT_EQ(ss->starterUsageTotal().ru_utime_sec, 10 + 100);
  ss->scrubRollupUsages();  // an empty cache changes nothing
  EXPECT_EQ(ss->stepUsageTotal().ru_utime_sec, 1001);

  ss->transferRollupUsages();
  EXPECT_EQ(step->step_rusage().ru_utime_sec, 1001);
  EXPECT_EQ(step->starter_rusage().ru_utime_sec, 110);

  for (int i = 0; i < 3; ++i) ss->dequeueStep(i);
  ss->rel_stepRef("test");
  step->rel_ref("test");
}

}  // namespace
